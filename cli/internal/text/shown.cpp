// A value as every output shows it, and the secrets of one invocation that
// every writer of its output goes through.
#include "cli/internal/text/credential.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/credential_rules.hpp"

namespace vorn::text {

using namespace detail;

namespace {

// A text, or a list of texts.
template <class J>
bool textsAlone(const J& v) {
  if (v.is_string()) return true;
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_string()) return false;
  return true;
}

// Where a member stands for the words rule: under one shown on purpose (as
// it is), among the service's steps (by structure only), or elsewhere.
template <class J>
void hideIn(J& v, std::span<const std::string> own, std::span<const std::string> held, const Shown& shown,
            const Shown& steps, bool inSteps) {
  if (v.is_string()) {
    const auto& s = v.template get_ref<const std::string&>();
    v = inSteps ? knownText(s, own, shown, held) : shownText(s, own, shown, held);
  } else if (v.is_array()) {
    for (auto& e : v) hideIn(e, own, held, shown, steps, inSteps);
  } else if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      J e = std::move(it.value());
      const std::string name = credentialName(it.key());
      // What a command shows on purpose is shown whole; what identifies or
      // describes an object (its name, its label) is no words quoting a
      // secret, and what the service gives to run is run as written: both
      // withhold by structure alone.
      if (!shown.contains(name)) {
        const bool step = inSteps || steps.contains(name);
        if (!describes(it.key()))
          hideIn(e, own, held, shown, steps, step);
        else
          hideIn(e, own, std::span<const std::string>(), shown, steps, step || textsAlone(e));
      }
      out[hideHeld(hideSecrets(it.key(), own), held)] = std::move(e);
    }
    v = std::move(out);
  }
}

template <class J>
J shownValueOf(const J& v, const Shown& shown, std::span<const std::string> own, std::string_view parent,
               const Shown& steps = {}) {
  const std::vector<std::string> held = credentialTexts(v, shown);
  J out = withoutCredentials(v, shown, parent);
  if (!parent.empty() && shown.contains(credentialName(parent))) return out;
  hideIn(out, own, held, shown, steps, !parent.empty() && steps.contains(credentialName(parent)));
  return out;
}

}  // namespace

nlohmann::json shownValue(const nlohmann::json& v, const Shown& shown, std::span<const std::string> own,
                          std::string_view parent) {
  return shownValueOf(v, shown, own, parent);
}
nlohmann::ordered_json shownValue(const nlohmann::ordered_json& v, const Shown& shown,
                                  std::span<const std::string> own, std::string_view parent) {
  return shownValueOf(v, shown, own, parent);
}

}  // namespace vorn::text

namespace vorn::text {

Secrets::Secrets(const std::vector<std::string>& shown, std::vector<std::string> own,
                 const std::vector<std::string>& steps) {
  for (const auto& k : shown) shown_.insert(credentialName(k));
  for (const auto& k : steps) steps_.insert(credentialName(k));
  for (auto& o : own) add(std::move(o));
}

void Secrets::add(std::string secret) {
  if (secret.empty() || std::find(own_.begin(), own_.end(), secret) != own_.end()) return;
  own_.push_back(std::move(secret));
}

nlohmann::json Secrets::value(const nlohmann::json& v, std::string_view parent) const {
  return shownValueOf(v, shown_, own_, parent, steps_);
}
nlohmann::ordered_json Secrets::value(const nlohmann::ordered_json& v, std::string_view parent) const {
  return shownValueOf(v, shown_, own_, parent, steps_);
}

std::string Secrets::known(std::string_view words, std::span<const std::string> held) const {
  return knownText(words, own_, shown_, held);
}

std::string Secrets::quoting(std::string_view text, std::string_view ruled) const {
  if (ruled.empty() || !text.ends_with(ruled)) return words(text);
  return words(text.substr(0, text.size() - ruled.size())) + known(ruled);
}

std::string Secrets::words(std::string_view words, std::span<const std::string> held) const {
  return shownText(words, own_, shown_, held);
}

}  // namespace vorn::text

