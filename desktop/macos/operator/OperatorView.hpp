// The operator console: its frame with four tabs (hubs, users, tokens,
// export orders) and the screen of the chosen one. Each screen keeps its own
// lists, loads them when shown and after each of its actions, and acts
// through the application state.
#pragma once

#include <QButtonGroup>
#include <QString>
#include <QWidget>

#include <functional>

#include "desktop/macos/core/Model.hpp"

class QVBoxLayout;

namespace vornvale {

class OperatorView : public QWidget {
  Q_OBJECT
 public:
  explicit OperatorView(AppState& st, const QString& tab = QStringLiteral("hubs"), QWidget* parent = nullptr);
  const QString& tab() const { return tab_; }
  void setTab(const QString& tab);
  QWidget* screen() const { return screen_; }
  QButtonGroup* segments() const { return segments_; }

 private:
  AppState& st_;
  QString tab_;
  QButtonGroup* segments_;
  QVBoxLayout* host_;
  QWidget* screen_ = nullptr;
};

}  // namespace vornvale
