// Random letters and digits for names of our own beside the user's files
// (temporaries, partial images): unlikely to be met twice, never chosen by
// a user by chance.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace vorn::exports {

inline std::string randomLetters(std::size_t n) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; i++) s += kLetters[random() % (sizeof kLetters - 1)];
  return s;
}

// A file or folder being written beside its final name: that name,
// ".partial-" and 12 random letters and digits; it takes the final name
// only once it is whole.
inline constexpr std::string_view kPartialMark = ".partial-";
inline constexpr std::size_t kPartialLetters = 12;

// Whether s is n of those letters and digits.
inline bool isRandomLetters(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

inline std::string partialName(std::string_view final) {
  return std::string(final) + std::string(kPartialMark) + randomLetters(kPartialLetters);
}

// The final name the partial `name` stands for; empty when name is not one.
inline std::string_view partialOf(std::string_view name) {
  const auto at = name.rfind(kPartialMark);
  if (at == std::string_view::npos || at == 0 ||
      !isRandomLetters(name.substr(at + kPartialMark.size()), kPartialLetters))
    return {};
  return name.substr(0, at);
}

}  // namespace vorn::exports
