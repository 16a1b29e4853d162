// The drawn symbols the screens show in place of the platform's symbol
// images, one widget that draws any of them by name.
#pragma once

#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>

class QPainter;

namespace vornvale {

// A small drawn symbol standing in for the platform's symbol images:
// "externaldrive.fill", "clock.arrow.circlepath", "calendar.badge.clock",
// "shippingbox", "cylinder.split.1x2", "person.crop.circle", "server.rack",
// "terminal", "checkmark.circle.fill", "exclamationmark.triangle.fill",
// "externaldrive.badge.timemachine". An unknown name draws nothing.
class Symbol : public QWidget {
  Q_OBJECT
 public:
  Symbol(const QString& name, const QColor& color, int size, QWidget* parent = nullptr);
  const QString& name() const { return name_; }
  void setColor(const QColor& c);
  static void draw(QPainter& p, const QString& name, const QRectF& r, const QColor& color);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString name_;
  QColor color_;
};

}  // namespace vornvale
