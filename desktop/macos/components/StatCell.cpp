/*
 * Stacks a caption over a bolder value and paints the rounded tile behind them. The dark flag,
 * fixed at construction, picks both the label colours and the tile's fill, so the two always
 * match.
 */
#include "desktop/macos/components/StatCell.hpp"

#include <QPainter>
#include <QVBoxLayout>

#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Shapes.hpp"

namespace vornvale {

StatCell::StatCell(const QString& k, const QString& v, bool dark, QWidget* parent)
    : QWidget(parent),
      dark_(dark),
      k_(makeLabel(k, 12, QFont::Normal, dark ? Theme::dText : Theme::text)),
      v_(makeLabel(v, 16, QFont::DemiBold, dark ? Theme::dBright : Theme::heading)) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(12, 12, 12, 12);
  l->setSpacing(4);
  // The layout makes this tile the labels' parent, so they are deleted with it.
  l->addWidget(k_);
  l->addWidget(v_);
  // Tiles share the spare width of a row but keep the height their two lines need.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void StatCell::setValue(const QString& v) { v_->setText(displayText(v)); }

void StatCell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(rounded(QRectF(rect()), 10), qcolor(dark_ ? Theme::dPanel : Theme::panel));
}

}  // namespace vornvale
