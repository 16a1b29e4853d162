// The volume card's upload backlog line.
#pragma once

#include <QWidget>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Lenient.hpp"

class QLabel;

namespace vornvale {

class WritebackLine : public QWidget {
  Q_OBJECT
 public:
  explicit WritebackLine(QWidget* parent = nullptr);
  void set(const Json& wb, bool synced);
  QLabel* text() const { return text_; }

 private:
  QLabel* text_;
};

}  // namespace vornvale
