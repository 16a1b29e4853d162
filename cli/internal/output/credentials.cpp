#include "cli/internal/output/credentials.hpp"

#include <mutex>
#include <optional>
#include <set>

#include "cli/internal/text/credential.hpp"

namespace vorn::output {
namespace {

// The running command's declaration (the credential names it shows) and
// the secrets its invocation carries.
struct Declared {
  std::mutex mu;
  text::ShownNames names;
  std::vector<std::string> own;
};
Declared& declared() {
  static Declared s;
  return s;
}

text::ShownNames shownNames() {
  auto& s = declared();
  std::lock_guard lock(s.mu);
  return s.names;
}

std::vector<std::string> ownSecrets() {
  auto& s = declared();
  std::lock_guard lock(s.mu);
  return s.own;
}

}  // namespace

void ShowCredentials(const std::vector<std::string>& keys) {
  auto& s = declared();
  std::lock_guard lock(s.mu);
  s.names.clear();
  for (const auto& k : keys) s.names.insert(text::credentialName(k));
}

void HideSecrets(std::vector<std::string> own) {
  auto& s = declared();
  std::lock_guard lock(s.mu);
  s.own.clear();
  for (auto& o : own)
    if (!o.empty()) s.own.push_back(std::move(o));
}

void AlsoHide(std::string secret) {
  if (secret.empty()) return;
  auto& s = declared();
  std::lock_guard lock(s.mu);
  s.own.push_back(std::move(secret));
}

bool Withheld(std::string_view key) {
  if (!text::isCredential(key)) return false;
  auto& s = declared();
  std::lock_guard lock(s.mu);
  return !s.names.contains(text::credentialName(key));
}

namespace {

bool shownOnPurpose(std::string_view key) {
  auto& s = declared();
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
  // The member the path leads to, the members around it, and whether its
  // last step was into a list.
  const J* at = raw;
  const J* list = nullptr;  // the list the last step went into
  std::string_view name;
  std::vector<std::string_view> around;
  bool inList = false;
  for (std::string_view rest = key; at;) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    const std::string member(part);
    if (auto it = at->is_object() ? at->find(member) : at->end(); at->is_object() && it != at->end()) {
      at = &*it;
      if (!name.empty()) around.push_back(name);
      name = part;
      inList = false;
    } else if (auto i = indexIn(part); at->is_array() && i && *i < at->size()) {
      list = at;
      at = &(*at)[*i];
      inList = true;
    } else {
      at = nullptr;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (!at || name.empty()) return Withheld(key);
  if (shownOnPurpose(name)) return false;
  // As JSON withholds the member where it stands: rebuilt with the members
  // around it, the element of a list as its whole list would be.
  J v = inList ? *list : *at;
  J whole = J::object();
  whole[std::string(name)] = std::move(v);
  for (auto it = around.rbegin(); it != around.rend(); ++it) {
    J outer = J::object();
    outer[std::string(*it)] = std::move(whole);
    whole = std::move(outer);
  }
  const J kept = text::withoutCredentials(whole, shownNames());
  const J* p = &kept;
  for (auto a : around) p = &p->at(std::string(a));
  return !p->contains(std::string(name));
}

}  // namespace

bool WithheldPair(std::string_view key, const nlohmann::json* raw) { return withheldPair(key, raw); }
bool WithheldPair(std::string_view key, const nlohmann::ordered_json* raw) { return withheldPair(key, raw); }

nlohmann::json WithoutCredentials(const nlohmann::json& v, std::string_view parent) {
  return text::shownValue(v, shownNames(), ownSecrets(), parent);
}
nlohmann::ordered_json WithoutCredentials(const nlohmann::ordered_json& v, std::string_view parent) {
  return text::shownValue(v, shownNames(), ownSecrets(), parent);
}

std::vector<std::string> SecretsOf(const nlohmann::json* raw) {
  return raw ? text::credentialTexts(*raw, shownNames()) : std::vector<std::string>{};
}
std::vector<std::string> SecretsOf(const nlohmann::ordered_json* raw) {
  return raw ? text::credentialTexts(*raw, shownNames()) : std::vector<std::string>{};
}

std::string ShownText(std::string_view words, std::span<const std::string> held) {
  return text::shownText(words, ownSecrets(), shownNames(), held);
}

}  // namespace vorn::output
