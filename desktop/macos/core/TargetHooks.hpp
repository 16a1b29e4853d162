// Test hooks of the one-request rule (Target.hpp), defined in Target.cpp.
// Only tests call them.
#pragma once

#include <functional>

#include "desktop/macos/core/Target.hpp"

namespace vornvale::testhooks {

// The action whose question is up (the innermost), null when none: tests
// see which dialogs go through actOn and for what.
const Chosen* asking();

// Runs right before each action checks its target (before its re-read),
// with what was chosen; the world may change there, as it may between any
// choice and its request. Null: nothing runs. Returns the hook it replaces.
using BeforeCheck = std::function<void(const Chosen&)>;
BeforeCheck setBeforeCheck(BeforeCheck hook);

}  // namespace vornvale::testhooks
