/*
 * Draws small line symbols with painter calls, chosen by comparing the name with a chain of
 * literals. The widget holds only a name and a colour and passes them to the static draw, which
 * works on whatever painter and box it is given. Each symbol is written in coordinates from 0 to
 * 1, so one set of numbers serves any size.
 */
#include "desktop/macos/components/Symbols.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace vornvale {

Symbol::Symbol(const QString& name, const QColor& color, int size, QWidget* parent)
    : QWidget(parent), name_(name), color_(color) {
  setFixedSize(size, size);
}

void Symbol::setColor(const QColor& c) {
  color_ = c;
  update();
}

void Symbol::paintEvent(QPaintEvent*) {
  QPainter p(this);
  draw(p, name_, QRectF(rect()), color_);
}

void Symbol::draw(QPainter& p, const QString& name, const QRectF& box, const QColor& color) {
  // Drawn in a unit square mapped onto the box.
  const double s = std::min(box.width(), box.height());
  // The transform, pen and brush all change below; the restore at the end gives the caller its
  // painter back as it was.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Centres the square in a box that is not square: for 40 × 20 at the origin, s is 20 and drawing
  // starts at x = 20 - 10 = 10, y = 0.
  p.translate(box.center().x() - s / 2, box.center().y() - s / 2);
  p.scale(s, s);
  // Pen widths are scaled along with the coordinates, so this is a share of the side: about 1.4
  // pixels in a 16 pixel symbol.
  const double lw = 0.085;
  QPen pen(color, lw, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // Contrast colour for details on top of a filled body: dark on a light colour, whitish on a dark
  // one.
  const QColor knock = color.lightness() > 160 ? QColor(0, 0, 0, 150) : QColor(255, 255, 255, 220);

  // Draws a filled body with a small light near its right end, then puts back the outline pen and
  // empty brush, which the strokes of the badge variant rely on.
  auto drive = [&](QRectF r) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(r, 0.1, 0.1);
    p.setBrush(knock);
    p.drawEllipse(QPointF(r.right() - 0.14, r.center().y()), 0.05, 0.05);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
  };

  if (name == QLatin1String("externaldrive.fill")) {
    drive(QRectF(0.06, 0.3, 0.88, 0.42));
  } else if (name == QLatin1String("externaldrive.badge.timemachine")) {
    drive(QRectF(0.02, 0.34, 0.66, 0.36));
    // Starts at twelve o'clock and sweeps 300 degrees counterclockwise to 30 degrees, leaving a
    // gap at the upper right.
    p.drawArc(QRectF(0.56, 0.5, 0.4, 0.4), 90 * 16, 300 * 16);
    p.drawLine(QPointF(0.76, 0.6), QPointF(0.76, 0.7));
    p.drawLine(QPointF(0.76, 0.7), QPointF(0.83, 0.74));
  } else if (name == QLatin1String("clock.arrow.circlepath")) {
    p.drawArc(QRectF(0.1, 0.1, 0.8, 0.8), 120 * 16, 290 * 16);
    QPainterPath head;
    head.moveTo(0.08, 0.24);
    head.lineTo(0.3, 0.2);
    head.lineTo(0.22, 0.4);
    head.closeSubpath();
    p.setBrush(color);
    p.drawPath(head);
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(0.5, 0.3), QPointF(0.5, 0.52));
    p.drawLine(QPointF(0.5, 0.52), QPointF(0.64, 0.62));
  } else if (name == QLatin1String("calendar.badge.clock")) {
    p.drawRoundedRect(QRectF(0.08, 0.16, 0.68, 0.62), 0.08, 0.08);
    p.drawLine(QPointF(0.08, 0.34), QPointF(0.76, 0.34));
    p.drawLine(QPointF(0.26, 0.08), QPointF(0.26, 0.2));
    p.drawLine(QPointF(0.58, 0.08), QPointF(0.58, 0.2));
    // The white disc must come after the calendar's lines, since it covers the corner where the
    // clock sits.
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(0.72, 0.72), 0.22, 0.22);
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(0.72, 0.6), QPointF(0.72, 0.72));
    p.drawLine(QPointF(0.72, 0.72), QPointF(0.8, 0.78));
  } else if (name == QLatin1String("shippingbox")) {
    QPainterPath b;
    b.moveTo(0.5, 0.08);
    b.lineTo(0.9, 0.26);
    b.lineTo(0.9, 0.74);
    b.lineTo(0.5, 0.92);
    b.lineTo(0.1, 0.74);
    b.lineTo(0.1, 0.26);
    b.closeSubpath();
    p.drawPath(b);
    p.drawLine(QPointF(0.1, 0.26), QPointF(0.5, 0.44));
    p.drawLine(QPointF(0.9, 0.26), QPointF(0.5, 0.44));
    p.drawLine(QPointF(0.5, 0.44), QPointF(0.5, 0.92));
  } else if (name == QLatin1String("cylinder.split.1x2")) {
    p.drawEllipse(QRectF(0.14, 0.1, 0.72, 0.22));
    // The sides run between the middles of the top and bottom ellipses: 0.1 + 0.11 = 0.21 and 0.68
    // + 0.11 = 0.79.
    p.drawLine(QPointF(0.14, 0.21), QPointF(0.14, 0.79));
    p.drawLine(QPointF(0.86, 0.21), QPointF(0.86, 0.79));
    // From 180 degrees over another 180 is the lower half of an ellipse, so only the front edges
    // of the base and the split are seen.
    p.drawArc(QRectF(0.14, 0.68, 0.72, 0.22), 180 * 16, 180 * 16);
    p.drawArc(QRectF(0.14, 0.39, 0.72, 0.22), 180 * 16, 180 * 16);
  } else if (name == QLatin1String("person.crop.circle")) {
    p.drawEllipse(QRectF(0.08, 0.08, 0.84, 0.84));
    p.drawEllipse(QPointF(0.5, 0.4), 0.14, 0.14);
    p.drawArc(QRectF(0.26, 0.6, 0.48, 0.4), 20 * 16, 140 * 16);
  } else if (name == QLatin1String("server.rack")) {
    for (int i = 0; i < 3; ++i) {
      // The units start at 0.1, 0.38 and 0.66; each is 0.22 high, which leaves gaps of 0.06.
      const double y = 0.1 + i * 0.28;
      p.drawRoundedRect(QRectF(0.1, y, 0.8, 0.22), 0.05, 0.05);
      p.setBrush(color);
      p.drawEllipse(QPointF(0.24, y + 0.11), 0.03, 0.03);
      p.setBrush(Qt::NoBrush);
    }
  } else if (name == QLatin1String("terminal")) {
    p.drawRoundedRect(QRectF(0.06, 0.14, 0.88, 0.72), 0.1, 0.1);
    p.drawLine(QPointF(0.24, 0.36), QPointF(0.38, 0.48));
    p.drawLine(QPointF(0.38, 0.48), QPointF(0.24, 0.6));
    p.drawLine(QPointF(0.46, 0.62), QPointF(0.66, 0.62));
  } else if (name == QLatin1String("checkmark.circle.fill")) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(0.04, 0.04, 0.92, 0.92));
    p.setPen(QPen(Qt::white, 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath c;
    c.moveTo(0.3, 0.52);
    c.lineTo(0.44, 0.66);
    c.lineTo(0.7, 0.36);
    p.drawPath(c);
  } else if (name == QLatin1String("exclamationmark.triangle.fill")) {
    QPainterPath t;
    t.moveTo(0.5, 0.06);
    t.lineTo(0.96, 0.9);
    t.lineTo(0.04, 0.9);
    t.closeSubpath();
    // Stroking the filled triangle in its own colour with round joins softens its corners.
    p.setPen(QPen(color, 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(color);
    p.drawPath(t);
    p.setPen(QPen(Qt::white, 0.1, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0.5, 0.36), QPointF(0.5, 0.6));
    // With a round cap a point is drawn as a disc as wide as the pen, which makes the dot of the
    // mark.
    p.drawPoint(QPointF(0.5, 0.76));
  }
  p.restore();
}

}  // namespace vornvale
