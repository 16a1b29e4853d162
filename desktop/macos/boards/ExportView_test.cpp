// The copies screen: selection, options and the retrieval line, the order
// rule and request, and recent copies, against the scripted agent.
#include "desktop/macos/boards/ExportView.hpp"

#include <QProcess>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "desktop/macos/core/Workspace.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/testing/ConnectedState.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/testing/StateAccess.hpp"

namespace vornvale {
namespace {

using testing::waitUntil;
using vorn::fakes::Step;

TEST(CopiesRules, SelectionTextsAndVisibility) {
  EXPECT_EQ(ExportView::defaultSelection({{{"id", 1}, {"storage_target_id", 4}}, {{"id", 2}}, {{"id", 3}}}),
            std::optional<std::int64_t>(2));
  EXPECT_EQ(ExportView::defaultSelection({{{"id", 1}, {"storage_target_id", 4}}}), std::nullopt);
  EXPECT_EQ(ExportView::retrievalText(Json{{"total", 12.5}, {"free_bytes", 107374182400LL}}),
            "Ready within the hour for most volumes; the link works for 48 hours. Retrieval $12.50 (free up to 100 GB).");
  EXPECT_EQ(ExportView::retrievalText(Json{{"total", 0}}),
            "Ready within the hour for most volumes; the link works for 48 hours. Free at this size.");
  EXPECT_EQ(ExportView::retrievalText(Json{{"total", "12"}}),
            "Ready within the hour for most volumes; the link works for 48 hours. Free at this size.");
  EXPECT_EQ(ExportView::retrievalText(Json::object()), "");
  EXPECT_EQ(ExportView::optionName(Json{{"name", "BD-R XL"}, {"units", 3}}), "BD-R XL \u00d7 3");
  EXPECT_EQ(ExportView::optionName(Json{{"name", "SSD"}, {"units", 1}}), "SSD");
  EXPECT_EQ(ExportView::optionBreakdown(Json{{"media_cost", 10}, {"packing", 2.5}}),
            "media 10 \u00b7 packing 2.5 \u00b7 work  \u00b7 shipping ");
  EXPECT_FALSE(ExportView::copyVisible(Json{{"state", "removed"}}));
  EXPECT_FALSE(ExportView::copyVisible(Json::object()));
  EXPECT_EQ(ExportView::copyTitle(Json{{"volume", "db"}, {"delivery", "media"}, {"medium", "ssd"}, {"region", "EU"}}),
            "db \u00b7 ssd to EU");
  EXPECT_EQ(ExportView::copyTitle(Json{{"volume", "db"}, {"delivery", "link"}}), "db");
  EXPECT_EQ(ExportView::copyStatus(Json{{"state", "failed"}, {"error", "disk full"}}), "failed \u00b7 disk full");
}

class Recorder : public Workspace {
 public:
  QStringList links;
  void openLink(const QString& url) override { links << url; }
  void openFolder(const QString&) override {}
  void revealFile(const QString&) override {}
  void copyText(const QString&, bool) override {}
};

class CopiesScreen : public testing::ConnectedState {
 protected:
  void SetUp() override {
    ConnectedState::SetUp();
    agent_.reply("auth.status", Step::result({{"signed_in", true}}));
    agent_.reply("volumes.list", Step::result(Json::array({{{"id", 1}, {"name", "own"}, {"storage_target_id", 3}},
                                                           {{"id", 2}, {"name", "db"}, {"encryption", "customer"}}})));
    ASSERT_TRUE(connect());
  }
  void TearDown() override {
    view_.reset();
    ConnectedState::TearDown();
  }

  std::unique_ptr<ExportView> view_;
};

TEST_F(CopiesScreen, OptionsOrderAndRecentCopies) {
  agent_.reply("export.media",
               Step::result({{"options", {{{"medium", "bdr"}, {"name", "BD-R XL"}}, {{"medium", "ssd"}, {"name", "SSD"}}}},
                             {"retrieval", {{"total", 3}, {"free_bytes", 0}}}}));
  agent_.reply("volumes.export", Step::result({{"volume", "db"}, {"state", "ready"}, {"link", "http://example.com/x"}}));
  view_ = std::make_unique<ExportView>(*st_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(view_->selected(), std::optional<std::int64_t>(2));
  EXPECT_EQ(agent_.calls("export.media").at(0).params, (Json{{"volume_id", 2}, {"region", "US"}}));
  EXPECT_EQ(view_->medium(), "bdr");
  EXPECT_TRUE(view_->retrieval().endsWith("Retrieval $3.00 (free up to 0 GB)."));
  EXPECT_EQ(view_->exports().size(), 2u);
  EXPECT_TRUE(view_->canOrder());

  // Media needs a medium and an address of at least 10 characters, trimmed.
  view_->setDelivery("media");
  ASSERT_TRUE(settle());
  view_->setAddress("  123456789 \n");
  EXPECT_FALSE(view_->canOrder());
  view_->setAddress("\n 1 Main St.\n ");
  EXPECT_TRUE(view_->canOrder());
  agent_.reply("volumes.export.set", Step::result(Json::object()));
  agent_.clearCalls();
  bool done = false;
  view_->request([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(agent_.calls("volumes.export.set").at(0).params,
            (Json{{"volume_id", 2}, {"delivery", "media"}, {"medium", "bdr"}, {"region", "US"}, {"address", "1 Main St."},
                  {"target_name", "db"}}));
  EXPECT_EQ(st_->toast(), QString("Order placed. Vornvale confirms the price by e-mail before anything ships."));
  EXPECT_EQ(agent_.count("volumes.export"), 2u);  // reloaded after success

  // "Open download" is offered only for a link that is safe to open;
  // "Remove" always.
  RecentCopiesModel* rows = view_->copiesRows();
  ASSERT_EQ(rows->rowCount(), 2);
  for (int r = 0; r < 2; ++r) {
    const QModelIndex i = rows->index(r, 0);
    EXPECT_EQ(i.data(RecentCopiesModel::LinkRole).toString(), "");
    EXPECT_TRUE(i.data(RecentCopiesModel::RemovableRole).toBool());
    EXPECT_FALSE(view_->copiesList()->buttons(i, view_->copiesList()->visualRect(i)).remove.isEmpty());
  }

  // Another list failing to load changes nothing here: the copies and the
  // order card (with the address being typed) stay as they are.
  QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
  QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
  Button* order = view_->orderButton();
  st_->setLoadOutcome(AppState::List::stores, QString("GET /v1/stores: 503"));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(resets.count() + changed.count(), 0);
  EXPECT_EQ(view_->orderButton(), order);
}

// The volume list's rows as drawn: (whole name, what is drawn of it).
std::vector<std::pair<QString, QString>> listNames(ExportView* view) {
  std::vector<std::pair<QString, QString>> out;
  ExportVolumeList* list = view->volumeList();
  for (int r = 0; r < list->model()->rowCount(); ++r) {
    const QModelIndex i = list->model()->index(r, 0);
    out.emplace_back(i.data(Qt::DisplayRole).toString(), list->nameCell(i, list->visualRect(i)).text);
  }
  return out;
}

// Two volumes named alike stay told apart: their names and their copies'
// titles show whole (they wrap), never cut to the same "…".
TEST_F(CopiesScreen, NamesAlikeShowWhole) {
  const std::string a = "quarterly-financial-reports-archive-for-the-whole-company-a";
  const std::string b = "quarterly-financial-reports-archive-for-the-whole-company-b";
  st_->setVolumes({Json{{"id", 1}, {"name", a}}, Json{{"id", 2}, {"name", b}}});
  agent_.reply("export.media", Step::result({{"options", Json::array()}}));
  agent_.reply("volumes.export", Step::result({{"volume", a}, {"state", "ready"}}));
  view_ = std::make_unique<ExportView>(*st_);
  view_->resize(480, 900);
  view_->setAttribute(Qt::WA_DontShowOnScreen);
  view_->show();
  ASSERT_TRUE(settle());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  testing::drainEvents();
  std::map<std::string, int> whole;
  for (QLabel* l : view_->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(view_.get())) continue;
    const bool cut = dynamic_cast<ElidedLabel*>(l) ? l->text() != static_cast<ElidedLabel*>(l)->fullText()
                     : l->wordWrap()               ? l->height() < l->heightForWidth(l->width())
                                                   : l->fontMetrics().horizontalAdvance(l->text()) > l->width();
    if (!cut) ++whole[l->text().toStdString()];
  }
  for (const auto& [name, text] : listNames(view_.get()))
    if (name == text) ++whole[text.toStdString()];
  // A copy's title wraps anywhere: drawn whole.
  for (int r = 0; r < view_->copiesRows()->rowCount(); ++r)
    ++whole[view_->copiesRows()->index(r, 0).data().toString().toStdString()];
  EXPECT_GE(whole[a], 2) << "the volume's row and its copy's title";
  EXPECT_GE(whole[b], 1);
}

// Labels whose text does not fit the room they got (cut on purpose by an
// ElidedLabel or NameLabel excluded).
QStringList cutLabels(QWidget* root) {
  QStringList cut;
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(root) || l->text().isEmpty()) continue;
    if (dynamic_cast<ElidedLabel*>(l) || dynamic_cast<NameLabel*>(l)) continue;
    if (l->wordWrap() ? l->height() < l->heightForWidth(l->width())
                      : l->fontMetrics().horizontalAdvance(l->text()) > l->contentsRect().width())
      cut << l->text();
  }
  return cut;
}

// One volume named with 60 letters and no break: at the width the section
// gets in the default window and in a larger one no card grows past it;
// the name ends in "…" with the whole name in its tooltip, and "Request
// copy", the size, "encrypted" and "Ship it to me"'s subtitle show.
TEST_F(CopiesScreen, ALongUnbreakableNameNeverWidensTheCards) {
  const std::string longName(60, 'W');
  st_->setVolumes({Json{{"id", 1}, {"name", longName}, {"encryption", "customer"}, {"size_bytes", 10737418240LL}},
                   Json{{"id", 2}, {"name", longName + "X"}, {"storage_target_id", 3}}});
  agent_.reply("export.media", Step::result({{"options", Json::array()}}));
  agent_.reply("volumes.export", Step::result({{"volume", longName}, {"state", "ready"}, {"tracking", longName}}));
  for (int width : {943, 1203}) {
    view_ = std::make_unique<ExportView>(*st_);
    view_->resize(width, 760);
    view_->setAttribute(Qt::WA_DontShowOnScreen);
    view_->show();
    ASSERT_TRUE(settle());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    testing::drainEvents();
    QWidget* port = view_->findChild<QScrollArea*>()->viewport();
    for (Card* card : view_->findChildren<Card*>())
      EXPECT_LE(card->mapTo(port, QPoint(card->width(), 0)).x(), port->width()) << width;
    const QRect order(view_->orderButton()->mapTo(port, QPoint(0, 0)), view_->orderButton()->size());
    EXPECT_TRUE(port->rect().contains(order)) << width;
    EXPECT_EQ(view_->orderButton()->text(), "Request copy");
    EXPECT_EQ(cutLabels(view_.get()).join(" | ").toStdString(), "") << width;
    int names = 0, cut = 0;
    for (NameLabel* n : view_->findChildren<NameLabel*>()) {
      if (!n->fullText().startsWith(QString::fromStdString(longName))) continue;
      ++names;
      // Whole where it fits, else cut with "…".
      if (n->text() == n->fullText())
        EXPECT_LE(n->fontMetrics().horizontalAdvance(n->text()), n->contentsRect().width());
      else
        EXPECT_TRUE(n->text().contains(QChar(0x2026))) << n->text().toStdString();
      cut += n->text() != n->fullText();
      EXPECT_EQ(n->toolTip(), n->fullText());
      EXPECT_LE(n->mapTo(port, QPoint(n->width(), 0)).x(), port->width());
    }
    // The volume rows, drawn by the list: the same rule, within the port.
    ExportVolumeList* list = view_->volumeList();
    for (int r = 0; r < list->model()->rowCount(); ++r) {
      const QModelIndex i = list->model()->index(r, 0);
      const QString full = i.data(Qt::DisplayRole).toString();
      if (!full.startsWith(QString::fromStdString(longName))) continue;
      ++names;
      const auto cell = list->nameCell(i, list->visualRect(i));
      const QFontMetrics m(themeFont(14, QFont::DemiBold));
      if (cell.text == full)
        EXPECT_LE(m.horizontalAdvance(cell.text), cell.rect.width());
      else
        EXPECT_TRUE(cell.text.contains(QChar(0x2026))) << cell.text.toStdString();
      cut += cell.text != full;
      EXPECT_EQ(i.data(Qt::ToolTipRole).toString(), full);
      EXPECT_LE(list->viewport()->mapTo(port, cell.rect.topRight()).x(), port->width());
    }
    // The copies' titles, drawn whole by their list, within the port.
    RecentCopiesList* copies = view_->copiesList();
    for (int r = 0; r < copies->model()->rowCount(); ++r)
      if (copies->model()->index(r, 0).data().toString().startsWith(QString::fromStdString(longName))) ++names;
    EXPECT_LE(copies->viewport()->mapTo(port, QPoint(copies->viewport()->width(), 0)).x(), port->width());
    EXPECT_EQ(names, 4) << "both volume rows and both copies' titles";
    if (width == 943) {
      EXPECT_GE(cut, 1);
    }
  }
}

// Every command the recent-copies card tells the user to run exists in the
// `vorn` of this build: `vorn export <sub> --help` answers, and names each
// option the line uses.
TEST_F(CopiesScreen, TheCopyCommandsShownExist) {
#ifndef VORN_BIN
  GTEST_SKIP() << "built without the vorn command";
#else
  agent_.reply("export.media", Step::result({{"options", Json::array()}}));
  agent_.reply("volumes.export", Step::result({{"state", ""}}));
  view_ = std::make_unique<ExportView>(*st_);
  ASSERT_TRUE(settle());
  QWidget* hint = view_->copiesCard()->findChild<QWidget*>(QStringLiteral("copyCommands"));
  ASSERT_NE(hint, nullptr);
  QStringList commands;
  for (QLabel* l : hint->findChildren<QLabel*>()) commands << l->text().section(QLatin1Char('#'), 0, 0).trimmed();
  ASSERT_GE(commands.size(), 3);
  for (const QString& line : commands) {
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    ASSERT_GE(words.size(), 3) << line.toStdString();
    EXPECT_EQ(words[0], "vorn");
    QStringList args = words.mid(1, 2);
    args << "--help";
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QString::fromUtf8(VORN_BIN), args);
    ASSERT_TRUE(p.waitForFinished(60000)) << line.toStdString();
    const QString help = QString::fromUtf8(p.readAll());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << line.toStdString() << "\n" << help.toStdString();
    EXPECT_TRUE(help.contains(words.mid(1, 2).join(' ') + ' ')) << line.toStdString() << "\n" << help.toStdString();
    for (const QString& w : words) {
      if (w.startsWith("--")) {
        EXPECT_TRUE(help.contains(QRegularExpression(QRegularExpression::escape(w) + "\\b")))
            << w.toStdString() << " in\n" << help.toStdString();
      }
    }
  }
#endif
}

// With the service down, the copies that could not be loaded, the volumes
// that could not be and the shipping options say so, with "Try again",
// rather than "None yet." or "Loading the options…" for ever.
TEST_F(CopiesScreen, FailedLoadsSaySoAndTryAgain) {
  agent_.reply("export.media", Step::error(-32000, "Can't reach the service at 127.0.0.1:9: connection refused"));
  agent_.reply("volumes.export", Step::error(-32000, "Can't reach the service at 127.0.0.1:9: connection refused"));
  view_ = std::make_unique<ExportView>(*st_);
  ASSERT_TRUE(settle());
  auto shown = [&] {
    QStringList out;
    for (QLabel* l : view_->findChildren<QLabel*>())
      if (l->isVisibleTo(view_.get())) out << l->text();
    return out;
  };
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(shown().contains("None yet."));
  EXPECT_TRUE(shown().contains("Couldn't load your recent copies: Can't reach the service at 127.0.0.1:9: connection refused"))
      << shown().join(" | ").toStdString();
  view_->setDelivery("media");
  ASSERT_TRUE(settle());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(shown().contains("Loading the options\u2026"));
  EXPECT_TRUE(shown().contains("Couldn't load the shipping options: Can't reach the service at 127.0.0.1:9: connection refused"));

  // "Try again" loads again; a load that succeeds clears the notice.
  agent_.reply("volumes.export", Step::result({{"volume", "db"}, {"state", "ready"}}));
  auto* failure = view_->copiesCard()->findChild<LoadFailure*>(QStringLiteral("copiesFailure"));
  ASSERT_NE(failure, nullptr);
  const std::size_t before = agent_.count("volumes.export");
  failure->retryButton()->click();
  ASSERT_TRUE(waitUntil([&] { return agent_.count("volumes.export") > before && StateAccess::pendingCalls(*st_) == 0; }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(view_->copiesError());
  EXPECT_FALSE(view_->copiesCard()->findChild<LoadFailure*>(QStringLiteral("copiesFailure"))->isVisibleTo(view_.get()));

  // Volumes never loaded: the copies are not "None yet." either.
  AppState fresh;
  fresh.setLoadOutcome(AppState::List::volumes, QString("GET /v1/volumes: 503"));
  view_ = std::make_unique<ExportView>(fresh);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(shown().contains("None yet."));
  EXPECT_TRUE(shown().contains("Couldn't load your volumes: GET /v1/volumes: 503"));
  EXPECT_TRUE(shown().contains("Couldn't load your recent copies: GET /v1/volumes: 503"));
  view_.reset();
}

// A volume the service has no copy of ("not found") has none yet: it is no
// failure.
TEST_F(CopiesScreen, AVolumeWithoutACopyHasNoneYet) {
  agent_.reply("volumes.export", Step::error(-32000, "no export of this volume", 404));
  view_ = std::make_unique<ExportView>(*st_);
  ASSERT_TRUE(settle());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList shown;
  for (QLabel* l : view_->findChildren<QLabel*>())
    if (l->isVisibleTo(view_.get())) shown << l->text();
  EXPECT_TRUE(shown.contains("None yet.")) << shown.join(" | ").toStdString();
  EXPECT_FALSE(view_->copiesError());
  EXPECT_FALSE(view_->copiesCard()->findChild<LoadFailure*>(QStringLiteral("copiesFailure"))->isVisibleTo(view_.get()));
  view_.reset();
}

// A size past the 64-bit range shows as itself.
TEST_F(CopiesScreen, SizesPastThe64BitRangeShowAsThemselves) {
  st_->setVolumes({Json{{"id", 1}, {"name", "huge"}, {"size_bytes", std::uint64_t{10000000000000000000ULL}}}});
  agent_.reply("export.media", Step::result({{"options", Json::array()}}));
  agent_.reply("volumes.export", Step::result({{"state", ""}}));
  view_ = std::make_unique<ExportView>(*st_);
  ASSERT_TRUE(settle());
  const QModelIndex row = view_->volumeRows()->index(0);
  EXPECT_EQ(row.data(ExportVolumesModel::SizeRole).toString(), "9094947.0 TB");
}

TEST_F(CopiesScreen, AnAnswerForAnotherRegionIsDropped) {
  agent_.replies("export.media", {Step::result({{"retrieval", {{"total", 1}}}}).heldBy("first"),
                                  Step::result({{"retrieval", {{"total", 2}}}})});
  view_ = std::make_unique<ExportView>(*st_);
  ASSERT_TRUE(waitUntil([&] { return agent_.count("export.media") == 1; }));
  view_->setRegion("EU");
  ASSERT_TRUE(waitUntil([&] { return view_->retrieval().contains("$2.00"); }));
  agent_.release("first");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(view_->retrieval().contains("$2.00"));
}
// The copy ordered is of the volume chosen, only: when it leaves the list
// (a newcomer listed first) the form says so, ordering is disabled and sends
// nothing, and no other volume is chosen in its place until the user picks.
TEST_F(CopiesScreen, TheChosenVolumeStaysChosenWhenItLeaves) {
  agent_.reply("export.media", Step::result({{"options", {{{"medium", "ssd"}, {"name", "SSD"}}}}}));
  view_ = std::make_unique<ExportView>(*st_);
  ASSERT_TRUE(settle());
  ASSERT_EQ(view_->selected(), std::optional<std::int64_t>(2));
  const Json own{{"id", 1}, {"name", "own"}, {"storage_target_id", 3}};
  const Json newcomer{{"id", 5}, {"name", "newcomer"}};
  for (const char* delivery : {"link", "media"}) {
    SCOPED_TRACE(delivery);
    st_->setVolumes({own, Json{{"id", 2}, {"name", "db"}}});
    view_->select(2);
    view_->setDelivery(delivery);
    view_->setAddress("1 Main Street, Springfield");
    ASSERT_TRUE(settle());
    ASSERT_TRUE(view_->canOrder());
    st_->setVolumes({newcomer, own});
    ASSERT_TRUE(settle());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view_->selected(), std::optional<std::int64_t>(2));
    EXPECT_FALSE(view_->volume());
    EXPECT_FALSE(view_->canOrder());
    EXPECT_FALSE(view_->orderButton()->isEnabled());
    auto* notice = view_->findChild<QLabel*>(QStringLiteral("goneNotice"));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(), "db no longer exists");
    agent_.clearCalls();
    run([&](auto d) { view_->request(d); });
    EXPECT_EQ(agent_.count("volumes.export.set"), 0u);
    EXPECT_EQ(agent_.count("export.media"), 0u);
    EXPECT_EQ(st_->toast(), QString("db no longer exists; nothing was changed"));
  }
  // Picking the newcomer orders its copy.
  view_->select(5);
  view_->setDelivery("link");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(view_->canOrder());
  agent_.reply("volumes.export.set", Step::result(Json::object()));
  run([&](auto d) { view_->request(d); });
  EXPECT_EQ(agent_.calls("volumes.export.set").at(0).params,
            (Json{{"volume_id", 5}, {"delivery", "link"}, {"target_name", "newcomer"}}));
}


// A click on a row picks that volume: the mark moves to it alone and its
// options load; a row in the customer's own store takes no click.
TEST_F(CopiesScreen, AClickOnARowPicksItsVolume) {
  st_->setVolumes({Json{{"id", 1}, {"name", "own"}, {"storage_target_id", 3}}, Json{{"id", 2}, {"name", "db"}},
                   Json{{"id", 3}, {"name", "web"}, {"encryption", "customer"}}});
  agent_.reply("export.media", Step::result({{"options", Json::array()}}));
  agent_.reply("volumes.export", Step::error(-32000, "no export of this volume", 404));
  view_ = std::make_unique<ExportView>(*st_);
  view_->resize(943, 760);
  view_->setAttribute(Qt::WA_DontShowOnScreen);
  view_->show();
  ASSERT_TRUE(settle());
  testing::drainEvents();
  ExportVolumeList* list = view_->volumeList();
  auto click = [&](int row) {
    const QModelIndex i = list->model()->index(row, 0);
    list->scrollTo(i);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(i).center());
  };
  auto marked = [&] {
    std::vector<std::int64_t> ids;
    for (int r = 0; r < list->model()->rowCount(); ++r)
      if (list->model()->index(r, 0).data(ExportVolumesModel::ChosenRole).toBool())
        ids.push_back(list->model()->index(r, 0).data(ExportVolumesModel::IdRole).toLongLong());
    return ids;
  };
  EXPECT_EQ(marked(), std::vector<std::int64_t>{2});
  agent_.clearCalls();
  click(2);
  ASSERT_TRUE(settle());
  EXPECT_EQ(view_->selected(), std::optional<std::int64_t>(3));
  EXPECT_EQ(marked(), std::vector<std::int64_t>{3});
  EXPECT_EQ(agent_.calls("export.media").at(0).params, (Json{{"volume_id", 3}, {"region", "US"}}));
  // The encrypted volume's note now names it.
  testing::drainEvents();
  QStringList shown;
  for (QLabel* l : view_->findChildren<QLabel*>())
    if (l->isVisibleTo(view_.get())) shown << l->text();
  EXPECT_TRUE(shown.join(' ').contains("is encrypted")) << shown.join(" | ").toStdString();
  agent_.clearCalls();
  click(0);
  ASSERT_TRUE(settle());
  EXPECT_EQ(view_->selected(), std::optional<std::int64_t>(3));
  EXPECT_EQ(agent_.count("export.media"), 0u);
}

// A changed list moves the rows in place: a newcomer comes in, a renamed or
// resized volume's row says so, the list keeps where it was scrolled, and
// while the chosen volume stays the order card (and the address being typed
// in it) is left alone.
TEST_F(CopiesScreen, AChangedListMovesTheRowsInPlace) {
  JsonList many;
  for (int i = 1; i <= 200; ++i) many.push_back(Json{{"id", i}, {"name", "vol-" + std::to_string(i)}, {"size_bytes", 1 << 30}});
  st_->setVolumes(many);
  agent_.reply("export.media", Step::result({{"options", Json::array()}}));
  agent_.reply("volumes.export", Step::error(-32000, "no export of this volume", 404));
  view_ = std::make_unique<ExportView>(*st_);
  view_->resize(943, 760);
  view_->setAttribute(Qt::WA_DontShowOnScreen);
  view_->show();
  ASSERT_TRUE(settle());
  testing::drainEvents();
  ExportVolumeList* list = view_->volumeList();
  ASSERT_LT(list->height(), 760) << "the list scrolls in its own area";
  list->scrollTo(list->model()->index(150, 0), QAbstractItemView::PositionAtTop);
  const int scrolled = list->verticalScrollBar()->value();
  ASSERT_GT(scrolled, 0);
  Button* order = view_->orderButton();
  QSignalSpy resets(list->model(), &QAbstractItemModel::modelReset);
  QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);
  many[4]["name"] = "renamed";
  many[5]["size_bytes"] = std::int64_t(3) << 30;
  many.push_back(Json{{"id", 500}, {"name", "newcomer"}});
  st_->setVolumes(many);
  ASSERT_TRUE(settle());
  testing::drainEvents();
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(list->model()->rowCount(), 201);
  EXPECT_EQ(list->model()->index(4, 0).data().toString(), "renamed");
  EXPECT_EQ(list->model()->index(5, 0).data(ExportVolumesModel::SizeRole).toString(), gb(3.0 * (1 << 30)));
  EXPECT_EQ(list->verticalScrollBar()->value(), scrolled);
  EXPECT_EQ(view_->orderButton(), order);
  EXPECT_EQ(view_->selected(), std::optional<std::int64_t>(1));
}

// A thousand volumes, three hundred with a copy: the screen asks a few
// volumes' copies at a time, shows the copies as the rows of one list (no
// widgets per copy), and a copy that changes is brought up to date in
// place.
TEST_F(CopiesScreen, HundredsOfCopiesAreTheRowsOfOneList) {
  JsonList many;
  for (int i = 1; i <= 1000; ++i) many.push_back(Json{{"id", i}, {"name", "vol-" + std::to_string(i)}});
  st_->setVolumes(many);
  auto copies = [](std::string sevenIs) {
    return [sevenIs](const Json& p) {
      const std::int64_t id = p.at("volume_id").get<std::int64_t>();
      if (id > 300) return Json{{"state", ""}};
      return Json{{"volume", "vol-" + std::to_string(id)}, {"state", id == 7 ? sevenIs : "ready"},
                  {"link", "https://example.com/" + std::to_string(id)}};
    };
  };
  agent_.reply("export.media", Step::result({{"options", Json::array()}}));
  agent_.reply("volumes.export", Step::resultOf(copies("ready")).heldBy("copies"));
  view_ = std::make_unique<ExportView>(*st_);
  ASSERT_TRUE(waitUntil([&] { return agent_.count("volumes.export") >= 4; }));
  testing::drainEvents();
  EXPECT_EQ(agent_.count("volumes.export"), 4u) << "a few at a time";
  agent_.release("copies");
  ASSERT_TRUE(settle());
  EXPECT_EQ(agent_.count("volumes.export"), 1000u);
  RecentCopiesModel* rows = view_->copiesRows();
  ASSERT_EQ(rows->rowCount(), 300);
  EXPECT_EQ(rows->index(0, 0).data(RecentCopiesModel::LinkRole).toString(), "https://example.com/1");
  // The card's only button is its "Try again", hidden.
  EXPECT_EQ(view_->copiesCard()->findChildren<Button*>().size(), 1u);

  QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
  QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
  agent_.reply("volumes.export", Step::resultOf(copies("failed")));
  run([&](auto done) { view_->load(done); });
  EXPECT_EQ(resets.count(), 0);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>().row(), rows->rowOf(7));
  EXPECT_EQ(rows->index(rows->rowOf(7), 0).data(RecentCopiesModel::StatusRole).toString(), "failed");
  agent_.closeGate("copies");
}

// Pictures of the screen at the section's size in the default window and in
// a larger one, with a 60-letter name and with the service down
// (testing::screenshotFolder).
TEST_F(CopiesScreen, Screenshots) {
  const QByteArray dir = testing::screenshotFolder();
  const std::string longName(60, 'W');
  st_->setVolumes({Json{{"id", 1}, {"name", longName}, {"encryption", "customer"}, {"size_bytes", 10737418240LL}},
                   Json{{"id", 2}, {"name", "db"}, {"size_bytes", std::uint64_t{10000000000000000000ULL}}}});
  for (const QSize window : {QSize(1180, 760), QSize(1440, 900)}) {
    const QSize section(window.width() - 237, window.height());
    const QString size = QString("%1x%2").arg(window.width()).arg(window.height());
    agent_.reply("export.media", Step::result({{"options", Json::array()}}));
    agent_.reply("volumes.export", Step::result({{"volume", longName}, {"state", "ready"}, {"link", "https://example.com/c"}}));
    view_ = std::make_unique<ExportView>(*st_);
    ASSERT_TRUE(settle());
    testing::drainEvents();
    testing::renderWidget(view_.get(), section).save(QString::fromUtf8(dir) + "/copies-long-name-" + size + ".png");
    const std::string down = "Can't reach the service at 127.0.0.1:9: connection refused";
    agent_.reply("export.media", Step::error(-32000, down));
    agent_.reply("volumes.export", Step::error(-32000, down));
    view_ = std::make_unique<ExportView>(*st_);
    view_->setDelivery("media");
    ASSERT_TRUE(settle());
    testing::drainEvents();
    testing::renderWidget(view_.get(), section).save(QString::fromUtf8(dir) + "/copies-service-down-" + size + ".png");
  }
  // Many volumes, some named long, alike, encrypted or in their own store.
  JsonList many;
  for (int i = 0; i < 300; ++i) {
    std::string name = "vol-" + std::to_string(i);
    if (i % 7 == 1) name = "quarterly-financial-reports-archive-for-the-whole-company-" + std::to_string(i);
    if (i % 11 == 2) name = std::string(60, 'W') + std::to_string(i);
    Json v{{"id", i + 1}, {"name", name}, {"size_bytes", std::int64_t(i % 50 + 1) << 30}};
    if (i % 5 == 3) v["encryption"] = "customer";
    if (i % 13 == 4) v["storage_target_id"] = 3;
    many.push_back(v);
  }
  st_->setVolumes(many);
  agent_.reply("export.media", Step::result({{"options", Json::array()}}));
  agent_.reply("volumes.export", Step::error(-32000, "no export of this volume", 404));
  for (const QSize window : {QSize(1180, 760), QSize(1440, 900)}) {
    const QSize section(window.width() - 237, window.height());
    view_ = std::make_unique<ExportView>(*st_);
    ASSERT_TRUE(settle());
    testing::renderWidget(view_.get(), section);  // laid out at that size first
    testing::drainEvents();
    testing::renderWidget(view_.get(), section)
        .save(QString::fromUtf8(dir) + QString("/copies-many-%1x%2.png").arg(window.width()).arg(window.height()));
  }
  // The same volumes, a copy of each: ready with a link, shipped with
  // tracking, failed with the service's words, or still preparing.
  agent_.reply("volumes.export", Step::resultOf([many](const Json& p) {
    const std::int64_t id = p.value("volume_id", std::int64_t{0});
    Json c{{"id", id}, {"volume", many.at(static_cast<std::size_t>(id - 1)).at("name")}};
    switch (id % 4) {
      case 0: c["state"] = "ready", c["link"] = "https://example.com/c/" + std::to_string(id),
              c["expires_at"] = "2026-12-18T10:00:00Z"; break;
      case 1: c["state"] = "shipped", c["tracking"] = "UPS 1Z999AA10123456784"; break;
      case 2: c["state"] = "failed", c["error"] = "the hub holding this volume did not answer within 30 minutes"; break;
      default: c["state"] = "preparing", c["retrieval_note"] = "Ready within the hour for most volumes."; break;
    }
    return c;
  }));
  for (const QSize window : {QSize(1180, 760), QSize(1440, 900)}) {
    const QSize section(window.width() - 237, window.height());
    view_ = std::make_unique<ExportView>(*st_);
    ASSERT_TRUE(settle());
    testing::renderWidget(view_.get(), section);
    testing::drainEvents();
    testing::renderWidget(view_.get(), section)
        .save(QString::fromUtf8(dir) +
              QString("/copies-many-copies-%1x%2.png").arg(window.width()).arg(window.height()));
    // The recent copies, below the fold at this size, as laid out there.
    view_->copiesList()->grab().save(QString::fromUtf8(dir) +
                                     QString("/copies-many-copies-list-%1x%2.png").arg(window.width()).arg(window.height()));
  }
  view_.reset();
}

}  // namespace
}  // namespace vornvale
