// How a value the service answers compares with the value asked for (or
// with the value it answered before): one rule per kind of member, shared by
// the change table of `api` and the desktop app's setting rows.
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

}  // namespace vorn::text
