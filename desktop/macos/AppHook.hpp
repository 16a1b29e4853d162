// The one place a build of Vornvale may add to the running app: main calls
// attachAppHook once the app is made and keeps what it returns until the app
// ends. The shipped app adds nothing (AppHook.cpp); the test build links the
// end-to-end tests' hook instead (testing/TestHook.cpp).
#pragma once

#include <QObject>

#include <memory>

namespace vornvale {

class VornvaleApp;

std::unique_ptr<QObject> attachAppHook(VornvaleApp& app);

}  // namespace vornvale
