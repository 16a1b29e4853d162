/*
 * Builds the scrolling frame of a screen and paints the flat fill behind its content. Callers add
 * widgets to the returned column, which belongs to the page inside the scroll area, not to the
 * screen's own layout.
 */
#include "desktop/macos/components/Page.hpp"

#include <QFrame>
#include <QPainter>
#include <QScrollArea>

#include "desktop/macos/core/Theme.hpp"

namespace vornvale {

QVBoxLayout* scrollPage(QWidget* screen, const QMargins& margins, int spacing, Rgb fill) {
  installWheelGuard();
  auto* outer = new QVBoxLayout(screen);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(screen);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  outer->addWidget(scroll);
  // Made without a parent because setWidget hands the page to the scroll area, which then owns it.
  auto* page = new Page(nullptr, fill);
  scroll->setWidget(page);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(margins);
  col->setSpacing(spacing);
  return col;
}

void Page::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), qcolor(fill_));
}

}  // namespace vornvale
