// Time travel and the history policy: the timeline's maths and drawing, the
// policy model as tables, and the two screens against the scripted agent
// with the clock pinned.
#include "desktop/macos/timetravel/TimeTravel.hpp"

#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QScreen>
#include <QPainter>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "desktop/macos/Shell.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/testing/ConnectedState.hpp"
#include "desktop/macos/testing/FakeScheduler.hpp"
#include "desktop/macos/timetravel/PlanCard.hpp"
#include "desktop/macos/timetravel/Policy.hpp"
#include "desktop/macos/timetravel/PolicyView.hpp"
#include "desktop/macos/timetravel/TimelineTrack.hpp"
#include "desktop/macos/volumes/ReadyCopiesCard.hpp"
#include "desktop/macos/core/FormatClock.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"
#include "desktop/macos/testing/StateAccess.hpp"

namespace vornvale {
namespace {

using testing::waitUntil;
using vorn::fakes::Step;

constexpr double kSpan = 7776000;
const QDateTime kNow = QDateTime(QDate(2025, 3, 1), QTime(8, 15, 42), QTimeZone::utc());

class PinnedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureUiApp();
    setFormatEnv(FormatEnv{[] { return kNow; }, QTimeZone::utc(), QLocale(QLocale::English, QLocale::UnitedStates)});
  }
  void TearDown() override { setFormatEnv(systemFormatEnv()); }
};

TEST(Timeline, AxisAndInverse) {
  const double w = 1000;
  struct Tick {
    double age, frac;
  } ticks[] = {{2592000, 0.069}, {604800, 0.161}, {86400, 0.284}, {3600, 0.484}, {60, 0.742}};
  for (const Tick& t : ticks) EXPECT_NEAR(Timeline::xForAge(t.age, w, kSpan) / w, t.frac, 0.001) << t.age;
  EXPECT_EQ(Timeline::xForAge(0.5, w, kSpan), w);
  EXPECT_EQ(Timeline::xForAge(-100, w, kSpan), w);   // the future
  EXPECT_EQ(Timeline::xForAge(kSpan * 3, w, kSpan), 0);
  EXPECT_NEAR(Timeline::ageAtX(w / 2, w, kSpan), 2788.5, 0.5);
  EXPECT_EQ(Timeline::ageAtX(w, w, kSpan), 1);
  EXPECT_EQ(Timeline::ageAtX(w + 50, w, kSpan), 1);
  EXPECT_NEAR(Timeline::ageAtX(-50, w, kSpan), kSpan, 1e-6);
  EXPECT_EQ(Timeline::ageAtX(0, 0, kSpan), 1);  // zero width: one second ago
  // The inverse meets the axis.
  for (double age : {5.0, 600.0, 86400.0})
    EXPECT_NEAR(Timeline::ageAtX(Timeline::xForAge(age, w, kSpan), w, kSpan), age, age * 1e-9);
}

TEST_F(PinnedClock, TimelineDrawsPointsUnderTicksAndTheMarker) {
  const double now = Timeline::nowSecs();
  QImage img(600, 72, QImage::Format_ARGB32);
  img.fill(Qt::black);
  {
    QPainter p(&img);
    // A point 10 s old, another older than the span; the marker 1 h ago.
    TimelineTrack::draw(p, 600, 72, now, kSpan, {now - 10, now - kSpan * 2}, now - 3600);
  }
  const int xPoint = static_cast<int>(std::lround(Timeline::xForAge(10, 600, kSpan)));
  const QColor bar = img.pixelColor(xPoint, 36);
  const QColor panel = qcolor(Theme::dPanel);
  EXPECT_NE(bar, panel);
  EXPECT_GT(bar.green(), panel.green());  // accent over the panel
  EXPECT_EQ(img.pixelColor(xPoint, 5), panel);  // bars leave 14 points free at the top
  const int xMarker = static_cast<int>(Timeline::xForAge(3600, 600, kSpan));
  EXPECT_EQ(img.pixelColor(xMarker, 2), qcolor(Theme::dBright));
  // The tick line of "1 min" lies over the panel from top to bottom.
  const int xTick = static_cast<int>(std::floor(Timeline::xForAge(60, 600, kSpan)));
  EXPECT_NE(img.pixelColor(xTick, 60), panel);
  EXPECT_EQ(img.pixelColor(xTick + 3, 60), panel);
}

TEST_F(PinnedClock, DraggingPicksMomentsWithinTheSpan) {
  testing::ensureUiApp();
  Timeline t(kSpan);
  t.resize(600, 140);
  t.show();
  QApplication::processEvents();
  std::vector<QDateTime> picked;
  t.onPick = [&](const QDateTime& d) { picked.push_back(d); };
  TimelineTrack* track = t.track();
  const int w = track->width();
  ASSERT_GT(w, 100);
  QTest::mousePress(track, Qt::LeftButton, {}, QPoint(w - 1, 30));
  QTest::mouseMove(track, QPoint(w / 2, 30));
  QMouseEvent beyond(QEvent::MouseMove, QPointF(-200, 30), QPointF(-200, 30), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(track, &beyond);
  QTest::mouseRelease(track, Qt::LeftButton, {}, QPoint(0, 30));
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_LE(kNow.toSecsSinceEpoch() - picked[0].toSecsSinceEpoch(), 2);
  EXPECT_NEAR(double(kNow.toMSecsSinceEpoch() - picked[1].toMSecsSinceEpoch()) / 1000,
              Timeline::ageAtX(w / 2, w, kSpan), 0.01);
  EXPECT_EQ(kNow.toSecsSinceEpoch() - picked[2].toSecsSinceEpoch(), static_cast<qint64>(kSpan));
  EXPECT_EQ(t.at(), picked.back());
}

TEST(Policy, TextBothWaysAndNames) {
  EXPECT_EQ(policyText(standardPolicy()), "720,24,7,4,6,1");
  EXPECT_EQ(policyText({2880, 72, 30, 12, 12, 3}), "2880,72,30,12,12,3");
  struct Case {
    const char* text;
    std::optional<Policy> want;
  } cases[] = {
      {"720, 24, 7, 4, 6, 1", standardPolicy()},
      {"720,24,7,4,6,1.9", standardPolicy()},
      {"720,,24,7,4,6,1", standardPolicy()},
      {"-0.5,0,0,0,0,0", Policy(6, 0)},
      {"\t1 ,2,3,4,5,6", Policy{1, 2, 3, 4, 5, 6}},
      {"1,2,3,4,5", std::nullopt},
      {"1,2,3,4,5,6,7", std::nullopt},
      {"1,2,x,4,5,6", std::nullopt},
      {"1,2,-3,4,5,6", std::nullopt},
      {"", std::nullopt},
      {"1,2,3,4,5,6\n", std::nullopt},
      {"1,2,3,4,5,1e300", std::nullopt},
      {"1,2,3,4,5,0x10", std::nullopt},
      {"1,2,3,4,5,nan", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePolicy(QString::fromUtf8(c.text)), c.want) << c.text;

  EXPECT_EQ(planName({60, 12, 3, 1, 1, 0}), "Light");
  EXPECT_EQ(planName({720, 24, 7, 4, 6, 2}), "Custom");
  EXPECT_EQ(planName(Policy(6, 0)), "No history");
  EXPECT_EQ(spanText(1, 48), "2 days");
  EXPECT_EQ(spanText(1, 5), "5 hours");
  EXPECT_EQ(spanText(1, 0), "\u2014");
  EXPECT_EQ(spanText(0, 100), "100 minutes");
  EXPECT_EQ(tierChoices(1, 5).size(), 7u);
  EXPECT_EQ(tierChoices(1, 5).back().second, "5 hours");
  EXPECT_EQ(tierChoices(1, 48).size(), 6u);
}

TEST(TimeTravelText, ShortNameAndIso) {
  EXPECT_EQ(TimeTravelView::shortName("2025-03-01T08:15:42Z"), "202503010815");
  EXPECT_EQ(TimeTravelView::shortName("v1"), "1");
  EXPECT_EQ(TimeTravelView::isoText(QDateTime(QDate(2025, 3, 1), QTime(9, 15, 42, 900), QTimeZone(3600))),
            "2025-03-01T08:15:42Z");
}

class HistoryScreen : public testing::ConnectedState {
 protected:
  void SetUp() override {
    setFormatEnv(FormatEnv{[] { return kNow; }, QTimeZone::utc(), QLocale(QLocale::English, QLocale::UnitedStates)});
    ConnectedState::SetUp();
    agent_.reply("auth.status", Step::result({{"signed_in", true}}));
    agent_.reply("volumes.list", Step::result(kVolumes));
    ASSERT_TRUE(connect());
  }
  void TearDown() override {
    screen_.reset();
    ConnectedState::TearDown();
    setFormatEnv(systemFormatEnv());
  }
  const Json kVolumes = Json::array({{{"id", 1}, {"name", "data"}}, {{"id", 2}, {"name", "db"}}});
  std::unique_ptr<QWidget> screen_;
};

Json points(int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) {
    const QDateTime t = kNow.addSecs(-3600 * (n - i));
    out.push_back({{"timestamp", t.toString(Qt::ISODate).toStdString()}, {"label", i == n - 1 ? "last" : ""}});
  }
  return out;
}

TEST_F(HistoryScreen, ShownVolumeFallbackAndLoadedLists) {
  ASSERT_EQ(st_->volumes().size(), 2u);
  st_->setSelectedVolume(99);  // gone: the first volume is shown
  agent_.reply("restore_points.list", Step::result({{"recovery_points", points(30)}}));
  agent_.reply("volumes.views", Step::result(Json::array({{{"name", "v1"}, {"open", true}}, {{"name", "v2"}}})));
  agent_.reply("recoveries.list_for_volume",
               Step::result(Json::array({{{"name", "bare"}, {"state", "ready"}}})));  // a bare list: no copies
  auto* v = new TimeTravelView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  EXPECT_EQ(v->volumeId(), 1);
  EXPECT_EQ(v->points().size(), 30u);
  EXPECT_EQ(st_->pointsCache()[1].size(), 30u);
  EXPECT_EQ(v->views().size(), 2u);
  EXPECT_TRUE(v->recoveries().empty());
  EXPECT_EQ(v->timeline()->moments().size(), 30u);
  EXPECT_EQ(v->at(), kNow.addSecs(-3600));
  // The restore-points card: every point counted, the newest 12 listed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto* card = v->findChild<QWidget*>(QStringLiteral("pointsCard"));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->findChildren<Button*>().size(), 12u);
  EXPECT_EQ(card->findChild<SectionTitle*>()->text(), "Restore points (30)");

  // A navigation naming a volume shows it; one without a number is ignored.
  Navigator::instance().post(QVariantMap{{"section", "timetravel"}, {"volume", "2"}});
  EXPECT_EQ(v->volumeId(), 1);
  Navigator::instance().post(QVariantMap{{"section", "timetravel"}, {"volume", qint64(2)}});
  EXPECT_EQ(v->volumeId(), 2);
  ASSERT_TRUE(settle());
  EXPECT_EQ(st_->selectedVolume(), std::optional<std::int64_t>(99));  // untouched
}

TEST_F(HistoryScreen, AnswersForAVolumeNoLongerShownAreDropped) {
  // The first answers (for volume 1) arrive after those for volume 2.
  agent_.replies("volumes.views", {Step::result({{"views", {{{"name", "old"}}}}}).heldBy("views"),
                                   Step::result({{"views", {{{"name", "new"}}}}})});
  agent_.replies("recoveries.list_for_volume",
                 {Step::result({{"recoveries", {{{"name", "old-copy"}}}}}).heldBy("views"),
                  Step::result({{"recoveries", {{{"name", "new-copy"}}}}})});
  auto* v = new TimeTravelView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(waitUntil([&] { return agent_.count("volumes.views") == 1; }));
  v->chooseVolume(2);
  ASSERT_TRUE(waitUntil([&] { return v->views().size() == 1 && str(v->views()[0], "name") == "new"; }));
  agent_.release("views");
  ASSERT_TRUE(settle());
  EXPECT_EQ(v->volumeId(), 2);
  ASSERT_EQ(v->views().size(), 1u);
  EXPECT_EQ(str(v->views()[0], "name"), "new");
  ASSERT_EQ(v->recoveries().size(), 1u);
  EXPECT_EQ(str(v->recoveries()[0], "name"), "new-copy");
  EXPECT_EQ(agent_.calls("volumes.views").back().params, (Json{{"volume_id", 2}}));
}

TEST_F(HistoryScreen, ActionsSendTheirParameters) {
  agent_.reply("views.open", Step::result({{"mounted", false}}));
  agent_.reply("recoveries.list_for_volume", Step::result({{"recoveries", {{{"id", 4}, {"name", "c"}}}}}));
  auto* v = new TimeTravelView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  run([&](auto done) { v->openView(TimeTravelView::isoText(v->at()), std::nullopt, done); });
  EXPECT_EQ(agent_.calls("views.open").at(0).params, (Json{{"volume_id", 1}, {"timestamp", "2025-03-01T07:15:42Z"}}));
  EXPECT_EQ(st_->toast(), QString("The view is open."));
  run([&](auto done) { v->openView("2025-01-01T00:00:00.5Z", QString("v1"), done); });
  EXPECT_EQ(agent_.calls("views.open").at(1).params,
            (Json{{"volume_id", 1}, {"timestamp", "2025-01-01T00:00:00.5Z"}, {"name", "v1"}}));

  // New volume: the proposed name, trimmed on the way out; cancel sends nothing.
  alerts_->answer(1);
  run([&](auto done) { v->newVolume("2025-03-01T08:15:42Z", done); });
  EXPECT_EQ(alerts_->shown.back().fields.at(0).text, "data-202503010815");
  EXPECT_EQ(agent_.count("restore.start"), 0u);
  agent_.reply("restore.start", Step::result(Json::object()));
  alerts_->answer(0, {" \tcopy \t"});
  run([&](auto done) { v->newVolume("2025-03-01T08:15:42Z", done); });
  EXPECT_EQ(agent_.calls("restore.start").at(0).params,
            (Json{{"volume_id", 1}, {"timestamp", "2025-03-01T08:15:42Z"}, {"recovery_name", "copy"},
                  {"target_name", "data"}}));

  // Promote selects the new volume after the refresh.
  agent_.reply("recovery.promote", Step::result({{"id", 7}}));
  alerts_->answer(0, {" new "});
  run([&](auto done) { v->promote(Json{{"id", 4}, {"name", "c"}}, done); });
  EXPECT_EQ(agent_.calls("recovery.promote").at(0).params, (Json{{"recovery_id", 4}, {"new_name", "new"}}));
  EXPECT_EQ(st_->selectedVolume(), std::optional<std::int64_t>(7));
  EXPECT_EQ(st_->toast(), QString("new is a volume now; click Mount on it under Volumes to start it on this Mac."));

  agent_.reply("views.close", Step::error(-32000, "gone"));
  run([&](auto done) { v->releaseView("v 1", done); });
  EXPECT_EQ(agent_.calls("views.close").at(0).params, (Json{{"volume_id", 1}, {"name", "v 1"}}));
  EXPECT_EQ(st_->toast(), QString("gone"));
}

// With the service down, the three lists say they could not be loaded, with
// the reason and "Try again", rather than "None" and "Restore points (0)";
// points loaded before stay, marked as such.
TEST_F(HistoryScreen, ListsThatFailedSaySoAndTryAgain) {
  const std::string down = "Can't reach the service at 127.0.0.1:9: connection refused";
  agent_.reply("volumes.views", Step::error(-32000, down));
  agent_.reply("recoveries.list_for_volume", Step::error(-32000, down));
  agent_.reply("restore_points.list", Step::error(-32000, down));
  auto* v = new TimeTravelView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto shown = [&] {
    QStringList out;
    for (QLabel* l : v->findChildren<QLabel*>())
      if (l->isVisibleTo(v)) out << l->text();
    return out;
  };
  const QString reason = QString::fromStdString(down);
  QStringList texts = shown();
  EXPECT_TRUE(texts.contains("Couldn't load the open views: " + reason)) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains("Couldn't load the new volumes in the making: " + reason));
  EXPECT_TRUE(texts.contains("Couldn't load the restore points: " + reason));
  EXPECT_TRUE(texts.contains("Restore points"));
  EXPECT_FALSE(texts.contains("Restore points (0)"));
  EXPECT_FALSE(texts.contains("They appear as the volume changes."));
  EXPECT_FALSE(texts.contains("None. Each view is read-only; release it when done."));
  EXPECT_EQ(v->findChildren<LoadFailure*>().size(), 3u);

  // "Try again" loads all three again; what answers is shown.
  agent_.reply("volumes.views", Step::result({{"views", Json::array()}}));
  agent_.reply("recoveries.list_for_volume", Step::result({{"recoveries", Json::array()}}));
  agent_.reply("restore_points.list", Step::result({{"recovery_points", points(3)}}));
  const std::size_t before = agent_.count("restore_points.list");
  v->findChildren<LoadFailure*>().front()->retryButton()->click();
  ASSERT_TRUE(waitUntil([&] { return agent_.count("restore_points.list") > before && StateAccess::pendingCalls(*st_) == 0; }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  texts = shown();
  EXPECT_TRUE(texts.contains("Restore points (3)"));
  EXPECT_TRUE(texts.contains("None. Each view is read-only; release it when done."));
  EXPECT_TRUE(v->findChildren<LoadFailure*>().empty());

  // A later failure keeps the points loaded before and says they are older.
  agent_.reply("restore_points.list", Step::error(-32000, down));
  run([&](auto done) { v->load(done); });
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  texts = shown();
  EXPECT_EQ(v->points().size(), 3u);
  EXPECT_TRUE(texts.contains("Restore points (3)"));
  EXPECT_TRUE(texts.contains("Couldn't refresh the restore points: " + reason + ". Showing what was last loaded."));
  EXPECT_EQ(st_->pointsCache()[1].size(), 3u);
}

// Turning the wheel over the policy page scrolls it; no tier changes and
// nothing waits to be saved.
TEST_F(HistoryScreen, TheWheelOverThePolicyPageChangesNoTier) {
  agent_.reply("history.show", Step::result({{"output", "100,24,7,4,6,1"}}));
  auto* v = new PolicyView(*st_);
  screen_.reset(v);
  v->resize(1180, 500);
  v->show();
  ASSERT_TRUE(settle());
  QApplication::processEvents();
  for (std::size_t i = 0; i < 6; ++i) {
    QComboBox* c = v->tierPicker(i);
    const QPointF at(c->width() / 2.0, c->height() / 2.0);
    for (int turn = 0; turn < 3; ++turn) {
      QWheelEvent e(at, c->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
      QApplication::sendEvent(c, &e);
    }
  }
  EXPECT_EQ(v->values(), (Policy{100, 24, 7, 4, 6, 1}));
  EXPECT_FALSE(v->saveButton()->isEnabled());
}

// A policy that fails to load says so (the tiers shown are then not the
// volume's) and loads on "Try again".
TEST_F(HistoryScreen, APolicyThatFailedToLoadSaysSo) {
  agent_.reply("history.show", Step::error(-32000, "Can't reach the service"));
  auto* v = new PolicyView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  ASSERT_TRUE(v->loadFailure()->isVisibleTo(v));
  EXPECT_EQ(v->loadFailure()->notice()->text(), "Couldn't load the history policy of data: Can't reach the service");
  // The tiers shown are not the volume's: no edit of them can be saved over
  // its policy.
  EXPECT_FALSE(v->saveButton()->isEnabled());
  v->planCard(0)->onClick();
  EXPECT_FALSE(v->saveButton()->isEnabled());
  agent_.reply("history.show", Step::result({{"output", "not a policy"}}));
  run([&](auto d) { v->load(d); });
  EXPECT_EQ(v->loadFailure()->notice()->text(),
            "Couldn't load the history policy of data: the agent's answer is not a policy");
  agent_.reply("history.show", Step::result({{"output", "100,24,7,4,6,1"}}));
  v->loadFailure()->retryButton()->click();
  ASSERT_TRUE(settle());
  EXPECT_FALSE(v->loadFailure()->isVisibleTo(v));
  EXPECT_EQ(v->values(), (Policy{100, 24, 7, 4, 6, 1}));
  v->planCard(0)->onClick();
  EXPECT_TRUE(v->saveButton()->isEnabled());
}

TEST_F(HistoryScreen, PolicyEditorLoadsSavesWhatWasSentAndPins) {
  agent_.reply("history.show", Step::result({{"output", "100,24,7,4,6,1"}}).heldBy("show"));
  auto* v = new PolicyView(*st_);
  screen_.reset(v);
  EXPECT_FALSE(v->saveButton()->isEnabled());  // before the load answers: not the volume's policy
  agent_.release("show");
  ASSERT_TRUE(settle());
  EXPECT_EQ(v->values(), (Policy{100, 24, 7, 4, 6, 1}));
  EXPECT_FALSE(v->saveButton()->isEnabled());
  EXPECT_EQ(v->tierPicker(0)->count(), 7);
  EXPECT_EQ(v->spanLabel(0)->text(), "100 minutes");
  EXPECT_EQ(v->planLabel()->text(), "Custom");

  v->setValues(policyPlans()[0].values);
  EXPECT_EQ(v->planLabel()->text(), "Light");
  EXPECT_TRUE(v->planCard(0)->selected());
  EXPECT_TRUE(v->saveButton()->isEnabled());

  // An edit made while the save is in flight stays unsaved.
  agent_.reply("history.set", Step::result(Json::object()).heldBy("set"));
  bool done = false;
  v->save([&] { done = true; });
  v->setTier(5, 10);
  agent_.release("set");
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // The change names the volume it acts on, so the agent judges the answer with it.
  EXPECT_EQ(agent_.calls("history.set").at(0).params,
            (Json{{"volume_id", 1}, {"policy", "60,12,3,1,1,0"}, {"target_name", "data"}}));
  EXPECT_EQ(v->saved(), policyPlans()[0].values);
  EXPECT_TRUE(v->saveButton()->isEnabled());

  for (std::size_t i = 0; i < 6; ++i) v->setTier(i, 0);
  EXPECT_EQ(v->planLabel()->text(), "No history");
  EXPECT_EQ(v->spanLabel(3)->text(), "\u2014");

  agent_.reply("volumes.snapshots", Step::result(Json::object()));
  run([&](auto d) { v->pin(d); });
  EXPECT_EQ(agent_.calls("volumes.snapshots").at(0).params,
            (Json{{"volume_id", 1}, {"label", "pinned Mar 1"}, {"target_name", "data"}}));
  EXPECT_EQ(st_->toast(), QString("pinned"));
}

// A policy the service answers without saving: said so in its words, the
// edits stay as typed (not "saved"), and a refresh's reading keeps them.
TEST_F(HistoryScreen, APolicyTheServiceRefusesKeepsTheEdits) {
  agent_.reply("history.show", Step::result({{"output", "100,24,7,4,6,1"}}));
  auto* v = new PolicyView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  v->setValues(policyPlans()[0].values);
  agent_.reply("history.set", Step::error(-32000, "policy refused: keep at most 90d", 200));
  run([&](auto d) { v->save(d); });
  ASSERT_EQ(agent_.count("history.set"), 1u);
  EXPECT_EQ(st_->toast(),
            QString("the history policy of data was not saved: policy refused: keep at most 90d; nothing was changed"));
  EXPECT_EQ(v->values(), policyPlans()[0].values);
  EXPECT_EQ(v->saved(), (Policy{100, 24, 7, 4, 6, 1}));
  EXPECT_TRUE(v->saveButton()->isEnabled());
  run([&](auto d) { v->reread(d); });
  EXPECT_EQ(v->values(), policyPlans()[0].values);
  EXPECT_TRUE(v->saveButton()->isEnabled());
}

// At the default window's width, what a user reads shows whole: each
// point's date, each view's name and "as of …" line, and the names and
// "from …" lines of copies named alike (they wrap rather than cut).
TEST_F(HistoryScreen, DatesAndNamesShowWholeAtTheDefaultWidth) {
  Json pts = Json::array();
  for (int i = 0; i < 40; ++i)
    pts.push_back({{"timestamp", kNow.addSecs(-86400 * (40 - i)).toString(Qt::ISODate).toStdString()},
                   {"label", i % 2 ? "before-the-quarterly-migration-of-the-finance-database" : ""}});
  agent_.reply("restore_points.list", Step::result({{"recovery_points", pts}}));
  const std::string longView = "quarterly-financial-reports-archive-for-the-whole-company-view";
  agent_.reply("volumes.views",
               Step::result({{"views", {{{"name", longView}, {"open", true}, {"point_in_time", "2025-02-20T10:00:00Z"}},
                                        {{"name", "v2"}, {"point_in_time", "2024-12-01T10:00:00Z"}}}}}));
  const std::string a = "quarterly-financial-reports-archive-for-the-whole-company-copy-a";
  const std::string b = "quarterly-financial-reports-archive-for-the-whole-company-copy-b";
  agent_.reply("recoveries.list_for_volume",
               Step::result({{"recoveries", {{{"name", a}, {"state", "ready"}, {"rewind_to", "2025-02-01T08:00:00Z"}},
                                             {{"name", b}, {"state", "ready"}, {"rewind_to", "2025-02-02T08:00:00Z"}}}}}));
  auto* v = new TimeTravelView(*st_);
  screen_.reset(v);
  v->resize(944, 760);
  v->show();
  ASSERT_TRUE(settle());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  testing::drainEvents();
  std::map<QString, QLabel*> shown;
  QStringList cut;
  for (QLabel* l : v->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(v) || l->text().isEmpty()) continue;
    if (auto* e = dynamic_cast<ElidedLabel*>(l)) {
      if (e->text() != e->fullText()) shown[e->fullText()] = l;  // cut on purpose (point labels): recorded
      continue;
    }
    shown[l->text()] = l;
    if (l->wordWrap() ? l->height() < l->heightForWidth(l->width())
                      : l->fontMetrics().horizontalAdvance(l->text()) > l->contentsRect().width())
      cut << l->text() + QString(" %1x%2 hfw %3").arg(l->width()).arg(l->height()).arg(l->heightForWidth(l->width()));
  }
  EXPECT_EQ(cut.join(" | ").toStdString(), "");
  const QStringList whole = {QString::fromStdString(longView), "as of " + longDate("2025-02-20T10:00:00Z"),
                             QString::fromStdString(a), QString::fromStdString(b),
                             "from " + longDate("2025-02-01T08:00:00Z") + " \u00b7 ready",
                             longDate(QString::fromStdString(pts[39]["timestamp"]))};
  for (const QString& t : whole) {
    auto it = shown.find(t);
    ASSERT_NE(it, shown.end()) << t.toStdString();
    EXPECT_EQ(dynamic_cast<ElidedLabel*>(it->second), nullptr) << t.toStdString();
  }
}

// Pictures with long names and many rows, written to the build folder to be
// looked at.
TEST_F(HistoryScreen, ScreenshotsWithLongNamesAndManyRows) {
  agent_.reply("restore_points.list", Step::result({{"recovery_points", points(40)}}));
  Json views = Json::array();
  for (int i = 0; i < 6; ++i)
    views.push_back({{"name", "tt-2025030107154" + std::to_string(i) + std::string(i == 2 ? 40 : 0, 'x')},
                     {"open", i % 2 == 0}, {"point_in_time", "2025-03-01T07:15:42Z"}});
  agent_.reply("volumes.views", Step::result({{"views", views}}));
  agent_.reply("recoveries.list_for_volume",
               Step::result({{"recoveries", {{{"id", 1}, {"name", "data-202503010715"}, {"state", "ready"},
                                              {"rewind_to", "2025-03-01T07:15:42Z"}},
                                             {{"id", 2}, {"name", "data-copy"}, {"state", "hydrating"},
                                              {"hydration_pct", 42}, {"rewind_to", "2025-02-01T07:15:42Z"}}}}}));
  auto* v = new TimeTravelView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  testing::drainEvents();
  EXPECT_TRUE(testing::renderWidget(v, QSize(1100, 1000)).save(QString::fromUtf8(VORN_BINARY_DIR) + QStringLiteral("/timetravel-screen.png")));
  agent_.reply("history.show", Step::result({{"output", "100,24,7,4,6,1"}}));
  auto* p = new PolicyView(*st_);
  screen_.reset(p);
  ASSERT_TRUE(settle());
  testing::drainEvents();
  EXPECT_TRUE(testing::renderWidget(p, QSize(1000, 900)).save(QString::fromUtf8(VORN_BINARY_DIR) + QStringLiteral("/policy-screen.png")));
}

// Pictures of the screen with the service down (testing::screenshotFolder).
TEST_F(HistoryScreen, ScreenshotsWithTheServiceDown) {
  const QByteArray dir = testing::screenshotFolder();
  const std::string down = "Can't reach the service at 127.0.0.1:9: connection refused";
  for (const char* m : {"volumes.views", "recoveries.list_for_volume", "restore_points.list", "history.show"})
    agent_.reply(m, Step::error(-32000, down));
  for (const QSize window : {QSize(1180, 760), QSize(1440, 900)}) {
    auto* v = new TimeTravelView(*st_);
    screen_.reset(v);
    ASSERT_TRUE(settle());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    testing::drainEvents();
    testing::renderWidget(v, QSize(window.width() - 237, window.height()))
        .save(QString::fromUtf8(dir) + QString("/timetravel-service-down-%1x%2.png").arg(window.width()).arg(window.height()));
    auto* p = new PolicyView(*st_);
    screen_.reset(p);
    ASSERT_TRUE(settle());
    testing::drainEvents();
    testing::renderWidget(p, QSize(window.width() - 237, window.height()))
        .save(QString::fromUtf8(dir) + QString("/policy-service-down-%1x%2.png").arg(window.width()).arg(window.height()));
  }
}


// Writes a picture of `w` to the folder VORNVALE_SCREENSHOTS names, if any.
void screenshot(QWidget* w, QSize size, const char* name) {
  const QByteArray dir = qgetenv("VORNVALE_SCREENSHOTS");
  if (dir.isEmpty()) return;
  testing::drainEvents();
  EXPECT_TRUE(testing::renderWidget(w, size).save(QString::fromLocal8Bit(dir) + "/" + name + ".png"));
}

// The policy form stays on the volume chosen: volumes added or removed
// elsewhere keep its unsaved edits; once its own volume has left it says so,
// Save and Pin send nothing, and it stays so until another is picked.
TEST_F(HistoryScreen, ThePolicyFormStaysOnItsVolume) {
  agent_.reply("history.show", Step::result({{"output", "100,24,7,4,6,1"}}));
  auto* v = new PolicyView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  v->chooseVolume(2);
  ASSERT_TRUE(settle());
  v->setValues(policyPlans()[0].values);
  ASSERT_TRUE(v->saveButton()->isEnabled());
  agent_.clearCalls();

  const Json added{{"id", 3}, {"name", "new"}};
  st_->setVolumes({kVolumes[0], kVolumes[1], added});
  st_->setVolumes({kVolumes[1], added});
  ASSERT_TRUE(settle());
  EXPECT_EQ(agent_.count("history.show"), 0u);
  EXPECT_EQ(v->values(), policyPlans()[0].values);
  EXPECT_TRUE(v->saveButton()->isEnabled());
  EXPECT_EQ(v->volumePicker()->currentText(), "db");
  EXPECT_FALSE(v->goneLabel()->isVisibleTo(v));

  const Json newcomer{{"id", 4}, {"name", "newcomer"}};
  st_->setVolumes({newcomer, added});
  ASSERT_TRUE(settle());
  EXPECT_FALSE(v->volume());
  EXPECT_TRUE(v->goneLabel()->isVisibleTo(v));
  EXPECT_EQ(v->goneLabel()->text(), "db no longer exists");
  EXPECT_FALSE(v->saveButton()->isEnabled());
  EXPECT_FALSE(v->pinButton()->isEnabled());
  EXPECT_EQ(v->volumePicker()->currentIndex(), -1);
  screenshot(v, QSize(1000, 900), "policy-volume-gone");
  run([&](auto d) { v->save(d); });
  run([&](auto d) { v->pin(d); });
  EXPECT_EQ(agent_.count("history.set"), 0u);
  EXPECT_EQ(agent_.count("volumes.snapshots"), 0u);
  EXPECT_EQ(agent_.count("history.show"), 0u);
  EXPECT_EQ(st_->toast(), QString("db no longer exists; nothing was changed"));
  // Another change elsewhere picks nothing for the user either.
  st_->setVolumes({newcomer});
  EXPECT_FALSE(v->volume());

  v->chooseVolume(4);
  ASSERT_TRUE(settle());
  EXPECT_EQ(agent_.calls("history.show").back().params, (Json{{"volume_id", 4}}));
  EXPECT_FALSE(v->goneLabel()->isVisibleTo(v));
  EXPECT_TRUE(v->pinButton()->isEnabled());
  v->setTier(0, 60);
  agent_.reply("history.set", Step::result(Json::object()));
  run([&](auto d) { v->save(d); });
  EXPECT_EQ(agent_.calls("history.set").at(0).params,
            (Json{{"volume_id", 4}, {"policy", "60,24,7,4,6,1"}, {"target_name", "newcomer"}}));
}

// Save writes over the policy the form read back last, and only that: a
// reload that failed disables it, and the answer to a load since replaced is
// dropped.
TEST_F(HistoryScreen, SaveNeedsThePolicyReadBackLast) {
  agent_.reply("history.show", Step::result({{"output", "100,24,7,4,6,1"}}));
  auto* v = new PolicyView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  v->setValues(policyPlans()[0].values);
  ASSERT_TRUE(v->saveButton()->isEnabled());

  agent_.reply("history.show", Step::error(-32000, "Can't reach the service"));
  run([&](auto d) { v->load(d); });
  EXPECT_FALSE(v->saveButton()->isEnabled());
  screenshot(v, QSize(1000, 900), "policy-reload-failed");
  run([&](auto d) { v->save(d); });
  EXPECT_EQ(agent_.count("history.set"), 0u);

  // Volume 1's answer arrives after volume 2's.
  agent_.replies("history.show", {Step::result({{"output", "1,1,1,1,1,1"}}).heldBy("old"),
                                  Step::result({{"output", "2,2,2,2,2,2"}})});
  v->load();
  ASSERT_TRUE(waitUntil([&] { return agent_.count("history.show") == 3; }));
  v->chooseVolume(2);
  ASSERT_TRUE(waitUntil([&] { return v->values() == Policy{2, 2, 2, 2, 2, 2}; }));
  agent_.release("old");
  ASSERT_TRUE(settle());
  EXPECT_EQ(v->values(), (Policy{2, 2, 2, 2, 2, 2}));
  v->setTier(5, 3);
  agent_.reply("history.set", Step::result(Json::object()));
  run([&](auto d) { v->save(d); });
  EXPECT_EQ(agent_.calls("history.set").at(0).params,
            (Json{{"volume_id", 2}, {"policy", "2,2,2,2,2,3"}, {"target_name", "db"}}));
}

// The policy is the volume's, and another client may change it: each
// refresh of the app reads it again and shows it, unless the user is
// editing (the edits stay; what was read is noted), and what is shown says
// when it is from once it is older than the app's rule allows.
TEST_F(HistoryScreen, ThePolicyFollowsTheRefreshAndSaysWhenItIsFrom) {
  screen_.reset();
  st_.reset();
  auto clock = std::make_shared<FakeScheduler>();
  QDateTime now(QDate(2026, 12, 14), QTime(11, 2), QTimeZone::utc());
  ASSERT_TRUE(connect(clock, [&] { return now; }));
  agent_.reply("history.show", Step::result({{"output", "60,12,3,1,1,0"}}));
  auto* v = new PolicyView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  ASSERT_EQ(v->values(), policyPlans()[0].values);

  // Another client keeps ten years of monthly points: the next refresh shows it.
  agent_.reply("history.show", Step::result({{"output", "720,24,7,4,6,10"}}));
  run([&](auto d) { st_->refresh(d); });
  ASSERT_TRUE(settle());
  EXPECT_EQ(v->values(), (Policy{720, 24, 7, 4, 6, 10}));
  EXPECT_EQ(v->saved(), (Policy{720, 24, 7, 4, 6, 10}));
  EXPECT_EQ(v->spanLabel(5)->text(), "10 years");
  EXPECT_FALSE(v->saveButton()->isEnabled());
  EXPECT_FALSE(v->loadFailure()->isVisibleTo(v));

  // Unsaved edits stay over a refresh that brings another policy; the screen
  // knows what it read.
  v->setValues(policyPlans()[0].values);
  agent_.reply("history.show", Step::result({{"output", "2880,72,30,12,12,3"}}));
  run([&](auto d) { st_->refresh(d); });
  ASSERT_TRUE(settle());
  EXPECT_EQ(v->values(), policyPlans()[0].values);
  EXPECT_EQ(v->saved(), (Policy{720, 24, 7, 4, 6, 10}));
  EXPECT_EQ(v->read(), std::optional<Policy>(policyPlans()[2].values));
  EXPECT_TRUE(v->saveButton()->isEnabled());

  // No refresh for longer than the rule allows: it says when it is from.
  now = now.addSecs(31);
  clock->advance(5);
  ASSERT_TRUE(v->loadFailure()->isVisibleTo(v));
  EXPECT_EQ(v->loadFailure()->notice()->text(),
            "Showing the history policy of data as of 11:02: no refresh has finished since.");
  // A refresh whose reading fails says so; one that reads brings it back.
  agent_.reply("history.show", Step::error(-32000, "Can't reach the service"));
  run([&](auto d) { st_->refresh(d); });
  ASSERT_TRUE(settle());
  EXPECT_EQ(v->loadFailure()->notice()->text(),
            "Couldn't refresh the history policy of data: Can't reach the service. Showing what was last loaded.");
  EXPECT_EQ(v->values(), policyPlans()[0].values);
  agent_.reply("history.show", Step::result({{"output", "720,24,7,4,6,10"}}));
  run([&](auto d) { st_->refresh(d); });
  ASSERT_TRUE(settle());
  EXPECT_FALSE(v->loadFailure()->isVisibleTo(v));
  EXPECT_EQ(v->values(), policyPlans()[0].values);
  screen_.reset();
  st_.reset();  // before the clock it reads
}

// Save reads the policy right before sending: changed since the edits
// began, nothing is sent, the user is told what it is now, and the screen
// shows it; unchanged, the edits are sent once. A reading that fails, or
// that is no policy (an empty answer), sends nothing either.
TEST_F(HistoryScreen, SaveSendsNothingOverAnothersChange) {
  agent_.reply("history.show", Step::result({{"output", "720,24,7,4,6,1"}}));
  auto* v = new PolicyView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  v->setValues(policyPlans()[0].values);
  agent_.clearCalls();

  // Another client's change after the load, before any refresh.
  agent_.reply("history.show", Step::result({{"output", "720,24,7,4,6,10"}}));
  run([&](auto d) { v->save(d); });
  EXPECT_EQ(agent_.count("history.show"), 1u);
  EXPECT_EQ(agent_.count("history.set"), 0u);
  EXPECT_EQ(st_->toast(), QString("data's policy changed meanwhile: it is now Custom (720,24,7,4,6,10), not Standard "
                                  "(720,24,7,4,6,1); nothing was changed"));
  EXPECT_EQ(v->values(), (Policy{720, 24, 7, 4, 6, 10}));
  EXPECT_FALSE(v->saveButton()->isEnabled());

  struct Case {
    const char* what;
    Step reading;
    const char* toast;
  };
  const Case refused[] = {
      {"a failed reading", Step::error(-32000, "Can't reach the service"),
       "Couldn't read data's policy again: Can't reach the service; nothing was changed"},
      {"the least answer", Step::result(Json::object()),
       "Couldn't read data's policy again: the agent's answer is not a policy; nothing was changed"},
  };
  for (const Case& c : refused) {
    v->setValues(policyPlans()[0].values);
    agent_.reply("history.show", c.reading);
    run([&](auto d) { v->save(d); });
    EXPECT_EQ(agent_.count("history.set"), 0u) << c.what;
    EXPECT_EQ(st_->toast(), QString(c.toast)) << c.what;
    EXPECT_EQ(v->values(), policyPlans()[0].values) << c.what;  // the edits stay
  }
  // A refresh read another policy while the user edited, then the save's own
  // reading failed: the edits stay, not the refresh's older reading.
  v->setValues(policyPlans()[0].values);
  agent_.reply("history.show", Step::result({{"output", "720,24,7,4,6,20"}}));
  run([&](auto d) { st_->refresh(d); });
  ASSERT_TRUE(settle());
  ASSERT_EQ(v->values(), policyPlans()[0].values);
  agent_.reply("history.show", Step::error(-32000, "Can't reach the service"));
  run([&](auto d) { v->save(d); });
  EXPECT_EQ(agent_.count("history.set"), 0u);
  EXPECT_EQ(v->values(), policyPlans()[0].values);

  // Unchanged elsewhere: sent once, over the policy read; the least answer
  // to the save is a success.
  agent_.reply("history.show", Step::result({{"output", "720,24,7,4,6,10"}}));
  agent_.reply("history.set", Step::result(Json::object()));
  agent_.clearCalls();
  run([&](auto d) { v->save(d); });
  EXPECT_EQ(agent_.count("history.show"), 1u);
  ASSERT_EQ(agent_.count("history.set"), 1u);
  // The change names the volume it acts on, so the agent judges the answer with it.
  EXPECT_EQ(agent_.calls("history.set").at(0).params,
            (Json{{"volume_id", 1}, {"policy", "60,12,3,1,1,0"}, {"target_name", "data"}}));
  EXPECT_EQ(st_->toast(), QString("policy saved"));
  EXPECT_EQ(v->saved(), policyPlans()[0].values);
  EXPECT_FALSE(v->saveButton()->isEnabled());
}

// Time travel stays on the volume chosen; once it has left (and the app's
// selection moved to a newcomer listed first) it says so and no action
// sends anything until the user picks a volume.
TEST_F(HistoryScreen, TimeTravelStaysOnItsVolume) {
  agent_.reply("volumes.views", Step::result({{"views", {{{"name", "v1"}, {"open", true}}}}}));
  auto* v = new TimeTravelView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  v->chooseVolume(2);
  ASSERT_TRUE(settle());
  const Json added{{"id", 3}, {"name", "new"}};
  st_->setVolumes({kVolumes[0], kVolumes[1], added});
  ASSERT_TRUE(settle());
  EXPECT_EQ(v->volumeId(), 2);

  const Json newcomer{{"id", 4}, {"name", "newcomer"}};
  st_->setVolumes({newcomer, added});
  st_->setSelectedVolume(4);
  ASSERT_TRUE(settle());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(v->volume());
  auto* notice = v->findChild<QLabel*>(QStringLiteral("goneNotice"));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text(), "db no longer exists");
  EXPECT_EQ(v->picker()->currentIndex(), -1);
  EXPECT_FALSE(v->openButton());
  screenshot(v, QSize(1100, 700), "timetravel-volume-gone");
  agent_.clearCalls();
  alerts_->answer(0, {"copy"});
  run([&](auto d) { v->openView("2025-03-01T07:15:42Z", std::nullopt, d); });
  run([&](auto d) { v->newVolume("2025-03-01T07:15:42Z", d); });
  run([&](auto d) { v->mountView("v1", d); });
  run([&](auto d) { v->releaseView("v1", d); });
  EXPECT_TRUE(alerts_->shown.empty());
  for (const char* m : {"views.open", "restore.start", "mount.attach", "views.close"}) EXPECT_EQ(agent_.count(m), 0u) << m;

  v->chooseVolume(4);
  ASSERT_TRUE(settle());
  EXPECT_EQ(v->volumeId(), 4);
  EXPECT_EQ(v->picker()->currentText(), "newcomer");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(v->findChild<QLabel*>(QStringLiteral("goneNotice")));
}

// Making a copy a volume is one flow wherever it is offered: the same alert,
// the name sent and named in the notice trimmed, the new volume selected
// after the refresh; only the text under the question and the next step in
// the notice are the screen's own.
TEST_F(HistoryScreen, MakingACopyAVolumeIsOneFlow) {
  const Json copy{{"id", 4}, {"name", "c"}, {"state", "ready"}};
  agent_.reply("recoveries.list_for_volume", Step::result({{"recoveries", {copy}}}));
  auto* v = new TimeTravelView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  ReadyCopiesCard card(*st_);
  struct Site {
    const char* where;
    std::function<void(std::function<void()>)> promote;
    QString informative;
    QString next;
  } sites[] = {
      {"time travel", [&](auto d) { v->promote(copy, d); },
       "It becomes an ordinary volume with its own history from now on.",
       " is a volume now; click Mount on it under Volumes to start it on this Mac."},
      {"volume list", [&](auto d) { card.promote(copy, d); },
       "It becomes an ordinary volume with its own history from now on. Click Mount on it afterwards to start it on "
       "this Mac.",
       " is a volume now; click Mount to start it on this Mac."},
  };
  for (const Site& site : sites) {
    SCOPED_TRACE(site.where);
    st_->setReadyCopies({copy});
    st_->setSelectedVolume(1);
    agent_.clearCalls();
    alerts_->shown.clear();
    alerts_->answer(1, {"ignored"});
    run(site.promote);
    EXPECT_EQ(agent_.count("recovery.promote"), 0u);
    ASSERT_EQ(alerts_->shown.size(), 1u);
    const Alert& a = alerts_->shown[0];
    EXPECT_EQ(a.message, "Make c a volume?");
    EXPECT_EQ(a.informative, site.informative);
    ASSERT_EQ(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[0].text, "c");
    EXPECT_EQ(a.fields[0].width, 260);
    EXPECT_EQ(a.fields[0].height, 24);
    ASSERT_EQ(a.buttons.size(), 2u);
    EXPECT_EQ(a.buttons[0].title, "Create volume");
    EXPECT_EQ(a.buttons[1].title, "Cancel");

    // A failure: its message, no refresh, the selection unchanged.
    agent_.reply("recovery.promote", Step::error(-32000, "name taken"));
    alerts_->answer(0, {"c"});
    run(site.promote);
    EXPECT_EQ(st_->toast(), QString("name taken"));
    EXPECT_EQ(agent_.count("volumes.list"), 0u);
    EXPECT_EQ(st_->selectedVolume(), std::optional<std::int64_t>(1));

    agent_.reply("recovery.promote", Step::result({{"id", 7}}));
    alerts_->answer(0, {" \tnew c \t"});
    run(site.promote);
    EXPECT_EQ(agent_.calls("recovery.promote").back().params, (Json{{"recovery_id", 4}, {"new_name", "new c"}}));
    EXPECT_EQ(st_->toast(), "new c" + site.next);
    EXPECT_GT(agent_.count("volumes.list"), 0u);
    EXPECT_EQ(st_->selectedVolume(), std::optional<std::int64_t>(7));
  }
}

// The volume pickers list a long name cut in the middle, whole in the item's
// tooltip: the list they open stays narrower than the screen.
TEST_F(HistoryScreen, ALongNameNeverWidensThePickers) {
  const std::string longName = std::string(150, 'a') + std::string(150, 'z');
  agent_.reply("volumes.list", Step::result(Json::array({{{"id", 1}, {"name", longName}}})));
  run([&](auto d) { st_->refresh(d); });
  auto* policy = new PolicyView(*st_);
  auto* travel = new TimeTravelView(*st_, policy);
  screen_.reset(policy);
  ASSERT_TRUE(settle());
  const int screenWidth = QGuiApplication::primaryScreen()->availableGeometry().width();
  for (QComboBox* picker : {policy->volumePicker(), travel->picker()}) {
    ASSERT_EQ(picker->count(), 1);
    EXPECT_EQ(picker->itemData(0, Qt::ToolTipRole).toString().toStdString(), longName);
    EXPECT_TRUE(picker->itemText(0).contains(QChar(0x2026)));
    EXPECT_LE(picker->view()->sizeHintForColumn(0), std::min(screenWidth, 400));
  }
}

// Only a second of the volume's own life can be opened: none before it was
// created (or, without that, before its oldest point), none yet to come.
TEST(TimeTravelRange, TheVolumesOwnLife) {
  const QDateTime now = QDateTime::fromString("2025-06-01T12:00:00Z", Qt::ISODate);
  const Json created = {{"created_at", "2025-03-01T08:00:00Z"}};
  const JsonList points = {Json{{"timestamp", "2025-04-01T00:00:00Z"}}};
  auto [first, last] = TimeTravelView::momentRange(created, points, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, QDateTime::fromString("2025-03-01T08:00:00Z", Qt::ISODate));
  EXPECT_EQ(last, now);
  std::tie(first, last) = TimeTravelView::momentRange(Json::object(), points, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, QDateTime::fromString("2025-04-01T00:00:00Z", Qt::ISODate));
  EXPECT_FALSE(TimeTravelView::momentRange(Json::object(), {}, now).first);
}

}  // namespace
}  // namespace vornvale
