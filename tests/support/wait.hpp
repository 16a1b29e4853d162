// Waiting in tests: every wait gives up after kPatience. That is a guard
// against a hang, never a timing check.
#pragma once

#include <chrono>
#include <functional>

namespace vorn::testsupport {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 60s;

// Waits until pred() holds, asking every `step`, up to kPatience; false when
// it never did.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds step = 5ms);

}  // namespace vorn::testsupport
