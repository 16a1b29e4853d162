// The spinner the screens show while they wait.
#pragma once

#include <QWidget>

class QHideEvent;
class QShowEvent;
class QTimerEvent;

namespace vornvale {

// A small spinning indeterminate progress indicator.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(int size = 16, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  int angle_ = 0;
  int timer_ = 0;
};

}  // namespace vornvale
