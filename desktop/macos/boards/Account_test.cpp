// The account screen's plan card and engine card against the scripted agent.
#include "desktop/macos/boards/Account.hpp"

#include <gtest/gtest.h>

#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/KV.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/components/StatCell.hpp"
#include "desktop/macos/testing/ConnectedState.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/testing/StateAccess.hpp"

namespace vornvale {
namespace {

using testing::waitUntil;
using vorn::fakes::Step;

// Pins two static rules that need no view. usage() answers 0 for a capacity of zero or below
// instead of dividing by it, and leaves a value over 1 alone, so 3 of 2 gives 1.5 and whoever
// draws it has to allow for that. engineLayout() compares the status with its exact case:
// "running" in lower case counts as stopped, while a missing status and a null one both mean there
// is no engine yet.
TEST(AccountRules, UsageAndEngineLayouts) {
  EXPECT_EQ(AccountView::usage(5, 0), 0);
  EXPECT_EQ(AccountView::usage(5, -1), 0);
  EXPECT_DOUBLE_EQ(AccountView::usage(3, 2), 1.5);  // not clamped here
  EXPECT_EQ(AccountView::engineLayout(Json{{"status", "Running"}}), "running");
  EXPECT_EQ(AccountView::engineLayout(Json{{"status", "running"}}), "stopped");
  EXPECT_EQ(AccountView::engineLayout(Json::object()), "not set up");
  EXPECT_EQ(AccountView::engineLayout(Json{{"status", nullptr}}), "not set up");
}

// Gives each test a signed-in account and a running engine, then leaves it to build the view
// itself, so that a test can script its own lists or set the state before the first load.
class AccountScreen : public testing::ConnectedState {
 protected:
  void SetUp() override {
    ConnectedState::SetUp();
    // Both replies are scripted before connect(), so that the answers are in place for whatever is
    // asked while connecting. The sign-in carries no token_id, which leaves the label as the way
    // to recognise this computer's token in these tests.
    agent_.reply("auth.status", Step::result({{"signed_in", true}, {"email", "ada@example.com"}}));
    agent_.reply("vm.status", Step::result({{"status", "Running"}, {"memory", "4 GiB"}, {"limactl", "1.0"}}));
    ASSERT_TRUE(connect());
  }
  void TearDown() override {
    // The view holds a reference to the state, so it has to go before the base class takes down
    // what it set up.
    view_.reset();
    ConnectedState::TearDown();
  }

  std::unique_ptr<AccountView> view_;
};

TEST_F(AccountScreen, LoadsTokensThenAppliancesAndShowsTheThreeEngineLayouts) {
  // The 5 is no token object, yet it must not spoil the load: it is kept as an entry, which gives
  // a size of 2. The list comes here as a bare array; other tests send it under a "tokens" key,
  // and both forms are read.
  agent_.reply("auth.tokens.list", Step::result(Json::array({{{"label", "ci"}}, 5})));
  agent_.reply("appliance.list", Step::result(Json::array({{{"container", "vorn-a"}, {"status", "Up 2 hours"}}})));
  view_ = std::make_unique<AccountView>(*st_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(view_->tokens().size(), 2u);
  ASSERT_EQ(view_->appliances().size(), 1u);
  // The recorded calls must be these two in this order, which shows that building the view starts
  // the load by itself and that the appliances are asked for after the tokens.
  std::vector<std::string> order;
  for (const auto& c : agent_.calls()) order.push_back(c.method);
  EXPECT_EQ(order, (std::vector<std::string>{"auth.tokens.list", "appliance.list"}));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  auto buttons = [&] {
    // A widget handed to deleteLater() remains a child until this event is delivered, so without
    // the flush findChildren would also return buttons of an earlier layout. No other kind of
    // posted event is delivered here, so the new buttons have to be in place by the time setVm()
    // returns.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList out;
    for (auto* b : view_->engineCard()->findChildren<Button*>()) out << b->text();
    return out;
  };
  EXPECT_EQ(buttons(), QStringList{"Stop safely"});
  EXPECT_EQ(view_->engineCard()->findChildren<StatCell*>().size(), 4u);
  EXPECT_EQ(view_->engineCard()->findChildren<KV*>().size(), 1u);
  auto* version = view_->engineCard()->findChild<QLabel*>(QStringLiteral("versionLine"));
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(version->text().contains(QStringLiteral(" \u00b7 agent ")));
  st_->setVm(Json::object());
  EXPECT_EQ(buttons(), QStringList{"Set up the engine"});
  st_->setVm(Json{{"status", "Stopped"}});
  EXPECT_EQ(buttons(), QStringList{"Start the engine"});
  EXPECT_EQ(view_->engineCard()->findChild<QLabel*>(QStringLiteral("engineStatus"))->text(), "Stopped");
}

TEST_F(AccountScreen, EngineActionsAndAPatientStopThatOutlastsItsTimeOut) {
  view_ = std::make_unique<AccountView>(*st_);
  ASSERT_TRUE(settle());
  // The scripted number is the index of the button pressed: 1 declines this question, 0 agrees.
  // After a decline `done` has already run when stopSafely() returns, hence no wait, and no
  // request goes out.
  alerts_->answer(1);
  bool done = false;
  view_->stopSafely([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(agent_.count("engine.stop_safely"), 0u);
  EXPECT_EQ(alerts_->shown.at(0).message, "Stop safely?");

  // A failed start still ends the action: the toast shows the agent's message without its code,
  // the busy state is released and `done` runs.
  agent_.reply("vm.start", Step::error(-32002, "limactl: exit status 1"));
  done = false;
  view_->startEngine([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(st_->toast(), QString("limactl: exit status 1"));
  EXPECT_FALSE(st_->busy());

  // The client gave up waiting, but the agent is still stopping: no failure
  // is reported; the stop is reported done when the engine says it stopped.
  agent_.reply("engine.stop_safely", Step::error(-32000, "engine.stop_safely: no answer from the agent after 4200 s"));
  alerts_->answer(0);
  done = false;
  view_->stopSafely([&] { done = true; });
  // `done` cannot be awaited here, because it must not have run yet. Waiting until no call is
  // pending makes sure the time-out reply has been handled before the state is checked.
  ASSERT_TRUE(waitUntil([&] { return agent_.count("engine.stop_safely") == 1 && StateAccess::pendingCalls(*st_) == 0; }));
  EXPECT_TRUE(st_->busy());
  EXPECT_EQ(st_->toast(), QString("still stopping safely\u2026"));
  // A change event that still says Running must not be taken for the end of the stop. The events
  // are drained first, so that the check on `done` looks at a view that has already seen it.
  agent_.publish("vm.changed", Json{{"status", "Running"}});
  testing::drainEvents();
  EXPECT_FALSE(done);
  agent_.publish("vm.changed", Json{{"status", "Stopped"}});
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(st_->toast(), QString("Every change reached the vault; the engine is stopped."));
  EXPECT_FALSE(st_->busy());
}

}  // namespace
}  // namespace vornvale

namespace vornvale {
namespace {

// Shows how a token is matched to this computer. An id equal to the signed-in token_id is enough
// whatever the label; otherwise a "cli:" label counts when its normalised rest equals the host
// key, so "cli:studio mac" matches "studiomac" from "Studio-Mac.local". A "desktop:" label with
// another id is not a match. For a matched token, "desktop:" selects the app's name and other
// labels the command's.
TEST(AccountRules, ThisMacsTokens) {
  EXPECT_EQ(AccountView::norm("Studio-Mac_2"), "studiomac2");
  EXPECT_EQ(AccountView::norm("studio mac 2"), "studiomac2");
  const QString key = AccountView::hostKey("Studio-Mac.local");
  EXPECT_EQ(key, "studiomac");
  EXPECT_EQ(AccountView::hostKey("plainhost"), "plainhost");
  const Json auth = {{"token_id", 7}};
  struct Case {
    Json token;
    bool mine;
    const char* name;
  } cases[] = {
      {{{"id", 7}, {"label", "desktop:Studio"}}, true, "This Mac (app)"},
      {{{"id", 7}, {"label", "other"}}, true, "This Mac (vorn command)"},
      {{{"id", 8}, {"label", "cli:studio mac"}}, true, "This Mac (vorn command)"},
      {{{"id", 9}, {"label", "cli:old-laptop"}}, false, "cli:old-laptop"},
      {{{"id", 10}, {"label", "desktop:Studio"}}, false, "desktop:Studio"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccountView::isThisMac(c.token, auth, key), c.mine) << c.token.dump();
    EXPECT_EQ(AccountView::tokenName(c.token, c.mine), c.name) << c.token.dump();
  }
  EXPECT_TRUE(AccountView::isThisMac(Json{{"id", 3}, {"label", "cli:--"}}, auth, ""));
}

TEST_F(AccountScreen, TokensAndAccountActions) {
  // Set before the view is built, since the rows are drawn by comparing labels with this name. It
  // is static and outlives the view, so the test puts it back at its end.
  AccountView::setHostName("Studio-Mac.local");
  agent_.reply("auth.tokens.list", Step::result({{"tokens", {{{"id", 8}, {"label", "cli:studio mac"}},
                                                            {{"id", 9}, {"label", "cli:old-laptop"}}}}}));
  view_ = std::make_unique<AccountView>(*st_);
  ASSERT_TRUE(settle());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  int revokes = 0;
  // Adds 1 for each button whose text is "Revoke". Token 8 is this computer's by its label and
  // gets none, which leaves the one for token 9.
  for (auto* b : view_->tokensCard()->findChildren<Button*>()) revokes += b->text() == "Revoke";
  EXPECT_EQ(revokes, 1);
  // This Mac's row, without Revoke, is as tall as the other's.
  testing::renderWidget(view_.get(), QSize(1180, 760));
  std::vector<int> heights;
  for (auto* row : view_->tokensCard()->findChildren<QWidget*>("tokenRow")) heights.push_back(row->height());
  ASSERT_EQ(heights.size(), 2u);
  EXPECT_EQ(heights[0], heights[1]);

  // A new token: the secret is shown once, then the list reloads.
  agent_.reply("auth.tokens.create", Step::result({{"token", "vorn_secret"}}));
  // Forgets the first load, so that the count of 1 below stands for the reload after the token was
  // made.
  agent_.clearCalls();
  // The answers are used up in order, one for each alert. Copy does not end the dialogue with the
  // secret, so a further answer is needed to leave it.
  alerts_->answer(0);  // Create
  alerts_->answer(0);  // Copy
  alerts_->answer(1);  // I have saved it
  bool done = false;
  view_->newToken([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // With no text typed, the request carries an empty label and a life of 90 days.
  EXPECT_EQ(agent_.calls("auth.tokens.create").at(0).params, (Json{{"label", ""}, {"expires_in_days", 90}}));
  EXPECT_EQ(alerts_->shown.at(1).informative.contains("vorn_secret"), true);
  EXPECT_EQ(agent_.count("auth.tokens.list"), 1u);

  // Closing needs the exact word.
  agent_.reply("account.close", Step::result(Json::object()));
  // The word is compared as typed, with neither trimming nor case folding, so a space on either
  // side or lower case sends nothing.
  for (const char* word : {"close", " CLOSE", "CLOSE "}) {
    alerts_->answer(0, {QString::fromUtf8(word)});
    view_->closeAccount();
  }
  EXPECT_EQ(agent_.count("account.close"), 0u);
  view_->closeAccount();  // no scripted answer: closed without a button
  EXPECT_EQ(agent_.count("account.close"), 0u);
  alerts_->answer(0, {"CLOSE"});
  done = false;
  view_->closeAccount([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // The typed word stays on this side; the agent receives a plain confirm flag.
  EXPECT_EQ(agent_.calls("account.close").at(0).params, (Json{{"confirm", true}}));
  EXPECT_EQ(st_->toast(), QString("account closing"));

  // The agent is given the same state as the one set directly, so that a refresh asking for the
  // summary does not undo it.
  agent_.reply("account.summary", Step::result({{"state", "closing"}}));
  st_->setAccount(Json{{"state", "closing"}});
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList shown;
  for (auto* b : view_->closeCard()->findChildren<Button*>()) shown << b->text();
  EXPECT_EQ(shown, (QStringList{"Sign out this Mac", "Recover", "Close account\u2026"}));

  // A refused recovery ends like a failed start: the reason is in the toast, `done` runs and the
  // busy state is released.
  agent_.reply("account.reclaim", Step::error(-32000, "too late"));
  done = false;
  view_->recover([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(st_->toast(), QString("too late"));
  EXPECT_FALSE(st_->busy());
  AccountView::setHostName(QString());
}

// With the service down, the token list says it could not be loaded, with
// the reason and "Try again", instead of standing empty; so does the
// appliance list of a running engine. Tokens loaded before stay, marked.
TEST_F(AccountScreen, ListsThatFailedSaySoAndTryAgain) {
  const std::string down = "Can't reach the service at 127.0.0.1:9: connection refused";
  agent_.reply("auth.tokens.list", Step::error(-32000, down));
  // A different error from that of the tokens, which shows that the appliances are still asked for
  // after the token list failed and that each card reports its own reason.
  agent_.reply("appliance.list", Step::error(-32000, "docker ps: exit status 1"));
  view_ = std::make_unique<AccountView>(*st_);
  ASSERT_TRUE(settle());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto shown = [&](QWidget* in) {
    QStringList out;
    for (QLabel* l : in->findChildren<QLabel*>())
      if (l->isVisibleTo(view_.get())) out << l->text();
    return out;
  };
  const QString reason = QString::fromStdString(down);
  EXPECT_TRUE(shown(view_->tokensCard()).contains("Couldn't load your API tokens: " + reason))
      << shown(view_->tokensCard()).join(" | ").toStdString();
  EXPECT_TRUE(shown(view_->engineCard()).contains("Couldn't load the appliances: docker ps: exit status 1"));

  agent_.reply("auth.tokens.list", Step::result({{"tokens", {{{"id", 9}, {"label", "ci"}}}}}));
  auto* failure = view_->tokensCard()->findChild<LoadFailure*>(QStringLiteral("tokensFailure"));
  ASSERT_NE(failure, nullptr);
  failure->retryButton()->click();
  // The count includes the first load, so 2 means that the button sent one more request.
  ASSERT_TRUE(waitUntil([&] { return agent_.count("auth.tokens.list") == 2 && StateAccess::pendingCalls(*st_) == 0; }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(view_->tokensCard()->findChild<LoadFailure*>(QStringLiteral("tokensFailure")), nullptr);
  EXPECT_EQ(view_->tokens().size(), 1u);

  // Now a list is already held. The failure leaves its one token in place, and the wording changes
  // from "Couldn't load" to "Couldn't refresh", with a note that the rows are from before.
  agent_.reply("auth.tokens.list", Step::error(-32000, down));
  bool done = false;
  view_->load([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(view_->tokens().size(), 1u);
  EXPECT_TRUE(shown(view_->tokensCard())
                  .contains("Couldn't refresh your API tokens: " + reason + ". Showing what was last loaded."));
  EXPECT_TRUE(shown(view_->tokensCard()).contains("ci"));
}

// A plan and volumes past the 64-bit range show as themselves; a plan that
// could not be loaded reads "—", not "0 GB".
TEST_F(AccountScreen, PlanFiguresDoNotWrapOrClaimZero) {
  agent_.reply("auth.tokens.list", Step::result(Json::array()));
  agent_.reply("appliance.list", Step::result(Json::array()));
  // The largest 64-bit value divided by 2^40 bytes is 16777216.0 TB; read as a signed number it
  // would be -1. The two volumes add up to 2 x 10^19 bytes, past the 64-bit limit of about 1.84 x
  // 10^19: the right total is 18189894.0 TB, while a wrapped sum would show about 1412678.0 TB.
  st_->setAccount(Json{{"plan", "max"}, {"purchased_capacity_bytes", std::numeric_limits<std::uint64_t>::max()}});
  st_->setVolumes({Json{{"id", 1}, {"size_bytes", std::uint64_t{10000000000000000000ULL}}},
                   Json{{"id", 2}, {"size_bytes", std::uint64_t{10000000000000000000ULL}}}});
  view_ = std::make_unique<AccountView>(*st_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(view_->planLine()->fullText(), "Max plan \u00b7 16777216.0 TB");
  QStringList texts;
  for (QLabel* l : view_->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains("18189894.0 TB allocated to volumes, including locked history")) << texts.join(" | ").toStdString();
  view_.reset();

  // A state that was never connected and holds just the two failed outcomes. The texts are checked
  // without settling, as the constructor draws them.
  AppState fresh;
  fresh.setLoadOutcome(AppState::List::account, QString("GET /v1/account: 503"));
  fresh.setLoadOutcome(AppState::List::volumes, QString("GET /v1/volumes: 503"));
  view_ = std::make_unique<AccountView>(fresh);
  EXPECT_EQ(view_->planLine()->fullText(), "Your plan \u00b7 \u2014");
  texts.clear();
  for (QLabel* l : view_->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains("\u2014 allocated to volumes, including locked history"));
  // `fresh` ends with this function, before TearDown() runs, so the view that refers to it has to
  // be destroyed here.
  view_.reset();
}

// Pictures of the screen with the service down (testing::screenshotFolder).
TEST_F(AccountScreen, Screenshots) {
  const QByteArray dir = testing::screenshotFolder();
  const std::string down = "Can't reach the service at 127.0.0.1:9: connection refused";
  agent_.reply("auth.tokens.list", Step::error(-32000, down));
  agent_.reply("appliance.list", Step::result(Json::array({{{"container", "vorn-a"}, {"status", "Up 2 hours"}}})));
  st_->setLoadOutcome(AppState::List::account, QString::fromStdString(down));
  for (const QSize window : {QSize(1180, 760), QSize(1440, 900)}) {
    view_ = std::make_unique<AccountView>(*st_);
    ASSERT_TRUE(settle());
    testing::drainEvents();
    // The picture is 237 narrower than the window, while its file name keeps the window's width:
    // for 1180 x 760 the view is drawn at 943 x 760.
    testing::renderWidget(view_.get(), QSize(window.width() - 237, window.height()))
        .save(QString::fromUtf8(dir) + QString("/account-service-down-%1x%2.png").arg(window.width()).arg(window.height()));
  }
  view_.reset();
}

}  // namespace
}  // namespace vornvale
