// The test build of Vornvale (Vornvale-test), only when VORNVALE_TEST_HOOK
// names a socket path: end-to-end tests read the app's screen through it, close the window and take screenshots. One
// command per line ("state", "close", "shot-window <png>", "shot-panel
// <png>"); one JSON answer per line. Only connections of our own user are
// served.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include "desktop/macos/Helpers.hpp"

class QWidget;

namespace vornvale {

class VornvaleApp;

class TestHook : public QObject {
 public:
  TestHook(VornvaleApp& app, const QString& path);

 private:
  Json state();
  static bool save(QWidget* w, const QString& path);
  Json answer(const QString& cmd);

  VornvaleApp& app_;
  QLocalServer server_;
};

}  // namespace vornvale
