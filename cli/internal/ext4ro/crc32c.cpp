/*
 * Computes CRC-32C over a buffer, continuing from the caller's running value. crc32c picks the
 * processor's instruction when haveInstruction finds it and otherwise falls back to bySoftware,
 * which crc32cByTables calls directly. Both ways give the same value, so chained calls may mix
 * them, and a length of 0 returns the input value unchanged.
 */
#include "cli/internal/ext4ro/crc32c.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace vorn::ext4ro {

namespace {

constexpr std::uint32_t kPoly = 0x82F63B78;  // reflected

// kTables[k][b]: the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> makeTables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t b = 0; b < 256; b++) {
    std::uint32_t c = b;
    for (int i = 0; i < 8; i++) c = (c >> 1) ^ (c & 1 ? kPoly : 0);
    t[0][b] = c;
  }
  // Each table extends the one before by one more zero byte.
  for (std::size_t k = 1; k < 8; k++)
    for (std::uint32_t b = 0; b < 256; b++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}
constexpr auto kTables = makeTables();

std::uint32_t bySoftware(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  while (n >= 8) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    // The lookups need the first byte of the data in the low bits of lo, as a little-endian load
    // leaves it.
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    // The running value folds into the first four bytes only. Byte 0 still has seven bytes after
    // it, hence kTables[7], down to kTables[0] for byte 7.
    lo ^= crc;
    crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^
          kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^ kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t byInstruction(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  // The 64-bit form leaves its upper half zero, so nothing is lost here.
  auto c32 = static_cast<std::uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}
bool haveInstruction() {
  // Asked of the processor itself: the compiler's own feature check would
  // link a start-up routine that queries every feature at each start.
  static const bool have = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_SSE4_2) != 0;
  }();
  return have;
}
#endif

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (haveInstruction()) return byInstruction(crc, p, n);
#endif
  return bySoftware(crc, p, n);
}

std::uint32_t crc32cByTables(std::uint32_t crc, const void* data, std::size_t n) {
  return bySoftware(crc, static_cast<const unsigned char*>(data), n);
}

}  // namespace vorn::ext4ro
