// The root view of the main window: agent-down, connecting, first-run or the
// signed-in main view, with the toast and the new-volume sheet over them.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "desktop/macos/AgentDownView.hpp"
#include "desktop/macos/ConnectingView.hpp"
#include "desktop/macos/FirstRunView.hpp"
#include "desktop/macos/MainView.hpp"
#include "desktop/macos/core/Model.hpp"

class QVBoxLayout;

namespace vornvale {

class RootView : public QWidget {
  Q_OBJECT
 public:
  enum class Screen { agentDown, connecting, firstRun, main };

  explicit RootView(AppState& st, QWidget* parent = nullptr);

  Screen screenKind() const { return kind_; }
  static QString screenName(Screen s);
  AgentDownView* agentDownView() const;
  ConnectingView* connectingView() const;
  FirstRunView* firstRunView() const;
  MainView* mainView() const;
  QLabel* toast() const { return toast_; }
  QDialog* sheet() const { return sheet_; }
  // Builds the chosen screen afresh (the window's content shown anew after
  // it was closed): its fields start at their initial values again.
  void renew();

 protected:
  void resizeEvent(QResizeEvent*) override;
  // A popup of the screen's own that hides chooses the screen again.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void choose();
  // A dialog or a menu of the screen's own is up: the code that opened it
  // still runs on the screen, which must stand until it has returned.
  bool screenBusy();
  void chooseLater();
  void updateToast();
  void updateSheet();
  void placeToast();

  AppState& st_;
  Screen kind_ = Screen::agentDown;
  QString account_;  // whom the main screen was built for
  bool built_ = false;
  bool waiting_ = false;  // a change of screen waits for a dialog or a menu to close
  QVBoxLayout* host_;
  QWidget* screen_ = nullptr;
  QLabel* toast_;
  QLabel* stalled_;
  QPointer<QDialog> sheet_;
};

}  // namespace vornvale
