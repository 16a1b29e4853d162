// The reader of an answer to a question put at the terminal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace vorn::cmd {

// One line of an answer, typed at the terminal or piped in: up to a newline
// or the end of input (a read error ends it too), without the newline. At
// most kAnswerLineMax bytes are kept: a longer line is cut there, with
// `whole` false, so that endless input (/dev/zero) cannot hold the reader.
inline constexpr std::size_t kAnswerLineMax = 64 * 1024;
struct AnswerLine {
  std::string text;
  bool whole = true;
};
AnswerLine readAnswerLine(std::FILE* in);

}  // namespace vorn::cmd
