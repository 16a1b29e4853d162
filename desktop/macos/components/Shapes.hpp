// Plain shapes: the outlines the components are drawn with, and the widgets
// that are only a filled shape.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QWidget>

#include "desktop/macos/core/Palette.hpp"

namespace vornvale {

// A rectangle with corners of `radius`.
QPainterPath rounded(const QRectF& r, double radius);
// A rectangle with half-round ends (a circle where it is square).
QPainterPath capsule(const QRectF& r);

// A plain rounded fill of one palette colour, behind the widgets laid on it.
class RoundedFill : public QWidget {
 public:
  RoundedFill(double radius, Rgb color, QWidget* parent = nullptr)
      : QWidget(parent), radius_(radius), color_(color) {}

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double radius_;
  Rgb color_;
};

// A filled circle (status dots).
class Dot : public QWidget {
  Q_OBJECT
 public:
  Dot(const QColor& color, int size = 8, QWidget* parent = nullptr);
  void setColor(const QColor& c);
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
};

}  // namespace vornvale
