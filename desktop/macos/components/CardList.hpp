// A list drawn on a card: rows painted by the list's own delegate, no
// selection or editing, scrolled by the page around it rather than by
// itself, and the card showing through.
#pragma once

class QListView;

namespace vornvale {

void setUpCardList(QListView* list);

}  // namespace vornvale
