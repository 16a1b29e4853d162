// The size parsers: what the user typed as a size, in bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

// A size with a unit ("100GB", "50GiB", " 2 tb", "1000000000b") in bytes,
// with no lower limit: "cannot read size %q -- ..." or "size %q is out of
// range" (exit code 2). The export commands take sizes through this.
sys::Result<std::int64_t> parseByteSize(std::string_view s);
// parseByteSize, refusing anything below 1 GB ("size %q is below the
// smallest volume, 1GB").
sys::Result<std::int64_t> parseSize(std::string_view s);
// parseSize, and the result must be a whole number of GiB.
sys::Result<std::int64_t> parseResizeSize(std::string_view s);

}  // namespace vorn::cmd
