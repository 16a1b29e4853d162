/*
 * Draws the brand mark and sets it beside a wordmark painted in three coloured runs. The mark's
 * measures are all fractions of one size, so it scales as a whole, and draw() can put it on any
 * painter. Brand only lays the two widgets out in a row.
 */
#include "desktop/macos/components/Brand.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>

#include <cmath>

#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Shapes.hpp"

namespace vornvale {

// ---- BrandMark ---------------------------------------------------------

BrandMark::BrandMark(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

BrandMark::Geometry BrandMark::geometry(double s) {
  return {s * 0.75, s * 0.2, s * 0.065, s * 0.06, s * 0.52, s * 0.19, s * 0.26};
}

// Sized by the width of `r` alone and centred in it. The order matters: the bar and dots are
// painted over the ring. The painter's state is restored at the end.
void BrandMark::draw(QPainter& p, const QRectF& r) {
  const Geometry g = geometry(r.width());
  const QPointF c = r.center();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPen ring(qcolor(Theme::accent), g.ringLine, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  p.setPen(ring);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c, g.ringWidth / 2, g.ringHeight / 2);
  // drawEllipse strokes with the current pen, so without this the dots would get the ring's
  // outline.
  p.setPen(Qt::NoPen);
  p.fillPath(capsule(QRectF(c.x() - g.barWidth / 2, c.y() - g.barHeight / 2, g.barWidth, g.barHeight)),
             qcolor(Theme::heading));
  p.setBrush(qcolor(Theme::heading));
  p.drawEllipse(QPointF(c.x(), c.y() - g.dotOffset), g.dot / 2, g.dot / 2);
  p.drawEllipse(QPointF(c.x(), c.y() + g.dotOffset), g.dot / 2, g.dot / 2);
  p.restore();
}

void BrandMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  draw(p, QRectF(rect()));
}

// ---- Brand -------------------------------------------------------------

namespace {

class Wordmark : public QWidget {
 public:
  Wordmark(bool dark, QWidget* parent) : QWidget(parent), dark_(dark) {
    setFont(themeFont(14, QFont::Bold, true));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    const QFontMetricsF fm(font());
    const QString all = QStringLiteral("vornvale") + Brand::suffix();
    // Rounded up, since the policy is fixed and a fraction lost would cut the last letter: 83.2
    // becomes 84.
    return QSize(static_cast<int>(std::ceil(fm.horizontalAdvance(all))), static_cast<int>(std::ceil(fm.height())));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font());
    const QFontMetricsF fm(font());
    // drawText at a point takes the baseline, not the top. In a height of 20, with a font 16 high
    // and an ascent of 12, y is 2 + 12 = 14.
    const double y = (height() - fm.height()) / 2 + fm.ascent();
    double x = 0;
    // Each run starts where the last one ended, so their order is the reading order.
    auto run = [&](const QString& s, Rgb c) {
      p.setPen(qcolor(c));
      p.drawText(QPointF(x, y), s);
      x += fm.horizontalAdvance(s);
    };
    run(QStringLiteral("vorn"), dark_ ? Theme::dText : Theme::text);
    run(QStringLiteral("vale"), Theme::accent);
    run(Brand::suffix(), Theme::muted);
  }

 private:
  bool dark_;
};

}  // namespace

const QString& Brand::suffix() {
  static const QString s = QStringLiteral(".io");
  return s;
}

Brand::Brand(bool dark, QWidget* parent) : QWidget(parent) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(8);
  l->addWidget(new BrandMark(22), 0, Qt::AlignVCenter);
  l->addWidget(new Wordmark(dark, this), 0, Qt::AlignVCenter);
  // Takes the spare width, keeping mark and name together at the left.
  l->addStretch(1);
}

}  // namespace vornvale
