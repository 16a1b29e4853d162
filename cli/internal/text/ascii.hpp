// ASCII letter case, the same in every locale: only A-Z and a-z change case;
// every other byte (the bytes of UTF-8 text included) is kept as it is. For
// names, keywords, header names and hexadecimal digits, never for what a
// person wrote in their own language (unicode.hpp folds that).
#pragma once

#include <string>
#include <string_view>

namespace vorn::text {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);

// Whether a and b are equal once their ASCII letters are lower-cased.
bool iequalsASCII(std::string_view a, std::string_view b);

}  // namespace vorn::text
