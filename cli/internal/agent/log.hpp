// The agent's logger: one line per message on standard error (or any sink),
// "vorn-agent: 2006/01/02 15:04:05 message".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorn::agent {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Lines go to `sink` whole (each ends in a line feed); a null sink discards.
  explicit Logger(Sink sink, std::string prefix = "vorn-agent: ");

  // Writes to standard error.
  static std::shared_ptr<Logger> stderrLogger();
  // Discards everything.
  static std::shared_ptr<Logger> discard();

  // One line: prefix, local date and time, the message (a line feed is added
  // when missing).
  void print(std::string_view msg);

  template <class... A>
  void printf(fmt::format_string<A...> f, A&&... args) {
    print(fmt::format(f, std::forward<A>(args)...));
  }

 private:
  Sink sink_;
  std::string prefix_;
  std::mutex mu_;
};

}  // namespace vorn::agent
