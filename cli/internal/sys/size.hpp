// Numbers that come from outside the program (an image, a bundle, a zip
// archive, a download listing) and size an allocation, a loop or an offset.
//
//   auto n = sys::checkedSize(inode.Size, kMaxFileBytes, "file size");
//   if (!n) return std::unexpected(n.error());
//   buf.resize(*n);
//
// One rule for all of them: the number is taken only when it lies between 0
// and the most that what it sizes can hold; anything else (a negative value
// included, such as a 64-bit field with its top bit set) is an error that
// names it, never a cast that wraps.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "cli/internal/sys/error.hpp"

namespace vorn::sys {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "sizes are 64-bit");

// v when 0 <= v <= limit; else "<what> <v> is out of range (0 to <limit>)".
template <std::integral T>
Result<std::size_t> checkedSize(T v, std::uint64_t limit, std::string_view what) {
  bool ok = true;
  if constexpr (std::is_signed_v<T>) ok = v >= 0;
  if (ok && static_cast<std::uint64_t>(v) <= limit) return static_cast<std::size_t>(v);
  return fail(fmt::format("{} {} is out of range (0 to {})", what, v, limit));
}

}  // namespace vorn::sys
