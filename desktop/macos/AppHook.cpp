// The shipped app: no hook.
#include "desktop/macos/AppHook.hpp"

namespace vornvale {

std::unique_ptr<QObject> attachAppHook(VornvaleApp&) { return nullptr; }

}  // namespace vornvale
