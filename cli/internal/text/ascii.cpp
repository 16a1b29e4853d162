/*
 * Applies the header's single-character case functions to whole strings, byte by byte; lengths
 * never change, so iequalsASCII can reject strings of different sizes at once.
 */
#include "cli/internal/text/ascii.hpp"

namespace vorn::text {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

bool iequalsASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

}  // namespace vorn::text
