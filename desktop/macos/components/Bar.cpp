/*
 * Paints a progress bar; the fraction is stored as given and clamped only where the fill is
 * measured, so fraction() returns what was set.
 */
#include "desktop/macos/components/Bar.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "desktop/macos/components/Shapes.hpp"

namespace vornvale {

Bar::Bar(double fraction, const QColor& track, const QColor& fill, int height, QWidget* parent)
    : QWidget(parent), fraction_(fraction), track_(track), fill_(fill) {
  setFixedHeight(height);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Bar::setFraction(double f) {
  fraction_ = f;
  update();
}

double Bar::clamped(double f) {
  // std::clamp would hand NaN back, as comparisons with it are false.
  if (std::isnan(f)) return 0.0;
  return std::clamp(f, 0.0, 1.0);
}

// At 200 wide, 0.25 fills 50 and 1.7 fills 200.
double Bar::fillWidth() const { return width() * clamped(fraction_); }

void Bar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(capsule(QRectF(rect())), track_);
  const double w = fillWidth();
  if (w > 0) p.fillPath(capsule(QRectF(0, 0, w, height())), fill_);
}

}  // namespace vornvale
