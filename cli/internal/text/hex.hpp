// Hexadecimal text of bytes, both ways.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::text {

// The value of one hexadecimal digit (either case), or -1.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case hexadecimal of bytes.
std::string hexLower(const void* data, std::size_t n);
inline std::string hexLower(std::string_view s) { return hexLower(s.data(), s.size()); }
template <std::size_t N>
std::string hexLower(const std::array<std::uint8_t, N>& a) { return hexLower(a.data(), N); }

// Hexadecimal (either case) to bytes; false for an odd length or a non-hex digit.
bool hexDecode(std::string_view hex, std::string& out);

}  // namespace vorn::text
