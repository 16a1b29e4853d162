#include "tests/support/wait.hpp"

#include <thread>

namespace vorn::testsupport {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace vorn::testsupport
