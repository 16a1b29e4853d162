// SHA-256 and lower-case hexadecimal, as the bundle writes them (text's).
#pragma once

#include "cli/internal/text/hex.hpp"
#include "cli/internal/text/sha256.hpp"

namespace vorn::exports {

using text::constantTimeEqual;
using text::Digest;
using text::hexDecode;
using text::hexLower;
using text::Sha256;
using text::sha256;
using text::sha256Hex;

}  // namespace vorn::exports
