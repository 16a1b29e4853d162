/*
 * Sizes and paints a short text on a capsule. The text passes through displayText before it is
 * stored, so sizeHint measures the same string in the same font that paintEvent draws.
 */
#include "desktop/macos/components/Pill.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Shapes.hpp"

namespace vornvale {

Pill::Pill(const QString& text, const QColor& bg, const QColor& fg, QWidget* parent)
    : QWidget(parent), text_(displayText(text)), bg_(bg), fg_(fg) {
  setFont(themeFont(12, QFont::DemiBold));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Pill::set(const QString& text, const QColor& bg, const QColor& fg) {
  text_ = displayText(text);
  bg_ = bg;
  fg_ = fg;
  // The size policy is fixed, so the pill gets a new width only when the layout asks sizeHint
  // again; update alone would repaint at the old size.
  updateGeometry();
  update();
}

QSize Pill::sizeHint() const {
  const QFontMetricsF fm(font());
  // Rounded up so no glyph is cut: an advance of 41.3 gives 42 + 20 = 62, about 10 free at either
  // end.
  return QSize(static_cast<int>(std::ceil(fm.horizontalAdvance(text_))) + 20,
               static_cast<int>(std::ceil(fm.height())) + 8);
}

void Pill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(capsule(QRectF(rect())), bg_);
  p.setPen(fg_);
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, text_);
}

}  // namespace vornvale
