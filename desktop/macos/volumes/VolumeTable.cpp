/*
 * Shows the volume rows as a table whose columns are fitted to the available width. Each fit
 * measures the texts, hides or shortens columns by fixed priorities, and gives the rest to the
 * name. It runs again on a resize, a change of sorting and a column choice from the menu. Widths
 * dragged by the user and columns chosen in the menu are stored apart from the measured widths and
 * win over them. A delegate draws the cells with the same paddings that the measuring adds, so the
 * two have to change together.
 */
#include "desktop/macos/volumes/VolumeTable.hpp"

#include <QFocusEvent>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>

#include "desktop/macos/core/Theme.hpp"

namespace vornvale {

namespace {

using Col = VolumeTableModel::Column;
constexpr int kColumns = VolumeTableModel::columnCount_;
// The columns that give way when the table is narrow, least important first.
constexpr int kGiveWay[] = {Col::encryption, Col::share, Col::appliance, Col::size};
// The long state texts that end in "…" (whole in their tooltip) before a
// column gives way, down to this width.
constexpr int kShrink[] = {Col::appliance, Col::share};
constexpr int kShrinkFloor = 110;
constexpr int kCellPadding = 10;  // left and right of each cell's text
constexpr int kDot = 7, kDotGap = 6;

// Draws a cell in the model's font and colour; the selected row lies on
// Theme.panel (its texts keep their colours), the appliance's state has its
// dot, and a text that does not fit ends in "…".
class CellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Draws the whole cell itself and never calls the base class, so the style adds no selection or
  // focus look of its own. The focus ring comes from paintEvent() of the table.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The painter is shared by all cells, so its font, pen and render hints are put back at the
    // end.
    p->save();
    if (opt.state & QStyle::State_Selected) p->fillRect(opt.rect, qcolor(Theme::panel));
    QRect r = opt.rect.adjusted(kCellPadding, 0, -kCellPadding, 0);
    const QColor color = index.data(Qt::ForegroundRole).value<QColor>();
    if (index.column() == Col::appliance) {
      p->setRenderHint(QPainter::Antialiasing);
      p->setPen(Qt::NoPen);
      p->setBrush(color);
      // Centres the dot on the row. In a row of 38 pixels starting at 0 the integer centre is 18,
      // so the dot runs from 15 to 22. The text then starts 13 pixels further right, the dot and
      // its gap.
      p->drawEllipse(QRectF(r.left(), r.center().y() - kDot / 2.0 + 0.5, kDot, kDot));
      r.setLeft(r.left() + kDot + kDotGap);
    }
    p->setFont(opt.font);
    p->setPen(color);
    const QString text = opt.fontMetrics.elidedText(opt.text, Qt::ElideRight, std::max(0, r.width()));
    p->drawText(r, Qt::AlignLeft | Qt::AlignVCenter, text);
    p->restore();
  }
  // Adds up the same parts that paint() uses: padding on both sides, and the dot with its gap in
  // the appliance column.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    int w = opt.fontMetrics.horizontalAdvance(opt.text) + 2 * kCellPadding;
    if (index.column() == Col::appliance) w += kDot + kDotGap;
    return {w, VolumeTable::kRowHeight};
  }
};

}  // namespace

// Sets up the look, the header and its signals. The model is attached later by the owner, so
// fitColumns() and the focus code check for one.
VolumeTable::VolumeTable(QWidget* parent) : QTableView(parent) {
  setObjectName(QStringLiteral("volumeTableView"));
  setItemDelegate(new CellDelegate(this));
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(false);
  setWordWrap(false);
  setTextElideMode(Qt::ElideRight);
  // Tab moves on to the next control; the arrow keys move the selection.
  setTabKeyNavigation(false);
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setCornerButtonEnabled(false);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(kRowHeight);
  verticalHeader()->setMinimumSectionSize(kRowHeight);
  QPalette pal = palette();
  pal.setColor(QPalette::Base, qcolor(Theme::bg));
  pal.setColor(QPalette::Window, qcolor(Theme::bg));
  pal.setColor(QPalette::Text, qcolor(Theme::text));
  setPalette(pal);
  viewport()->setAutoFillBackground(true);

  QHeaderView* h = horizontalHeader();
  h->setObjectName(QStringLiteral("volumeTableHeader"));
  h->setSectionResizeMode(QHeaderView::Interactive);
  // No stretching by Qt: fitColumns() works out the name's share itself, and a stretched last
  // section would fight with it.
  h->setStretchLastSection(false);
  h->setHighlightSections(false);
  h->setSectionsClickable(true);
  h->setSortIndicatorShown(true);
  h->setSortIndicatorClearable(true);
  h->setSortIndicator(-1, Qt::AscendingOrder);  // the state's order until a title is clicked
  h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  h->setMinimumSectionSize(48);
  h->setFixedHeight(36);
  h->setFont(themeFont(12, QFont::DemiBold));
  // The header's side padding is the cells' own, so titles and texts start at the same x.
  h->setStyleSheet(QStringLiteral("QHeaderView::section { background: %1; color: %2; border: none;"
                                  " border-bottom: 1px solid %3; padding: 0 %4px; }"
                                  " QHeaderView::section:focus { border-bottom: 2px solid %5; }")
                       .arg(qcolor(Theme::bg).name(), qcolor(Theme::text).name(), qcolor(Theme::line).name())
                       .arg(kCellPadding)
                       .arg(qcolor(Theme::accent).name()));
  h->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(h, &QHeaderView::customContextMenuRequested, this,
          [this](const QPoint& at) { columnsMenu(this)->popup(horizontalHeader()->mapToGlobal(at)); });
  // A column the user drags keeps its width; the name takes the rest.
  connect(h, &QHeaderView::sectionResized, this, [this](int column, int, int width) {
    // setColumnWidth() and setColumnHidden() in fitColumns() emit this signal too. Without the
    // flag each fitted width would be stored as the user's wish, and the columns would stop
    // adapting after the first fit.
    if (fitting_ || column < 0 || column >= kColumns) return;
    userWidth_[static_cast<std::size_t>(column)] = width;
  });
  // Turning sorting on sorts at once by the current indicator, so it has to follow the call above
  // that sets the indicator to no column.
  setSortingEnabled(true);
  // The sorted column's title needs extra room for the indicator, so another sorted column means
  // other widths.
  connect(h, &QHeaderView::sortIndicatorChanged, this, [this] { fitColumns(); });
}

// A negative row count is taken as 0. Five rows without a frame or a visible scroll bar give 36 +
// 5 * 38 = 226 pixels.
int VolumeTable::heightFor(int rows) const {
  return horizontalHeader()->height() + std::max(0, rows) * kRowHeight + 2 * frameWidth() +
         (horizontalScrollBar()->isVisible() ? horizontalScrollBar()->height() : 0);
}

// Finds the width each column would like: the wider of its title and its widest cell. The name's
// cells are skipped, because that column gets what is left over and not what it needs.
void VolumeTable::measure() {
  natural_.fill(0);
  QAbstractItemModel* m = model();
  // Measures the rows behind the filter, including those a search hides, so the columns do not
  // jump while the user types.
  if (auto* proxy = qobject_cast<QSortFilterProxyModel*>(m)) m = proxy->sourceModel();
  if (!m) return;
  const QFontMetrics title(themeFont(12, QFont::DemiBold));
  const int sorted = horizontalHeader()->sortIndicatorSection();
  for (int c = 0; c < kColumns; ++c) {
    // Room for the sort indicator beside the title it stands at.
    natural_[static_cast<std::size_t>(c)] =
        title.horizontalAdvance(VolumeTableModel::title(c)) + 2 * kCellPadding + (c == sorted ? 18 : 0);
  }
  for (int r = 0; r < m->rowCount(); ++r) {
    for (int c = 1; c < kColumns; ++c) {
      const QString text = m->index(r, c).data().toString();
      // The fonts here must match the model's: semi-bold for the offsite column, normal for the
      // rest. An appliance text 80 pixels wide asks for 80 + 20 + 2 + 13 = 115.
      int w = textWidth(c == Col::offsite, text) + 2 * kCellPadding + 2;
      if (c == Col::appliance) w += kDot + kDotGap;
      auto& n = natural_[static_cast<std::size_t>(c)];
      n = std::max(n, w);
    }
  }
  measured_ = true;
}

// The key is the text alone and each of the two hashes stands for one font. A change to either
// font while the program runs would need its hash cleared.
int VolumeTable::textWidth(bool bold, const QString& text) {
  QHash<QString, int>& known = bold ? boldWidths_ : plainWidths_;
  if (auto it = known.constFind(text); it != known.constEnd()) return *it;
  // Bounded: names come and go over a long run.
  if (known.size() >= 20000) known.clear();
  const int w = QFontMetrics(themeFont(13, bold ? QFont::DemiBold : QFont::Normal)).horizontalAdvance(text);
  known.insert(text, w);
  return w;
}

// Decides first which columns stay, then how far the long texts shrink, then the name's width. Say
// the others want size 80, used 90, share 200, appliance 180, encryption 100 and offsite 90, with
// 650 available. With 120 for the name that makes 860, or 700 after shrinking, so encryption goes.
// The remaining 760 is 110 too much: appliance gives 70, share gives 40, and the name gets 120.
void VolumeTable::fitColumns() {
  if (!model()) return;
  measure();
  const int avail = viewport()->width();
  std::array<bool, kColumns> shown{};
  std::array<int, kColumns> width{};
  for (int c = 0; c < kColumns; ++c) {
    const auto i = static_cast<std::size_t>(c);
    // A column without a choice starts out shown, so one that gave way comes back as soon as there
    // is room again.
    shown[i] = c == Col::name || choice_[i].value_or(true);
    width[i] = userWidth_[i] > 0 ? userWidth_[i] : natural_[i];
  }
  const int nameWant = userWidth_[Col::name] > 0 ? userWidth_[Col::name] : kNameMin;
  // Beyond the name, what the shown columns need, and how much of it the
  // long state texts (share, appliance) can give up, ending in "…".
  auto needed = [&] {
    int w = nameWant;
    for (int c = 1; c < kColumns; ++c)
      if (shown[static_cast<std::size_t>(c)]) w += width[static_cast<std::size_t>(c)];
    return w;
  };
  auto spare = [&] {
    int w = 0;
    for (int c : kShrink) {
      const auto i = static_cast<std::size_t>(c);
      // A width the user dragged is never cut, so it offers nothing to spare.
      if (shown[i] && userWidth_[i] == 0) w += std::max(0, width[i] - kShrinkFloor);
    }
    return w;
  };
  for (int c : kGiveWay) {
    if (needed() - spare() <= avail) break;
    // This asks whether a choice exists, not what it is. A column the user asked for stays even if
    // the table then has to scroll sideways, and one the user hid is hidden already.
    if (!choice_[static_cast<std::size_t>(c)]) shown[static_cast<std::size_t>(c)] = false;
  }
  int excess = needed() - avail;
  for (int c : kShrink) {
    const auto i = static_cast<std::size_t>(c);
    if (excess <= 0 || !shown[i] || userWidth_[i] > 0) continue;
    const int cut = std::min(excess, std::max(0, width[i] - kShrinkFloor));
    width[i] -= cut;
    excess -= cut;
  }
  int others = 0;
  for (int c = 1; c < kColumns; ++c)
    if (shown[static_cast<std::size_t>(c)]) others += width[static_cast<std::size_t>(c)];
  width[Col::name] = userWidth_[Col::name] > 0 ? userWidth_[Col::name] : std::max(kNameMin, avail - others);
  fitting_ = true;
  for (int c = 0; c < kColumns; ++c) {
    const auto i = static_cast<std::size_t>(c);
    setColumnHidden(c, !shown[i]);
    if (shown[i] && columnWidth(c) != width[i]) setColumnWidth(c, width[i]);
  }
  fitting_ = false;
}

// Columns outside the table and the name are ignored, so the name can never be hidden.
void VolumeTable::setColumnChoice(int column, std::optional<bool> shown) {
  if (column <= Col::name || column >= kColumns) return;
  choice_[static_cast<std::size_t>(column)] = shown;
  fitColumns();
}

// The ticks show what is visible now, so a column that gave way is unticked, and ticking it pins
// it. The menu deletes itself on closing.
QMenu* VolumeTable::columnsMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (int c = 1; c < kColumns; ++c) {
    QAction* a = menu->addAction(VolumeTableModel::title(c));
    a->setCheckable(true);
    // Set before the signal is connected; otherwise merely opening the menu would record a choice
    // for every visible column.
    a->setChecked(!isColumnHidden(c));
    connect(a, &QAction::toggled, this, [this, c](bool on) { setColumnChoice(c, on); });
  }
  return menu;
}

void VolumeTable::resizeEvent(QResizeEvent* e) {
  QTableView::resizeEvent(e);
  fitColumns();
}

void VolumeTable::focusInEvent(QFocusEvent* e) {
  QTableView::focusInEvent(e);
  // Keyboard focus lands on a row: the current one, else the first.
  if (!currentIndex().isValid() && model() && model()->rowCount() > 0)
    setCurrentIndex(model()->index(0, 0));
  // Qt need not repaint the whole viewport on a focus change, so the ring is asked for here and
  // erased the same way in focusOutEvent().
  viewport()->update();
}

void VolumeTable::focusOutEvent(QFocusEvent* e) {
  QTableView::focusOutEvent(e);
  viewport()->update();
}

void VolumeTable::paintEvent(QPaintEvent* e) {
  QTableView::paintEvent(e);
  // The focus ring: around the current row while the table has the focus.
  if (!hasFocus() || !currentIndex().isValid()) return;
  // The position is relative to the viewport, so a row scrolled out of sight is skipped while a
  // partly visible one still gets its ring.
  const int y = rowViewportPosition(currentIndex().row());
  if (y < -kRowHeight || y > viewport()->height()) return;
  QPainter p(viewport());
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(qcolor(Theme::accent), 2));
  p.setBrush(Qt::NoBrush);
  // The ring ends at the last column when the columns are narrower than the viewport.
  const int right = std::min(viewport()->width(), horizontalHeader()->length() - horizontalOffset());
  // The pen is 2 pixels wide and centred on the outline, so an inset of 1 keeps the ring inside
  // its row and off the neighbours.
  p.drawRoundedRect(QRectF(1, y + 1, std::max(0, right - 2), kRowHeight - 2), 6, 6);
}

}  // namespace vornvale
