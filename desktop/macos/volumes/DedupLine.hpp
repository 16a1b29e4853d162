// The volume card's dedup panel: two lines of what deduplication saved.
#pragma once

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Lenient.hpp"

class QLabel;

namespace vornvale {

class DedupLine : public Panel {
  Q_OBJECT
 public:
  explicit DedupLine(QWidget* parent = nullptr);
  void set(const Json& dedup, bool loaded);
  QLabel* first() const { return first_; }
  QLabel* second() const { return second_; }

 private:
  QLabel* first_;
  QLabel* second_;
};

}  // namespace vornvale
