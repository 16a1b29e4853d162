// The volume screens against the scripted agent, offscreen: the list's
// table, search and selection; the card's actions, their calls and their
// time-outs; the new-volume sheet's slider, checks and deploy-and-mount;
// resize and removal.
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QMenu>
#include <QComboBox>
#include <QScrollBar>
#include <QTest>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QSlider>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Health.hpp"
#include "desktop/macos/RootView.hpp"
#include "desktop/macos/MainView.hpp"
#include "desktop/macos/MenuBarView.hpp"
#include "desktop/macos/Shell.hpp"
#include "desktop/macos/testing/ConnectedState.hpp"
#include "desktop/macos/testing/FakeScheduler.hpp"
#include "desktop/macos/volumes/CompressionPicker.hpp"
#include "desktop/macos/volumes/NewVolumeSheet.hpp"
#include "desktop/macos/volumes/ReadyCopiesCard.hpp"
#include "desktop/macos/volumes/VolumeRules.hpp"
#include "desktop/macos/volumes/VolumeSection.hpp"
#include "desktop/macos/volumes/WritebackLine.hpp"
#include "desktop/macos/volumes/VolumeTable.hpp"
#include "desktop/macos/volumes/VolumeTableModel.hpp"
#include "desktop/macos/volumes/VolumesView.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/volumes/WritebackPicker.hpp"
#include "tests/support/status_cases.hpp"
#include "cli/internal/health/health.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"
#include "desktop/macos/testing/StateAccess.hpp"

namespace vornvale {
namespace {

using testing::waitUntil;
using vorn::fakes::Step;

const Json kSignedIn = {{"signed_in", true}, {"email", "ada@example.com"}};

class Volumes : public testing::ConnectedState {
 protected:
  void SetUp() override {
    ConnectedState::SetUp();
    agent_.reply("auth.status", Step::result(kSignedIn));
    agent_.reply("agent.version", Step::result({{"version", "1"}}));
    ASSERT_TRUE(home_.isValid());
    oldHome_ = qgetenv("HOME");
    qputenv("HOME", home_.path().toUtf8());
    ASSERT_TRUE(connect(clock_));
  }
  void TearDown() override {
    widgets_.clear();
    ConnectedState::TearDown();
    clock_->dropPending();
    qputenv("HOME", oldHome_);
  }

  template <class W>
  W* keep(W* w) {
    widgets_.emplace_back(w);
    w->resize(1100, 900);
    w->setAttribute(Qt::WA_DontShowOnScreen);
    w->show();
    testing::drainEvents();
    return w;
  }
  QString toast() const { return st_->toast().value_or(QString()); }

  std::shared_ptr<FakeScheduler> clock_ = std::make_shared<FakeScheduler>();
  std::vector<std::unique_ptr<QWidget>> widgets_;
  QTemporaryDir home_;
  QByteArray oldHome_;
};

Json vol(std::int64_t id, const char* name, Json extra = Json::object()) {
  Json v = {{"id", id}, {"name", name}, {"size_bytes", 10737418240}, {"presentation_type", "smb"}};
  for (auto& [k, x] : extra.items()) v[k] = x;
  return v;
}

// What the table shows at a row (in the table's current order) and column.
QString cell(VolumesView* v, int row, int column, int role = Qt::DisplayRole) {
  return v->filter()->index(row, column).data(role).toString();
}
std::int64_t idAt(VolumesView* v, int row) {
  return v->filter()->index(row, 0).data(VolumeTableModel::IdRole).toLongLong();
}
std::vector<std::int64_t> shownIds(VolumesView* v) {
  std::vector<std::int64_t> ids;
  for (int r = 0; r < v->filter()->rowCount(); ++r) ids.push_back(idAt(v, r));
  return ids;
}
void clickRow(VolumesView* v, int row) {
  VolumeTable* t = v->tableView();
  QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualRect(v->filter()->index(row, 0)).center());
  testing::drainEvents();
}
void clickTitle(VolumesView* v, int column) {
  QHeaderView* h = v->tableView()->horizontalHeader();
  QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                    QPoint(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2));
  testing::drainEvents();
}
using Col = VolumeTableModel::Column;

// ---- the list ------------------------------------------------------------

TEST_F(Volumes, TableTextsSearchAndSelection) {
  QDir(home_.path()).mkpath(".vorn");
  QFile key(home_.path() + "/.vorn/vorn-alpha.key");
  ASSERT_TRUE(key.open(QIODevice::WriteOnly));
  key.close();
  st_->setMounts({Json{{"name", "alpha"}, {"mountpoint", "/m/alpha"}}});
  StateAccess::setStatuses(*st_, {{1, Json{{"usage", {{"used_bytes", 1610612736}, {"source", "blocks"}}}}},
                    {2, Json{{"usage", {{"used_bytes", 0}}}, {"sync", {{"local", {{"FS_USED_BYTES", 5368709120}}}}}}}});
  st_->setVolumes({vol(1, "alpha", {{"encryption", "customer"}}), vol(2, "beta", {{"presentation_type", "nfs"}}),
                   vol(3, "gamma", {{"encryption", "customer"}})});
  auto* v = keep(new VolumesView(*st_));
  // No appliance online, or no status: nothing is called protected.
  EXPECT_EQ(v->summary()->toolTip(), "3 volumes \u00b7 2 not running, 1 status unknown");
  ASSERT_EQ(v->filter()->rowCount(), 3);
  for (int c = 0; c < VolumeTableModel::columnCount_; ++c)
    EXPECT_EQ(v->filter()->headerData(c, Qt::Horizontal).toString(),
              (QStringList{"Name", "Size", "Used", "Share", "Appliance", "Encryption", "Offsite"}[c]));
  EXPECT_EQ(st_->selectedVolume(), 1);  // pickFirst on showing
  EXPECT_EQ(cell(v, 0, Col::name), "alpha");
  EXPECT_EQ(cell(v, 0, Col::size), "10 GB");
  EXPECT_EQ(cell(v, 0, Col::used), "\u2248 1.5 GB");
  EXPECT_FALSE(cell(v, 0, Col::used, Qt::ToolTipRole).isEmpty());
  EXPECT_EQ(cell(v, 0, Col::share), "SMB \u00b7 mounted");
  EXPECT_EQ(cell(v, 0, Col::encryption), "On \u00b7 key here");
  EXPECT_EQ(cell(v, 1, Col::used), "5 GB");
  EXPECT_EQ(cell(v, 1, Col::share), "NFS \u00b7 not mounted");
  EXPECT_EQ(cell(v, 1, Col::encryption), "Off");
  EXPECT_EQ(cell(v, 2, Col::used), "\u2014");
  EXPECT_EQ(cell(v, 2, Col::encryption), "On \u00b7 key elsewhere");
  ASSERT_NE(v->card(), nullptr);
  EXPECT_EQ(v->card()->name(), "alpha");

  // A click selects; the search filters rows but keeps the selected card.
  clickRow(v, 1);
  EXPECT_EQ(st_->selectedVolume(), 2);
  EXPECT_EQ(v->card()->name(), "beta");
  v->search()->setText("ALP");
  EXPECT_EQ(shownIds(v), std::vector<std::int64_t>{1});
  EXPECT_EQ(v->card()->name(), "beta");
  v->search()->setText("nothing");
  EXPECT_EQ(v->filter()->rowCount(), 0);
  EXPECT_NE(v->card(), nullptr);
  v->search()->clear();

  // The selected volume leaves the list: the first one is selected.
  st_->setVolumes({vol(1, "alpha"), vol(3, "gamma")});
  EXPECT_EQ(st_->selectedVolume(), 1);
  // Another field changes, the ids stay: the selection stays.
  st_->setSelectedVolume(3);
  st_->setVolumes({vol(1, "alpha2"), vol(3, "gamma")});
  EXPECT_EQ(st_->selectedVolume(), 3);
  EXPECT_EQ(v->tableView()->currentIndex().row(), 1);
  // The cards of leftovers show while there are any, and only with volumes.
  EXPECT_FALSE(v->orphansCard()->isVisibleTo(v));
  st_->setOrphans({Json{{"container", "vorn-old"}, {"status", "Exited (0)"}}});
  EXPECT_TRUE(v->orphansCard()->isVisibleTo(v));
  EXPECT_FALSE(v->copiesCard()->isVisibleTo(v));
  // No volume at all: the empty card, no table, no selection.
  st_->setVolumes({});
  EXPECT_FALSE(v->orphansCard()->isVisibleTo(v));
  EXPECT_EQ(v->summary()->toolTip(), "No volumes yet");
  EXPECT_FALSE(v->table()->isVisibleTo(v));
  EXPECT_TRUE(v->emptyCard()->isVisibleTo(v));
  EXPECT_EQ(st_->selectedVolume(), std::nullopt);
  EXPECT_EQ(v->card(), nullptr);
  // Another account signs in: its volumes load, and none is no fact yet.
  st_->setAuth({{"signed_in", true}, {"email", "a@example.com"}});
  st_->setVolumes({});
  st_->setAuth({{"signed_in", true}, {"email", "b@example.com"}});
  EXPECT_EQ(v->summary()->toolTip(), "Loading your volumes\u2026");
  EXPECT_FALSE(v->emptyCard()->isVisibleTo(v));
  st_->setVolumes({});
  EXPECT_EQ(v->summary()->toolTip(), "No volumes yet");
  EXPECT_TRUE(v->emptyCard()->isVisibleTo(v));
}

// The search keeps the names that contain the text as typed, in any case;
// two spaces match only names with two spaces.
TEST_F(Volumes, SearchFiltersByNameAsTyped) {
  st_->setVolumes({vol(1, "alpha-1"), vol(2, "Beta  two"), vol(3, "beta two"), vol(4, "ALPHABET")});
  auto* v = keep(new VolumesView(*st_));
  struct Case {
    QString search;
    std::vector<std::int64_t> ids;
  } cases[] = {{"", {1, 2, 3, 4}}, {"ALPHA", {1, 4}}, {"bet", {2, 3, 4}}, {"  ", {2}}, {" two", {2, 3}}, {"zzz", {}}};
  for (const Case& c : cases) {
    v->search()->setText(c.search);
    EXPECT_EQ(shownIds(v), c.ids) << c.search.toStdString();
  }
}

// A click on a column title sorts by it, a second click the other way, a
// third goes back to the state's order; sizes sort by bytes, not text.
TEST_F(Volumes, ClickingATitleSorts) {
  st_->setVolumes({vol(1, "beta", {{"size_bytes", 9LL << 30}}), vol(2, "Alpha", {{"size_bytes", 100LL << 30}}),
                   vol(3, "gamma", {{"size_bytes", 10LL << 30}})});
  auto* v = keep(new VolumesView(*st_));
  EXPECT_EQ(shownIds(v), (std::vector<std::int64_t>{1, 2, 3}));
  clickTitle(v, Col::name);
  EXPECT_EQ(shownIds(v), (std::vector<std::int64_t>{2, 1, 3}));
  clickTitle(v, Col::name);
  EXPECT_EQ(shownIds(v), (std::vector<std::int64_t>{3, 1, 2}));
  clickTitle(v, Col::name);
  EXPECT_EQ(shownIds(v), (std::vector<std::int64_t>{1, 2, 3}));
  clickTitle(v, Col::size);
  EXPECT_EQ(shownIds(v), (std::vector<std::int64_t>{1, 3, 2}));
  // A sorted, filtered table keeps its order and its filter across a refresh.
  v->search()->setText("a");
  st_->setVolumes({vol(1, "beta", {{"size_bytes", 200LL << 30}}), vol(2, "Alpha", {{"size_bytes", 100LL << 30}}),
                   vol(3, "gamma", {{"size_bytes", 10LL << 30}})});
  EXPECT_EQ(shownIds(v), (std::vector<std::int64_t>{3, 2, 1}));
}

// The arrow keys move the selection (and the card with it); Tab leaves the
// table for the next control.
TEST_F(Volumes, ArrowKeysMoveTheSelection) {
  st_->setVolumes({vol(1, "alpha"), vol(2, "beta"), vol(3, "gamma")});
  auto* v = keep(new VolumesView(*st_));
  v->activateWindow();
  v->tableView()->setFocus(Qt::TabFocusReason);
  testing::drainEvents();
  EXPECT_EQ(st_->selectedVolume(), 1);
  QTest::keyClick(v->tableView(), Qt::Key_Down);
  testing::drainEvents();
  EXPECT_EQ(st_->selectedVolume(), 2);
  EXPECT_EQ(v->card()->name(), "beta");
  QTest::keyClick(v->tableView(), Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(st_->selectedVolume(), 3);
  QTest::keyClick(v->tableView(), Qt::Key_Up);
  EXPECT_EQ(st_->selectedVolume(), 2);
  QTest::keyClick(v->tableView(), Qt::Key_Tab);
  testing::drainEvents();
  EXPECT_EQ(st_->selectedVolume(), 2);
  EXPECT_NE(v->focusWidget(), v->tableView());
}

// The titles' context menu hides and shows columns; a right-click on a row
// selects it and offers the card's actions.
TEST_F(Volumes, ContextMenusOfTheTitlesAndTheRows) {
  st_->setMounts({Json{{"name", "mounted"}, {"mountpoint", "/m/mounted"}}});
  st_->setVolumes({vol(1, "docs"), vol(2, "mounted")});
  auto* v = keep(new VolumesView(*st_));
  std::unique_ptr<QMenu> columns(v->tableView()->columnsMenu(nullptr));
  QStringList titles;
  for (QAction* a : columns->actions()) titles << a->text();
  EXPECT_EQ(titles.join(","), "Size,Used,Share,Appliance,Encryption,Offsite");
  columns->actions()[2]->setChecked(false);
  EXPECT_TRUE(v->tableView()->isColumnHidden(Col::share));
  columns->actions()[2]->setChecked(true);
  EXPECT_FALSE(v->tableView()->isColumnHidden(Col::share));

  auto texts = [](QMenu* m) {
    QStringList t;
    for (QAction* a : m->actions())
      if (!a->isSeparator()) t << a->text();
    return t.join(",").toStdString();
  };
  std::unique_ptr<QMenu> docs(v->rowMenu(1, nullptr));
  EXPECT_EQ(texts(docs.get()), "Mount,Resize,Time travel,Delete volume\u2026");
  std::unique_ptr<QMenu> mounted(v->rowMenu(2, nullptr));
  EXPECT_EQ(st_->selectedVolume(), 2);
  EXPECT_EQ(texts(mounted.get()), "Show in Finder,Unmount,Resize,Time travel,Delete volume\u2026");
  QVariant heard;
  auto c = QObject::connect(&Navigator::instance(), &Navigator::navigate, [&](const QVariant& o) { heard = o; });
  mounted->actions()[3]->trigger();  // Time travel, once the menu has returned
  testing::drainEvents();
  QObject::disconnect(c);
  EXPECT_EQ(heard.toMap().value("volume").toLongLong(), 2);
}

// A row's menu acts on the volume of its row, as listed when it opened:
// gone by the time an entry is picked, nothing is sent; with another volume
// on the card, the entry still goes to its row's volume.
TEST_F(Volumes, RowMenuActsOnItsRowsVolumeOrOnNothing) {
  st_->setVolumes({vol(1, "docs"), vol(2, "media")});
  st_->setSelectedVolume(1);
  auto* v = keep(new VolumesView(*st_));
  auto entry = [](QMenu* m, const QString& text) {
    for (QAction* a : m->actions())
      if (a->text() == text) return a;
    return static_cast<QAction*>(nullptr);
  };
  std::unique_ptr<QMenu> menu(v->rowMenu(2, nullptr));
  // media is deleted elsewhere while the menu is open; the card shows docs.
  st_->setVolumes({vol(1, "docs")});
  ASSERT_EQ(v->card()->id(), 1);
  entry(menu.get(), "Mount")->trigger();
  entry(menu.get(), "Resize")->trigger();
  entry(menu.get(), "Delete volume\u2026")->trigger();
  // Each acts once the menu has returned.
  EXPECT_TRUE(toast().isEmpty());
  testing::drainEvents();
  EXPECT_TRUE(alerts_->shown.empty());
  EXPECT_EQ(toast(), "media no longer exists; nothing was changed");
  ASSERT_TRUE(settle());
  for (const char* m : {"appliance.deploy", "mount.attach", "volumes.resize", "volumes.remove"})
    EXPECT_EQ(agent_.count(m), 0u) << m;

  // Listed again, behind a newcomer the card now shows.
  st_->setVolumes({vol(2, "media")});
  menu.reset(v->rowMenu(2, nullptr));
  st_->setVolumes({vol(9, "newcomer"), vol(2, "media")});
  st_->setSelectedVolume(9);
  agent_.reply("volumes.remove", Step::result(Json::object()));
  alerts_->answers.push_back(AlertAnswer{0, {}});
  entry(menu.get(), "Delete volume\u2026")->trigger();
  testing::drainEvents();
  EXPECT_EQ(alerts_->shown.back().message, "Delete media?");
  ASSERT_TRUE(waitUntil([&] { return agent_.count("volumes.remove") == 1; }));
  EXPECT_EQ(agent_.calls("volumes.remove")[0].params, (Json{{"volume_id", 2}, {"name", "media"}}));
  ASSERT_TRUE(settle());
}

// The size in the resize dialog is the one the user saw: grown elsewhere
// while the dialog is up, nothing is sent, and the notice says so.
TEST_F(Volumes, ResizeAfterAGrowthElsewhereSendsNothing) {
  st_->setVolumes({vol(1, "docs")});
  st_->setSelectedVolume(1);
  auto* card = keep(new VolumeSection(*st_, st_->volumes()[0]));
  alerts_->during = [&](int) {
    st_->setVolumes({vol(1, "docs", {{"size_bytes", 32212254720LL}})});
    card->setVolume(st_->volumes()[0]);
  };
  alerts_->answers.push_back(AlertAnswer{0, {"20"}});
  card->resize();
  alerts_->during = nullptr;
  EXPECT_EQ(alerts_->shown.back().informative, "Now 10 GB. Whole GB only; the filesystem follows.");
  EXPECT_EQ(agent_.count("volumes.resize"), 0u);
  EXPECT_TRUE(toast().startsWith("docs changed meanwhile: its size is now 30")) << toast().toStdString();
  EXPECT_TRUE(toast().endsWith("; nothing was changed")) << toast().toStdString();
}

// Each column is as wide as its texts; the name takes the rest and ends in
// "…" with the whole name in its tooltip; when the table is narrow the
// share and appliance texts are cut first, then the least important
// columns give way, whole: encryption first, then share, appliance and
// size. At the default window every column shows.
TEST_F(Volumes, ColumnsFitAndLongNamesEndInAnEllipsis) {
  const QString longName = "a-very-long-volume-name-that-does-not-fit-in-its-column-at-all";
  JsonList many;
  for (int i = 1; i <= 60; ++i)
    many.push_back(vol(i, i == 1 ? longName.toStdString().c_str() : "v",
                       {{"size_bytes", i == 2 ? (8LL << 50) : 10737418240LL}}));
  std::map<std::int64_t, Json> statuses;
  for (int i = 1; i <= 60; ++i)
    statuses[i] = {{"appliance", {{"online", true}, {"pending_bytes", 5}}}, {"offsite", {{"percent", 42}}},
                   {"usage", {{"used_bytes", 1099511627776LL}, {"source", "blocks"}}}};
  StateAccess::setStatuses(*st_, statuses);
  st_->setVolumes(many);
  auto* v = keep(new VolumesView(*st_));
  VolumeTable* t = v->tableView();
  const std::vector<int> order = {Col::encryption, Col::share, Col::appliance, Col::size};
  // 1100, 944: the default window's; 744: the narrowest window's.
  for (int width : {1100, 944, 744}) {
    v->resize(width, 760);
    testing::drainEvents();
    // The table scrolls in its own area; the card begins on screen below it.
    EXPECT_GT(t->verticalScrollBar()->maximum(), 0) << width;
    ASSERT_NE(v->card(), nullptr);
    EXPECT_LT(v->card()->mapTo(v->viewport(), QPoint(0, 0)).y(), v->viewport()->height() - 100) << width;
    // The visible columns fill the table's width, and no more.
    int sum = 0;
    for (int c = 0; c < VolumeTableModel::columnCount_; ++c)
      if (!t->isColumnHidden(c)) sum += t->columnWidth(c);
    EXPECT_LE(sum, t->viewport()->width()) << width;
    // Every text but the name, the share and the appliance fits its column;
    // those two end in "…" no narrower than 110.
    for (int c : {Col::share, Col::appliance}) {
      if (!t->isColumnHidden(c)) {
        EXPECT_GE(t->columnWidth(c), 110) << width;
      }
    }
    for (int r = 0; r < v->filter()->rowCount(); ++r) {
      for (int c : {Col::size, Col::used, Col::encryption, Col::offsite}) {
        if (!t->isColumnHidden(c)) {
          EXPECT_LE(t->itemDelegate()->sizeHint(QStyleOptionViewItem(), v->filter()->index(r, c)).width(),
                    t->columnWidth(c))
              << width << " " << c;
        }
      }
    }
    // The long name is cut, and whole in its tooltip.
    const QFontMetrics fm(themeFont(14, QFont::DemiBold));
    EXPECT_GT(fm.horizontalAdvance(longName), t->columnWidth(Col::name)) << width;
    EXPECT_EQ(t->textElideMode(), Qt::ElideRight);
    EXPECT_EQ(cell(v, 0, Col::name, Qt::ToolTipRole), longName);
    std::size_t hidden = 0;
    while (hidden < order.size() && t->isColumnHidden(order[hidden])) ++hidden;
    for (std::size_t i = hidden; i < order.size(); ++i) EXPECT_FALSE(t->isColumnHidden(order[i])) << width << " " << i;
    for (int always : {Col::name, Col::used, Col::offsite}) EXPECT_FALSE(t->isColumnHidden(always)) << width;
    EXPECT_EQ(hidden == 0, width >= 944) << width;
    EXPECT_LE(v->widget()->width(), v->viewport()->width()) << width;
  }
}

// A change of one volume's state updates its row: no reset, so the
// selection, the search and the scroll position stay.
TEST_F(Volumes, AStateChangeUpdatesItsRowAndKeepsSelectionSearchAndScroll) {
  JsonList many;
  for (int i = 1; i <= 200; ++i) many.push_back(vol(i, ("vol-" + std::to_string(i)).c_str()));
  st_->setVolumes(many);
  auto* v = keep(new VolumesView(*st_));
  v->search()->setText("vol-1");
  clickRow(v, 5);
  const std::int64_t picked = idAt(v, 5);
  EXPECT_EQ(st_->selectedVolume(), picked);
  v->tableView()->verticalScrollBar()->setValue(v->tableView()->verticalScrollBar()->maximum());
  const int scroll = v->tableView()->verticalScrollBar()->value();
  ASSERT_GT(scroll, 0);
  int resets = 0;
  std::vector<int> changedRows;
  QObject::connect(v->model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(v->model(), &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& a, const QModelIndex& b) {
                     for (int r = a.row(); r <= b.row(); ++r) changedRows.push_back(r);
                   });
  StateAccess::setStatuses(*st_, {{2, vorn::testsupport::syncedStatus(2)}});
  st_->setMounts({Json{{"name", "vol-2"}, {"mountpoint", "/m/vol-2"}}});
  st_->setVolumes(many);  // a refresh with the same list
  testing::drainEvents();
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(changedRows, (std::vector<int>{1, 1}));
  EXPECT_EQ(v->model()->index(1, Col::offsite).data().toString(), "100% \u00b7 synced");
  EXPECT_EQ(v->model()->index(1, Col::share).data().toString(), "SMB \u00b7 mounted");
  EXPECT_EQ(v->search()->text(), "vol-1");
  EXPECT_EQ(st_->selectedVolume(), picked);
  EXPECT_EQ(idAt(v, v->tableView()->currentIndex().row()), picked);
  EXPECT_EQ(v->tableView()->verticalScrollBar()->value(), scroll);
}

// A refresh whose list lost a volume and gained another takes the one row
// out and puts the other in, updates the row whose volume changed, and
// leaves every other row, the selection and the scroll as they were; only a
// list in another order starts the table anew.
TEST_F(Volumes, ARefreshTakesOutAndPutsInRowsInPlace) {
  JsonList many;
  for (int i = 1; i <= 200; ++i) many.push_back(vol(i, ("vol-" + std::to_string(i)).c_str()));
  st_->setVolumes(many);
  auto* v = keep(new VolumesView(*st_));
  clickRow(v, 150);
  ASSERT_EQ(st_->selectedVolume(), std::optional<std::int64_t>(151));
  v->tableView()->verticalScrollBar()->setValue(v->tableView()->verticalScrollBar()->maximum() / 2);
  const int scroll = v->tableView()->verticalScrollBar()->value();
  ASSERT_GT(scroll, 0);
  int resets = 0;
  std::vector<int> removed, inserted, changed;
  QAbstractItemModel* m = v->model();
  QObject::connect(m, &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(m, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int a, int b) {
    for (int r = a; r <= b; ++r) removed.push_back(r);
  });
  QObject::connect(m, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int a, int b) {
    for (int r = a; r <= b; ++r) inserted.push_back(r);
  });
  QObject::connect(m, &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex& b) {
    for (int r = a.row(); r <= b.row(); ++r) changed.push_back(r);
  });

  // Volume 10 leaves, 300 comes after volume 50, 151 grows to 20 GB.
  JsonList next;
  for (const Json& x : many) {
    const std::int64_t id = num(x, "id");
    if (id == 10) continue;
    next.push_back(id == 151 ? vol(151, "vol-151", {{"size_bytes", 21474836480}}) : x);
    if (id == 50) next.push_back(vol(300, "vol-300"));
  }
  st_->setVolumes(next);
  testing::drainEvents();
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(removed, (std::vector<int>{9}));
  EXPECT_EQ(inserted, (std::vector<int>{49}));
  EXPECT_EQ(changed, (std::vector<int>{150}));
  ASSERT_EQ(m->rowCount(), 200);
  for (int r = 0; r < m->rowCount(); ++r) {
    ASSERT_EQ(m->index(r, 0).data(VolumeTableModel::IdRole).toLongLong(), num(next[static_cast<std::size_t>(r)], "id"));
    ASSERT_EQ(m->index(r, Col::name).data().toString(), str(next[static_cast<std::size_t>(r)], "name"));
  }
  EXPECT_EQ(m->index(150, Col::size).data().toString(), gb(21474836480.0));
  EXPECT_EQ(m->index(49, Col::name).data().toString(), "vol-300");
  EXPECT_EQ(st_->selectedVolume(), std::optional<std::int64_t>(151));
  EXPECT_EQ(idAt(v, v->tableView()->currentIndex().row()), 151);
  EXPECT_EQ(v->tableView()->verticalScrollBar()->value(), scroll);

  // The selected volume leaves: the selection moves to the first, as at start.
  next.erase(next.begin() + 150);
  st_->setVolumes(next);
  testing::drainEvents();
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(st_->selectedVolume(), std::optional<std::int64_t>(1));
  EXPECT_EQ(idAt(v, v->tableView()->currentIndex().row()), 1);

  // Another order: the table starts anew, in that order.
  std::reverse(next.begin(), next.end());
  st_->setVolumes(next);
  testing::drainEvents();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(m->index(0, 0).data(VolumeTableModel::IdRole).toLongLong(), num(next.front(), "id"));
  EXPECT_EQ(idAt(v, v->tableView()->currentIndex().row()), 1);
}

// A long name with no break point in each script; the statuses of a
// refresh that worked at 11:02 and one that then failed.
JsonList unbreakableVolumes(int n) {
  const std::vector<QString> runs = {QString(60, QChar('W')), QString(60, QChar(0x0416)),  // Ж
                                     QString(60, QChar(0x05D0)),                           // א
                                     QString(60, QChar(0x6C34))};                          // 水
  JsonList vols;
  for (int i = 1; i <= n; ++i) {
    QString name = runs[static_cast<std::size_t>(i % 4)];
    name.replace(name.size() - 4, 4, QString::number(1000 + i));  // names differ only at their end
    vols.push_back(vol(i, name.toStdString().c_str(), {{"encryption", i % 3 == 0 ? "customer" : ""}}));
  }
  return vols;
}

// With 1,000 volumes whose names are 60 letters without a break point, at
// the default window (1180×760): the names end in "…" with the whole name in
// their tooltip, and "+ New volume", "Search volumes", the Offsite column and
// the selected volume's card stay on screen.
TEST_F(Volumes, AThousandUnbreakableNamesKeepTheButtonsOnScreen) {
  JsonList vols = unbreakableVolumes(1000);
  std::map<std::int64_t, Json> statuses;
  for (const Json& v : vols) statuses[num(v, "id")] = vorn::testsupport::syncedStatus(num(v, "id"));
  StateAccess::setStatuses(*st_, statuses);
  st_->setVolumes(vols);
  st_->setSelectedVolume(1);
  MainView main(*st_);
  main.resize(1180, 760);
  main.setAttribute(Qt::WA_DontShowOnScreen);
  main.show();
  testing::drainEvents();
  auto* v = main.findChild<VolumesView*>();
  ASSERT_NE(v, nullptr);
  testing::drainEvents();
  auto onScreen = [&](QWidget* w) {
    return w->isVisibleTo(&main) && main.rect().contains(QRect(w->mapTo(&main, QPoint(0, 0)), w->size()));
  };
  EXPECT_TRUE(onScreen(v->newButton()));
  EXPECT_TRUE(onScreen(v->search()));
  VolumeTable* t = v->tableView();
  EXPECT_FALSE(t->isColumnHidden(Col::offsite));
  EXPECT_FALSE(t->isColumnHidden(Col::encryption));
  const int offsiteRight = t->columnViewportPosition(Col::offsite) + t->columnWidth(Col::offsite);
  EXPECT_LE(offsiteRight, t->viewport()->width());
  EXPECT_TRUE(onScreen(t));
  ASSERT_NE(v->card(), nullptr);
  EXPECT_LT(v->card()->mapTo(&main, QPoint(0, 0)).y(), 760 - 100);
  EXPECT_LE(v->card()->width(), v->viewport()->width());
  EXPECT_LE(v->widget()->width(), v->viewport()->width());
  for (int r : {0, 1, 2, 3}) {
    const QString name = cell(v, r, Col::name);
    EXPECT_EQ(cell(v, r, Col::name, Qt::ToolTipRole), name);
    EXPECT_GT(QFontMetrics(themeFont(14, QFont::DemiBold)).horizontalAdvance(name), t->columnWidth(Col::name));
  }
  // The card's title shows the whole name, wrapped anywhere.
  EXPECT_EQ(v->card()->title()->text().remove(QChar(0x200B)), str(vols[0], "name"));
  EXPECT_LE(v->card()->title()->width(), v->card()->width());
}

// After a failed refresh the header and the rows say when their figures are
// from, and claim nothing; the next good refresh clears it.
TEST_F(Volumes, StaleFiguresSayWhenTheyAreFrom) {
  agent_.reply("volumes.list", Step::result(Json::array({vol(1, "alpha"), vol(2, "beta")})));
  agent_.reply("volumes.status", Step::resultOf(vorn::testsupport::syncedStatusAsked));
  run([&](auto done) { st_->refresh(done); });
  auto* v = keep(new VolumesView(*st_));
  EXPECT_EQ(v->summary()->toolTip(), "2 volumes \u00b7 all protected");
  EXPECT_EQ(cell(v, 0, Col::offsite), "100% \u00b7 synced");
  // The service stops answering: a failed refresh marks nothing while what
  // it leaves is current by its own arrival; the list says what failed.
  agent_.reply("volumes.list", Step::error(-32000, "Can't reach the service"));
  agent_.reply("volumes.status", Step::error(-32000, "Can't reach the service"));
  run([&](auto done) { st_->refresh(done); });
  EXPECT_EQ(st_->volumesAsOf(), std::nullopt);
  EXPECT_EQ(cell(v, 0, Col::offsite), "100% \u00b7 synced");
  EXPECT_TRUE(v->loadFailure()->isVisibleTo(v));
  // Once they are old (here: the agent is gone), every figure says when it
  // is from, and each row what failed.
  st_->setConnected(false);
  ASSERT_TRUE(st_->volumesAsOf());
  const QString asOf = st_->asOf(*st_->volumesAsOf());
  EXPECT_TRUE(asOf.startsWith("as of ")) << asOf.toStdString();
  EXPECT_EQ(v->summary()->toolTip(), "2 volumes \u00b7 " + asOf + " \u2014 couldn't refresh: the Vornvale agent is not connected");
  const QString row = asOf + " \u2014 couldn't refresh the status: the Vornvale agent is not connected";
  for (int r : {0, 1}) EXPECT_EQ(cell(v, r, Col::offsite), row);
  ASSERT_NE(v->card(), nullptr);
  EXPECT_EQ(v->card()->offsitePill()->text(), row);
  EXPECT_TRUE(v->loadFailure()->isVisibleTo(v));
  st_->setConnected(true);
  agent_.reply("volumes.list", Step::result(Json::array({vol(1, "alpha"), vol(2, "beta")})));
  agent_.reply("volumes.status", Step::resultOf(vorn::testsupport::syncedStatusAsked));
  run([&](auto done) { st_->refresh(done); });
  EXPECT_EQ(v->summary()->toolTip(), "2 volumes \u00b7 all protected");
  EXPECT_EQ(cell(v, 1, Col::offsite), "100% \u00b7 synced");
}

// Copies ready to become volumes that fail to load say so, and the copies
// last loaded stay with their buttons rather than vanishing as if none were
// left.
TEST_F(Volumes, ReadyCopiesThatFailToLoadSaySoAndStay) {
  agent_.reply("volumes.list", Step::result(Json::array({vol(1, "alpha"), vol(2, "beta")})));
  agent_.reply("volumes.status", Step::resultOf(vorn::testsupport::syncedStatusAsked));
  agent_.reply("recoveries.list_for_volume",
               Step::result({{"recoveries", Json::array({{{"id", 7}, {"name", "restored"}, {"state", "ready"}}})}}));
  run([&](auto done) { st_->refresh(done); });
  auto* v = keep(new VolumesView(*st_));
  auto* card = v->findChild<ReadyCopiesCard*>();
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->isVisibleTo(v));
  EXPECT_EQ(card->promoteButtons().size(), 2u);
  EXPECT_FALSE(card->failure()->isVisibleTo(v));

  agent_.reply("recoveries.list_for_volume", Step::error(-32000, "Can't reach the service"));
  run([&](auto done) { st_->refresh(done); });
  EXPECT_TRUE(card->isVisibleTo(v));
  EXPECT_EQ(card->promoteButtons().size(), 2u);
  ASSERT_TRUE(card->failure()->isVisibleTo(v));
  EXPECT_EQ(card->failure()->notice()->text(),
            "Couldn't refresh the copies ready to become volumes: Can't reach the service. Showing what was last "
            "loaded.");

  // Try again, with the service back and the copies gone.
  agent_.reply("recoveries.list_for_volume", Step::result({{"recoveries", Json::array()}}));
  card->failure()->retryButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !st_->loadError(AppState::List::copies); }));
  testing::drainEvents();
  EXPECT_FALSE(card->isVisibleTo(v));
  EXPECT_TRUE(card->promoteButtons().empty());
}

// Names with no break point wrap anywhere; other names keep their own breaks.
TEST(BreakAnywhere, OnlyLongRunsWithoutABreakGetOne) {
  const QChar z(0x200B);
  EXPECT_EQ(breakAnywhere("docs"), "docs");
  EXPECT_EQ(breakAnywhere("finance-archive-2026-quarterly"), "finance-archive-2026-quarterly");
  const QString w(30, QChar('W'));
  const QString broken = breakAnywhere(w);
  EXPECT_EQ(broken.count(z), 29);
  EXPECT_EQ(QString(broken).remove(z), w);
  // Letters with combining marks stay whole.
  const QString marked = QString("e\u0301").repeated(20);
  EXPECT_EQ(QString(breakAnywhere(marked)).remove(z), marked);
  EXPECT_EQ(breakAnywhere(marked).count(z), 19);
}

// ---- the card --------------------------------------------------------------

// Each action's call, its parameters and its time-out: with the agent
// silent, the call fails exactly when its time-out has passed.
TEST_F(Volumes, CardActionsSendTheirCallsWithTheirTimeouts) {
  st_->setMounts({Json{{"name", "mounted"}, {"mountpoint", "/m/mounted"}}});
  st_->setVolumes({vol(1, "docs"), vol(2, "mounted")});
  struct Case {
    std::int64_t id;
    std::function<void(VolumeSection*)> act;
    std::string method;
    Json params;
    double timeout;
  } cases[] = {
      {1, [](VolumeSection* c) { c->start(); }, "appliance.deploy", Json{{"volume_id", 1}}, 1800},
      {1, [](VolumeSection* c) { c->mount(); }, "appliance.deploy", Json{{"volume_id", 1}}, 1800},
      {2, [](VolumeSection* c) { c->unmount(); }, "mount.detach", Json{{"volume_id", 2}, {"name", "mounted"}}, 300},
  };
  for (const Case& c : cases) {
    agent_.clearScripts();
    agent_.reply("auth.status", Step::result(kSignedIn));
    agent_.reply(c.method, Step::silence());
    agent_.clearCalls();
    auto* card = keep(new VolumeSection(*st_, st_->volumes()[c.id - 1]));
    c.act(card);
    ASSERT_TRUE(agent_.waitForCalls(c.method, 1));
    EXPECT_EQ(agent_.calls(c.method)[0].params, c.params);
    EXPECT_TRUE(st_->busy());
    clock_->advance(c.timeout - 1);
    testing::drainEvents();
    EXPECT_TRUE(st_->busy()) << c.method;
    clock_->advance(1);
    ASSERT_TRUE(waitUntil([&] { return !st_->busy(); })) << c.method;
    // Sent and never answered: it may have been done.
    EXPECT_TRUE(toast().toStdString().starts_with("The Vornvale agent did not answer within " +
                                                  std::to_string(static_cast<int>(c.timeout)) + " s; "))
        << c.method << ": " << toast().toStdString();
    EXPECT_TRUE(toast().endsWith(" may have been " + QString::fromUtf8(c.method == "mount.detach" ? "unmounted" : "started") +
                                 ". The list will show it"))
        << toast().toStdString();
    ASSERT_TRUE(settle());
  }
}

TEST_F(Volumes, CardNoticesOnSuccess) {
  st_->setMounts({Json{{"name", "mounted"}, {"mountpoint", "/m/mounted"}}});
  st_->setVolumes({vol(1, "docs"), vol(2, "mounted")});
  agent_.reply("appliance.deploy", Step::result({{"output", "ok"}}));
  agent_.reply("mount.detach", Step::result({{"detached", "/m"}}));
  auto* card = keep(new VolumeSection(*st_, st_->volumes()[0]));
  card->start();
  EXPECT_EQ(toast(), "Starting the appliance for docs\u2026");
  ASSERT_TRUE(waitUntil([&] { return toast() == "appliance for docs started"; }));
  EXPECT_FALSE(st_->busy());
  ASSERT_TRUE(settle());
  auto* other = keep(new VolumeSection(*st_, st_->volumes()[1]));
  EXPECT_FALSE(other->mountButton()->isVisibleTo(other));
  EXPECT_TRUE(other->unmountButton()->isVisibleTo(other));
  other->unmount();
  ASSERT_TRUE(waitUntil([&] { return toast() == "unmounted mounted"; }));
  ASSERT_TRUE(settle());
  // Mount reads "Mounting…" and is disabled while busy.
  st_->setBusy(true);
  EXPECT_EQ(card->mountButton()->text(), "Mounting\u2026");
  EXPECT_FALSE(card->mountButton()->isEnabled());
  st_->setBusy(false);
  EXPECT_EQ(card->mountButton()->text(), "Mount");
}

TEST_F(Volumes, CopyKeyFolderAndTimeTravel) {
  QDir(home_.path()).mkpath(".vorn");
  QFile key(home_.path() + "/.vorn/vorn-base.key");
  ASSERT_TRUE(key.open(QIODevice::WriteOnly));
  key.write("  c2VjcmV0LWtleQ==\n");
  key.close();
  st_->setVolumes({vol(4, "copy", {{"encryption", "customer"}, {"key_volume", "base"}})});
  auto* card = keep(new VolumeSection(*st_, st_->volumes()[0]));
  EXPECT_TRUE(card->keyLine()->isVisibleTo(card));
  EXPECT_TRUE(card->keyBody()->text().startsWith("~/.vorn/vorn-base.key (the key of base"));
  card->copyKey();
  const QMimeData* m = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->text(), "c2VjcmV0LWtleQ==");
  EXPECT_EQ(m->data("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(toast(), "Key copied.");

  // Without a mount the folder line copies the empty text.
  card->copyFolder();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
  EXPECT_EQ(card->folderLine()->fullText(), "~/Vornvale/copy (when mounted)");

  QVariant heard;
  auto c = QObject::connect(&Navigator::instance(), &Navigator::navigate, [&](const QVariant& o) { heard = o; });
  card->timeTravel();
  QObject::disconnect(c);
  EXPECT_EQ(st_->selectedVolume(), 4);
  const QVariantMap map = heard.toMap();
  EXPECT_EQ(map.value("section").toString(), "timetravel");
  EXPECT_EQ(map.value("volume").toLongLong(), 4);
}

TEST_F(Volumes, ResizeAndRemoval) {
  st_->setVolumes({vol(1, "docs")});
  st_->setSelectedVolume(1);
  auto* card = keep(new VolumeSection(*st_, st_->volumes()[0]));
  // Answers that end the action without a call or a notice.
  for (const char* text : {"10", "12.5", " 12", "12GB", ""}) {
    alerts_->answers.push_back(AlertAnswer{0, {text}});
    card->resize();
  }
  alerts_->answers.push_back(AlertAnswer{1, {"20"}});
  card->resize();
  EXPECT_EQ(agent_.count("volumes.resize"), 0u);
  EXPECT_EQ(toast(), "");
  ASSERT_FALSE(alerts_->shown.empty());
  EXPECT_EQ(alerts_->shown[0].message, "Resize docs");
  EXPECT_EQ(alerts_->shown[0].informative, "Now 10 GB. Whole GB only; the filesystem follows.");
  EXPECT_EQ(alerts_->shown[0].fields.at(0).text, "10");

  // A size whose byte count does not fit is refused here.
  alerts_->answers.push_back(AlertAnswer{0, {"9223372036854775807"}});
  card->resize();
  EXPECT_TRUE(toast().contains("more than a volume can hold"));
  EXPECT_EQ(agent_.count("volumes.resize"), 0u);

  agent_.reply("volumes.resize", Step::result({{"remounted", true}}));
  alerts_->answers.push_back(AlertAnswer{0, {"+20"}});
  card->resize();
  EXPECT_EQ(toast(), "Growing docs to 20 GB\u2026 the mount comes back by itself when the appliance is done.");
  ASSERT_TRUE(waitUntil([&] { return toast() == "docs is now 20 GB and mounted again."; }));
  // The way the user means and the size the user saw go along: the agent
  // refuses when the volume was resized meanwhile.
  EXPECT_EQ(agent_.calls("volumes.resize")[0].params, (Json{{"volume_id", 1},
                                                            {"size_bytes", 21474836480},
                                                            {"direction", "grow"},
                                                            {"seen_size_bytes", 10737418240}}));
  ASSERT_TRUE(settle());
  agent_.reply("volumes.resize", Step::result({{"remounted", 1}}));
  alerts_->answers.push_back(AlertAnswer{0, {"8"}});
  card->resize();
  EXPECT_TRUE(toast().startsWith("Shrinking docs to 8 GB"));
  ASSERT_TRUE(waitUntil([&] { return toast() == "docs is now 8 GB."; }));
  EXPECT_EQ(agent_.calls("volumes.resize")[1].params["size_bytes"], 8589934592);
  EXPECT_EQ(agent_.calls("volumes.resize")[1].params["direction"], "shrink");
  ASSERT_TRUE(settle());

  // Removal: Cancel changes nothing; a confirmed one clears the selection
  // whatever its outcome.
  alerts_->answers.push_back(AlertAnswer{1, {}});
  card->remove();
  EXPECT_EQ(agent_.count("volumes.remove"), 0u);
  EXPECT_EQ(alerts_->shown.back().message, "Delete docs?");
  agent_.reply("volumes.remove", Step::error(-32000, "volume is locked"));
  alerts_->answers.push_back(AlertAnswer{0, {}});
  card->remove();
  EXPECT_TRUE(toast().startsWith("Deleting docs: unmounting"));
  ASSERT_TRUE(waitUntil([&] { return toast() == "volume is locked"; }));
  EXPECT_EQ(st_->selectedVolume(), std::nullopt);
  ASSERT_TRUE(settle());
  // Answered, and not deleted: said so, in the service's words.
  agent_.reply("volumes.remove", Step::error(-32000, "docs has an export in progress; nothing was deleted", 200));
  alerts_->answers.push_back(AlertAnswer{0, {}});
  card->remove();
  ASSERT_TRUE(waitUntil([&] {
    return toast() == "docs was not deleted: docs has an export in progress; nothing was deleted; nothing was changed";
  })) << toast().toStdString();
  ASSERT_TRUE(settle());
  st_->setSelectedVolume(1);
  agent_.reply("volumes.remove", Step::result({{"deleted", true}, {"appliance_removed", true}}));
  alerts_->answers.push_back(AlertAnswer{0, {}});
  card->remove();
  ASSERT_TRUE(waitUntil([&] { return toast() == "deleted docs; its appliance is removed from this Mac"; }));
  ASSERT_TRUE(settle());
  // The appliance left in place is said so, with the agent's reason.
  st_->setSelectedVolume(1);
  agent_.reply("volumes.remove", Step::result({{"deleted", true}, {"appliance_removed", false}, {"note", "engine stopped"}}));
  alerts_->answers.push_back(AlertAnswer{0, {}});
  card->remove();
  ASSERT_TRUE(waitUntil([&] { return toast() == "deleted docs; its appliance is not removed from this Mac: engine stopped"; }))
      << toast().toStdString();
  EXPECT_EQ(agent_.calls("volumes.remove").back().params, (Json{{"volume_id", 1}, {"name", "docs"}}));
  EXPECT_EQ(st_->selectedVolume(), std::nullopt);
  ASSERT_TRUE(settle());
}

// ---- pickers -----------------------------------------------------------------

TEST_F(Volumes, PickersFollowTheirRules) {
  CompressionPicker* c = keep(new CompressionPicker);
  c->setLevel(12);
  c->segment(1)->click();
  EXPECT_EQ(c->alg(), "deflate");
  EXPECT_EQ(c->level(), 6);
  c->segment(2)->click();
  EXPECT_FALSE(c->stepper()->isVisibleTo(c));
  c->segment(0)->click();
  EXPECT_EQ(c->level(), 3);
  // An unknown algorithm: no segment, the 1…19 stepper, the deflate caption.
  c->setAlg("");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c->segment(i)->isChecked());
  EXPECT_EQ(c->caption()->text(), compressionCaption("deflate"));
  // A loaded level outside the range stays until it is stepped.
  c->setAlg("deflate");
  c->setLevel(15);
  EXPECT_EQ(c->stepper()->label()->text(), "level 15");
  c->stepper()->step(-1);
  EXPECT_EQ(c->level(), 9);

  WritebackPicker* w = keep(new WritebackPicker(true));
  EXPECT_EQ(w->menu()->count(), 4);
  WritebackPicker* row = keep(new WritebackPicker(false));
  EXPECT_EQ(row->menu()->count(), 5);
  row->setProfile("custom");
  EXPECT_TRUE(row->steppers()->isVisibleTo(row));
  EXPECT_EQ(row->quietBox()->label()->text(), "quiet 15 s");
  row->setProfile("unknown");
  EXPECT_EQ(row->menu()->currentIndex(), -1);
  EXPECT_FALSE(row->steppers()->isVisibleTo(row));
}

// ---- the new-volume sheet ------------------------------------------------

// In the window it opens in, the sheet is as tall as its wrapped captions
// need: none loses a line or the bottoms of its letters.
TEST_F(Volumes, SheetCaptionsGetTheHeightTheyNeed) {
  QDialog d;
  auto* l = new QVBoxLayout(&d);
  l->setContentsMargins(0, 0, 0, 0);
  auto* sheet = new NewVolumeSheet(*st_, [] {});
  l->addWidget(sheet);
  d.setAttribute(Qt::WA_DontShowOnScreen);
  d.show();
  testing::drainEvents();
  QStringList cut;
  for (QLabel* label : sheet->findChildren<QLabel*>())
    if (label->isVisibleTo(sheet) && label->wordWrap() && label->height() < label->heightForWidth(label->width()))
      cut << label->text();
  EXPECT_EQ(cut.join(" | ").toStdString(), "");
}

TEST_F(Volumes, SheetSliderFollowsTheFreeSpace) {
  struct Case {
    std::int64_t allocated;  // of a 20 GiB plan
    int sliderMax;
    std::optional<QString> refusalAt10;
  } cases[] = {
      {7 * kGiB + kGiB * 3 / 10, 12, std::nullopt},
      {14 * kGiB + kGiB / 2, 5, "Only 5 GB are left on your plan."},
      {19 * kGiB + kGiB / 2, 2, "Only 0 GB are left on your plan."},
  };
  st_->setAccount(Json{{"purchased_capacity_bytes", 20 * kGiB}});
  for (const Case& c : cases) {
    st_->setVolumes({Json{{"id", 1}, {"size_bytes", c.allocated}}});
    auto* s = keep(new NewVolumeSheet(*st_, [] {}));
    EXPECT_EQ(s->slider()->minimum(), 1);
    EXPECT_EQ(s->slider()->maximum(), c.sliderMax);
    EXPECT_EQ(s->sizeLabel()->text(), "10 GB");
    s->nameField()->setText("docs");
    agent_.reply("volumes.create", Step::silence());
    s->create();
    EXPECT_EQ(s->error(), c.refusalAt10);
  }
}

TEST_F(Volumes, SheetCreatesAndMountsOnlySmbWithTheSwitchOn) {
  st_->setAccount(Json{{"purchased_capacity_bytes", 100 * kGiB}});
  agent_.reply("volumes.create", Step::result({{"id", 42}}));
  agent_.reply("appliance.deploy", Step::silence());
  struct Case {
    int share;  // 0 smb, 1 nfs, 2 iscsi
    bool mountHere;
    bool deploys;
  } cases[] = {{0, true, true}, {0, false, false}, {1, true, false}, {2, true, false}};
  for (const Case& c : cases) {
    agent_.clearCalls();
    bool dismissed = false;
    st_->setShowNewVolume(true);
    auto* s = keep(new NewVolumeSheet(*st_, [&] { dismissed = true; st_->setShowNewVolume(false); }));
    s->nameField()->setText("  Docs ");
    QTest::mouseClick(s->shareCard(c.share), Qt::LeftButton);
    EXPECT_EQ(s->mountSwitch()->isVisibleTo(s), c.share == 0);
    s->mountSwitch()->setChecked(c.mountHere);
    s->create();
    ASSERT_TRUE(waitUntil([&] { return dismissed; }));
    EXPECT_EQ(toast(), "Created Docs");
    EXPECT_EQ(agent_.calls("volumes.create")[0].params["name"], "Docs");
    ASSERT_TRUE(waitUntil([&] { return st_->selectedVolume() == 42; }));
    if (c.deploys) {
      ASSERT_TRUE(agent_.waitForCalls("appliance.deploy", 1));
      EXPECT_EQ(agent_.calls("appliance.deploy")[0].params, (Json{{"volume_id", 42}}));
      clock_->advance(1800);  // let the silent deploy time out
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(agent_.count("appliance.deploy"), c.deploys ? 1u : 0u);
  }
}

TEST_F(Volumes, SheetKeepsAFailedCreateInside) {
  st_->setAccount(Json{{"purchased_capacity_bytes", 100 * kGiB}});
  agent_.reply("volumes.create", Step::error(-32000, "name already taken", 409));
  bool dismissed = false;
  auto* s = keep(new NewVolumeSheet(*st_, [&] { dismissed = true; }));
  s->create();
  EXPECT_EQ(s->error(), "Give the volume a name.");
  s->nameField()->setText("docs");
  s->encryptSwitch()->setChecked(true);
  EXPECT_TRUE(s->encryptNote()->text().startsWith("The key file is created on this Mac at ~/.vorn/vorn-<name>.key"));
  s->create();
  ASSERT_TRUE(waitUntil([&] { return s->error() == QString("name already taken"); }));
  EXPECT_TRUE(s->errorLabel()->isVisibleTo(s));
  EXPECT_FALSE(dismissed);
  EXPECT_EQ(agent_.calls("volumes.create")[0].params["encryption"], "customer");
  ASSERT_TRUE(settle());
}

// A plan that loaded without a capacity (or could not be loaded) says so and
// leaves the size to the service: "Create volume" sends the request. Only
// while the plan is still on its way is the size held back.
TEST_F(Volumes, SheetLeavesAPlanWithoutCapacityToTheService) {
  agent_.reply("volumes.create", Step::error(-32000, "size exceeds your plan", 409));
  st_->setAccount(Json::object());  // loaded, no capacity
  auto* s = keep(new NewVolumeSheet(*st_, [] {}));
  EXPECT_EQ(s->planLabel()->text(),
            "Your plan has no set capacity; the service checks the size when it creates the volume.");
  EXPECT_EQ(s->slider()->maximum(), kOpenPlanSliderGB);
  s->nameField()->setText("docs");
  s->create();
  ASSERT_TRUE(waitUntil([&] { return s->error() == QString("size exceeds your plan"); }));
  EXPECT_EQ(agent_.calls("volumes.create").at(0).params["size_bytes"], 10 * kGiB);

  AppState fresh;  // never loaded: the size waits for the plan
  auto waiting = std::make_unique<NewVolumeSheet>(fresh, [] {});
  EXPECT_EQ(waiting->planLabel()->text(), "Loading your plan\u2026");
  waiting->nameField()->setText("docs");
  waiting->create();
  EXPECT_EQ(waiting->error(), "Your plan has not loaded yet, so the space left is not known; try again in a moment.");
  fresh.setLoadOutcome(AppState::List::account, QString("GET /v1/account: 503"));
  EXPECT_EQ(waiting->planLabel()->text(),
            "Couldn't load your plan: GET /v1/account: 503. The service checks the size when it creates the volume.");
  waiting->create();
  EXPECT_EQ(waiting->error(), std::nullopt);
}

// The sheet fits the window it opens over, 760 or 880 points tall, also
// with an error shown: the form scrolls above the buttons, and "Create
// volume" stays inside the sheet.
TEST_F(Volumes, SheetFitsTheWindowItOpensOver) {
  st_->setAccount(Json{{"purchased_capacity_bytes", 100 * kGiB}});
  st_->setStores({Json{{"id", 7}, {"name", std::string(60, 'W')}, {"provider", "minio"}, {"bucket", "b"}}});
  for (int h : {760, 880}) {
    RootView root(*st_);
    root.setAttribute(Qt::WA_DontShowOnScreen);
    root.resize(1180, h);
    root.show();
    st_->setShowNewVolume(true);
    testing::drainEvents();
    QDialog* d = root.sheet();
    ASSERT_NE(d, nullptr);
    auto* sheet = d->findChild<NewVolumeSheet*>();
    ASSERT_NE(sheet, nullptr);
    sheet->create();  // no name: the error shows above the buttons
    testing::drainEvents();
    EXPECT_TRUE(sheet->errorLabel()->isVisibleTo(d));
    EXPECT_LE(d->height(), h);
    EXPECT_LE(d->width(), 1180);
    for (QWidget* b : {static_cast<QWidget*>(sheet->createButton()), static_cast<QWidget*>(sheet->errorLabel())}) {
      const QRect r(b->mapTo(d, QPoint(0, 0)), b->size());
      EXPECT_TRUE(d->rect().contains(r)) << h;
    }
    st_->setShowNewVolume(false);
    testing::drainEvents();
  }
}

// Return is the sheet's default action: "Create volume", not "Add a store…".
TEST_F(Volumes, ReturnCreatesTheVolume) {
  st_->setAccount(Json{{"purchased_capacity_bytes", 100 * kGiB}});
  agent_.reply("volumes.create", Step::error(-32000, "name already taken", 409));
  bool dismissed = false;
  QDialog d;
  auto* l = new QVBoxLayout(&d);
  l->setContentsMargins(0, 0, 0, 0);
  auto* s = new NewVolumeSheet(*st_, [&] { dismissed = true; });
  l->addWidget(s);
  d.setAttribute(Qt::WA_DontShowOnScreen);
  d.show();
  testing::drainEvents();
  s->nameField()->setFocus();
  QTest::keyClicks(s->nameField(), "docs");
  QTest::keyClick(s->nameField(), Qt::Key_Return);
  ASSERT_TRUE(agent_.waitForCalls("volumes.create", 1));
  ASSERT_TRUE(waitUntil([&] { return s->error() == QString("name already taken"); }));
  EXPECT_FALSE(dismissed);
  // From the switches too; a busy state holds it back.
  s->encryptSwitch()->setFocus();
  QTest::keyClick(s->encryptSwitch(), Qt::Key_Enter, Qt::KeypadModifier);
  ASSERT_TRUE(agent_.waitForCalls("volumes.create", 2));
  ASSERT_TRUE(settle());
  st_->setBusy(true);
  QTest::keyClick(s->nameField(), Qt::Key_Return);
  testing::drainEvents();
  EXPECT_EQ(agent_.count("volumes.create"), 2u);
  st_->setBusy(false);
}

}  // namespace
}  // namespace vornvale

namespace vornvale {
namespace {

// Long names, many rows and every state, drawn in a real window.
TEST_F(Volumes, Screenshots) {
  const QByteArray dir = testing::screenshotFolder();
  QDir(home_.path()).mkpath(".vorn");
  QFile key(home_.path() + "/.vorn/vorn-finance-archive-2026-quarterly-reports-and-ledgers.key");
  ASSERT_TRUE(key.open(QIODevice::WriteOnly));
  key.close();
  JsonList vols;
  std::map<std::int64_t, Json> statuses;
  for (int i = 1; i <= 40; ++i) {
    const std::string name = i == 1 ? "finance-archive-2026-quarterly-reports-and-ledgers" : "volume-" + std::to_string(i);
    vols.push_back(vol(i, name.c_str(),
                       {{"encryption", i % 3 == 1 ? "customer" : ""},
                        {"presentation_type", i % 4 == 0 ? "iscsi" : i % 4 == 1 ? "smb" : "nfs"},
                        {"size_bytes", std::int64_t(i) * 37 * kGiB},
                        {"appliance", {{"container", "vorn-" + std::to_string(i)}}}}));
    statuses[i] = Json{{"appliance", {{"online", i % 2 == 0}, {"pending_bytes", i % 5 == 0 ? 5 * kGiB : 0},
                                      {"cache_bytes", 3 * kGiB}}},
                       {"offsite", {{"percent", 63}}},
                       {"usage", {{"used_bytes", std::int64_t(i) * kGiB}, {"source", i % 4 == 0 ? "blocks" : ""}}}};
  }
  agent_.reply("volumes.iscsi",
               Step::result({{"target", "iqn.2026-09.io.vornvale:volume-4-with-a-rather-long-target-name"},
                             {"portal", "127.0.0.1"}, {"port", 3260}, {"lun", 0}, {"chap_user", "vorn"},
                             {"commands", {{"linux", {"iscsiadm -m discovery -t st -p 192.168.1.20",
                                                      "iscsiadm -m node --op update -n node.session.auth.password -v <CHAP secret>"}}}},
                             {"notes", {"Open port 3260 on this Mac's firewall for other machines."}}}));
  agent_.reply("volumes.iscsi.local", Step::result({{"chap_password", "abcdefghijklmnop"}}));
  agent_.reply("volumes.compression", Step::result({{"compression", "zstd"}, {"level", 9}, {"restart_needed", true},
                                                    {"in_use", {{"compression", "zstd"}, {"level", 3}}}}));
  agent_.reply("volumes.writeback", Step::result({{"profile", "vm"}, {"quiet_seconds", 30}, {"idle_seconds", 10},
                                                  {"max_age_seconds", 900}, {"in_use", {{"quiet_seconds", 15}}}}));
  agent_.reply("volumes.reclaim", Step::result({{"enabled", true}, {"default", true},
                                                {"last_reclaim", {{"bytes", 3 * kGiB}, {"at", "2026-03-01T10:00:00Z"}}},
                                                {"limits", {"Only wholly free 4 MiB blocks are handed back."}}}));
  for (auto& [id, s] : statuses) {
    s["dedup"] = {{"dedup_ratio", 3}, {"compression_ratio", 1.7}, {"overall_ratio", 5.1},
                  {"logical_bytes", 120 * kGiB}, {"physical_bytes", 23 * kGiB}};
    s["upload_compression"] = {{"ratio", 1.8}, {"logical_bytes", 12 * kGiB}, {"stored_bytes", 6 * kGiB}, {"saved_pct", 44}};
    s["sync"] = {{"writeback", {{"backlog_blocks", 3}, {"backlog_bytes", 1610612736}, {"oldest_unuploaded_seconds", 125},
                                {"catch_up_seconds", 40.5}, {"state", "busy"}}}};
  }
  st_->setMounts({Json{{"name", vols[0]["name"]}, {"mountpoint", "/Users/ada/Vornvale/" + vols[0]["name"].get<std::string>()}}});
  st_->setLocalAppliances({{"vorn-1", "Up 3 hours"}, {"vorn-3", "Exited (0)"}});
  StateAccess::setStatuses(*st_, statuses);
  st_->setVolumes(vols);
  VolumesView v(*st_);
  v.resize(1180, 900);
  v.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&v));
  testing::drainEvents();
  waitUntil([&] { return StateAccess::pendingCalls(*st_) == 0; });
  testing::drainEvents();
  EXPECT_TRUE(v.grab().save(QString::fromUtf8(dir) + "/volumes-list.png"));
  v.verticalScrollBar()->setValue(v.verticalScrollBar()->maximum());
  testing::drainEvents();
  EXPECT_TRUE(v.grab().save(QString::fromUtf8(dir) + "/volumes-card.png"));
  st_->setSelectedVolume(4);
  waitUntil([&] { return StateAccess::pendingCalls(*st_) == 0; });
  testing::drainEvents();
  v.verticalScrollBar()->setValue(v.verticalScrollBar()->maximum());
  testing::drainEvents();
  EXPECT_TRUE(v.grab().save(QString::fromUtf8(dir) + "/volumes-card-iscsi.png"));
  v.verticalScrollBar()->setValue(v.verticalScrollBar()->maximum() - 700);
  testing::drainEvents();
  EXPECT_TRUE(v.grab().save(QString::fromUtf8(dir) + "/volumes-card-rows.png"));
  st_->setVolumes({});
  testing::drainEvents();
  EXPECT_TRUE(v.grab().save(QString::fromUtf8(dir) + "/volumes-empty.png"));

  st_->setAccount(Json{{"purchased_capacity_bytes", 2000 * kGiB}});
  st_->setStores({Json{{"id", 7}, {"name", "lab-store-with-a-long-name"}, {"provider", "minio"},
                       {"bucket", "vorn-backups-bucket-eu-central"}, {"state", "pending"}}});
  NewVolumeSheet s(*st_, [] {});
  s.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));
  s.nameField()->setText("Documents");
  testing::drainEvents();
  EXPECT_TRUE(s.grab().save(QString::fromUtf8(dir) + "/new-volume.png"));

  // Over the window, at the default size and a larger one, with a plan
  // without capacity and an error shown.
  st_->setAccount(Json::object());
  for (const QSize window : {QSize(1180, 760), QSize(1440, 900)}) {
    RootView root(*st_);
    root.resize(window);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    st_->setShowNewVolume(true);
    testing::drainEvents();
    QDialog* d = root.sheet();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    d->findChild<NewVolumeSheet*>()->create();
    testing::drainEvents();
    const QString size = QString("%1x%2").arg(window.width()).arg(window.height());
    EXPECT_TRUE(d->grab().save(QString::fromUtf8(dir) + "/new-volume-sheet-" + size + ".png"));
    EXPECT_TRUE(root.grab().save(QString::fromUtf8(dir) + "/new-volume-window-" + size + ".png"));
    st_->setShowNewVolume(false);
    testing::drainEvents();
  }
}

}  // namespace
}  // namespace vornvale

namespace vornvale {
namespace {

// 1,000 volumes with 60-letter names without a break point, after a refresh
// that failed, in the main window at 1180×760 and 1440×900 and in the
// menu-bar panel.
TEST_F(Volumes, ScreenshotsAtScaleAfterAFailedRefresh) {
  const QByteArray dir = testing::screenshotFolder();
  JsonList vols = unbreakableVolumes(1000);
  agent_.reply("volumes.list", Step::result(vols));
  agent_.reply("volumes.status", Step::resultOf(vorn::testsupport::syncedStatusAsked));
  agent_.reply("vm.status", Step::result({{"status", "Running"}, {"memory", "4GiB"}}));
  run([&](auto done) { st_->refresh(done); });
  agent_.reply("volumes.list", Step::error(-32000, "Can't reach the service at 127.0.0.1:36775: connection refused"));
  agent_.reply("volumes.status", Step::error(-32000, "Can't reach the service at 127.0.0.1:36775: connection refused"));
  run([&](auto done) { st_->refresh(done); });
  st_->setSelectedVolume(3);
  MainView main(*st_);
  for (QSize size : {QSize(1180, 760), QSize(1440, 900)}) {
    main.resize(size);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    testing::drainEvents();
    waitUntil([&] { return StateAccess::pendingCalls(*st_) == 0; });
    testing::drainEvents();
    EXPECT_TRUE(main.grab().save(QString::fromUtf8(dir) + QString("/volumes-1000-%1x%2.png").arg(size.width()).arg(size.height())));
  }
  MenuBarView panel(*st_);
  panel.resize(380, 700);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  testing::drainEvents();
  EXPECT_TRUE(panel.grab().save(QString::fromUtf8(dir) + "/menubar-1000.png"));
}

// ---- health ----------------------------------------------------------------

// Every status reply of the shared table, as the agent answers it, reaches
// the table's row, the card's pill and figures, the header and the menu-bar
// panel with the verdict the reader gives it: "protected" and "synced" from
// a synced verdict alone.
class HealthViews : public testing::ConnectedState {
 protected:
  void SetUp() override {
    ConnectedState::SetUp();
    agent_.reply("auth.status", Step::result(kSignedIn));
    agent_.reply("agent.version", Step::result({{"version", "1"}}));
    agent_.reply("vm.status", Step::result({{"status", "Running"}, {"memory", "2 GiB"}}));
    agent_.reply("volumes.list", Step::result(Json::array({vol(vorn::testsupport::kStatusVolume, "alpha")})));
    ASSERT_TRUE(connect(clock_, [this] { return QDateTime::fromSecsSinceEpoch(now_); }));
  }
  void TearDown() override {
    ConnectedState::TearDown();
    clock_->dropPending();
  }
  static constexpr qint64 kNow = 1797246120;  // testsupport::kStatusNow
  qint64 now_ = kNow;
  std::shared_ptr<FakeScheduler> clock_ = std::make_shared<FakeScheduler>();
};

TEST_F(HealthViews, EveryStatusReadsAsItsVerdict) {
  ASSERT_EQ(clockOf(QDateTime::fromSecsSinceEpoch(kNow)), vorn::testsupport::kStatusNow);
  for (const auto& c : vorn::testsupport::statusCases()) {
    SCOPED_TRACE(c.name);
    StateAccess::setStatuses(*st_, {});  // each reply on its own, none shown before it
    const Step step = c.status ? Step::result(*c.status) : Step::error(-32000, "HTTP 500");
    if (c.neighbourTakes.count() == 0) {
      agent_.reply("volumes.status", step);
      run([&](auto done) { st_->refresh(done); });
    } else {
      // A second volume, listed after this one, whose status answers
      // `neighbourTakes` later; the refresh ends with it.
      agent_.reply("volumes.list", Step::result(Json::array({vol(vorn::testsupport::kStatusVolume, "alpha"),
                                                             vol(vorn::testsupport::kStatusVolume + 1, "beta")})));
      agent_.replies("volumes.status", {step, Step::resultOf(vorn::testsupport::syncedStatusAsked).heldBy("slow")});
      agent_.clearCalls();
      bool done = false;
      st_->refresh([&] { done = true; });
      // Both asked, and every answer in but the neighbour's.
      ASSERT_TRUE(testing::waitUntil(
          [&] { return agent_.count("volumes.status") == 2 && StateAccess::pendingCalls(*st_) == 1; }));
      now_ += c.neighbourTakes.count();
      agent_.release("slow");
      ASSERT_TRUE(testing::waitUntil([&] { return done; }));
    }
    const Json volume = st_->volumes().at(0);
    const VolumeHealth health = volumeHealth(*st_, volume);
    // A failed request gives no status to read: unknown.
    EXPECT_EQ(health.verdict.name(), c.verdict);
    const bool synced = c.verdict == "synced";

    VolumesView view(*st_);
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.resize(1100, 900);
    view.show();
    testing::drainEvents();
    EXPECT_EQ(cell(&view, 0, Col::offsite), health.label.text);
    EXPECT_EQ(cell(&view, 0, Col::offsite).startsWith("100%"), synced);
    const QString count = st_->volumes().size() == 1 ? "1 volume" : QString::number(st_->volumes().size()) + " volumes";
    EXPECT_EQ(view.summary()->toolTip() == count + " \u00b7 all protected", synced)
        << view.summary()->toolTip().toStdString();
    ASSERT_NE(view.card(), nullptr);
    EXPECT_EQ(view.card()->offsitePill()->text() == "Protected", synced);
    // The card's own sentence claims "Synced" from the same verdict alone,
    // where the status has a write-back section to speak of.
    const bool hasWriteback =
        c.status && !asObject(vorn::text::findMember(asObject(vorn::text::findMember(*c.status, "sync")), "writeback")).empty();
    EXPECT_EQ(view.card()->writebackLine()->text()->text().contains("Synced"), synced && hasWriteback)
        << view.card()->writebackLine()->text()->text().toStdString();
    // What waits to upload is the one figure of it that `vorn volume status`
    // says too (health::waitingBytes), wherever the card shows a status.
    if (const Json kept = statusOf(*st_, num(volume, "id")); !kept.empty()) {
      const auto waiting = vorn::health::waitingBytes(kept);
      const QString shown = view.card()->figure(3)->value()->text();
      EXPECT_TRUE(shown.startsWith(!waiting ? QString("unknown")
                                   : *waiting < 1 ? QString("0 B")
                                                  : gb(static_cast<double>(*waiting))))
          << c.name << ": " << shown.toStdString();
    }
    // Whatever is not synced and not merely unknown is said in warning colour.
    if (!synced && c.verdict != "unknown" && health.label.color != Theme::warn) {
      EXPECT_TRUE(health.label.text == "connecting" || health.label.text.startsWith("not started"))
          << health.label.text.toStdString();
    }
    if (!c.status) {
      EXPECT_EQ(health.label.text, "couldn't refresh");
    }
    // What is unknown says why, in the row's text and so its tooltip.
    if (c.verdict == "unknown" && c.status && c.status->is_object() && !c.status->empty()) {
      EXPECT_TRUE(health.label.text.startsWith("status unknown \u00b7 ")) << health.label.text.toStdString();
    }

    MenuBarView tray(*st_, {});
    tray.setAttribute(Qt::WA_DontShowOnScreen);
    tray.show();
    testing::drainEvents();
    EXPECT_EQ(MenuBarView::statusText(*st_) == "Protected \u00b7 all data uploaded", synced)
        << MenuBarView::statusText(*st_).toStdString();
    ASSERT_EQ(tray.volumeRows().size(), st_->volumes().size());
    auto* upload = tray.volumeRows()[0]->findChild<ElidedLabel*>("upload");
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->fullText() == "Synced", synced) << upload->fullText().toStdString();
    // The row's tooltip carries the whole label, the reason included.
    EXPECT_TRUE(tray.volumeRows()[0]->toolTip().endsWith(health.label.text)) << tray.volumeRows()[0]->toolTip().toStdString();
    EXPECT_EQ(tray.footerLabel()->text().startsWith("Engine running"), true);
    // The words every client shows for this reply (a troubled write-back's
    // state and last error) are on the row, the card's pill and write-back
    // line, and the menu-bar panel's row.
    if (!c.shows.empty()) {
      const QString shows = QString::fromStdString(c.shows);
      const std::pair<const char*, QString> places[] = {
          {"row", cell(&view, 0, Col::offsite)},
          {"pill", view.card()->offsitePill()->text()},
          {"write-back line", view.card()->writebackLine()->text()->text()},
          {"menu-bar row", upload->fullText()},
      };
      for (const auto& [where, said] : places)
        EXPECT_TRUE(said.contains(shows)) << where << ": " << said.toStdString();
      EXPECT_FALSE(view.card()->writebackLine()->text()->text().contains("Synced"));
    }

    if (c.neighbourTakes.count() > 0) {
      now_ = kNow;
      agent_.reply("volumes.list", Step::result(Json::array({vol(vorn::testsupport::kStatusVolume, "alpha")})));
    }
  }
}

// A volume whose appliance is not running keeps what else its status says
// is wrong (the store's refusal, a stalled write-back), in warning colour,
// on the row, the card and the menu-bar panel.
TEST_F(HealthViews, NotRunningKeepsItsErrors) {
  Json s = vorn::testsupport::healthyStatus();
  s["appliance"] = {{"connected", true}, {"online", false}, {"appliances", 1}, {"pending_bytes", 40000000000}};
  s["sync"]["writeback"] = {{"backlog_blocks", 9000}, {"backlog_bytes", 40000000000}, {"state", "stalled"}};
  s["sync"]["errors"] = {"store refused: 403"};
  agent_.reply("volumes.status", Step::result(s));
  run([&](auto done) { st_->refresh(done); });
  const Label label = st_->offsiteState(st_->volumes().at(0));
  EXPECT_EQ(label.text, "connecting \u00b7 37.3 GB waiting \u00b7 store refused: 403; write-back stalled");
  EXPECT_EQ(label.color, Theme::warn);
  VolumesView view(*st_);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  testing::drainEvents();
  ASSERT_NE(view.card(), nullptr);
  EXPECT_EQ(view.card()->offsitePill()->text(), label.text);
  EXPECT_EQ(volumesSummary(*st_), "1 volume \u00b7 1 not running");
}

// The card's sentence beside "Waiting to upload" follows the verdict both
// ways: a complete reading with no block waiting (and so no byte count) is
// synced everywhere; an offline appliance holding data is synced nowhere.
TEST_F(HealthViews, TheCardSentenceFollowsTheVerdict) {
  Json s = vorn::testsupport::healthyStatus();
  s["sync"]["writeback"] = {{"backlog_blocks", 0}, {"state", "idle"}};
  agent_.reply("volumes.status", Step::result(s));
  run([&](auto done) { st_->refresh(done); });
  {
    VolumesView view(*st_);
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    testing::drainEvents();
    EXPECT_EQ(cell(&view, 0, Col::offsite), "100% \u00b7 synced");
    EXPECT_EQ(view.card()->offsitePill()->text(), "Protected");
    EXPECT_TRUE(view.card()->writebackLine()->text()->text().startsWith("Synced: nothing is waiting to upload."));
    EXPECT_EQ(MenuBarView::statusText(*st_), "Protected \u00b7 all data uploaded");
  }
  s["appliance"] = {{"connected", false}, {"online", false}, {"pending_bytes", 5368709120}};
  s["sync"]["offline_seconds"] = 3600;
  agent_.reply("volumes.status", Step::result(s));
  run([&](auto done) { st_->refresh(done); });
  VolumesView view(*st_);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  testing::drainEvents();
  EXPECT_EQ(view.card()->figure(3)->value()->text(), "5 GB");
  EXPECT_FALSE(view.card()->writebackLine()->text()->text().contains("Synced"));
  EXPECT_NE(view.card()->offsitePill()->text(), "Protected");
}

// A healthy reply but for a write-back that has held 500 MiB for an hour,
// with no block count: uploading on the row, the card and the menu-bar
// panel, with what waits and since when.
TEST_F(HealthViews, BytesThatWaitAreNotProtected) {
  Json s = vorn::testsupport::healthyStatus();
  s["sync"]["writeback"] = {{"state", "idle"}, {"backlog_bytes", 524288000}, {"oldest_unuploaded_seconds", 3600}};
  agent_.reply("volumes.status", Step::result(s));
  run([&](auto done) { st_->refresh(done); });
  VolumesView view(*st_);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  testing::drainEvents();
  EXPECT_EQ(cell(&view, 0, Col::offsite), "99% \u00b7 uploading");
  EXPECT_EQ(view.card()->offsitePill()->text(), "99% \u00b7 uploading");
  EXPECT_EQ(view.card()->figure(3)->value()->text(), "0.5 GB");
  EXPECT_EQ(view.card()->writebackLine()->text()->text(),
            "Waiting to upload: 0.5 GB; the oldest waiting write is 60 min old.");
  EXPECT_EQ(volumesSummary(*st_), "1 volume \u00b7 uploading");
  EXPECT_NE(MenuBarView::statusText(*st_), "Protected \u00b7 all data uploaded");
}

// The Appliance column's claims count only while what they stand on is
// current: an old status says nothing of "running on another computer",
// an engine whose state failed to load is not "engine stopped".
TEST_F(HealthViews, ApplianceClaimsFollowFreshness) {
  agent_.reply("volumes.status", Step::result(vorn::testsupport::healthyStatus()));
  run([&](auto done) { st_->refresh(done); });
  const Json volume = st_->volumes().at(0);
  EXPECT_EQ(st_->applianceState(volume).text, "running on another computer");
  now_ += 120;  // no refresh since
  EXPECT_EQ(st_->applianceState(volume).text, "unknown");
  now_ = kNow;

  Json stopped = vorn::testsupport::healthyStatus();
  stopped["appliance"] = {{"connected", false}, {"online", false}, {"pending_bytes", 0}};
  agent_.reply("volumes.status", Step::result(stopped));
  agent_.reply("vm.status", Step::error(-32000, "the engine did not answer"));
  run([&](auto done) { st_->refresh(done); });
  // One failed call changes nothing while the engine's state is current by
  // its own arrival; once it is old, the status alone claims nothing of it.
  EXPECT_EQ(st_->applianceState(volume).text, "not running");
  now_ += 120;
  run([&](auto done) { st_->refresh(done); });
  EXPECT_EQ(st_->applianceState(volume).text, "unknown");
  agent_.reply("vm.status", Step::result({{"status", "Stopped"}}));
  run([&](auto done) { st_->refresh(done); });
  EXPECT_EQ(st_->applianceState(volume).text, "engine stopped");
}

// No volumes, a list that never loaded, and a stopped appliance holding data
// each say what they are.
TEST_F(HealthViews, WhatIsNotProtectedSaysWhatItIs) {
  Json stopped = vorn::testsupport::healthyStatus();
  stopped["appliance"] = {{"connected", false}, {"online", false}, {"pending_bytes", 5368709120}};
  agent_.reply("volumes.status", Step::result(stopped));
  run([&](auto done) { st_->refresh(done); });
  EXPECT_EQ(st_->offsiteState(st_->volumes().at(0)).text, "not running \u00b7 5 GB waiting");
  EXPECT_EQ(volumesSummary(*st_), "1 volume \u00b7 1 not running");
  EXPECT_EQ(MenuBarView::statusText(*st_), "Not protected \u00b7 1 not running");

  agent_.reply("volumes.list", Step::result(Json::array()));
  run([&](auto done) { st_->refresh(done); });
  EXPECT_EQ(volumesSummary(*st_), "No volumes yet");
  EXPECT_EQ(MenuBarView::statusText(*st_), "No volumes yet");
  EXPECT_FALSE(st_->allSynced());
}

}  // namespace
}  // namespace vornvale
