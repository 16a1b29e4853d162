// How a value the service answers compares with the value asked for (or
// with the value it answered before), and how a setting's switch reads: one
// rule per kind of member, shared by the change table of `api`, the setting
// commands and the desktop app's setting rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::text {

enum class Compare {
  Exact,   // a name: the same text (a number answered, by its digits)
  Fold,    // a value of a fixed set or a host name: ignoring case and surrounding space
  Number,  // a number, written as a number or as text
  Flag,    // yes or no in any spelling
  Portal,  // an address with an optional port: the same host, and the same port where both say one
};

// The number a value spells: a number, or a text that is a decimal number
// and nothing else.
std::optional<double> numberIn(const nlohmann::json& v);

// An iSCSI portal as written: a host (a name, an IPv4 address, an IPv6
// address bare or in brackets) and the port when it gives one.
struct Portal {
  std::string host;
  std::optional<std::int64_t> port;
};

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address, with
// surrounding space; nullopt for an empty text or a port that is no number
// from 1 to 65535.
std::optional<Portal> parsePortal(std::string_view s);

// Whether `answered` (the portal a reply gives, with `port`, its separate
// port member, when it has one) names the portal `asked` (with `askedPort`
// likewise): the same host ignoring case, and the same port when both say
// one (in the text, else in the port member). "10.0.0.9" with port 3260
// names "10.0.0.9:3260".
bool samePortal(const nlohmann::json& answered, const nlohmann::json* port, const nlohmann::json& asked,
                const nlohmann::json* askedPort = nullptr);

// Whether `v` holds the value `asked` as `as` compares: a name as the same
// text (a number answered by its digits: 7 is "7", never "007" or "7.0");
// a value of a fixed set or a host name ignoring case and surrounding space;
// a number by value, written as a number or as text; a flag in any spelling
// of yes or no; a portal by `samePortal` (with the answer's `port`). Values
// that the comparison cannot read compare as equal JSON.
bool sameValue(const nlohmann::json& v, const nlohmann::json& asked, Compare as, const nlohmann::json* port = nullptr);

// ---- a setting's switch, as both programs read it ------------------------

// The switch `key` of a setting's answer (obj an object, else nothing is
// said), read as the change table reads a flag (Compare::Flag): yes or no in
// any spelling. `unsaid` when the member is missing, null or the empty text
// (which say nothing); nullopt, unknown, for any other value.
std::optional<bool> switchIn(const nlohmann::json& obj, std::string_view key, std::optional<bool> unsaid);

// Space reclaim's `enabled`: on when not said (the default).
std::optional<bool> reclaimEnabled(const nlohmann::json& reply);

// iSCSI's `chap`, CHAP login required: required when not said (the default).
std::optional<bool> chapRequired(const nlohmann::json& reply);

}  // namespace vorn::text
