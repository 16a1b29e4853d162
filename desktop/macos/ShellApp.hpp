// The app itself: the one AppState, the main window, the menu-bar panel with
// its tray icon, the About box, launch arguments and `vornvale:` links, and
// the single running instance that later launches hand their arguments to.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

#include "desktop/macos/MenuBarView.hpp"
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/RootView.hpp"
#include "desktop/macos/Shell.hpp"

class QSystemTrayIcon;

namespace vornvale {

// ---- launch arguments and links ---------------------------------------

// The argument after the first "--enroll", when there is one.
std::optional<QString> enrolArgument(const QStringList& args);
// The arguments that are `vornvale:` links (the scheme exactly), in order,
// leaving out the value that follows the first "--enroll".
QStringList linkArguments(const QStringList& args);

// ---- the tray icon -----------------------------------------------------

// The colour the tray icon is drawn in on a tray of colour `background`: the
// theme's dark ink or its light one, whichever stands out more from it.
QColor trayInk(const QColor& background);

// ---- one running instance ----------------------------------------------

// The first launch listens on a socket in a private per-user folder; a later
// launch hands its arguments to it and ends. The folder must be ours and
// 0700, and a peer of another uid is refused.
class InstanceChannel : public QObject {
  Q_OBJECT
 public:
  enum class Role { primary, forwarded, standalone };

  explicit InstanceChannel(QObject* parent = nullptr);
  ~InstanceChannel() override;

  // $XDG_RUNTIME_DIR/vornvale-app, else <TMPDIR or /tmp>/vornvale-app-<uid>.
  static QString folder();
  static QString socketPath();

  // primary: this process is the one that listens; forwarded: the arguments
  // reached the running instance; standalone: neither (the reason in error()).
  Role start(const QStringList& args);
  const QString& error() const { return error_; }

 signals:
  // Arguments handed over by a later launch (main thread).
  void received(const QStringList& args);

 private:
  bool forward(const QStringList& args);
  void accept();

  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
  QString error_;
};

// ---- the main window ---------------------------------------------------

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(AppState& st, QWidget* parent = nullptr);
  RootView* root() const { return root_; }

 signals:
  // The content was shown (first time or again after being closed).
  void contentShown();
  void aboutRequested();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  RootView* root_;
  bool shownBefore_ = false;
};

// ---- the app -----------------------------------------------------------

class VornvaleApp : public QObject {
  Q_OBJECT
 public:
  // `channel` (may be null) delivers later launches' arguments.
  VornvaleApp(const QStringList& args, InstanceChannel* channel, AppState::Options options = {},
              QObject* parent = nullptr);
  ~VornvaleApp() override;

  // Shows the main window, which runs the start-up steps.
  void start();

  AppState& state() { return *state_; }
  MainWindow* window() const { return window_; }
  MenuBarView* panel() const { return panel_; }

  // The steps run whenever the main window's content is shown.
  void startUp();
  // A later launch's arguments, or links opened while running.
  void openArguments(const QStringList& args);
  // Brings the main window back (shown, raised, focused).
  void reopen();
  // Shows the menu-bar panel near `anchor` (global), or centred when null.
  void showPanel(std::optional<QPoint> anchor = std::nullopt);
  void showAbout();
  // The About box's version lines.
  QString aboutText() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setUpTray();
  void drawTrayIcon();

  QStringList args_;
  std::unique_ptr<AppState> state_;
  MainWindow* window_ = nullptr;
  MenuBarView* panel_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  bool linksApplied_ = false;
};

}  // namespace vornvale
