// The copies screen: selection, options and the retrieval line, the order
// rule and request, and recent copies, against the scripted agent.
#include "desktop/macos/boards/ExportView.hpp"

#include <gtest/gtest.h>

#include "desktop/macos/Workspace.hpp"
#include "desktop/macos/testing/ConnectedState.hpp"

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
            (Json{{"volume_id", 2}, {"delivery", "media"}, {"medium", "bdr"}, {"region", "US"}, {"address", "1 Main St."}}));
  EXPECT_EQ(st_->toast(), QString("Order placed. Vornvale confirms the price by e-mail before anything ships."));
  EXPECT_EQ(agent_.count("volumes.export"), 2u);  // reloaded after success

  // "Open download" is offered only for a link that is safe to open.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList buttons;
  for (auto* b : view_->copiesCard()->findChildren<Button*>()) buttons << b->text();
  EXPECT_FALSE(buttons.contains("Open download"));
  EXPECT_TRUE(buttons.contains("Remove"));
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
  EXPECT_GE(whole[a], 2) << "the volume's row and its copy's title";
  EXPECT_GE(whole[b], 1);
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

}  // namespace
}  // namespace vornvale
