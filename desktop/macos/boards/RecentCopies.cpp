/*
 * Turns copy records into rows, lays each row out, and paints and hit-tests it without a widget
 * per row. sync() rebuilds the rows and data() hands them out by role. layoutRow() is the one
 * place that decides where texts and buttons go, and painting, row heights, clicks and the
 * cursor's shape go through it, so what is drawn and what takes a click stay together. A removal's
 * waiting state lives outside the rows, in one control object per volume, whose property changes
 * come back through eventFilter() as a repaint of that row.
 */
#include "desktop/macos/boards/RecentCopies.hpp"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cmath>

#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/core/Workspace.hpp"
#include "desktop/macos/boards/ExportView.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/CardList.hpp"
#include "desktop/macos/components/RowSync.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

// ---- the model ----------------------------------------------------------

RecentCopiesModel::RecentCopiesModel(QObject* parent) : QAbstractListModel(parent) {}

// Flattens a record into the strings the row shows, so that syncRows can compare rows by value and
// painting needs no JSON. Missing pieces stay empty, and layoutRow gives an empty text no line and
// no gap.
RecentCopiesModel::Row RecentCopiesModel::rowFor(std::int64_t id, const Json& c) {
  Row r;
  r.id = id;
  r.title = ExportView::copyTitle(c);
  r.status = ExportView::copyStatus(c);
  r.failed = !str(c, "error").isEmpty();
  for (const char* key : {"retrieval_note", "key_note"})
    if (const QString n = str(c, key); !n.isEmpty()) r.notes << n;
  if (const QString t = str(c, "tracking"); !t.isEmpty()) r.tracking = QStringLiteral("Tracking ") + t;
  // Only an https link gets the button.
  const QString link = str(c, "link");
  if (link.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) && openableLink(link)) r.link = link;
  return r;
}

// A flat list: a valid parent is a row, and rows have no children.
int RecentCopiesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RecentCopiesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Row& r = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      return r.title;
    case IdRole:
      return QVariant::fromValue<qlonglong>(r.id);
    case StatusRole:
      return r.status;
    case FailedRole:
      return r.failed;
    case NotesRole:
      return r.notes;
    case TrackingRole:
      return r.tracking;
    case LinkRole:
      return r.link;
    // Read live from the control rather than kept in Row, so a waiting removal survives a sync. A
    // volume whose control was never asked for counts as removable, and looking it up here creates
    // none.
    case RemovableRole: {
      auto it = controls_.find(r.id);
      return it == controls_.end() || it->second->property("enabled").toBool();
    }
    default:
      return {};
  }
}

// The map is ordered by id, so the wanted rows come in ascending id order. The hooks wrap each
// change to rows_ in the begin and end calls Qt requires, which is how the view learns of it; f
// and l are the first and last row touched, both included.
void RecentCopiesModel::sync(const std::map<std::int64_t, Json>& copies) {
  std::vector<Row> want;
  for (const auto& [id, c] : copies)
    if (ExportView::copyVisible(c)) want.push_back(rowFor(id, c));
  syncRows(rows_, std::move(want),
           RowSyncHooks{[this] { beginResetModel(); }, [this] { endResetModel(); },
                        [this](int f, int l) { beginRemoveRows({}, f, l); }, [this] { endRemoveRows(); },
                        [this](int f, int l) { beginInsertRows({}, f, l); }, [this] { endInsertRows(); },
                        [this](int f, int l) { emit dataChanged(index(f), index(l)); }});
}

int RecentCopiesModel::rowOf(std::int64_t id) const {
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == id) return static_cast<int>(i);
  return -1;
}

// Makes the control on first request and returns the same object from then on. The model is its
// parent and frees it. A control stays when its row goes, so a volume that comes back finds its
// state as it was.
QObject* RecentCopiesModel::removeControl(std::int64_t id) {
  QObject*& c = controls_[id];
  if (!c) {
    c = new QObject(this);
    // Set before the filter goes in, so that this first value does not report a change.
    c->setProperty("enabled", true);
    c->installEventFilter(this);
  }
  return c;
}

// Setting a dynamic property on a control sends this event, which is turned into a dataChanged for
// that row alone, so its "Remove" fades or returns. A control whose volume has no row reports
// nothing. The event is passed on, not consumed.
bool RecentCopiesModel::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::DynamicPropertyChange)
    for (const auto& [id, c] : controls_)
      if (c == watched)
        if (const int row = rowOf(id); row >= 0) emit dataChanged(index(row), index(row), {RemovableRole});
  return QAbstractListModel::eventFilter(watched, event);
}

// ---- where a row's texts and buttons go ------------------------------------

namespace {

constexpr int kSpacing = 8;
constexpr int kLineGap = 2;
constexpr int kOpenHeight = 32;
const QString& openText() {
  static const QString t = QStringLiteral("Open download");
  return t;
}
const QString& removeText() {
  static const QString t = QStringLiteral("Remove");
  return t;
}

struct Fonts {
  QFont title = themeFont(14, QFont::DemiBold);
  QFont line = themeFont(12);
  QFont tracking = themeFont(12, QFont::Normal, true);
  QFont button = themeFont(14, QFont::DemiBold);
};
const Fonts& fonts() {
  static const Fonts f;
  return f;
}

struct Line {
  QRect rect;
  QString text;
  // Points into fonts(), whose static object outlives every layout; a pointer to a temporary font
  // would dangle.
  const QFont* font;
  Rgb color;
  int flags;
};

struct RowLayout {
  std::vector<Line> lines;
  QRect open, remove;
  int height = 0;  // of the whole item
};

// Only the left, top and width of `row` count; the height is a result, so callers pass 0. Every
// rect returned is in the coordinates of `row`, which lets the same code measure at the origin and
// draw in the viewport.
RowLayout layoutRow(const QModelIndex& index, const QRect& row) {
  const Fonts& f = fonts();
  const QFontMetrics bm(f.button);
  RowLayout l;
  // The buttons at the right, the texts in what is left.
  const bool hasLink = !index.data(RecentCopiesModel::LinkRole).toString().isEmpty();
  const int removeW = bm.horizontalAdvance(removeText()) + 2 * 12;
  const int openW = hasLink ? bm.horizontalAdvance(openText()) + 2 * 16 : 0;
  // QRect::right() is left + width - 1, hence the + 1. In a row 400 wide at x 0, with buttons 80
  // and 140 wide, "Remove" starts at 320, "Open download" at 320 - 8 - 140 = 172, and the texts
  // get 172 - 8 = 164. Without a link they get 312.
  int right = row.right() + 1 - removeW;
  const int removeX = right;
  int openX = right;
  if (hasLink) {
    right -= kSpacing + openW;
    openX = right;
  }
  // At least one pixel, so a list too narrow for its buttons still wraps its texts at a positive
  // width.
  const int width = std::max(1, right - kSpacing - row.left());
  auto add = [&](const QString& text, const QFont& font, Rgb color, int flags) {
    if (text.isEmpty()) return;
    // The huge height lets the text wrap to as many lines as it needs. The flags must be those
    // paint() draws with, or the measured and drawn wraps would differ.
    const int h = QFontMetrics(font).boundingRect(QRect(0, 0, width, 1 << 20), flags, text).height();
    l.lines.push_back({QRect(row.left(), 0, width, h), text, &font, color, flags});
  };
  const int words = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
  const int anywhere = Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere;
  add(index.data(Qt::DisplayRole).toString(), f.title, Theme::heading, anywhere);
  add(index.data(RecentCopiesModel::StatusRole).toString(), f.line,
      index.data(RecentCopiesModel::FailedRole).toBool() ? Theme::danger : Theme::text, words);
  for (const QString& n : index.data(RecentCopiesModel::NotesRole).toStringList()) add(n, f.line, Theme::text, words);
  add(index.data(RecentCopiesModel::TrackingRole).toString(), f.tracking, Theme::heading, anywhere);
  int text = 0;
  for (const Line& line : l.lines) text += line.rect.height();
  if (!l.lines.empty()) text += kLineGap * static_cast<int>(l.lines.size() - 1);
  // The tallest of texts and buttons sets the height, and the others are centred on its middle.
  // With texts of 60 as the tallest and top 100, mid is 130, the texts start at 100 and the
  // 32-high open button at 114.
  const int content = std::max({text, Button::dangerHeight, hasLink ? kOpenHeight : 0});
  const int top = row.top(), mid = top + content / 2;
  int y = mid - text / 2;
  for (Line& line : l.lines) {
    line.rect.moveTop(y);
    y += line.rect.height() + kLineGap;
  }
  l.remove = QRect(removeX, mid - Button::dangerHeight / 2, removeW, Button::dangerHeight);
  if (hasLink) l.open = QRect(openX, mid - kOpenHeight / 2, openW, kOpenHeight);
  // The gap between rows is part of the item, below its content.
  l.height = content + RecentCopiesList::kGap;
  return l;
}

}  // namespace

// ---- the delegate -----------------------------------------------------------

class RecentCopyDelegate : public QStyledItemDelegate {
 public:
  explicit RecentCopyDelegate(RecentCopiesList* list) : QStyledItemDelegate(list), list_(list) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // Laid out at the list's textWidth(), as rowHeight() and buttons() do, not at the option's
    // width, so the wraps match the measured height and the buttons match their click areas.
    const RowLayout l = layoutRow(index, QRect(option.rect.left(), option.rect.top(), list_->textWidth(), 0));
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setClipRect(option.rect);
    for (const Line& line : l.lines) {
      p->setFont(*line.font);
      p->setPen(qcolor(line.color));
      p->drawText(line.rect, line.flags, line.text);
    }
    const QFont& bf = fonts().button;
    p->setFont(bf);
    if (!l.open.isNull()) {
      QPainterPath shape;
      shape.addRoundedRect(QRectF(l.open), Button::cornerRadius(kOpenHeight), Button::cornerRadius(kOpenHeight));
      p->fillPath(shape, qcolor(Theme::accent));
      p->setPen(qcolor(Theme::onAccent));
      p->drawText(l.open, Qt::AlignCenter, openText());
    }
    // A removal waiting for its answer: faded, as a disabled button is.
    p->setOpacity(index.data(RecentCopiesModel::RemovableRole).toBool() ? 1.0 : 0.4);
    p->setPen(qcolor(Theme::danger));
    p->drawText(l.remove, Qt::AlignCenter, removeText());
    p->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    return {list_->textWidth(), list_->rowHeight(index)};
  }

 private:
  RecentCopiesList* list_;
};

// ---- the view -----------------------------------------------------------------

RecentCopiesList::RecentCopiesList(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("recentCopies"));
  setItemDelegate(new RecentCopyDelegate(this));
  setUpCardList(this);
}

int RecentCopiesList::textWidth() const { return std::max(0, viewport()->width()); }

// Measuring wrapped text is costly, so heights are kept per text and dropped when the width
// changes.
int RecentCopiesList::rowHeight(const QModelIndex& index) const {
  const int width = textWidth();
  if (width != heightsWidth_) {
    heights_.clear();
    heightsWidth_ = width;
  }
  // Rows alike in what decides their height measure once.
  QString key = index.data(Qt::DisplayRole).toString();
  // The link is in the key because its button narrows the texts. The failed flag is not, since it
  // changes only a colour. The separator keeps "ab" + "c" apart from "a" + "bc".
  for (int role : {RecentCopiesModel::StatusRole, RecentCopiesModel::TrackingRole, RecentCopiesModel::LinkRole}) {
    key += QChar(0x1f);
    key += index.data(role).toString();
  }
  for (const QString& n : index.data(RecentCopiesModel::NotesRole).toStringList()) key += QChar(0x1f) + n;
  if (auto it = heights_.constFind(key); it != heights_.constEnd()) return *it;
  if (heights_.size() >= 20000) heights_.clear();  // bounded: copies come and go over a long run
  const int h = layoutRow(index, QRect(0, 0, width, 0)).height;
  heights_.insert(key, h);
  return h;
}

RecentCopiesList::Buttons RecentCopiesList::buttons(const QModelIndex& index, const QRect& rowRect) const {
  const RowLayout l = layoutRow(index, QRect(rowRect.left(), rowRect.top(), textWidth(), 0));
  return {l.open, l.remove};
}

QStringList RecentCopiesList::labels(const QModelIndex& index) const {
  QStringList out;
  if (!buttons(index, visualRect(index)).open.isNull()) out << openText();
  out << removeText();
  return out;
}

// The id is read before the callback runs, as the callback may change the rows. A "Remove" that is
// waiting, or has no callback set, returns false, and the release then goes to the base class.
bool RecentCopiesList::press(const QPoint& pos) {
  const QModelIndex i = indexAt(pos);
  auto* m = qobject_cast<RecentCopiesModel*>(model());
  if (!i.isValid() || !m) return false;
  const Buttons b = buttons(i, visualRect(i));
  const std::int64_t id = i.data(RecentCopiesModel::IdRole).toLongLong();
  if (b.remove.contains(pos)) {
    if (!i.data(RecentCopiesModel::RemovableRole).toBool() || !remove_) return false;
    // The row's "Remove" is the control that asked.
    PressScope pressed(m->removeControl(id));
    remove_(id);
    return true;
  }
  if (!b.open.isNull() && b.open.contains(pos) && open_) {
    open_(i.data(RecentCopiesModel::LinkRole).toString());
    return true;
  }
  return false;
}

void RecentCopiesList::fitHeight(int most) {
  most_ = most;
  QAbstractItemModel* m = model();
  int total = 0;
  const int rows = m ? m->rowCount() : 0;
  // Stops once the limit is passed, so a long list measures only the rows that fit and one more.
  // With rows of 60 and a limit of 200, it stops after four at 240, and the list scrolls. A total
  // equal to the limit needs no scroll bar.
  for (int r = 0; r < rows && total <= most; ++r) total += rowHeight(m->index(r, 0));
  const bool scrolls = total > most;
  const Qt::ScrollBarPolicy policy = scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
  if (verticalScrollBarPolicy() != policy) setVerticalScrollBarPolicy(policy);
  const int h = std::min(total, most) + 2 * frameWidth();
  if (height() != h || minimumHeight() != h) setFixedHeight(h);
}

void RecentCopiesList::resizeEvent(QResizeEvent* e) {
  // Taken first, because the base class may lay out rows, and measuring one moves heightsWidth_ to
  // the new width.
  const int before = heightsWidth_;
  QListView::resizeEvent(e);
  // Another width wraps the texts anew: heights and the room they take.
  if (textWidth() != before && model()) {
    scheduleDelayedItemsLayout();
    if (most_ > 0) fitHeight(most_);
  }
}

void RecentCopiesList::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && press(e->position().toPoint())) {
    e->accept();
    return;
  }
  QListView::mouseReleaseEvent(e);
}

void RecentCopiesList::mouseMoveEvent(QMouseEvent* e) {
  QListView::mouseMoveEvent(e);
  const QPoint pos = e->position().toPoint();
  const QModelIndex i = indexAt(pos);
  bool onButton = false;
  if (i.isValid()) {
    const Buttons b = buttons(i, visualRect(i));
    onButton = b.remove.contains(pos) || (!b.open.isNull() && b.open.contains(pos));
  }
  viewport()->setCursor(onButton ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

}  // namespace vornvale
