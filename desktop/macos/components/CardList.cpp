#include "desktop/macos/components/CardList.hpp"

#include <QFrame>
#include <QListView>
#include <QPalette>

namespace vornvale {

void setUpCardList(QListView* list) {
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Picked with the pointer: the page's Tab order stays as it is.
  list->setFocusPolicy(Qt::NoFocus);
  list->setFrameShape(QFrame::NoFrame);
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setResizeMode(QListView::Adjust);
  list->setUniformItemSizes(false);
  list->setMouseTracking(true);
  // The card shows through.
  list->setAutoFillBackground(false);
  list->viewport()->setAutoFillBackground(false);
  QPalette pal = list->palette();
  pal.setColor(QPalette::Base, Qt::transparent);
  list->setPalette(pal);
}

}  // namespace vornvale
