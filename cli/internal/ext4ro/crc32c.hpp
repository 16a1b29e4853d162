// CRC-32C (Castagnoli), the checksum of ext4's metadata, in the form the
// filesystem chains it: no inversion on the way in or out, so that
//   crc32c(crc32c(seed, a), b) == crc32c(seed, a + b)
// and the usual CRC-32C of data is ~crc32c(~0u, data). Uses the processor's
// instruction where it has one, else tables eight bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::ext4ro {

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n);

// The same by tables alone, whatever the processor has (for tests).
std::uint32_t crc32cByTables(std::uint32_t crc, const void* data, std::size_t n);

}  // namespace vorn::ext4ro
