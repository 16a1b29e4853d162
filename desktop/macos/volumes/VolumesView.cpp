/*
 * Builds the volumes page once, then keeps it in step with AppState. State changes arrive through
 * st_.onChange and end in redraw, which sets the notices and which parts are visible, syncs the
 * table model's rows and updates the card. In the other direction, a row the user picks is written
 * to the state as the selected volume, and the table and card follow from there, so the state
 * alone decides what is selected. The flag selecting_ marks current-row moves made by the code, so
 * that they are not taken for the user's; syncing_ and changedInSync_ gather the row signals of
 * one sync into a single column fit.
 */
#include "desktop/macos/volumes/VolumesView.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/volumes/OrphanAppliancesCard.hpp"
#include "desktop/macos/volumes/ReadyCopiesCard.hpp"
#include "desktop/macos/volumes/VolumeActions.hpp"
#include "desktop/macos/volumes/VolumeRules.hpp"
#include "desktop/macos/volumes/VolumeSection.hpp"
#include "desktop/macos/volumes/VolumeTable.hpp"
#include "desktop/macos/volumes/VolumeTableModel.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

namespace {
// The table shows at least this many rows, and takes at most this share
// of the page's height: the selected volume's card begins below it.
constexpr int kMinRows = 5;
constexpr double kTableShare = 0.45;
}  // namespace

VolumesView::VolumesView(AppState& st, QWidget* parent) : QScrollArea(parent), st_(st) {
  setObjectName(QStringLiteral("volumesView"));
  installWheelGuard();
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The table scrolls sideways in its own area: the page never does.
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
  summary_ = (new ElidedLabel(QString(), 13, QFont::Normal, Theme::text))->giveWay();
  summary_->setObjectName(QStringLiteral("summary"));
  titles->addWidget(summary_);
  header->addLayout(titles, 1);
  search_ = new QLineEdit(page);
  search_->setObjectName(QStringLiteral("search"));
  search_->setPlaceholderText(QStringLiteral("Search volumes"));
  search_->setFont(themeFont(13));
  search_->setFixedSize(220, 34);
  search_->setClearButtonEnabled(true);
  // On focus the border grows from 1 to 2 px and the padding shrinks from 10 to 9, so the text
  // stays 11 px from the edge and does not shift.
  search_->setStyleSheet(QStringLiteral("QLineEdit#search { background: %1; color: %2; border: 1px solid %3;"
                                        " border-radius: 8px; padding: 0 10px; }"
                                        " QLineEdit#search:focus { border: 2px solid %4; padding: 0 9px; }")
                             .arg(qcolor(Theme::bg).name(), qcolor(Theme::heading).name(), qcolor(Theme::line).name(),
                                  qcolor(Theme::accent).name()));
  header->addWidget(search_, 0, Qt::AlignVCenter);
  newButton_ = new Button(QStringLiteral("+ New volume"), PrimaryButtonStyle{36}, page);
  header->addWidget(newButton_, 0, Qt::AlignVCenter);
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
  table->content()->setContentsMargins(1, 1, 1, 1);
  table->content()->setSpacing(0);
  model_ = new VolumeTableModel(st_, this);
  filter_ = new VolumeFilter(this);
  filter_->setSourceModel(model_);
  view_ = new VolumeTable(table);
  // setModel gives the view its selection model, so this must come before the connection to
  // view_->selectionModel() below. Rows and indexes of the view are therefore the filter's, not
  // the model's.
  view_->setModel(filter_);
  view_->setContextMenuPolicy(Qt::CustomContextMenu);
  table->content()->addWidget(view_);
  table_ = table;
  bl->addWidget(table_);
  orphans_ = new OrphanAppliancesCard(st_, below_);
  bl->addWidget(orphans_);
  copies_ = new ReadyCopiesCard(st_, below_);
  bl->addWidget(copies_);
  // An empty layout that holds the card's place under the other cards; updateCard fills and
  // empties it.
  cardHost_ = new QVBoxLayout;
  bl->addLayout(cardHost_);
  col->addWidget(below_);
  col->addStretch(1);
  setWidget(page);

  auto open = [this] { st_.setShowNewVolume(true); };
  connect(newButton_, &QPushButton::clicked, this, open);
  connect(newButton2, &QPushButton::clicked, this, open);
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Rows the search hides or shows move the table's current row; the
    // selection stays the state's.
    selecting_ = true;
    filter_->setSearch(text);
    selecting_ = false;
    showSelection();
    fitTable();
  });
  // The user moves the selection (click, arrow keys): the state follows.
  connect(view_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this](const QModelIndex& now) {
    // An invalid index means that no row is current, as when the search hides them all; the state
    // keeps its selection then.
    if (selecting_ || !now.isValid()) return;
    const std::int64_t id = now.data(VolumeTableModel::IdRole).toLongLong();
    if (st_.selectedVolume() != id) st_.setSelectedVolume(id);
  });
  connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex i = view_->indexAt(at);
    if (!i.isValid()) return;
    // The position is in the viewport's coordinates, for indexAt and for the mapping alike. popup
    // returns at once, and the menu deletes itself when it closes.
    rowMenu(i.data(VolumeTableModel::IdRole).toLongLong(), this)->popup(view_->viewport()->mapToGlobal(at));
  });
  // A list in another order resets the model; keep where the table was scrolled.
  connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
    // The value is parked on the view between the two reset signals, since a reset sends the table
    // back to its top.
    view_->setProperty("keepScroll", view_->verticalScrollBar()->value());
  });
  connect(model_, &QAbstractItemModel::modelReset, this, [this] {
    view_->fitColumns();
    view_->verticalScrollBar()->setValue(view_->property("keepScroll").toInt());
  });
  // Rows changed, gone or new in a sync are fitted once, when it ends.
  auto rowsChanged = [this] {
    // The signals arrive while model_->sync() is still running, so syncRows can read
    // changedInSync_ right after it. Outside a sync the columns are fitted at once.
    if (syncing_)
      changedInSync_ = true;
    else
      view_->fitColumns();
  };
  connect(model_, &QAbstractItemModel::dataChanged, this, rowsChanged);
  connect(model_, &QAbstractItemModel::rowsInserted, this, rowsChanged);
  connect(model_, &QAbstractItemModel::rowsRemoved, this, rowsChanged);

  using F = AppState::Field;
  st_.onChange(this, {F::volumes}, [this] {
    // The selection is looked at only when the ids or their order change. With 2 selected, a list
    // going from 1, 2, 3 to 1, 3 selects 1; a volume that is merely renamed or resized leaves the
    // selection alone.
    if (volumeIds(st_.volumes()) != ids_) {
      ids_ = volumeIds(st_.volumes());
      pickFirst();
    }
    redraw();
  });
  st_.onChange(this, {F::statuses, F::mounts, F::localAppliances, F::vm, F::selectedVolume, F::orphans, F::readyCopies,
                      F::loadErrors, F::connected},
               [this] { redraw(); });
  // Seeds the ids with the list as it stands, so the first change is compared with it. The
  // selection is not touched until the page is shown.
  ids_ = volumeIds(st_.volumes());
  redraw();
}

JsonList VolumesView::shown() const { return shownVolumes(st_.volumes(), search_->text()); }

void VolumesView::pickFirst() {
  // The qualified name calls the free function; unqualified, it would find this method. With no
  // volumes the result is empty and clears the selection.
  const auto want = vornvale::pickFirst(st_);
  if (want != st_.selectedVolume()) st_.setSelectedVolume(want);
}

QMenu* VolumesView::rowMenu(std::int64_t id, QWidget* parent) {
  // Selecting comes first, so the card shows the volume whose menu opens. If that volume is not
  // listed, the menu comes back empty.
  if (st_.selectedVolume() != id) st_.setSelectedVolume(id);
  auto* menu = new QMenu(parent);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The row's volume is chosen as the menu opens: every item acts on it,
  // whatever the card shows by the time one is picked.
  const Chosen chosen = chooseVolume(st_, id);
  const auto v = chosen.current();
  if (!v) return menu;
  AppState* st = &st_;
  // An item acts once the menu has closed and returned: what it starts (a
  // dialog, with its own event loop) never runs inside the menu's handling,
  // which the screen's replacement may delete.
  auto add = [&](const QString& text, void (*action)(AppState&, const Chosen&), bool enabled = true) {
    QAction* a = menu->addAction(text, menu, [st, chosen, action] {
      // The action and the chosen volume are captured by value because the menu may be gone when
      // the timer fires. The state is the timer's context, so nothing runs once the state is
      // destroyed.
      QTimer::singleShot(0, st, [st, chosen, action] { action(*st, chosen); });
    });
    a->setEnabled(enabled);
  };
  if (st_.applianceState(*v).canStart) add(QStringLiteral("Start"), &startVolume);
  if (st_.mountOf(chosen.target.name)) {
    add(QStringLiteral("Show in Finder"), &showVolumeInFinder);
    add(QStringLiteral("Unmount"), &unmountVolume);
  } else {
    // Text and enabling are set as the menu is made; they do not follow the busy state while it is
    // open.
    add(st_.busy() ? QStringLiteral("Mounting\u2026") : QStringLiteral("Mount"), &mountVolume, !st_.busy());
  }
  add(QStringLiteral("Resize"), &resizeVolume);
  add(QStringLiteral("Time travel"), &openInTimeTravel);
  menu->addSeparator();
  add(QStringLiteral("Delete volume\u2026"), &removeVolume);
  return menu;
}

void VolumesView::showEvent(QShowEvent* e) {
  QScrollArea::showEvent(e);
  // The first selection is made here rather than in the constructor, so a page that is built but
  // never shown selects nothing by being built.
  pickFirst();
  fitTable();
}

void VolumesView::resizeEvent(QResizeEvent* e) {
  QScrollArea::resizeEvent(e);
  fitTable();
}

void VolumesView::redraw() {
  static_cast<ElidedLabel*>(summary_)->setFullText(volumesSummary(st_));
  const bool none = st_.volumes().empty();
  failure_->setNotice(st_.loadNotice(AppState::List::volumes, QStringLiteral("your volumes")));
  // An empty list counts as "no volumes" only once it has loaded; while it is on its way or has
  // failed, this card stays hidden.
  empty_->setVisible(none && st_.loaded(AppState::List::volumes));
  below_->setVisible(!none);
  orphans_->setVisible(!st_.orphans().empty());
  // A failed load shows the card even with no copies, so that the failure can be read there. Like
  // the orphans card it sits in below_, so neither appears while there are no volumes.
  copies_->setVisible(!st_.readyCopies().empty() || st_.loadError(AppState::List::copies));
  syncRows();
  updateCard();
}

void VolumesView::syncRows() {
  // Rows that change, move (sorted) or are replaced move the table's
  // current row; the selection stays the state's.
  selecting_ = true;
  syncing_ = true;
  changedInSync_ = false;
  model_->sync();
  syncing_ = false;
  selecting_ = false;
  // One fit serves the whole sync, however many rows reported a change.
  if (changedInSync_) view_->fitColumns();
  // Runs after selecting_ is cleared, because showSelection sets and clears that flag itself and
  // would end a guard still held by its caller.
  showSelection();
  fitTable();
}

// The table's current row follows the state's selection; a selected volume
// hidden by the search leaves no row selected.
void VolumesView::showSelection() {
  const auto& sel = st_.selectedVolume();
  const int source = sel ? model_->rowOf(*sel) : -1;
  const QModelIndex want = source < 0 ? QModelIndex() : filter_->mapFromSource(model_->index(source, 0));
  QItemSelectionModel* s = view_->selectionModel();
  // Leaves early when the row is already current and selected: setting it again could scroll the
  // table back to it and lose the user's scroll position.
  if (want.isValid() && s->currentIndex().row() == want.row() && s->isRowSelected(want.row())) return;
  selecting_ = true;
  if (want.isValid())
    s->setCurrentIndex(want, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  else
    s->clear();
  selecting_ = false;
}

// Makes the table as tall as its rows up to a limit, beyond which it scrolls. Taking a viewport
// 900 high, a header of 35 and rows of 40 as an example: 405 - 35 = 370 gives 9 rows, so 3 volumes
// take 3 rows and 60 take 9. In a viewport 200 high only 1 row would fit, so kMinRows raises the
// limit to 5. It counts the filter's rows, so it must run again after each search or sync.
void VolumesView::fitTable() {
  const int rows = filter_->rowCount();
  const int header = view_->heightFor(0);
  const int room = static_cast<int>(viewport()->height() * kTableShare) - header;
  const int most = std::max(kMinRows, room / VolumeTable::kRowHeight);
  view_->setFixedHeight(view_->heightFor(std::min(rows, most)));
}

// Keeps one card and hands it each new record, creating it only when there is none. The record
// comes from the state's selection, so a search that hides the row does not remove the card.
void VolumesView::updateCard() {
  const auto rec = st_.volumes().empty() ? std::nullopt : selectedRecord(st_);
  if (!rec) {
    if (card_) {
      cardHost_->removeWidget(card_);
      card_->hide();
      // Deletion waits for the event loop because this can run inside the card's own action, such
      // as a removal that clears the selection. Hiding it and clearing card_ make it gone for the
      // user and for later calls at once.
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
