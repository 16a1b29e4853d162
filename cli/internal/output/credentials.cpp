#include "cli/internal/output/credentials.hpp"

#include <mutex>
#include <optional>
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

namespace {

bool shownOnPurpose(std::string_view key) {
  auto& s = shown();
  std::lock_guard lock(s.mu);
  return s.names.contains(text::credentialName(key));
}

// A list index as a flattened path writes it ("0", "12").
std::optional<std::size_t> indexIn(std::string_view part) {
  if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::size_t i = 0;
  for (char c : part) i = i * 10 + static_cast<std::size_t>(c - '0');
  return i;
}

template <class J>
bool withheldPair(std::string_view key, const J* raw) {
  // The member the path leads to, and whether its last step was into a list.
  const J* at = raw;
  std::string_view name, parent;
  bool inList = false;
  for (std::string_view rest = key; at;) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    const std::string member(part);
    if (auto it = at->is_object() ? at->find(member) : at->end(); at->is_object() && it != at->end()) {
      at = &*it;
      parent = name;
      name = part;
      inList = false;
    } else if (auto i = indexIn(part); at->is_array() && i && *i < at->size()) {
      at = &(*at)[*i];
      inList = true;
    } else {
      at = nullptr;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (!at || name.empty()) return Withheld(key);
  // An element is withheld as its list would be.
  const bool withheld =
      inList ? text::withholds(parent, name, J::array({*at})) : text::withholds(parent, name, *at);
  // A record's generic secret is shown with the record its command shows.
  return withheld && !shownOnPurpose(name) &&
         !(text::credentialIn(name) == text::CredentialName::None && !parent.empty() && shownOnPurpose(parent));
}

}  // namespace

bool WithheldPair(std::string_view key, const nlohmann::json* raw) { return withheldPair(key, raw); }
bool WithheldPair(std::string_view key, const nlohmann::ordered_json* raw) { return withheldPair(key, raw); }

nlohmann::json WithoutCredentials(const nlohmann::json& v) { return text::withoutCredentials(v, shownNames()); }
nlohmann::ordered_json WithoutCredentials(const nlohmann::ordered_json& v) {
  return text::withoutCredentials(v, shownNames());
}

bool CarriesCredentials(const nlohmann::json& v) { return text::carriesCredentials(v, shownNames()); }
bool CarriesCredentials(const nlohmann::ordered_json& v) { return text::carriesCredentials(v, shownNames()); }

}  // namespace vorn::output
