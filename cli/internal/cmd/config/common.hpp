// vorn config: what its subcommands share across their files and with their
// tests.
#pragma once

#include <string>
#include <string_view>

namespace vorn::cmd {

// The keys `config set` knows, as its help lists them.
inline constexpr std::string_view kKeys = "api_base, download_base, ca_cert, insecure, token, update_pubkey";

// A token as `config show` and `config profiles` print it: "(none)" when
// empty, "****" up to 10 bytes, the first few bytes and "…" below 40 bytes
// (at most a quarter of it), and from 40 bytes the first 6, "…" and the
// last 4.
std::string maskToken(std::string_view token);

}  // namespace vorn::cmd
