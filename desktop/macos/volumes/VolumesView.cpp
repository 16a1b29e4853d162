#include "desktop/macos/volumes/VolumesView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "desktop/macos/volumes/OrphanAppliancesCard.hpp"
#include "desktop/macos/volumes/ReadyCopiesCard.hpp"
#include "desktop/macos/volumes/VolumeRules.hpp"
#include "desktop/macos/volumes/VolumeSection.hpp"

namespace vornvale {

namespace {

constexpr int kColumns = 7;
enum Column { cName, cSize, cUsed, cShare, cAppliance, cEncryption, cOffsite };
// The columns that give way when the table is narrow, least important
// first; the name, the space used and the offsite state always show.
constexpr Column kGiveWay[] = {cEncryption, cShare, cAppliance, cSize};
// The name column's least width; it takes the rest and wraps.
constexpr int kNameMin = 150;
constexpr int kCellSpacing = 12;
constexpr int kRowMargin = 14;

// What one row shows; a row is redrawn only when this changes.
struct RowData {
  std::int64_t id = 0;
  QString name, size, used, usedTip, share, appliance, encryption, offsite;
  Rgb applianceColor{}, offsiteColor{};
  bool operator==(const RowData&) const = default;
};

RowData rowData(const AppState& st, const Json& v) {
  RowData d;
  d.id = num(v, "id");
  d.name = str(v, "name");
  d.size = gb(num(v, "size_bytes"));
  const Cell used = usedCell(statusOf(st, d.id));
  d.used = used.text;
  d.usedTip = used.tooltip;
  d.share = shareCell(st, v);
  const ApplianceLabel app = st.applianceState(v);
  d.appliance = app.text;
  d.applianceColor = app.color;
  d.encryption = encryptionCell(st, v);
  const Label off = st.offsiteState(v);
  d.offsite = off.text;
  d.offsiteColor = off.color;
  return d;
}

}  // namespace

// One row of the table: its cells side by side, the whole rectangle
// clickable. Every text shows whole: the name wraps, and a column with no
// room is hidden as a whole (VolumesView::fitColumns).
class VolumeTableRow : public QWidget {
 public:
  VolumeTableRow(std::function<void()> click, QWidget* parent) : QWidget(parent), click_(std::move(click)) {
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(kRowMargin, 10, kRowMargin, 10);
    l->setSpacing(kCellSpacing);
    // The columns fit the width the page has (fitColumns); a row never
    // makes the page wider.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  QHBoxLayout* cells() const { return static_cast<QHBoxLayout*>(layout()); }
  void addCell(QWidget* cell, int column) {
    cells_[column] = cell;
    if (column == cName)
      cells()->addWidget(cell, 1);
    else
      cells()->addWidget(cell, 0);
  }
  QWidget* cell(int column) const { return cells_[column]; }
  void setSelected(bool s) {
    if (selected_ == s) return;
    selected_ = s;
    update();
  }

  // A volume's row.
  static VolumeTableRow* make(std::function<void()> click, QWidget* parent) {
    auto* row = new VolumeTableRow(std::move(click), parent);
    auto label = [row](const char* name, int px, QFont::Weight w) {
      QLabel* l = makeLabel(QString(), px, w, Theme::text, false, row);
      l->setObjectName(QLatin1String(name));
      return l;
    };
    row->name_ = label("name", 14, QFont::DemiBold);
    setLabelColor(row->name_, qcolor(Theme::heading));
    row->name_->setWordWrap(true);
    row->name_->setMinimumWidth(kNameMin);
    row->name_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addCell(row->name_, cName);
    row->size_ = label("size", 13, QFont::Normal);
    row->addCell(row->size_, cSize);
    row->used_ = label("used", 13, QFont::Normal);
    row->addCell(row->used_, cUsed);
    row->share_ = label("share", 13, QFont::Normal);
    row->addCell(row->share_, cShare);
    auto* appCell = new QWidget(row);
    auto* al = new QHBoxLayout(appCell);
    al->setContentsMargins(0, 0, 0, 0);
    al->setSpacing(6);
    row->dot_ = new Dot(qcolor(Theme::muted), 7, appCell);
    al->addWidget(row->dot_);
    row->appliance_ = makeLabel(QString(), 13, QFont::Normal, Theme::text, false, appCell);
    row->appliance_->setObjectName(QStringLiteral("appliance"));
    al->addWidget(row->appliance_, 1);
    row->addCell(appCell, cAppliance);
    row->encryption_ = label("encryption", 13, QFont::Normal);
    row->addCell(row->encryption_, cEncryption);
    row->offsite_ = label("offsite", 13, QFont::DemiBold);
    row->addCell(row->offsite_, cOffsite);
    for (QWidget* c : row->cells_)
      if (c != row->name_) c->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    return row;
  }
  // The column titles.
  static VolumeTableRow* titles(QWidget* parent) {
    auto* row = new VolumeTableRow({}, parent);
    const QString texts[] = {QStringLiteral("Name"),      QStringLiteral("Size"),      QStringLiteral("Used"),
                             QStringLiteral("Share"),     QStringLiteral("Appliance"), QStringLiteral("Encryption"),
                             QStringLiteral("Offsite")};
    for (int c = 0; c < kColumns; ++c) {
      QLabel* l = makeLabel(texts[c], 12, QFont::DemiBold, Theme::text, false, row);
      if (c == cName) {
        l->setMinimumWidth(kNameMin);
        l->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
      } else {
        l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
      }
      row->addCell(l, c);
    }
    return row;
  }

  std::int64_t id() const { return data_.id; }
  // Shows the record; only what changed is touched.
  void fill(const RowData& d) {
    if (filled_ && d == data_) return;
    filled_ = true;
    data_ = d;
    name_->setText(d.name);
    size_->setText(d.size);
    used_->setText(d.used);
    used_->setToolTip(d.usedTip);
    share_->setText(d.share);
    dot_->setColor(qcolor(d.applianceColor));
    appliance_->setText(d.appliance);
    setLabelColor(appliance_, qcolor(d.applianceColor));
    encryption_->setText(d.encryption);
    offsite_->setText(d.offsite);
    setLabelColor(offsite_, qcolor(d.offsiteColor));
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && click_) click_();
  }
  void paintEvent(QPaintEvent*) override {
    if (selected_) QPainter(this).fillRect(rect(), qcolor(Theme::panel));
  }

 private:
  std::function<void()> click_;
  bool selected_ = false;
  bool filled_ = false;
  RowData data_;
  QWidget* cells_[kColumns] = {};
  QLabel* name_ = nullptr;
  QLabel* size_ = nullptr;
  QLabel* used_ = nullptr;
  QLabel* share_ = nullptr;
  Dot* dot_ = nullptr;
  QLabel* appliance_ = nullptr;
  QLabel* encryption_ = nullptr;
  QLabel* offsite_ = nullptr;
};

VolumesView::VolumesView(AppState& st, QWidget* parent) : QScrollArea(parent), st_(st) {
  setObjectName(QStringLiteral("volumesView"));
  installWheelGuard();
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The table's columns give way instead: the page never scrolls sideways.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, qcolor(Theme::bg));
  setPalette(pal);
  setAutoFillBackground(true);

  auto* page = new QWidget;
  page->setAutoFillBackground(true);
  page->setPalette(pal);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(18);
  col->setAlignment(Qt::AlignTop);

  // Header row.
  auto* header = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  titles->addWidget(makeLabel(QStringLiteral("Volumes"), 26, QFont::Bold, Theme::heading));
  summary_ = makeLabel(QString(), 13, QFont::Normal, Theme::text);
  titles->addWidget(summary_);
  header->addLayout(titles);
  header->addStretch(1);
  search_ = new QLineEdit(page);
  search_->setObjectName(QStringLiteral("search"));
  search_->setPlaceholderText(QStringLiteral("Search volumes"));
  search_->setFont(themeFont(13));
  search_->setFixedSize(220, 34);
  search_->setStyleSheet(QStringLiteral("QLineEdit#search { background: %1; color: %2; border: 1px solid %3;"
                                        " border-radius: 8px; padding: 0 10px; }")
                             .arg(qcolor(Theme::bg).name(), qcolor(Theme::heading).name(), qcolor(Theme::line).name()));
  header->addWidget(search_, 0, Qt::AlignVCenter);
  auto* newButton = new Button(QStringLiteral("+ New volume"), PrimaryButtonStyle{36}, page);
  header->addWidget(newButton, 0, Qt::AlignVCenter);
  col->addLayout(header);

  failure_ = new LoadFailure([this] { st_.refresh(); }, false, page);
  col->addWidget(failure_);

  // Empty state.
  auto* empty = new Card(false, page);
  empty->setObjectName(QStringLiteral("emptyCard"));
  auto* what = makeLabel(QStringLiteral("A volume is a drive on this Mac whose every second is kept offsite."), 14,
                         QFont::Normal, Theme::text);
  what->setWordWrap(true);
  empty->content()->addWidget(what);
  auto* newButton2 = new Button(QStringLiteral("+ New volume"), PrimaryButtonStyle{36}, empty);
  empty->content()->addWidget(newButton2, 0, Qt::AlignLeft);
  empty_ = empty;
  col->addWidget(empty_);

  // The table and what goes below it.
  below_ = new QWidget(page);
  auto* bl = new QVBoxLayout(below_);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->setSpacing(18);
  auto* table = new Card(false, below_);
  table->setObjectName(QStringLiteral("volumeTable"));
  table->content()->setContentsMargins(0, 0, 0, 0);
  table->content()->setSpacing(0);
  titleRow_ = VolumeTableRow::titles(table);
  table->content()->addWidget(titleRow_);
  tableRows_ = new QVBoxLayout;
  tableRows_->setSpacing(0);
  table->content()->addLayout(tableRows_);
  table_ = table;
  bl->addWidget(table_);
  orphans_ = new OrphanAppliancesCard(st_, below_);
  bl->addWidget(orphans_);
  copies_ = new ReadyCopiesCard(st_, below_);
  bl->addWidget(copies_);
  cardHost_ = new QVBoxLayout;
  bl->addLayout(cardHost_);
  col->addWidget(below_);
  col->addStretch(1);
  setWidget(page);

  auto open = [this] { st_.setShowNewVolume(true); };
  connect(newButton, &QPushButton::clicked, this, open);
  connect(newButton2, &QPushButton::clicked, this, open);
  connect(search_, &QLineEdit::textChanged, this, [this] { rebuildRows(); });
  using F = AppState::Field;
  st_.onChange(this, {F::volumes}, [this] {
    if (volumeIds(st_.volumes()) != ids_) {
      ids_ = volumeIds(st_.volumes());
      pickFirst();
    }
    redraw();
  });
  st_.onChange(this, {F::statuses, F::mounts, F::localAppliances, F::vm, F::selectedVolume, F::orphans, F::readyCopies,
                      F::loadErrors},
               [this] { redraw(); });
  ids_ = volumeIds(st_.volumes());
  redraw();
}

JsonList VolumesView::shown() const { return shownVolumes(st_.volumes(), search_->text()); }

void VolumesView::pickFirst() {
  const auto want = vornvale::pickFirst(st_);
  if (want != st_.selectedVolume()) st_.setSelectedVolume(want);
}

void VolumesView::showEvent(QShowEvent* e) {
  QScrollArea::showEvent(e);
  pickFirst();
}

void VolumesView::redraw() {
  summary_->setText(volumesSummary(st_));
  const bool none = st_.volumes().empty();
  failure_->setNotice(st_.loadNotice(AppState::List::volumes, QStringLiteral("your volumes")));
  empty_->setVisible(none && !st_.unavailable(AppState::List::volumes));
  below_->setVisible(!none);
  orphans_->setVisible(!st_.orphans().empty());
  copies_->setVisible(!st_.readyCopies().empty());
  rebuildRows();
  updateCard();
}

void VolumesView::rebuildRows() {
  const auto& sel = st_.selectedVolume();
  std::vector<RowData> want;
  for (const Json& v : shown()) want.push_back(rowData(st_, v));
  // The same volumes in the same order: each row is redrawn only where it
  // changed. Otherwise the rows are made anew.
  bool same = want.size() == rows_.size();
  for (std::size_t i = 0; same && i < want.size(); ++i) same = rows_[i]->id() == want[i].id;
  if (!same) {
    for (VolumeTableRow* r : rows_) {
      tableRows_->removeWidget(r);
      r->hide();
      r->deleteLater();
    }
    rows_.clear();
    rowWidgets_.clear();
    for (const RowData& d : want) {
      const std::int64_t id = d.id;
      auto* row = VolumeTableRow::make([this, id] { st_.setSelectedVolume(id); }, table_);
      tableRows_->addWidget(row);
      rows_.push_back(row);
      rowWidgets_.push_back(row);
    }
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    rows_[i]->fill(want[i]);
    rows_[i]->setSelected(sel && *sel == want[i].id);
  }
  fitColumns();
}

void VolumesView::fitColumns() {
  // Each column as wide as its widest text; when the table is too narrow,
  // the least important columns give way, whole.
  int natural[kColumns] = {};
  auto measure = [&](VolumeTableRow* r) {
    for (int c = 0; c < kColumns; ++c)
      if (c != cName) natural[c] = std::max(natural[c], r->cell(c)->sizeHint().width());
  };
  measure(titleRow_);
  for (VolumeTableRow* r : rows_) measure(r);
  const int avail = viewport()->width() - 2 * 24 - 2 - 2 * kRowMargin;
  bool shown[kColumns];
  std::fill(std::begin(shown), std::end(shown), true);
  auto needed = [&] {
    int w = kNameMin, n = 1;
    for (int c = 1; c < kColumns; ++c)
      if (shown[c]) w += natural[c], ++n;
    return w + (n - 1) * kCellSpacing;
  };
  for (Column c : kGiveWay) {
    if (needed() <= avail) break;
    shown[c] = false;
  }
  auto apply = [&](VolumeTableRow* r) {
    for (int c = 1; c < kColumns; ++c) {
      r->cell(c)->setFixedWidth(natural[c]);
      r->cell(c)->setVisible(shown[c]);
    }
  };
  apply(titleRow_);
  for (VolumeTableRow* r : rows_) apply(r);
}

void VolumesView::resizeEvent(QResizeEvent* e) {
  QScrollArea::resizeEvent(e);
  fitColumns();
}

void VolumesView::updateCard() {
  const auto rec = st_.volumes().empty() ? std::nullopt : selectedRecord(st_);
  if (!rec) {
    if (card_) {
      cardHost_->removeWidget(card_);
      card_->hide();
      card_->deleteLater();
      card_ = nullptr;
    }
    return;
  }
  if (card_) {
    card_->setVolume(*rec);
    return;
  }
  card_ = new VolumeSection(st_, *rec, below_);
  cardHost_->addWidget(card_);
}

}  // namespace vornvale
