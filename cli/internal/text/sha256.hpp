// SHA-256 (OpenSSL's libcrypto), whole or streaming, and its lower-case
// hexadecimal: the checksums of bundles, releases and signed object-store
// requests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cli/internal/text/hex.hpp"

namespace vorn::text {

using Digest = std::array<std::uint8_t, 32>;

// One running SHA-256 (OpenSSL; uses the CPU's SHA instructions where present).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, std::size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The digest; the hasher starts afresh afterwards.
  Digest finish();
  std::string finishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

// Compares in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vorn::text
