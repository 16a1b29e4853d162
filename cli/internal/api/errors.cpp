// Error texts of the REST client: error answers, time-outs and their hints.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "cli/internal/api/changes.hpp"
#include "cli/internal/api/client.hpp"
#include "cli/internal/text/credential.hpp"
#include "cli/internal/text/duration.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::api {

namespace {

constexpr std::size_t kDetailMax = 400;

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string compact(const json& v) { return text::encodeJSON(v, {.indent = 0, .escapeHTML = true}); }

}  // namespace

std::string Error::text() const {
  switch (Status) {
    case 401:
      return "not authorised: the token is missing, revoked or wrong (run `vorn auth login`)";
    case 403:
      return "forbidden: " + Detail;
    case 404:
      return "not found: " + Detail;
    default:
      return fmt::format("API error {} on {}: {}", Status, Path, Detail);
  }
}

std::string TimeoutError::text() const {
  // Rounded to whole seconds, halves away from zero.
  using namespace std::chrono;
  auto ns = After.count();
  auto s = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
  return fmt::format("no answer from the control plane within {} for {} {}. {}",
                     text::formatDuration(seconds(s)), Method, Path,
                     nextStepAfterTimeout(Method, Path));
}

std::string nextStepAfterTimeout(std::string_view method, std::string_view path) {
  if (endsWith(path, "/grow") || endsWith(path, "/shrink"))
    return "The resize keeps running on the appliance: `vorn volume status <volume>` shows its "
           "progress and the new size once it is done.";
  if (endsWith(path, "/promote"))
    return "The promotion keeps running: `vorn admin hubs promote-status` shows it; "
           "`vorn admin hubs list` the roles.";
  if (endsWith(path, "/demote"))
    return "The demotion keeps running on the hub: `vorn admin hubs poll <hub>` and "
           "`vorn admin hubs list` show when it reports as a replica.";
  if (endsWith(path, "/build"))
    return "The build keeps running on the primary: `vorn admin hubs build-status <hub>` follows it.";
  if (contains(path, "/admin/hubs/preflight"))
    return "The primary is still checking the host: run the preflight again in a minute.";
  if (contains(path, "/admin/hubs/bootstrap"))
    return "The build keeps running: `vorn admin hubs bootstrap-status --address <host>` follows it.";
  if (method == "DELETE" && contains(path, "/admin/hubs/"))
    return "The decommission keeps running: `vorn admin hubs list` shows when the row is gone; a "
           "wipe that could not reach the machine is reported there.";
  if (contains(path, "/restore") || contains(path, "/recoveries"))
    return "The restore keeps running: `vorn recovery list <volume>` shows it reaching ready.";
  if (contains(path, "/views") || endsWith(path, "/flush") || contains(path, "/appliance"))
    return "The appliance keeps working: `vorn appliance status <volume>` and "
           "`vorn volume status <volume>` show it.";
  if (endsWith(path, "/snapshots") || contains(path, "/recovery-points") || endsWith(path, "/history"))
    return "The appliance is slow to answer: `vorn appliance status <volume>` says whether it is "
           "online; retry once it is.";
  if (contains(path, "/stores"))
    return "The bucket probe did not finish: check the endpoint and credentials, then retry.";
  return "The control plane may be busy or unreachable: `vorn version --check` says whether it "
         "answers at all; retry in a minute, and raise VORN_API_TIMEOUT for a slow link.";
}

std::string validationErrors(const json& items) {
  if (!items.is_array()) return "";
  static constexpr std::array<std::string_view, 3> kWhere = {"body", "query", "path"};
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!item.is_object()) return "";
    auto msg = item.find("msg");
    if (msg == item.end() || !msg->is_string() || msg->get_ref<const std::string&>().empty())
      return "";
    std::string where;
    if (auto loc = item.find("loc"); loc != item.end() && loc->is_array()) {
      for (const auto& part : *loc) {
        if (!part.is_string()) continue;
        const auto& s = part.get_ref<const std::string&>();
        if (std::find(kWhere.begin(), kWhere.end(), s) != kWhere.end()) continue;
        if (!where.empty()) where += '.';
        where += s;
      }
    }
    if (!first) out += "; ";
    first = false;
    if (!where.empty()) out += where + ": ";
    out += msg->get_ref<const std::string&>();
  }
  return out;
}

namespace {

// A text of words: one holding a blank, or of letters alone ("required").
// Under a credential's name only a message is (text::credentialMessage: a
// sentence, or one short word), read with the invocation's own secrets
// already hidden: one that is the secret is none, one that quotes it in a
// sentence is ("(hidden) is taken").
bool words(std::string_view key, const json& v, std::span<const std::string> own) {
  if (!v.is_string()) return false;
  const auto& m = v.get_ref<const std::string&>();
  if (text::isCredential(key)) return text::credentialMessage(text::hideSecrets(m, own));
  return m.find(' ') != std::string::npos ||
         (!m.empty() && std::all_of(m.begin(), m.end(), [](unsigned char c) { return std::isalpha(c); }));
}

// A field's message, or its messages, by one rule for both forms: a text
// of words, or a list of them ({"password": "must be 12 characters or
// more"}, {"name": ["required"]}).
bool messages(std::string_view key, const json& v, std::span<const std::string> own) {
  if (v.is_string()) return words(key, v, own);
  if (!v.is_array() || v.empty()) return false;
  for (const auto& e : v)
    if (!words(key, e, own)) return false;
  return true;
}

}  // namespace

json shownWordsOf(const json& v, std::span<const std::string> own) {
  if (!v.is_object()) return text::shownValue(v, {}, own);
  json rest = v;
  json fields = json::object();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (messages(it.key(), it.value(), own)) fields[it.key()] = it.value(), rest.erase(it.key());
  json out = text::shownValue(rest, {}, own);
  // The answer's withheld values, but the messages themselves: each is the
  // service's words, and goes through the words rule as any; one that
  // describes an object (a name) through the rule of structure alone.
  const std::vector<std::string> held = text::credentialTexts(rest);
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const bool describes = text::describes(it.key());
    auto said = [&](const json& m) {
      const auto& t = m.get_ref<const std::string&>();
      return describes ? text::knownText(t, own) : text::shownText(t, own, {}, held);
    };
    json shown;
    if (it->is_string()) {
      shown = said(*it);
    } else {
      shown = json::array();
      for (const auto& m : *it) shown.push_back(said(m));
    }
    out[text::hideSecrets(it.key(), own)] = std::move(shown);
  }
  return out;
}

std::string_view ruledWords(const sys::Error& err) {
  if (const auto* e = err.as<Error>()) return e->Detail;
  if (const auto* r = err.as<RefusedError>()) return r->Said;
  return {};
}

std::string detailOf(std::string_view body, std::span<const std::string> own) {
  // Through the one filter of what a message shows of an answer, before
  // the text is cut.
  std::string words(text::trimSpace(body));
  if (auto v = text::parseJSON(body); v && (v->is_object() || v->is_array())) {
    // What the answer withholds is hidden where its own words quote it too.
    const json shown = text::shownValue(*v, {}, own);
    if (auto d = shown.find("detail"); shown.is_object() && d != shown.end()) {
      if (d->is_string()) return d->get<std::string>();
      if (d->is_array())
        if (auto s = validationErrors(*d); !s.empty()) return s;
      // An object of the fields' messages shows them.
      if (d->is_object()) return compact(shownWordsOf(v->at("detail"), own));
      return compact(*d);
    }
    if (text::carriesCredentials(*v)) words = compact(shown);
  }
  words = text::shownText(words, own);
  if (words.empty()) return "(no detail)";
  if (words.size() > kDetailMax) return words.substr(0, kDetailMax) + "\u2026";
  return words;
}

}  // namespace vorn::api
