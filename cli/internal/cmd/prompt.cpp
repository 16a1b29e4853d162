#include "cli/internal/cmd/prompt.hpp"

namespace vorn::cmd {

AnswerLine readAnswerLine(std::FILE* in) {
  AnswerLine line;
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
    if (line.text.size() == kAnswerLineMax) {
      line.whole = false;
      break;
    }
    line.text += static_cast<char>(c);
  }
  return line;
}

}  // namespace vorn::cmd
