// A figure with its caption, on a tile of its own.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

namespace vornvale {

// A caption over a value, on a rounded tile.
class StatCell : public QWidget {
  Q_OBJECT
 public:
  StatCell(const QString& k, const QString& v, bool dark, QWidget* parent = nullptr);
  void setValue(const QString& v);
  QLabel* caption() const { return k_; }
  QLabel* value() const { return v_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool dark_;
  QLabel* k_;
  QLabel* v_;
};

}  // namespace vornvale
