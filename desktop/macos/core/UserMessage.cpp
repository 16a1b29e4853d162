/*
 * Turns raw error text into sentences for a person, and recognises some of those sentences again
 * by their wording. userMessage rewrites a single message, while refusedNotice and unknownNotice
 * describe a whole action, both through changeWords and its table of phrases. The strings are also
 * the state: unknownOutcome and agentGaveNoAnswer test for fixed phrases that unknownNotice
 * writes, so both sides share the same constants. unknownNotice must be given the raw message,
 * because userMessage replaces the "no answer from the control plane" opening that it looks for.
 */
#include "desktop/macos/core/UserMessage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/internal/text/ascii.hpp"

namespace vornvale {

namespace {

// Ignores ASCII case on both sides, so table entries match however the library capitalises its
// text. An empty part would match any text.
bool has(std::string_view text, std::string_view part) {
  return vorn::text::asciiLower(text).find(vorn::text::asciiLower(part)) != std::string::npos;
}

// libcurl's reason for a failed transfer, in a person's words.
std::string reasonOf(std::string_view why) {
  // The first matching row wins, so order matters: "Recv failure: Operation timed out" gives "it
  // did not answer in time" because "timed out" stands above "recv failure".
  static const std::pair<std::string_view, std::string_view> kReasons[] = {
      {"connection refused", "connection refused"},
      {"couldn't connect to server", "connection refused"},
      {"could not resolve host", "its name was not found"},
      {"couldn't resolve host", "its name was not found"},
      {"no route to host", "no route to it"},
      {"network is unreachable", "the network is unreachable"},
      {"timed out", "it did not answer in time"},
      {"ssl certificate", "its certificate is not trusted"},
      {"certificate verify", "its certificate is not trusted"},
      {"empty reply from server", "it closed the connection without answering"},
      {"connection reset", "the connection was reset"},
      {"recv failure", "the connection was reset"},
      {"send failure", "the connection was reset"},
  };
  for (const auto& [part, reason] : kReasons)
    if (has(why, part)) return std::string(reason);
  // An unlisted reason is passed on in its own words, less trailing full stops and spaces, so that
  // it can end the caller's sentence.
  std::string out(why);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

// Whole seconds of a duration written as the command line writes them
// ("30s", "1m5s", "1h0m0s"); nullopt for anything else.
std::optional<std::int64_t> secondsOf(std::string_view d) {
  // `n` is the number being read and `total` the seconds so far: for "1m5s", 'm' adds 1 * 60, then
  // 's' adds 5, giving 65.
  std::int64_t total = 0, n = 0;
  bool digits = false;
  for (char c : d) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      digits = true;
      // Checked after each digit, so `n` is at most 1,000,000,000 when it is multiplied: neither
      // the next n * 10 nor n * 3600 can overflow 64 bits.
      if (n > 1'000'000'000) return std::nullopt;
      continue;
    }
    // A unit needs a number of its own. This also rejects "5ms": 'm' is taken as minutes, then 's'
    // has no digits before it.
    if (!digits) return std::nullopt;
    if (c == 'h') total += n * 3600;
    else if (c == 'm') total += n * 60;
    else if (c == 's') total += n;
    else return std::nullopt;
    n = 0;
    digits = false;
  }
  // Digits left without a unit, as in "30", are not a duration.
  if (digits) return std::nullopt;
  return total;
}

}  // namespace

// Recognises two message shapes by their opening words; text that fits neither, or breaks off
// partway through one, is returned unchanged.
std::string userMessage(std::string_view m) {
  // cannot reach <base>: <Method> "<url>": <why>
  constexpr std::string_view kReach = "cannot reach ";
  if (m.starts_with(kReach)) {
    std::string_view rest = m.substr(kReach.size());
    const auto colon = rest.find(": ");
    if (colon != std::string_view::npos) {
      std::string_view base = rest.substr(0, colon), tail = rest.substr(colon + 2);
      if (auto scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
      if (auto slash = base.find('/'); slash != std::string_view::npos) base = base.substr(0, slash);
      // Skips the method and the quoted URL up to the closing quote. Without that pattern the
      // whole tail goes to reasonOf.
      if (auto q = tail.find("\": "); q != std::string_view::npos) tail.remove_prefix(q + 3);
      return "Can't reach the service at " + std::string(base) + ": " + reasonOf(tail);
    }
  }
  // no answer from the control plane within <d> for <METHOD> <path>. <next step>
  constexpr std::string_view kSilent = "no answer from the control plane within ";
  // Keeps the duration alone, in seconds: "1m5s for GET ..." becomes "65 s". A duration that
  // secondsOf cannot read leaves the message as it was.
  if (m.starts_with(kSilent)) {
    std::string_view rest = m.substr(kSilent.size());
    if (auto sp = rest.find(' '); sp != std::string_view::npos)
      if (auto secs = secondsOf(rest.substr(0, sp)))
        return "the service has not answered for " + std::to_string(*secs) + " s";
  }
  return std::string(m);
}

// Both conditions must hold: code -32000 and a status from 200 to 299. A missing status gives
// false, and is tested before it is read.
bool refusedByService(std::int64_t code, const std::optional<std::int64_t>& status) {
  return code == -32000 && status && *status >= 200 && *status < 300;
}

namespace {

// What an action acts on and what it does, as a refusal tells it. `what`
// holds placeholders: {volume} the volume's name (else "volume <id>"),
// {target} the name of what the user chose, {target|key} that, else the
// parameter `key`, and {key} the parameter `key`. A placeholder that names
// nothing is left out with the space before it.
struct ActionWords {
  std::string_view method;
  std::string_view what;
  // Must read well after both "was not" and "may have been", since the two notices share it.
  std::string_view done;
  // Chooses "were not" over "was not" in refusedNotice; "may have been" suits either number.
  bool plural = false;
  std::string_view otherwise = {};  // `what` when it names nothing
};

// Each '{' needs its '}': changeWords does not check, and its loop would stop advancing without
// one. Keep one row per method, as a later duplicate would win. A row here also lets unknownNotice
// speak about the method.
constexpr ActionWords kActionWords[] = {
    // Volumes and their settings.
    {"volumes.create", "{target|name}", "created"},
    {"volumes.remove", "{volume}", "deleted"},
    {"volumes.resize", "{volume}", "resized"},
    {"appliance.deploy", "the appliance of {volume}", "started"},
    {"appliance.remove", "the appliance {target|container}", "removed"},
    {"appliance.restart", "the appliance of {volume}", "restarted"},
    {"vm.prepare", "the engine", "set up"},
    {"vm.start", "the engine", "started"},
    {"vm.stop", "the engine", "stopped"},
    {"engine.stop_safely", "the engine", "stopped"},
    {"mount.attach", "{volume}", "mounted"},
    {"mount.detach", "{volume}", "unmounted"},
    {"volumes.iscsi.set", "the iSCSI settings of {volume}", "changed", true},
    {"volumes.compression.set", "the compression of {volume}", "changed"},
    {"volumes.writeback.set", "the write-back profile of {volume}", "changed"},
    {"volumes.reclaim.set", "space reclaim for {volume}", "changed"},
    {"volumes.reclaim.now", "the free space of {volume}", "reclaimed"},
    {"volumes.flush", "the writes of {volume}", "flushed", true},
    {"stores.create", "the store {target|name}", "saved"},
    {"stores.delete", "the store {target|store_id}", "removed"},
    // History, views, copies.
    {"history.set", "the history policy of {volume}", "saved"},
    {"volumes.snapshots", "a restore point of {volume}", "pinned"},
    {"views.open", "a view of {volume}", "opened"},
    {"views.close", "the view {name} of {volume}", "closed"},
    {"restore.start", "the copy {recovery_name} of {volume}", "prepared"},
    {"recovery.promote", "the copy {target|recovery_id}", "promoted"},
    {"recovery.delete", "the copy {target|recovery_id}", "discarded"},
    {"volumes.export.set", "a copy of {volume}", "ordered"},
    {"export.remove", "the copy of {volume}", "removed"},
    // The account and its tokens.
    {"auth.tokens.create", "the token {label}", "created"},
    {"auth.tokens.revoke", "the token {target|token_id}", "revoked"},
    {"auth.enroll_code", "an enrolment code", "made"},
    {"auth.signout", "{target}", "signed out of this Mac", false, "the account"},
    {"account.close", "the account {target}", "closed"},
    {"account.reclaim", "the account {target}", "recovered"},
    // The operator console.
    {"admin.tokens.prune", "the revoked tokens", "pruned", true},
    {"admin.tokens.revoke", "the token {target|token_id}", "revoked"},
    {"admin.hubs.add", "the hub {target|name}", "registered"},
    {"admin.hubs.build.set", "the build of the hub {target|site_id}", "started"},
    {"admin.hubs.poll", "the hub {target|site_id}", "polled"},
    {"admin.hubs.rescan", "the hub {target|site_id}", "rescanned"},
    {"admin.hubs.promote", "the hub {target|site_id}", "promoted"},
    {"admin.hubs.demote", "the hub {target|site_id}", "demoted"},
    {"admin.hubs.retire", "the hub {target|site_id}", "retired"},
    {"admin.users.approve", "the user {target|user_id}", "approved"},
    {"admin.users.reject", "the user {target|user_id}", "rejected"},
    {"admin.users.delete", "the user {target|user_id}", "deleted"},
    {"admin.exports.ship", "order #{job_id}", "marked shipped"},
    {"admin.exports.delete", "order #{job_id}", "deleted"},
};

// Any other call (the console's): what was chosen, else the call itself.
constexpr ActionWords kOtherCall = {"", "{target}", "carried out"};

// Gives a parameter as display text: strings as they are, numbers in decimal, so a job_id of 42
// yields "order #42". Missing, null, boolean, array and object values give an empty string, which
// callers treat as naming nothing.
std::string paramText(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return {};
  auto it = params.find(std::string(key));
  if (it == params.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_number()) return it->dump();
  return {};
}

}  // namespace

namespace {

// Written by unknownNotice and tested by unknownOutcome, so a change of wording here reaches both.
constexpr std::string_view kUnknownEnd = ". The list will show it";

// "<what>" and "<done>" of a change, from the table; false for a call that
// is not one of its changes.
bool changeWords(std::string_view method, const nlohmann::json& params, std::string_view volume,
                 std::string_view target, std::string& what, const ActionWords*& words) {
  words = nullptr;
  for (const ActionWords& a : kActionWords)
    if (a.method == method) words = &a;
  const ActionWords* w = words ? words : &kOtherCall;
  auto fill = [&](std::string_view name) -> std::string {
    if (name == "volume") {
      // Falls back from the volume's name to its id, then the chosen target, then "the volume", so
      // this placeholder always yields text.
      if (!volume.empty()) return std::string(volume);
      if (std::string id = paramText(params, "volume_id"); !id.empty()) return "volume " + id;
      return std::string(target.empty() ? std::string_view("the volume") : target);
    }
    if (name == "target") return std::string(target);
    // 7 is the length of "target|"; what follows is the parameter to read when nothing was chosen.
    if (name.starts_with("target|")) return target.empty() ? paramText(params, name.substr(7)) : std::string(target);
    return paramText(params, name);
  };
  what.clear();
  std::string_view rest = w->what;
  while (!rest.empty()) {
    const auto open = rest.find('{');
    if (open == std::string_view::npos) {
      what += rest;
      break;
    }
    const auto close = rest.find('}', open);
    what += rest.substr(0, open);
    const std::string value = fill(rest.substr(open + 1, close - open - 1));
    // Drops the space already copied before an empty value: "the view {name} of {volume}" without
    // a name becomes "the view of data", with no double space.
    if (value.empty() && what.ends_with(' ')) what.pop_back();
    what += value;
    rest.remove_prefix(close + 1);
  }
  // Last resort when all placeholders came out empty: the row's own fallback, as for a sign-out
  // without a target, else the method name itself.
  if (what.empty()) what = std::string(!w->otherwise.empty() ? w->otherwise : method);
  if (!words) words = &kOtherCall;
  // Compares addresses, not contents. `words` is non-null either way, so refusedNotice can ignore
  // the result and still build a sentence.
  return words != &kOtherCall;
}

}  // namespace

// For "volumes.flush" on volume "data" with words "busy" this gives "the writes of data were not
// flushed: busy; nothing was changed". Empty words drop the colon part.
std::string refusedNotice(std::string_view method, const nlohmann::json& params, std::string_view volume,
                          std::string_view target, std::string_view words) {
  std::string what;
  const ActionWords* w = nullptr;
  changeWords(method, params, volume, target, what, w);
  std::string out = what + (w->plural ? " were not " : " was not ") + std::string(w->done);
  if (!words.empty()) out += ": " + std::string(words);
  return out + "; nothing was changed";
}

// Tests the very end of the text, so anything appended to a notice makes this false.
bool unknownOutcome(std::string_view message) { return message.ends_with(kUnknownEnd); }

namespace {
constexpr std::string_view kAgentSilent = ": no answer from the agent after ";
constexpr std::string_view kAgentSilentNotice = "The Vornvale agent did not answer within ";
}  // namespace

// Accepts both the raw message and the notice unknownNotice makes from it. A notice about the
// service's silence opens differently and gives false.
bool agentGaveNoAnswer(std::string_view message) {
  return message.find(kAgentSilent) != std::string_view::npos ||
         (message.starts_with(kAgentSilentNotice) && unknownOutcome(message));
}

// Returns an empty string when the message is not one of the three known silences, or the method
// has no row in the table.
std::string unknownNotice(std::string_view method, const nlohmann::json& params, std::string_view volume,
                          std::string_view target, std::string_view message) {
  // Why the answer never came: the agent went, or it (or the service
  // behind it) gave up waiting. Either way the request may have done its work.
  std::string why;
  constexpr std::string_view serviceSilent = "no answer from the control plane within ";
  if (message == "the agent connection closed") {
    why = "The Vornvale agent stopped before the service answered";
  } else if (const auto at = message.find(kAgentSilent); at != std::string_view::npos) {
    why = std::string(kAgentSilentNotice) + std::string(message.substr(at + kAgentSilent.size()));
  } else if (message.starts_with(serviceSilent)) {
    std::string_view within = message.substr(serviceSilent.size());
    // Keeps the text up to the first space, "30s" from "30s for POST ...", or all of it when there
    // is no space.
    within = within.substr(0, within.find(' '));
    why = "The service did not answer within " + std::string(within);
  } else {
    return {};
  }
  std::string what;
  const ActionWords* w = nullptr;
  if (!changeWords(method, params, volume, target, what, w)) return {};
  // A finished example: "The service did not answer within 30s; data may have been resized. The
  // list will show it".
  return why + "; " + what + " may have been " + std::string(w->done) + std::string(kUnknownEnd);
}

}  // namespace vornvale
