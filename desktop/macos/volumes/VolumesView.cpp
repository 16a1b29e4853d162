#include "desktop/macos/volumes/VolumesView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "desktop/macos/volumes/Leftovers.hpp"
#include "desktop/macos/volumes/VolumeRules.hpp"
#include "desktop/macos/volumes/VolumeSection.hpp"

namespace vornvale {

namespace {

// Column widths of the table; the last column takes the rest.
constexpr int kWidths[] = {170, 70, 80, 140, 170, 130};

// One row of the table: its cells side by side, the whole rectangle clickable.
class TableRow : public QWidget {
 public:
  TableRow(std::function<void()> click, QWidget* parent) : QWidget(parent), click_(std::move(click)) {
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(14, 10, 14, 10);
    l->setSpacing(8);
  }
  QHBoxLayout* cells() const { return static_cast<QHBoxLayout*>(layout()); }
  void setSelected(bool s) {
    selected_ = s;
    update();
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
};

void addCell(QHBoxLayout* row, QWidget* cell, int column) {
  if (column < 6) {
    cell->setFixedWidth(kWidths[column]);
    row->addWidget(cell);
  } else {
    row->addWidget(cell, 1);
  }
}

}  // namespace

VolumesView::VolumesView(AppState& st, QWidget* parent) : QScrollArea(parent), st_(st) {
  setObjectName(QStringLiteral("volumesView"));
  installWheelGuard();
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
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
  auto* titleRow = new TableRow({}, table);
  const QString titlesText[] = {QStringLiteral("Name"),      QStringLiteral("Size"),       QStringLiteral("Used"),
                                QStringLiteral("Share"),     QStringLiteral("Appliance"),  QStringLiteral("Encryption"),
                                QStringLiteral("Offsite")};
  for (int c = 0; c < 7; ++c)
    addCell(titleRow->cells(), makeLabel(titlesText[c], 12, QFont::DemiBold, Theme::text), c);
  table->content()->addWidget(titleRow);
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
  for (QWidget* r : rows_) {
    tableRows_->removeWidget(r);
    r->hide();
    r->deleteLater();
  }
  rows_.clear();
  const auto& sel = st_.selectedVolume();
  for (const Json& v : shown()) {
    const std::int64_t id = num(v, "id");
    auto* row = new TableRow([this, id] { st_.setSelectedVolume(id); }, table_);
    row->setSelected(sel && *sel == id);
    QHBoxLayout* cells = row->cells();
    auto* name = new ElidedLabel(str(v, "name"), 14, QFont::DemiBold, Theme::heading, false, row);
    name->setObjectName(QStringLiteral("name"));
    addCell(cells, name, 0);
    auto* size = makeLabel(gb(num(v, "size_bytes")), 13, QFont::Normal, Theme::text, false, row);
    size->setObjectName(QStringLiteral("size"));
    addCell(cells, size, 1);
    const Cell used = usedCell(statusOf(st_, id));
    auto* usedLabel = makeLabel(used.text, 13, QFont::Normal, Theme::text, false, row);
    usedLabel->setObjectName(QStringLiteral("used"));
    usedLabel->setToolTip(used.tooltip);
    addCell(cells, usedLabel, 2);
    auto* share = new ElidedLabel(shareCell(st_, v), 13, QFont::Normal, Theme::text, false, row);
    share->setObjectName(QStringLiteral("share"));
    addCell(cells, share, 3);
    const ApplianceLabel app = st_.applianceState(v);
    auto* appCell = new QWidget(row);
    auto* al = new QHBoxLayout(appCell);
    al->setContentsMargins(0, 0, 0, 0);
    al->setSpacing(6);
    al->addWidget(new Dot(qcolor(app.color), 7, appCell));
    auto* appText = new ElidedLabel(app.text, 13, QFont::Normal, app.color, false, appCell);
    appText->setObjectName(QStringLiteral("appliance"));
    al->addWidget(appText, 1);
    addCell(cells, appCell, 4);
    auto* enc = makeLabel(encryptionCell(st_, v), 13, QFont::Normal, Theme::text, false, row);
    enc->setObjectName(QStringLiteral("encryption"));
    addCell(cells, enc, 5);
    const Label off = st_.offsiteState(v);
    auto* offsite = new ElidedLabel(off.text, 13, QFont::DemiBold, off.color, false, row);
    offsite->setObjectName(QStringLiteral("offsite"));
    addCell(cells, offsite, 6);
    tableRows_->addWidget(row);
    rows_.push_back(row);
  }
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
