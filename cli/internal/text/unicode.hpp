// UTF-8 and Unicode helpers: decoding and encoding code points, white space,
// printable characters, case folding, trimming and repairing invalid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::text {

inline constexpr char32_t kRuneError = 0xFFFD;   // U+FFFD REPLACEMENT CHARACTER
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune = kRuneError;
  std::size_t size = 0;   // bytes consumed
};

// The first code point of s. An invalid, overlong, surrogate or truncated
// sequence gives {kRuneError, 1}; an empty s gives {kRuneError, 0}.
// (A correctly encoded U+FFFD gives {kRuneError, 3}.)
DecodedRune decodeRune(std::string_view s);

// The last code point of s, with the same rules as decodeRune.
DecodedRune decodeLastRune(std::string_view s);

// Appends the UTF-8 form of r; a surrogate or a value above kMaxRune
// appends U+FFFD.
void appendRune(std::string& out, char32_t r);

// Number of code points, each invalid byte counting as one.
std::size_t runeCount(std::string_view s);

bool validUTF8(std::string_view s);

// s with every run of invalid bytes replaced by `replacement` (one
// replacement per run).
std::string toValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// White space: '\t' '\n' '\v' '\f' '\r' ' ', U+0085, U+00A0 and the
// other White_Space code points (U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool isSpace(char32_t r);

// Printable (Unicode 15.0): general categories L, M, N, P, S and
// the ASCII space. Other spaces (U+00A0 ...), controls, format characters,
// private use and unassigned code points are not printable.
bool isPrint(char32_t r);

// The simple case folding of r (CaseFolding.txt, C and S; Unicode 15.0):
// 'A' and 'a' give 'a', KELVIN SIGN gives 'k', U+017F (long s) gives 's';
// a code point that does not fold gives itself.
char32_t simpleFold(char32_t r);

// Whether a and b are equal under simple case folding, code point by code
// point: "ZOË@example.COM" equals "Zoë@Example.com".
// Invalid bytes compare as U+FFFD.
bool equalFold(std::string_view a, std::string_view b);

// s without leading and trailing white space (isSpace).
std::string_view trimSpace(std::string_view s);

}  // namespace vorn::text
