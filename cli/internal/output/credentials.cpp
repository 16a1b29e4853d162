#include "cli/internal/output/credentials.hpp"

#include <mutex>
#include <set>

#include "cli/internal/text/credential.hpp"

namespace vorn::output {
namespace {

// The running command's declaration: the credential names it shows.
struct Shown {
  std::mutex mu;
  std::set<std::string, std::less<>> names;
};
Shown& shown() {
  static Shown s;
  return s;
}

std::set<std::string, std::less<>> shownNames() {
  auto& s = shown();
  std::lock_guard lock(s.mu);
  return s.names;
}

}  // namespace

void ShowCredentials(const std::vector<std::string>& keys) {
  auto& s = shown();
  std::lock_guard lock(s.mu);
  s.names.clear();
  for (const auto& k : keys) s.names.insert(text::credentialName(k));
}

bool Withheld(std::string_view key) {
  if (!text::isCredential(key)) return false;
  auto& s = shown();
  std::lock_guard lock(s.mu);
  return !s.names.contains(text::credentialName(key));
}

nlohmann::json WithoutCredentials(const nlohmann::json& v) { return text::withoutCredentials(v, shownNames()); }
nlohmann::ordered_json WithoutCredentials(const nlohmann::ordered_json& v) {
  return text::withoutCredentials(v, shownNames());
}

bool CarriesCredentials(const nlohmann::json& v) { return text::carriesCredentials(v, shownNames()); }
bool CarriesCredentials(const nlohmann::ordered_json& v) { return text::carriesCredentials(v, shownNames()); }

}  // namespace vorn::output
