/*
 * Turns version text into three numbers and a pre-release text, and orders the results. Prefix,
 * build suffix and pre-release are cut off first, so that only the dotted core is checked
 * strictly. Newer parses both sides and settles unparsable text before it compares.
 */
#include "cli/internal/update/version.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::update {

using sys::fail;

sys::Result<Version> ParseVersion(std::string_view s) {
  s = text::trimSpace(s);
  if (s.starts_with("cli-")) s.remove_prefix(4);
  if (s.starts_with('v')) s.remove_prefix(1);
  // The build part goes before the dash is looked for: "1.2.3+a-b" would otherwise gain the
  // pre-release "b".
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    v.Pre = std::string(s.substr(dash + 1));
  }
  auto bad = [&] { return fail(fmt::format("not a version: {}", text::quote(core))); };
  std::int64_t* parts[] = {&v.Major, &v.Minor, &v.Patch};
  std::string_view rest = core;
  for (int i = 0; i < 3; i++) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    std::string_view part = rest.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return bad();
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    // Catches digits too large for 64 bits.
    if (ec != std::errc() || p != part.data() + part.size()) return bad();
    if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
  }
  return v;
}

int Version::Compare(const Version& o) const {
  auto cmp = [](std::int64_t a, std::int64_t b) { return a < b ? -1 : a > b ? 1 : 0; };
  if (int c = cmp(Major, o.Major)) return c;
  if (int c = cmp(Minor, o.Minor)) return c;
  if (int c = cmp(Patch, o.Patch)) return c;
  // The numbers are equal from here on, so only the pre-release texts decide.
  if (Pre == o.Pre) return 0;
  if (Pre.empty()) return 1;
  if (o.Pre.empty()) return -1;
  return Pre < o.Pre ? -1 : 1;
}

bool Newer(std::string_view current, std::string_view latest) {
  auto l = ParseVersion(latest);
  // latest is judged first: if neither side parses, the answer is false.
  if (!l) return false;
  auto c = ParseVersion(current);
  if (!c) return true;
  return l->Compare(*c) > 0;
}

}  // namespace vorn::update
