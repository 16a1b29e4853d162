// The screen shown while the agent has not yet said whether this Mac is
// signed in.
#pragma once

#include <QLabel>
#include <QWidget>

namespace vornvale {

// Connected, while the agent has not yet said whether this Mac is signed in.
class ConnectingView : public QWidget {
  Q_OBJECT
 public:
  explicit ConnectingView(QWidget* parent = nullptr);
  QLabel* title() const { return title_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QLabel* title_;
};

}  // namespace vornvale
