// A plan card of the "History policy" section.
#pragma once

#include <QWidget>

#include <functional>

#include "desktop/macos/timetravel/Policy.hpp"

class QMouseEvent;

namespace vornvale {

// A clickable plan card; selected when its values are the edited ones.
class PlanCard : public QWidget {
  Q_OBJECT
 public:
  PlanCard(const PolicyPlan& plan, QWidget* parent = nullptr);
  void setSelected(bool s);
  bool selected() const { return selected_; }
  std::function<void()> onClick;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  bool selected_ = false;
};

}  // namespace vornvale
