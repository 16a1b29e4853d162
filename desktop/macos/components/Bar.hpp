// A progress bar drawn in capsules.
#pragma once

#include <QColor>
#include <QWidget>

namespace vornvale {

// A horizontal progress bar: a track capsule and a fill capsule of
// width × fraction (clamped to 0…1).
class Bar : public QWidget {
  Q_OBJECT
 public:
  Bar(double fraction, const QColor& track, const QColor& fill, int height, QWidget* parent = nullptr);
  void setFraction(double f);
  double fraction() const { return fraction_; }
  // The fraction clamped to 0…1 (NaN reads as 0).
  static double clamped(double f);
  // The width of the fill at the bar's current width.
  double fillWidth() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double fraction_;
  QColor track_, fill_;
};

}  // namespace vornvale
