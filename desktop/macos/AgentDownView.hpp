// The screen shown while the agent cannot be reached: why, and the command
// that restarts it.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include "desktop/macos/core/Model.hpp"

namespace vornvale {

class AgentDownView : public QWidget {
  Q_OBJECT
 public:
  explicit AgentDownView(AppState& st, QWidget* parent = nullptr);
  // The restart command shown (never run).
  static const QString& restartCommand();
  QLabel* message() const { return message_; }
  QLabel* command() const { return command_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void update_();
  AppState& st_;
  QLabel* message_;
  QLabel* command_;
};

}  // namespace vornvale
