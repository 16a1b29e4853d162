#include "desktop/macos/components/Card.hpp"

#include <QPainter>
#include <QPainterPath>

#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Shapes.hpp"

namespace vornvale {

Card::Card(bool dark, QWidget* parent) : QWidget(parent), dark_(dark), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(16, 16, 16, 16);
  layout_->setSpacing(12);
  // Top-aligned, the full width: a wrapped label then gets the height its
  // text needs at the width it is given (buttons keep their own width).
  layout_->setAlignment(Qt::AlignTop);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QColor Card::background() const { return qcolor(dark_ ? Theme::dPanel2 : Theme::bg); }
QColor Card::border() const { return qcolor(dark_ ? Theme::dLine : Theme::line); }

void Card::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPainterPath shape = rounded(QRectF(rect()), 12);
  p.setClipPath(shape);
  p.fillPath(shape, background());
  // The stroke is centred on the edge; the clip keeps its inner half.
  p.setPen(QPen(border(), 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(shape);
}

}  // namespace vornvale
