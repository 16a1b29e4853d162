// Release versions and their order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/internal/sys/error.hpp"

namespace vorn::update {

struct Version {
  std::int64_t Major = 0, Minor = 0, Patch = 0;
  std::string Pre;

  // -1, 0 or 1. A release ranks above its pre-releases; pre-release texts
  // compare byte by byte.
  int Compare(const Version& o) const;
};

// "cli-v1.2.3", "v1.2.3-rc.1", "1.2.3+build"; else "not a version: <core quoted>".
sys::Result<Version> ParseVersion(std::string_view text);

// Whether latest is a version above current (an unparsable current, such as
// a development build, is below every version).
bool Newer(std::string_view current, std::string_view latest);

}  // namespace vorn::update
