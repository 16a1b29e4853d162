// The notice that stands for a list that could not be loaded.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>

namespace vornvale {

// Stands where a list is (or above the last good one) when it could not be
// loaded: the notice, wrapped, and "Try again", which runs `retry`. Hidden
// while its notice is empty.
class LoadFailure : public QWidget {
  Q_OBJECT
 public:
  LoadFailure(std::function<void()> retry, bool dark = false, QWidget* parent = nullptr);
  void setNotice(const QString& text);
  QLabel* notice() const { return notice_; }
  QPushButton* retryButton() const { return retry_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool dark_;
  QLabel* notice_;
  QPushButton* retry_;
};

}  // namespace vornvale
