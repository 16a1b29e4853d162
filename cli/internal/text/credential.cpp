#include "cli/internal/text/credential.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "cli/internal/text/ascii.hpp"

namespace vorn::text {
namespace {

bool isLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isWordChar(char c) { return isLower(c) || isUpper(c); }

// The parts of a name, in lower case: split at every other character and
// where lower case turns upper ("secretAccessKey", "APIKey" -> api, key).
std::vector<std::string> parts(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  auto cut = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < name.size(); i++) {
    const char c = name[i];
    if (!isWordChar(c)) {
      cut();
      continue;
    }
    if (isUpper(c) && i > 0) {
      const char prev = name[i - 1];
      const bool nextLower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
      if (isLower(prev) || (isUpper(prev) && nextLower)) cut();
    }
    cur += asciiLower(c);
  }
  cut();
  return out;
}

constexpr std::array<std::string_view, 14> kNouns = {
    "password", "passwords", "passwd", "passphrase", "secret", "secrets", "token", "tokens",
    "authorization", "cookie", "cookies", "credential", "credentials", "apikey",
};
constexpr std::array<std::string_view, 6> kKeyKinds = {"secret", "private", "recovery", "api", "encryption", "master"};
constexpr std::array<std::string_view, 2> kCarriers = {"envfile", "miniosetupscript"};

bool oneOf(std::string_view w, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool keyWord(std::string_view w) { return w == "key" || w == "keys"; }

using Shown = std::set<std::string, std::less<>>;

bool withheldName(std::string_view name, const Shown& shown) {
  return isCredential(name) && !shown.contains(credentialName(name));
}

// What is left of the value of a credential member: none when it carries a
// text or a number at any depth outside an object.
template <class J>
std::optional<J> credentialValue(const J& v, const Shown& shown);

template <class J>
J without(const J& v, const Shown& shown) {
  if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (withheldName(it.key(), shown)) {
        if (auto kept = credentialValue(it.value(), shown)) out[it.key()] = std::move(*kept);
      } else {
        out[it.key()] = without(it.value(), shown);
      }
    }
    return out;
  }
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) out.push_back(without(e, shown));
    return out;
  }
  return v;
}

template <class J>
std::optional<J> credentialValue(const J& v, const Shown& shown) {
  if (v.is_string() || v.is_number() || v.is_binary()) return std::nullopt;
  if (v.is_object()) return without(v, shown);
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) {
      auto kept = credentialValue(e, shown);
      if (!kept) return std::nullopt;
      out.push_back(std::move(*kept));
    }
    return out;
  }
  return v;  // true, false, null
}

template <class J>
bool carries(const J& v, const Shown& shown, bool inCredential) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (carries(it.value(), shown, withheldName(it.key(), shown))) return true;
    return false;
  }
  if (v.is_array()) {
    for (const auto& e : v)
      if (carries(e, shown, inCredential)) return true;
    return false;
  }
  return inCredential && (v.is_string() || v.is_number() || v.is_binary());
}

void texts(const nlohmann::json& v, bool inCredential, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) texts(it.value(), isCredential(it.key()), out);
  } else if (v.is_array()) {
    for (const auto& e : v) texts(e, inCredential, out);
  } else if (inCredential && v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (inCredential && v.is_number()) {
    out.push_back(v.dump());
  }
}

}  // namespace

bool isCredential(std::string_view name) {
  const auto words = parts(name);
  if (words.empty()) return false;
  if (oneOf(credentialName(name), kCarriers)) return true;
  const std::string& last = words.back();
  for (std::string_view noun : kNouns)
    if (last.ends_with(noun)) return true;
  if (keyWord(last)) {
    for (std::size_t i = 0; i + 1 < words.size(); i++)
      if (oneOf(words[i], kKeyKinds)) return true;
    return false;
  }
  // One word made of a kind and a key: "secretkey", "privatekey".
  for (std::string_view end : {"key", "keys"})
    if (last.size() > end.size() && last.ends_with(end))
      for (std::string_view kind : kKeyKinds)
        if (last.starts_with(kind)) return true;
  return false;
}

std::string credentialName(std::string_view name) {
  std::string bare;
  for (char c : name)
    if (isWordChar(c)) bare += asciiLower(c);
  return bare;
}

nlohmann::json withoutCredentials(const nlohmann::json& v, const Shown& shown) { return without(v, shown); }
nlohmann::ordered_json withoutCredentials(const nlohmann::ordered_json& v, const Shown& shown) {
  return without(v, shown);
}

bool carriesCredentials(const nlohmann::json& v, const Shown& shown) { return carries(v, shown, false); }
bool carriesCredentials(const nlohmann::ordered_json& v, const Shown& shown) { return carries(v, shown, false); }

std::vector<std::string> credentialTexts(const nlohmann::json& v) {
  std::vector<std::string> out;
  texts(v, false, out);
  return out;
}

std::string hideSecrets(std::string_view text, std::span<const std::string> secrets) {
  std::vector<std::string_view> order;
  for (const auto& s : secrets)
    if (!s.empty()) order.push_back(s);
  if (order.empty()) return std::string(text);
  std::sort(order.begin(), order.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  // One pass, the longest secret that starts at each place first: what
  // stands for one is never searched again. A secret counts where it stands
  // whole, not run together with letters or digits on either side: a short
  // one ("b") leaves the words that hold its letters alone.
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto hit = std::find_if(order.begin(), order.end(), [&](std::string_view s) {
      if (!text.substr(at).starts_with(s)) return false;
      const std::size_t end = at + s.size();
      return (at == 0 || !alnum(text[at - 1])) && (end == text.size() || !alnum(text[end]));
    });
    if (hit == order.end()) {
      out += text[at++];
      continue;
    }
    out += kHidden;
    at += hit->size();
  }
  return out;
}

void hideSecretsIn(nlohmann::json& v, std::span<const std::string> secrets) {
  if (v.is_string()) {
    v = hideSecrets(v.get_ref<const std::string&>(), secrets);
  } else if (v.is_array()) {
    for (auto& e : v) hideSecretsIn(e, secrets);
  } else if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      nlohmann::json e = std::move(it.value());
      hideSecretsIn(e, secrets);
      out[hideSecrets(it.key(), secrets)] = std::move(e);
    }
    v = std::move(out);
  }
}

}  // namespace vorn::text
