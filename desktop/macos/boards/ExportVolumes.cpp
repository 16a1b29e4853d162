/*
 * Turns the volumes held in the app state into list rows and shows them as cards from which one
 * can be picked. The model keeps its own copy of the rows, which sync() brings up to date, and
 * marks the one whose id was last given to setChosen(). A single layout function decides where
 * each text of a row goes; painting, row heights and nameCell() all go through it, so what is
 * measured matches what is drawn. The view caches heights for one width at a time and measures
 * again when the width changes. A click hands the volume's id to a callback, and the mark moves
 * only through setChosen().
 */
#include "desktop/macos/boards/ExportVolumes.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/CardList.hpp"
#include "desktop/macos/components/RowSync.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

// ---- the model ----------------------------------------------------------

ExportVolumesModel::ExportVolumesModel(AppState& st, QObject* parent) : QAbstractListModel(parent), st_(st) {
  // Filled without insert signals: no view can be attached during construction.
  for (const Json& v : st_.volumes()) rows_.push_back(rowFor(v));
}

// Measured in layoutRow() and drawn in paint(), so both must take the text from here or the row
// height will not fit it.
QString ExportVolumesModel::ownStoreText() {
  return QStringLiteral("\u00b7 in your own object store: Vornvale holds none of its data, so no download or shipped "
                        "copy; export it from that store with the vorn tool");
}

ExportVolumesModel::Row ExportVolumesModel::rowFor(const Json& v) {
  Row r;
  r.id = idOf(v, "id");
  r.name = displayText(str(v, "name"));
  // Any target id above 0 makes the row an own-store one, which is laid out differently and cannot
  // be picked.
  r.ownStore = num(v, "storage_target_id") > 0;
  r.encrypted = str(v, "encryption") == QLatin1String("customer");
  r.size = gb(numReal(v, "size_bytes"));
  return r;
}

int ExportVolumesModel::rowCount(const QModelIndex& parent) const {
  // A flat list: rows have no children, so a valid parent gets 0.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ExportVolumesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Row& r = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      // The tooltip gives the name as stored in the row, while the painted one has been through
      // NameLabel::fitted().
      return r.name;
    case IdRole:
      return QVariant::fromValue<qlonglong>(r.id);
    case OwnStoreRole:
      return r.ownStore;
    case EncryptedRole:
      return r.encrypted;
    case SizeRole:
      return r.size;
    case ChosenRole:
      // With nothing chosen the optional is empty and equals no id, so every row answers false.
      return chosen_ == r.id;
    default:
      return {};
  }
}

// Builds the wanted rows in full, then lets syncRows() change rows_ between the begin and end
// hooks, as Qt requires for views to keep their indexes right. chosen_ is held by id and not
// touched here, so the mark stays with its volume when row numbers shift.
void ExportVolumesModel::sync() {
  const JsonList& volumes = st_.volumes();
  std::vector<Row> want;
  want.reserve(volumes.size());
  for (const Json& v : volumes) want.push_back(rowFor(v));
  syncRows(rows_, std::move(want),
           RowSyncHooks{[this] { beginResetModel(); }, [this] { endResetModel(); },
                        [this](int f, int l) { beginRemoveRows({}, f, l); }, [this] { endRemoveRows(); },
                        [this](int f, int l) { beginInsertRows({}, f, l); }, [this] { endInsertRows(); },
                        [this](int f, int l) { emit dataChanged(index(f), index(l)); }});
}

void ExportVolumesModel::setChosen(std::optional<std::int64_t> id) {
  if (id == chosen_) return;
  const std::optional<std::int64_t> was = chosen_;
  // Stored before the signals go out, because a view may read ChosenRole while handling them.
  // Going from 7 to 9 repaints the rows of both; an id with no row is kept but signals nothing.
  chosen_ = id;
  for (const auto& one : {was, id}) {
    if (!one) continue;
    if (const int row = rowOf(*one); row >= 0) emit dataChanged(index(row), index(row), {ChosenRole});
  }
}

int ExportVolumesModel::rowOf(std::int64_t id) const {
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == id) return static_cast<int>(i);
  return -1;
}

// ---- where a row's texts go -----------------------------------------------

namespace {

constexpr Rgb kNoMark = Theme::accent;
constexpr int kSpacing = 8;

QString markText(bool chosen) { return chosen ? QStringLiteral("\u25c9") : QStringLiteral("\u25cb"); }
const QString& ownStoreMark() {
  static const QString m = QStringLiteral("\u2298");
  return m;
}

struct Fonts {
  QFont mark = themeFont(16);
  QFont name = themeFont(14, QFont::DemiBold);
  QFont note = themeFont(13);
  QFont size = themeFont(13, QFont::Normal, true);
  QFont own = themeFont(12);
};
// Built on the first call, not at program load, since fonts need the running GUI application.
const Fonts& fonts() {
  static const Fonts f;
  return f;
}

// One row laid out in `row` (the whole item, the gap below it included).
struct RowLayout {
  bool ownStore = false, chosen = false, encrypted = false;
  QRect panel;  // the clickable panel of a volume Vornvale holds
  QRect mark, name, note, size, own;
  QString nameText, sizeText;
  int height = 0;  // of the whole item
};

// Only the left, top and width of `row` are used; callers pass a height of 0 and read the real one
// from the result.
RowLayout layoutRow(const QModelIndex& index, const QRect& row) {
  const Fonts& f = fonts();
  const QFontMetrics markM(f.mark), nameM(f.name), noteM(f.note), sizeM(f.size), ownM(f.own);
  RowLayout l;
  l.ownStore = index.data(ExportVolumesModel::OwnStoreRole).toBool();
  l.chosen = index.data(ExportVolumesModel::ChosenRole).toBool();
  l.encrypted = index.data(ExportVolumesModel::EncryptedRole).toBool();
  const QString name = index.data(Qt::DisplayRole).toString();
  const QRect inner = row.adjusted(ExportVolumeList::kPadX, ExportVolumeList::kPadY, -ExportVolumeList::kPadX, 0);
  // Measured with the chosen glyph whatever the row's state, so choosing a row never shifts its
  // name or changes its height.
  const int markW = markM.horizontalAdvance(l.ownStore ? ownStoreMark() : markText(true));
  int left = inner.left() + markW + kSpacing;
  auto nameHeight = [&](int width) {
    // The bound of 1 << 20 is just a height no name will reach, leaving the width as the only
    // limit on wrapping.
    return NameLabel::wrapsInto(nameM, name, width)
               ? nameM.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, name).height()
               : nameM.height();
  };
  if (l.ownStore) {
    // The name and the reason side by side, the reason given twice the room.
    const int room = std::max(0, inner.right() + 1 - left - kSpacing);
    // A room of 300 gives the name 100 and the reason 200; the remainder of the division goes to
    // the reason.
    const int nameW = room / 3, ownW = room - nameW;
    const int nameH = nameHeight(nameW);
    const int ownH = ownM.boundingRect(QRect(0, 0, std::max(1, ownW), 1 << 20), Qt::TextWordWrap,
                                       ExportVolumesModel::ownStoreText())
                         .height();
    const int content = std::max({markM.height(), nameH, ownH});
    l.mark = QRect(inner.left(), inner.top(), markW, markM.height());
    l.name = QRect(left, inner.top(), nameW, nameH);
    l.own = QRect(left + nameW + kSpacing, inner.top(), ownW, ownH);
    l.nameText = NameLabel::fitted(nameM, name, nameW);
    l.height = content + 2 * ExportVolumeList::kPadY + ExportVolumeList::kGap;
    // `panel`, `note` and `size` stay empty here, and the texts hang from the top edge instead of
    // being centred.
    return l;
  }
  l.sizeText = index.data(ExportVolumesModel::SizeRole).toString();
  // Placed from the right edge inwards, the name taking what is left. With the edge at 400, a size
  // 60 wide, a note 70 wide and `left` at 40, the size starts at 340, the note at 262, and the
  // name gets 262 - 8 - 40 = 214. Without the note it gets 292.
  int right = inner.right() + 1;
  const int sizeW = sizeM.horizontalAdvance(l.sizeText);
  right -= sizeW;
  const int sizeX = right;
  int noteX = right, noteW = 0;
  if (l.encrypted) {
    // paint() draws this same literal, so a change to one needs the same change in the other.
    noteW = noteM.horizontalAdvance(QStringLiteral("\u00b7 encrypted"));
    right -= kSpacing + noteW;
    noteX = right;
  }
  const int nameW = std::max(0, right - kSpacing - left);
  const int nameH = nameHeight(nameW);
  const int content = std::max({markM.height(), nameH, noteM.height(), sizeM.height()});
  l.height = content + 2 * ExportVolumeList::kPadY + ExportVolumeList::kGap;
  // The gap is part of the item's height but not of the panel, which is what separates one card
  // from the next.
  l.panel = QRect(row.left(), row.top(), row.width(), l.height - ExportVolumeList::kGap);
  const int top = inner.top(), mid = top + content / 2;
  auto centred = [&](int x, int w, int h) { return QRect(x, mid - h / 2, w, h); };
  l.mark = centred(inner.left(), markW, markM.height());
  l.name = centred(left, nameW, nameH);
  l.note = centred(noteX, noteW, noteM.height());
  l.size = centred(sizeX, sizeW, sizeM.height());
  l.nameText = NameLabel::fitted(nameM, name, nameW);
  return l;
}

}  // namespace

// ---- the delegate -----------------------------------------------------------

class ExportVolumeDelegate : public QStyledItemDelegate {
 public:
  explicit ExportVolumeDelegate(ExportVolumeList* list) : QStyledItemDelegate(list), list_(list) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const Fonts& f = fonts();
    // Uses textWidth() and not the width of option.rect, so names wrap exactly as they did when
    // rowHeight() measured them.
    const RowLayout l = layoutRow(index, QRect(option.rect.left(), option.rect.top(), list_->textWidth(), 0));
    // The painter is shared by all items, so its font, pen and hints are put back at the end.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (!l.ownStore) {
      QPainterPath path;
      path.addRoundedRect(QRectF(l.panel), 10, 10);
      p->fillPath(path, qcolor(Theme::panel));
    }
    const int wrap = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
    p->setFont(f.mark);
    p->setPen(qcolor(l.ownStore ? Theme::text : kNoMark));
    p->drawText(l.mark, Qt::AlignLeft | Qt::AlignVCenter, l.ownStore ? ownStoreMark() : markText(l.chosen));
    p->setFont(f.name);
    p->setPen(qcolor(Theme::heading));
    p->drawText(l.name, wrap, l.nameText);
    if (l.ownStore) {
      p->setFont(f.own);
      p->setPen(qcolor(Theme::text));
      p->drawText(l.own, wrap, ExportVolumesModel::ownStoreText());
    } else {
      p->setFont(f.note);
      p->setPen(qcolor(Theme::text));
      if (l.encrypted) p->drawText(l.note, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("\u00b7 encrypted"));
      p->setFont(f.size);
      p->drawText(l.size, Qt::AlignLeft | Qt::AlignVCenter, l.sizeText);
    }
    p->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    return {list_->textWidth(), list_->rowHeight(index)};
  }

 private:
  ExportVolumeList* list_;
};

// ---- the view -----------------------------------------------------------------

ExportVolumeList::ExportVolumeList(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("exportVolumes"));
  // The view does not take ownership of a delegate; it is freed because this list is its parent.
  setItemDelegate(new ExportVolumeDelegate(this));
  setUpCardList(this);
  connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& i) {
    // Own-store rows ignore clicks, as do all rows while no callback is set.
    if (!i.isValid() || i.data(ExportVolumesModel::OwnStoreRole).toBool() || !pick_) return;
    pick_(i.data(ExportVolumesModel::IdRole).toLongLong());
  });
}

int ExportVolumeList::textWidth() const { return std::max(0, viewport()->width()); }

int ExportVolumeList::rowHeight(const QModelIndex& index) const {
  const int width = textWidth();
  // Cached heights hold for one width only, so another width empties the cache.
  if (width != heightsWidth_) {
    heights_.clear();
    heightsWidth_ = width;
  }
  // Rows alike in what decides their height measure once.
  QString key = index.data(Qt::DisplayRole).toString();
  // The separator keeps name and size apart: without it "a1" with "2 GB" and "a" with "12 GB"
  // would share a key. The chosen state is left out because it does not affect the height.
  // Anything new that does must be added to the key.
  key += QChar(0x1f);
  key += index.data(ExportVolumesModel::SizeRole).toString();
  key += index.data(ExportVolumesModel::OwnStoreRole).toBool() ? QLatin1Char('o') : QLatin1Char('-');
  key += index.data(ExportVolumesModel::EncryptedRole).toBool() ? QLatin1Char('e') : QLatin1Char('-');
  if (auto it = heights_.constFind(key); it != heights_.constEnd()) return *it;
  if (heights_.size() >= 20000) heights_.clear();  // bounded: names come and go over a long run
  const int h = layoutRow(index, QRect(0, 0, width, 0)).height;
  heights_.insert(key, h);
  return h;
}

ExportVolumeList::NameCell ExportVolumeList::nameCell(const QModelIndex& index, const QRect& rowRect) const {
  const RowLayout l = layoutRow(index, QRect(rowRect.left(), rowRect.top(), textWidth(), 0));
  return {l.name, l.nameText};
}

// Makes the list as tall as its rows, up to `most` pixels plus the frame, and shows the scroll bar
// only beyond that. Without a model the height is just the frame.
void ExportVolumeList::fitHeight(int most) {
  // Kept for resizeEvent(), which fits again when the width changes, as it can when the scroll bar
  // appears or goes.
  most_ = most;
  QAbstractItemModel* m = model();
  int total = 0;
  const int rows = m ? m->rowCount() : 0;
  // Stops once the limit is passed: with rows of 80 and a limit of 300, the fourth brings 320 and
  // the rest are never measured.
  for (int r = 0; r < rows && total <= most; ++r) total += rowHeight(m->index(r, 0));
  const bool scrolls = total > most;
  const Qt::ScrollBarPolicy policy = scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
  if (verticalScrollBarPolicy() != policy) setVerticalScrollBarPolicy(policy);
  const int h = std::min(total, most) + 2 * frameWidth();
  // The minimum is checked too, since a height that happens to match may not have been fixed yet.
  if (height() != h || minimumHeight() != h) setFixedHeight(h);
}

void ExportVolumeList::resizeEvent(QResizeEvent* e) {
  // The width the cached heights belong to, read before the base handler because a layout there
  // may call rowHeight() and move it on.
  const int before = heightsWidth_;
  QListView::resizeEvent(e);
  // Another width wraps the names anew: heights and the room they take.
  if (textWidth() != before && model()) {
    scheduleDelayedItemsLayout();
    if (most_ > 0) fitHeight(most_);
  }
}

void ExportVolumeList::mouseMoveEvent(QMouseEvent* e) {
  QListView::mouseMoveEvent(e);
  const QModelIndex i = indexAt(e->position().toPoint());
  // The same test as in the click handler, so the hand appears over rows that can be picked and
  // not over own-store rows or empty space.
  const bool picks = i.isValid() && !i.data(ExportVolumesModel::OwnStoreRole).toBool();
  viewport()->setCursor(picks ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void ExportVolumeList::leaveEvent(QEvent* e) {
  QListView::leaveEvent(e);
  viewport()->unsetCursor();
}

}  // namespace vornvale
