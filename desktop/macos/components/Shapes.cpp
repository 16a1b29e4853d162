/*
 * Supplies the rounded outlines that other components fill, and paints two widgets that are
 * nothing but a filled shape.
 */
#include "desktop/macos/components/Shapes.hpp"

#include <QPainter>

#include <algorithm>

#include "desktop/macos/core/Theme.hpp"

namespace vornvale {

QPainterPath rounded(const QRectF& r, double radius) {
  QPainterPath p;
  p.addRoundedRect(r, radius, radius);
  return p;
}

QPainterPath capsule(const QRectF& r) {
  // Half the shorter side: a 60 × 20 box gets radius 10, so its short ends become half circles.
  const double radius = std::min(r.width(), r.height()) / 2.0;
  return rounded(r, radius);
}

// ---- RoundedFill -------------------------------------------------------

void RoundedFill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(rounded(QRectF(rect()), radius_), qcolor(color_));
}

// ---- Dot ---------------------------------------------------------------

Dot::Dot(const QColor& color, int size, QWidget* parent) : QWidget(parent), color_(color) {
  setFixedSize(size, size);
}

void Dot::setColor(const QColor& c) {
  color_ = c;
  update();
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A new painter has a thin black pen, which would otherwise outline the dot.
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawEllipse(QRectF(rect()));
}

}  // namespace vornvale
