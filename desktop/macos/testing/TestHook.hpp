// The test build of Vornvale (Vornvale-test), only when VORNVALE_TEST_HOOK
// names a socket path: end-to-end tests read the app's screen through it, close the window and take screenshots. One
// command per line ("state", "close", "shot-window <png>", "shot-panel
// <png>", "refresh" (answers once applied), "stalls" (the main thread's
// longest stall since the last ask), "quiet" (stops measuring stalls), "type
// <text>" (into the search field),
// "search-text", "section <title>" (opens that section), "click <name>" (clicks
// the visible widget of that object name), "click-row <list>
// <row>" (clicks a row of the visible item view of that object name)); one
// JSON answer per line. Only connections of our own user are
// served.
#pragma once

#include <QElapsedTimer>
#include <QLocalServer>
#include <QTimer>
#include <QObject>
#include <QString>

#include "desktop/macos/core/Lenient.hpp"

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
  QTimer beat_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  qint64 maxStall_ = 0;
};

}  // namespace vornvale
