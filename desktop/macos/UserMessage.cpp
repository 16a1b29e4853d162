/*
 * Rewrites two kinds of agent message into sentences for the app's user and returns other texts
 * unchanged. userMessage recognises each kind by its opening words, cuts out the address and the
 * reason, or the duration, and leaves the reason to reasonOf and the duration to secondsOf. A
 * message that opens as expected but does not parse also comes back as it was.
 */
#include "desktop/macos/UserMessage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/internal/text/ascii.hpp"

namespace vornvale {

namespace {

bool has(std::string_view text, std::string_view part) {
  return vorn::text::asciiLower(text).find(vorn::text::asciiLower(part)) != std::string::npos;
}

// libcurl's reason for a failed transfer, in a person's words.
std::string reasonOf(std::string_view why) {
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
  // The first match in table order wins; a reason that matches none is kept, less its trailing
  // dots and spaces.
  for (const auto& [part, reason] : kReasons)
    if (has(why, part)) return std::string(reason);
  std::string out(why);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

// Whole seconds of a duration written as the command line writes them
// ("30s", "1m5s", "1h0m0s"); nullopt for anything else.
std::optional<std::int64_t> secondsOf(std::string_view d) {
  std::int64_t total = 0, n = 0;
  bool digits = false;
  for (char c : d) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      digits = true;
      // Checked at each digit, so n cannot overflow however long the run of digits is.
      if (n > 1'000'000'000) return std::nullopt;
      continue;
    }
    if (!digits) return std::nullopt;
    if (c == 'h') total += n * 3600;
    else if (c == 'm') total += n * 60;
    else if (c == 's') total += n;
    else return std::nullopt;
    // Each unit closes its number: "1m5s" adds 1 * 60, then 5, giving 65.
    n = 0;
    digits = false;
  }
  // Digits with no unit after them, as in "30", are no duration.
  if (digits) return std::nullopt;
  return total;
}

}  // namespace

std::string userMessage(std::string_view m) {
  // cannot reach <base>: <Method> "<url>": <why>
  constexpr std::string_view kReach = "cannot reach ";
  if (m.starts_with(kReach)) {
    std::string_view rest = m.substr(kReach.size());
    // The colon before a port has no space after it, so "host:80: Get ..." splits after 80.
    const auto colon = rest.find(": ");
    if (colon != std::string_view::npos) {
      std::string_view base = rest.substr(0, colon), tail = rest.substr(colon + 2);
      // The scheme goes first, as its own slashes would otherwise end the host at the cut below.
      if (auto scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
      if (auto slash = base.find('/'); slash != std::string_view::npos) base = base.substr(0, slash);
      if (auto q = tail.find("\": "); q != std::string_view::npos) tail.remove_prefix(q + 3);
      return "Can't reach the service at " + std::string(base) + ": " + reasonOf(tail);
    }
  }
  // no answer from the control plane within <d> for <METHOD> <path>. <next step>
  constexpr std::string_view kSilent = "no answer from the control plane within ";
  if (m.starts_with(kSilent)) {
    std::string_view rest = m.substr(kSilent.size());
    if (auto sp = rest.find(' '); sp != std::string_view::npos)
      if (auto secs = secondsOf(rest.substr(0, sp)))
        return "the service has not answered for " + std::to_string(*secs) + " s";
  }
  return std::string(m);
}

}  // namespace vornvale
