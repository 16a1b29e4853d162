/*
 * Lays out a key at the left and its value at the right of one row, and paints a one-point line
 * along the bottom in the colour for the light or dark theme.
 */
#include "desktop/macos/components/KV.hpp"

#include <QHBoxLayout>
#include <QPainter>

#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Theme.hpp"

namespace vornvale {

KV::KV(const QString& k, const QString& v, bool dark, QWidget* parent)
    : QWidget(parent),
      dark_(dark),
      k_(makeLabel(k, 13, QFont::Normal, dark ? Theme::dText : Theme::text)),
      v_(makeLabel(v, 13, QFont::Normal, dark ? Theme::dBright : Theme::text, true)) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 6, 0, 6);
  v_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  l->addWidget(k_, 0, Qt::AlignTop);
  // The stretch takes up the spare width and so pushes the value to the right edge.
  l->addStretch(1);
  l->addWidget(v_, 0, Qt::AlignTop);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Replaces only the text; the font, colour and alignment from the constructor stay.
void KV::setValue(const QString& v) { v_->setText(displayText(v)); }

void KV::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The last row of the widget: at a height of 28 the line is at y = 27.
  p.fillRect(QRect(0, height() - 1, width(), 1), qcolor(dark_ ? Theme::dLine : Theme::line));
}

}  // namespace vornvale
