// What the config command shares with its tests.
#pragma once

#include <string>
#include <string_view>

namespace vorn::cmd {

// A token as `config show` and `config profiles` print it: "(none)" when
// empty, "****" up to 10 bytes, the first few bytes and "…" below 40 bytes
// (at most a quarter of it), and from 40 bytes the first 6, "…" and the
// last 4.
std::string maskToken(std::string_view token);

}  // namespace vorn::cmd
