/*
 * Formats each message as one timestamped line and hands it whole to a replaceable sink, with a
 * mutex held only around the sink call.
 */
#include "cli/internal/agent/log.hpp"

#include <unistd.h>

#include <ctime>

namespace vorn::agent {

Logger::Logger(Sink sink, std::string prefix) : sink_(std::move(sink)), prefix_(std::move(prefix)) {}

std::shared_ptr<Logger> Logger::stderrLogger() {
  return std::make_shared<Logger>([](std::string_view line) {
    size_t off = 0;
    while (off < line.size()) {
      // write may take fewer bytes than asked, so the loop resumes at off.
      ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
}

std::shared_ptr<Logger> Logger::discard() { return std::make_shared<Logger>(nullptr); }

void Logger::print(std::string_view msg) {
  if (!sink_) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = prefix_;
  line += fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += msg;
  // The timestamp keeps line non-empty, so back() is valid for an empty message.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace vorn::agent
