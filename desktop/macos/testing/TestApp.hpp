// Small helpers for desktop tests: one QCoreApplication for the process, and
// a wait that keeps the main thread's event loop turning.
#pragma once

#include <QCoreApplication>
#include <QByteArray>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <functional>

namespace vornvale::testing {

inline QCoreApplication* ensureApp() {
  if (auto* app = QCoreApplication::instance()) return app;
  static int argc = 1;
  static char arg0[] = "vornvale-test";
  static char* argv[] = {arg0, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return app;
}

// Processes main-thread events until `pred` holds or `limit` passes; true
// when it holds. (A safety net for a stuck test, not a timing assertion.)
inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  ensureApp();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QThread::usleep(500);
  }
}

// Processes whatever the main thread has queued right now.
inline void drainEvents() {
  ensureApp();
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Where a test that draws screens writes its pictures: the folder
// VORNVALE_SCREENSHOTS names (run the test under Xvfb to look at them), else a
// temporary one removed as the program ends, so every screen is still drawn
// in every run.
inline QByteArray screenshotFolder() {
  const QByteArray named = qgetenv("VORNVALE_SCREENSHOTS");
  if (!named.isEmpty()) return named;
  static QTemporaryDir pictures;
  return pictures.path().toUtf8();
}

}  // namespace vornvale::testing
