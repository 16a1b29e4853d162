// The operator console: list reading and row texts as tables, and each
// screen's loads and actions against the scripted agent, offscreen.
#include "desktop/macos/operator/OperatorView.hpp"

#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/operator/OpExportsView.hpp"
#include "desktop/macos/operator/OpHubsView.hpp"
#include "desktop/macos/operator/OpLists.hpp"
#include "desktop/macos/operator/OpTokensView.hpp"
#include "desktop/macos/operator/OpUsersView.hpp"
#include "desktop/macos/testing/ConnectedState.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"
#include "desktop/macos/testing/StateAccess.hpp"

namespace vornvale {
namespace {

using testing::waitUntil;
using vorn::fakes::Step;

// Collects the text under one key from each entry. An entry without that text adds an empty string
// rather than being skipped, so the result also shows how many entries were read and in what
// order.
std::vector<std::string> names(const JsonList& l, const char* key = "name") {
  std::vector<std::string> out;
  for (const Json& j : l) out.push_back(str(j, key).toStdString());
  return out;
}

// Pins the two accepted shapes of a list reply, an object with the list under its key and a bare
// array, and the narrower rule for export orders.
TEST(OpLists, ListsAreReadFromTheKeyOrABareArray) {
  const Json a = {{"name", "a"}};
  // The 5 is not an object, yet it stays in the list as an entry whose name reads as empty.
  // Readers of these lists therefore have to cope with entries of other types.
  EXPECT_EQ(names(listUnder(Json{{"hubs", {a, 5}}}, "hubs")), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(names(listUnder(Json::array({a}), "hubs")), (std::vector<std::string>{"a"}));
  // An empty list under the right key is the answer; the filled list under "other" is not used in
  // its place.
  EXPECT_TRUE(listUnder(Json{{"hubs", Json::array()}, {"other", {a}}}, "hubs").empty());
  EXPECT_TRUE(listUnder(Json("x"), "users").empty());
  // Export orders: a non-empty "exports" wins, else "jobs"; never a bare array.
  const Json e = {{"volume_name", "e"}}, j = {{"volume_name", "j"}};
  EXPECT_EQ(names(exportOrders(Json{{"exports", {e}}, {"jobs", {j}}}), "volume_name"), (std::vector<std::string>{"e"}));
  EXPECT_EQ(names(exportOrders(Json{{"exports", Json::array()}, {"jobs", {j}}}), "volume_name"),
            (std::vector<std::string>{"j"}));
  EXPECT_TRUE(exportOrders(Json::array({e})).empty());
}

// Feeds the row helpers missing, odd and wrongly typed fields. The separators and blanks in the
// expected texts are part of what is pinned, so a change of wording or spacing in a helper shows
// up here.
TEST(OpLists, RowTexts) {
  EXPECT_EQ(hubRole(Json::object()), "\u2014");
  // The role is compared with its case, so "Primary" does not count as the primary.
  EXPECT_FALSE(hubIsPrimary(Json{{"role", "Primary"}}));
  EXPECT_TRUE(hubIsPrimary(Json{{"role", "primary"}}));
  // Address and state keep their places even when empty, which leaves the bare separator, while a
  // missing sold_pct drops its whole part.
  EXPECT_EQ(hubDetail(Json::object()), " \u00b7 ");
  EXPECT_EQ(hubDetail(Json{{"address", "h"}, {"state", "ok"}, {"sold_pct", 40}}), "h \u00b7 ok \u00b7 40% sold");
  // A whole percentage prints without decimals, 40 as "40%", and a fraction keeps its digits, 12.5
  // as "12.5%".
  EXPECT_EQ(hubDetail(Json{{"address", "h"}, {"state", "ok"}, {"sold_pct", 12.5}}), "h \u00b7 ok \u00b7 12.5% sold");
  EXPECT_EQ(replicaKey(Json{{"address", "10.0.0.2"}}), "10.0.0.2");
  EXPECT_EQ(replicaValue(Json{{"state", "streaming"}, {"lag", 0}}), "streaming \u00b7 lag 0");
  EXPECT_EQ(replicaValue(Json::object()), "");

  EXPECT_EQ(userState(Json{{"status", "pending"}}), "pending");
  // When both keys are present "state" wins; "status" is used only as the fallback seen in the
  // line before.
  EXPECT_EQ(userState(Json{{"state", "active"}, {"status", "pending"}}), "active");
  // A date that cannot be parsed is shown as it came instead of being dropped.
  EXPECT_EQ(userDetail(Json{{"tenant_name", "Ada"}, {"created_at", "not a date"}}), "Ada \u00b7 not a date");
  EXPECT_EQ(userDetail(Json::object()), "");
  // 1073741824 is 1024 * 1024 * 1024, so it reads as 1 GB. The missing allocation counts as 0 and
  // the missing last part leaves its separator behind.
  EXPECT_EQ(accountValue(Json{{"name", "x"}, {"purchased_capacity_bytes", 1073741824}}),
            "1 GB purchased \u00b7 0 GB allocated \u00b7 ");

  // A revoked_at time is enough by itself, even against an explicit "revoked": false.
  EXPECT_TRUE(tokenRevoked(Json{{"revoked_at", "2026-01-01T00:00:00Z"}, {"revoked", false}}));
  EXPECT_TRUE(tokenRevoked(Json{{"revoked", true}}));
  // Only a real boolean counts here; the string "true" does not make a token revoked.
  EXPECT_FALSE(tokenRevoked(Json{{"revoked", "true"}}));
  EXPECT_EQ(tokenLabel(Json::object()), "(no label)");
  // The two blanks after "created" are where the missing date would stand.
  EXPECT_EQ(tokenDetail(Json::object()), "created  \u00b7 never expires");
  EXPECT_EQ(tokenDetail(Json{{"email", "a@x"}, {"expires_at", "soon"}, {"revoked", true}}),
            "a@x \u00b7 created  \u00b7 expires soon \u00b7 revoked");

  EXPECT_EQ(orderTitle(Json{{"id", 12}, {"volume", 7}}), "#12 7");
  EXPECT_EQ(orderTitle(Json::object()), "#0 ");
  EXPECT_EQ(orderDetail(Json{{"tenant_name", "Ada"}, {"delivery", "media"}, {"medium", "usb"}}),
            "Ada \u00b7 media \u00b7 usb");
  // An order can be shipped only if it goes out on media and is ready. The two lines below break
  // one condition each, the second by letter case alone.
  EXPECT_TRUE(orderShippable(Json{{"delivery", "media"}, {"state", "ready"}}));
  EXPECT_FALSE(orderShippable(Json{{"delivery", "link"}, {"state", "ready"}}));
  EXPECT_FALSE(orderShippable(Json{{"delivery", "media"}, {"state", "Ready"}}));
}

// Gives each test a connected state signed in as an administrator, and owns the screen under test.
// Replies are scripted on agent_, alert answers are queued on alerts_, and the results are read
// from the recorded calls, the toast and the screen's own lists.
class OperatorTest : public testing::ConnectedState {
 protected:
  void SetUp() override {
    ConnectedState::SetUp();
    // Scripted before connect(), so the sign-in is already there to be read when the state
    // connects. The assertion below keeps a test body from running without a connection.
    agent_.reply("auth.status", Step::result({{"signed_in", true}, {"is_admin", true}}));
    ASSERT_TRUE(connect());
  }
  void TearDown() override {
    // The screen holds a reference to the application state, so it has to go before the base class
    // takes its fixture down.
    screen_.reset();
    ConnectedState::TearDown();
  }
  // Builds a screen on the shared state and waits for its first loads. It replaces the screen made
  // before, so a reference from an earlier make() is dead after the next one. The check is an
  // EXPECT because a fatal assertion cannot be used in a function that returns a value.
  template <class View>
  View& make() {
    auto* v = new View(*st_);
    screen_.reset(v);
    EXPECT_TRUE(settle());
    return *v;
  }
  std::unique_ptr<QWidget> screen_;
};

TEST_F(OperatorTest, HubsLoadInOrderAndActionsSendTheirParams) {
  // The first load gets the error and a later one gets the two hubs. hub-b has neither id nor
  // role, so the rows have to cope with both missing.
  agent_.replies("admin.hubs.list", {Step::error(-32000, "hubs down"), Step::result(Json::array({
                                        {{"id", 3}, {"name", "hub-a"}, {"role", "primary"}},
                                        {{"name", "hub-b"}},
                                    }))});
  agent_.reply("admin.hubs.replication", Step::result({{"summary", "all caught up"}}));
  agent_.reply("admin.hubs.promote_status", Step::result({{"state", "Idle"}}));
  auto& v = make<OpHubsView>();
  EXPECT_EQ(v.error(), QString("hubs down"));
  // The failed hub list does not stop the load: the replication and the promotion status are still
  // requested, in this order, and kept.
  EXPECT_EQ(str(v.promoteStatus(), "state"), "Idle");
  std::vector<std::string> order;
  for (const auto& c : agent_.calls()) order.push_back(c.method);
  EXPECT_EQ(order, (std::vector<std::string>{"admin.hubs.list", "admin.hubs.replication", "admin.hubs.promote_status"}));

  agent_.reply("admin.hubs.poll", Step::result(Json::object()));
  // A hub the list does not hold (it could not be loaded) is not polled.
  run([&](auto done) { v.poll(Json{{"id", 3}, {"name", "hub-a"}}, done); });
  EXPECT_EQ(agent_.count("admin.hubs.poll"), 0u);
  // The name in the message comes from the hub passed in, since the view has no list to look it up
  // in.
  EXPECT_EQ(st_->toast(), QString("hub-a no longer exists; nothing was changed"));
  run([&](auto done) { v.load(done); });
  EXPECT_FALSE(v.error());  // the reload succeeded
  ASSERT_EQ(v.hubs().size(), 2u);
  // The hub's "id" goes out under the name "site_id".
  run([&](auto done) { v.poll(v.hubs()[0], done); });
  EXPECT_EQ(agent_.calls("admin.hubs.poll")[0].params, (Json{{"site_id", 3}}));
  EXPECT_EQ(st_->toast(), QString("polled"));

  // Retire: only the exact word goes; it sends force and wipe as integers.
  alerts_->answer(0, {"retire"});
  // The alert was confirmed with button 0, so it is only the lower-case word that holds the call
  // back.
  run([&](auto done) { v.retire(v.hubs()[1], done); });
  EXPECT_EQ(agent_.count("admin.hubs.retire"), 0u);
  agent_.reply("admin.hubs.retire", Step::error(-32000, "still serving"));
  alerts_->answer(0, {"RETIRE"});
  run([&](auto done) { v.retire(v.hubs()[0], done); });
  EXPECT_EQ(agent_.calls("admin.hubs.retire").at(0).params, (Json{{"site_id", 3}, {"force", 1}, {"wipe", 1}}));
  // The service's own message reaches the operator, and the failed action must not leave the state
  // busy.
  EXPECT_EQ(st_->toast(), QString("still serving"));
  EXPECT_FALSE(st_->busy());

  // Promote asks plainly; a cancelled one sends nothing.
  alerts_->answer(1);
  // Answer 1 is the cancel button in these alerts, and answer 0 confirms.
  run([&](auto done) { v.promote(v.hubs()[1], done); });
  EXPECT_EQ(alerts_->shown.back().message, "Promote hub-b?");
  EXPECT_EQ(agent_.count("admin.hubs.promote"), 0u);
}

// Retiring reads the hubs again before it sends: a hub the service made
// the primary meanwhile is not retired, and the operator is told why.
TEST_F(OperatorTest, RetireReadsTheHubAgainAndStopsWhenItsRoleChanged) {
  const Json a = {{"id", 1}, {"name", "hub-a"}, {"role", "primary"}};
  const Json b = {{"id", 2}, {"name", "hub-b"}, {"role", "secondary"}};
  agent_.reply("admin.hubs.list", Step::result(Json::array({a, b})));
  auto& v = make<OpHubsView>();
  ASSERT_EQ(v.hubs().size(), 2u);
  Json promoted = b, demoted = a;
  promoted["role"] = "primary";
  demoted["role"] = "secondary";
  // Scripted after the view has loaded, so the view still shows the old roles and only a fresh
  // reading can reveal that they were swapped.
  agent_.reply("admin.hubs.list", Step::result(Json::array({demoted, promoted})));
  agent_.reply("admin.hubs.retire", Step::result(Json::object()));
  alerts_->answer(0, {"RETIRE"});
  // Passes b as it was shown, with the role "secondary". The fresh list says "primary", and that
  // difference stops the action although the word was typed correctly.
  run([&](auto done) { v.retire(b, done); });
  EXPECT_EQ(agent_.count("admin.hubs.retire"), 0u);
  EXPECT_EQ(st_->toast(), QString("hub-b changed meanwhile: its role is now primary, not secondary; nothing was changed"));
  // Read again and still as shown: it goes, to that hub.
  alerts_->answer(0, {"RETIRE"});
  // The stopped attempt left the fresh list in the view, so hubs()[0] is hub-a as a secondary and
  // agrees with the next reading.
  run([&](auto done) { v.retire(v.hubs()[0], done); });
  ASSERT_EQ(agent_.count("admin.hubs.retire"), 1u);
  EXPECT_EQ(agent_.calls("admin.hubs.retire")[0].params, (Json{{"site_id", 1}, {"force", 1}, {"wipe", 1}}));
  // Gone meanwhile: nothing.
  agent_.reply("admin.hubs.list", Step::result(Json::array({promoted})));
  alerts_->answer(0);
  // Promote makes the same check: hub-a is no longer in the list, so the confirmed alert still
  // sends nothing.
  run([&](auto done) { v.promote(demoted, done); });
  EXPECT_EQ(agent_.count("admin.hubs.promote"), 0u);
  EXPECT_EQ(st_->toast(), QString("hub-a no longer exists; nothing was changed"));
}

// The console's lists reload as the app's refresh ends, and say when they
// are from once they are stale, by the app's one rule.
TEST_F(OperatorTest, ListsReloadWithTheRefreshAndSayWhenTheyAreFrom) {
  agent_.reply("admin.hubs.list", Step::result(Json::array({{{"id", 1}, {"name", "hub-a"}}})));
  agent_.reply("admin.users.list", Step::result({{"users", Json::array()}}));
  agent_.reply("admin.tokens.list", Step::result({{"tokens", Json::array()}}));
  agent_.reply("admin.exports.list", Step::result({{"exports", Json::array()}}));
  // Pairs each tab with the list call its screen makes, so that one loop covers all four.
  const std::pair<const char*, const char*> tabs[] = {
      {"hubs", "admin.hubs.list"}, {"users", "admin.users.list"}, {"tokens", "admin.tokens.list"},
      {"exports", "admin.exports.list"}};
  for (const auto& [tab, method] : tabs) {
    SCOPED_TRACE(tab);
    screen_.reset(new OperatorView(*st_, QString::fromLatin1(tab)));
    ASSERT_TRUE(settle());
    // Counted after the first load has settled, so that the difference below comes from the
    // refresh alone.
    const std::size_t before = agent_.count(method);
    bool done = false;
    st_->refresh([&] { done = true; });
    // The lists start to reload as the refresh ends, so their replies can still be on the way when
    // the callback runs. settle() waits for those too.
    ASSERT_TRUE(waitUntil([&] { return done; }) && settle());
    // Exactly one more call: a missing reload and a doubled one both fail here.
    EXPECT_EQ(agent_.count(method), before + 1);
  }
  // The agent goes away: what is shown is from before, and says so.
  st_->setConnected(false);
  // Replaced widgets wait for deleteLater and would still be found as children. Delivering the
  // deferred deletes first leaves only those now in use.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList notices;
  // The screen is not shown in a window, so isVisible() would be false for its children.
  // isVisibleTo() asks whether they would show if the screen did.
  for (LoadFailure* f : screen_->findChildren<LoadFailure*>())
    if (f->isVisibleTo(screen_.get())) notices << f->notice()->text();
  // The loop ended on the exports tab, so the one notice is about the orders. The time in it
  // varies, so only the text before and after it is compared.
  ASSERT_EQ(notices.size(), 1);
  EXPECT_TRUE(notices[0].startsWith("Showing the orders as of ")) << notices[0].toStdString();
  EXPECT_TRUE(notices[0].endsWith(": the Vornvale agent is not connected.")) << notices[0].toStdString();
}

// Walks the add-hub flow from one stopping point to the next, on the same view with the same typed
// fields. Each step scripts a reply that gets a little further, so the order of the steps matters.
TEST_F(OperatorTest, AddingAHubStopsAtEachPointAndNeverRegistersWithoutAHostKey) {
  agent_.reply("admin.hubs.list", Step::result(Json::array()));
  auto& v = make<OpHubsView>();
  EXPECT_FALSE(v.preflightButton()->isEnabled());
  v.nameField()->setText("hub-e");
  // A name alone is not enough; the button waits for the address as well.
  EXPECT_FALSE(v.preflightButton()->isEnabled());
  // The blanks around the address are deliberate: the calls below carry them unchanged, which
  // shows that the text is sent as typed.
  v.addressField()->setText(" hub-e.example ");
  EXPECT_TRUE(v.preflightButton()->isEnabled());

  // 1. The preflight fails: nothing more, fields kept.
  agent_.reply("admin.hubs.preflight", Step::error(-32000, "no route"));
  run([&](auto done) { v.addHub(done); });
  EXPECT_EQ(st_->toast(), QString("no route"));
  EXPECT_EQ(agent_.calls("admin.hubs.preflight").at(0).params, (Json{{"address", " hub-e.example "}}));
  // No host key: refused before any alert.
  agent_.reply("admin.hubs.preflight", Step::result({{"summary", "ok"}}));
  // The reply has a summary but no fingerprint. The flow ends before the operator is asked
  // anything, so there is no alert that could be confirmed by mistake.
  run([&](auto done) { v.addHub(done); });
  EXPECT_TRUE(alerts_->shown.empty());
  EXPECT_EQ(agent_.count("admin.hubs.add"), 0u);
  // 2. The operator cancels the host-key alert.
  agent_.reply("admin.hubs.preflight", Step::result({{"fingerprint", "SHA256:abc"}, {"summary", "Debian 12"}}));
  alerts_->answer(1);
  run([&](auto done) { v.addHub(done); });
  ASSERT_EQ(alerts_->shown.size(), 1u);
  EXPECT_EQ(alerts_->shown[0].message, "Register hub-e?");
  // The alert shows the host key from the preflight, and that same fingerprint is what the add
  // call sends later on.
  EXPECT_EQ(alerts_->shown[0].informative, "Host key SHA256:abc\nDebian 12");
  EXPECT_EQ(agent_.count("admin.hubs.add"), 0u);
  // 3. Registration fails: fields kept, no reload.
  agent_.reply("admin.hubs.add", Step::error(-32000, "name taken"));
  alerts_->answer(0);
  // Forgets the earlier calls, so that the list count below starts from zero and any call found
  // there belongs to what follows.
  agent_.clearCalls();
  run([&](auto done) { v.addHub(done); });
  EXPECT_EQ(st_->toast(), QString("name taken"));
  EXPECT_EQ(v.nameField()->text(), "hub-e");
  EXPECT_EQ(agent_.count("admin.hubs.list"), 0u);
  // Registered, the build fails to start: fields cleared and reloaded all the same.
  agent_.reply("admin.hubs.add", Step::result(Json::object()));
  agent_.reply("admin.hubs.build.set", Step::error(-32000, "builder busy"));
  alerts_->answer(0);
  // The fields still hold the hub from the failed attempt, so the same flow can run again without
  // retyping.
  run([&](auto done) { v.addHub(done); });
  // Two add calls were made since the calls were cleared, the refused one and this one, hence
  // back().
  EXPECT_EQ(agent_.calls("admin.hubs.add").back().params,
            (Json{{"name", "hub-e"}, {"address", " hub-e.example "}, {"fingerprint", "SHA256:abc"}}));
  // The add reply is an empty object, so the id read from it is 0.
  EXPECT_EQ(agent_.calls("admin.hubs.build.set").at(0).params, (Json{{"site_id", 0}}));
  EXPECT_EQ(st_->toast(), QString("builder busy"));
  EXPECT_EQ(v.nameField()->text(), "");
  EXPECT_EQ(v.addressField()->text(), "");
  // The one reload comes from the successful registration; the refused attempt before it made
  // none.
  EXPECT_EQ(agent_.count("admin.hubs.list"), 1u);
}

TEST_F(OperatorTest, UsersApproveRejectAndTypedDelete) {
  agent_.reply("admin.users.list", Step::result({{"users", {{{"id", 5}, {"email", "a@x"}, {"status", "pending"}}}}}));
  // The accounts come as a bare array and the users under a key, so one load covers both reply
  // shapes.
  agent_.reply("admin.tenants.list", Step::result(Json::array({{{"name", "Ada"}}})));
  auto& v = make<OpUsersView>();
  // The users are requested in all states, which is how the pending ones get into the list.
  EXPECT_EQ(agent_.calls("admin.users.list").at(0).params, (Json{{"state", "all"}}));
  ASSERT_EQ(v.users().size(), 1u);
  ASSERT_EQ(v.tenants().size(), 1u);
  agent_.reply("admin.users.approve", Step::result(Json::object()));
  run([&](auto done) { v.approve(v.users()[0], done); });
  EXPECT_EQ(agent_.calls("admin.users.approve").at(0).params, (Json{{"user_id", 5}}));
  EXPECT_EQ(st_->toast(), QString("approved"));
  // Two near misses, one in letter case and one with a trailing blank. Neither deletes anything,
  // so the typed word is compared exactly, without trimming.
  for (const char* word : {"delete", "DELETE "}) {
    alerts_->answer(0, {word});
    run([&](auto done) { v.remove(v.users()[0], done); });
  }
  EXPECT_EQ(agent_.count("admin.users.delete"), 0u);
  agent_.reply("admin.users.delete", Step::result(Json::object()));
  alerts_->answer(0, {"DELETE"});
  run([&](auto done) { v.remove(v.users()[0], done); });
  EXPECT_EQ(alerts_->shown.back().message, "Delete a@x?");
  // The call carries "confirm" beside the id, and it goes out only after the typed word matched.
  EXPECT_EQ(agent_.calls("admin.users.delete").at(0).params, (Json{{"user_id", 5}, {"confirm", true}}));
}

// With the service down, every list of the console says it could not be
// loaded, with the reason and "Try again", instead of "None." or nothing.
TEST_F(OperatorTest, ListsThatFailedSaySoAndTryAgain) {
  const std::string down = "Can't reach the service at 127.0.0.1:9: connection refused";
  for (const char* method : {"admin.users.list", "admin.tenants.list", "admin.tokens.list", "admin.exports.list"})
    agent_.reply(method, Step::error(-32000, down));
  const QString reason = QString::fromStdString(down);
  // Returns the failure texts now on screen. Deferred deletes are delivered first so that notices
  // replaced by a redraw are not counted.
  auto notices = [](QWidget* v) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList out;
    for (LoadFailure* f : v->findChildren<LoadFailure*>())
      if (f->isVisibleTo(v)) out << f->notice()->text();
    return out;
  };
  // Returns the visible label texts, used to tell an empty list, which says "None.", from one that
  // failed to load.
  auto texts = [](QWidget* v) {
    QStringList out;
    for (QLabel* l : v->findChildren<QLabel*>())
      if (l->isVisibleTo(v)) out << l->text();
    return out;
  };
  // One screen with two lists gives two notices, each naming its own list. Every screen is read as
  // soon as it is made because the next make() deletes it.
  EXPECT_EQ(notices(&make<OpUsersView>()),
            (QStringList{"Couldn't load the users: " + reason, "Couldn't load the accounts: " + reason}));
  EXPECT_EQ(notices(&make<OpTokensView>()), QStringList{"Couldn't load the API tokens: " + reason});
  auto& orders = make<OpExportsView>();
  EXPECT_EQ(notices(&orders), QStringList{"Couldn't load the orders: " + reason});
  EXPECT_FALSE(texts(&orders).contains("None."));

  // The new reply is in place before the click, since the click itself starts the reload.
  agent_.reply("admin.exports.list", Step::result({{"exports", Json::array()}}));
  orders.findChild<LoadFailure*>()->retryButton()->click();
  // The call count rises when the agent gets the request, which is before the view has the answer.
  // Waiting for no pending calls as well makes sure the redraw has happened.
  ASSERT_TRUE(waitUntil([&] { return agent_.count("admin.exports.list") == 2 && StateAccess::pendingCalls(*st_) == 0; }));
  EXPECT_EQ(notices(&orders), QStringList{});
  EXPECT_TRUE(texts(&orders).contains("None."));
}

TEST_F(OperatorTest, TokensFilterPruneAndRevoke) {
  // An active token, a revoked one and an entry that is not an object.
  agent_.reply("admin.tokens.list",
               Step::result(Json::array({{{"id", 1}, {"label", "ci"}, {"email", "a@x"}},
                                         {{"id", 2}, {"revoked_at", "2026-01-01T00:00:00Z"}},
                                         "junk"})));
  auto& v = make<OpTokensView>();
  // "junk" cannot be read as revoked, so it counts as active: with the switch off, the first and
  // third entries are shown.
  EXPECT_EQ(v.shown().size(), 2u);
  EXPECT_EQ(v.revokeButtons().size(), 2u);
  v.showRevokedSwitch()->setChecked(true);
  EXPECT_EQ(v.shown().size(), 3u);
  // Three rows but still two buttons, as the revoked token's row gets none.
  EXPECT_EQ(v.revokeButtons().size(), 2u);
  EXPECT_EQ(agent_.count("admin.tokens.list"), 1u);  // the switch only filters
  // A revoked token's row, without Revoke, is as tall as the others.
  testing::renderWidget(&v, QSize(1000, 700));
  // A set keeps each height once, so rows of equal height leave exactly one entry. Only direct
  // children are looked at, because widgets inside a row have heights of their own.
  std::set<int> heights;
  for (QWidget* row : v.content()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (row->isVisible()) heights.insert(row->height());
  EXPECT_EQ(heights.size(), 1u) << heights.size() << " heights among the rows";

  agent_.reply("admin.tokens.prune", Step::error(-32000, "later"));
  run([&](auto done) { v.prune(done); });
  EXPECT_EQ(st_->toast(), QString("later"));
  // A failed prune reloads the list as well, and the error is still the toast afterwards.
  EXPECT_EQ(agent_.count("admin.tokens.list"), 2u);
  agent_.reply("admin.tokens.revoke", Step::result(Json::object()));
  alerts_->answer(0);
  // Entry 2 is "junk". Its label and email read as empty, which leaves the blanks in the alert
  // text, and its id reads as 0.
  run([&](auto done) { v.revoke(v.tokens()[2], done); });
  EXPECT_EQ(alerts_->shown.back().informative, " of  stops working now.");
  EXPECT_EQ(agent_.calls("admin.tokens.revoke").at(0).params, (Json{{"token_id", 0}}));
  EXPECT_EQ(st_->toast(), QString("revoked"));
}

TEST_F(OperatorTest, ExportOrdersShipAndDelete) {
  // The empty "exports" makes the view fall back to "jobs". Order 9 is ready on media and order 10
  // is a link, so only one Ship button is expected.
  agent_.reply("admin.exports.list",
               Step::result({{"exports", Json::array()},
                             {"jobs", {{{"id", 9}, {"volume_name", "db"}, {"delivery", "media"}, {"state", "ready"}},
                                       {{"id", 10}, {"delivery", "link"}, {"state", "ready"}}}}}));
  auto& v = make<OpExportsView>();
  ASSERT_EQ(v.jobs().size(), 2u);
  EXPECT_EQ(v.shipButtons().size(), 1u);
  // Both fields are filled in, yet the cancel button decides and nothing is sent.
  alerts_->answer(1, {"x", "y"});
  run([&](auto done) { v.ship(9, done); });
  EXPECT_EQ(agent_.count("admin.exports.ship"), 0u);
  EXPECT_EQ(alerts_->shown.back().message, "Mark order #9 shipped");
  agent_.reply("admin.exports.ship", Step::result(Json::object()));
  alerts_->answer(0, {" UPS ", ""});
  run([&](auto done) { v.ship(9, done); });
  // Carrier and tracking go out as typed, blanks included, and an empty tracking number does not
  // hold the order back.
  EXPECT_EQ(agent_.calls("admin.exports.ship").at(0).params,
            (Json{{"job_id", 9}, {"carrier", " UPS "}, {"tracking", ""}}));
  EXPECT_EQ(st_->toast(), QString("marked shipped"));
  agent_.reply("admin.exports.delete", Step::result(Json::object()));
  alerts_->answer(0);
  run([&](auto done) { v.remove(10, done); });
  EXPECT_EQ(alerts_->shown.back().message, "Delete order #10?");
  EXPECT_EQ(agent_.calls("admin.exports.delete").at(0).params, (Json{{"job_id", 10}}));
}

// The replication and promotion states fail on their own: each says so,
// with what was last loaded still shown, and comes back on "Try again".
TEST_F(OperatorTest, HubsReplicationAndPromotionFailuresSaySo) {
  agent_.reply("admin.hubs.list", Step::result({{"hubs", Json::array({{{"id", 1}, {"name", "hub-a"}}})}}));
  agent_.reply("admin.hubs.replication", Step::error(-32000, "Can't reach the service"));
  agent_.reply("admin.hubs.promote_status", Step::error(-32000, "the service has not answered for 30 s"));
  auto& v = make<OpHubsView>();
  // The one on screen (a redraw's earlier ones wait to be deleted).
  auto notice = [&](const char* name) -> QString {
    // Looks the notice up by its object name, so that the replication and the promotion failures
    // can be checked apart. An empty result means that none is on screen.
    for (auto* f : v.findChildren<LoadFailure*>(name))
      if (f->isVisibleTo(&v)) return f->notice()->text();
    return QString();
  };
  // Nothing was loaded before, so the text is "Couldn't load". After one good load the same
  // failure reads "Couldn't refresh" and adds that older data is shown.
  EXPECT_EQ(notice("replicationFailure"), "Couldn't load the replication state: Can't reach the service");
  EXPECT_EQ(notice("promoteFailure"), "Couldn't load the promotion state: the service has not answered for 30 s");

  // Loaded once, then failing: what was loaded stays under the failure.
  agent_.reply("admin.hubs.replication", Step::result({{"summary", "all caught up"}}));
  agent_.reply("admin.hubs.promote_status", Step::result({{"state", "waiting for lag"}}));
  run([&](auto done) { v.load(done); });
  EXPECT_EQ(notice("replicationFailure"), "");
  EXPECT_EQ(notice("promoteFailure"), "");
  // Only the replication fails this time; the hubs and the promotion state keep answering.
  agent_.reply("admin.hubs.replication", Step::error(-32000, "Can't reach the service"));
  run([&](auto done) { v.load(done); });
  EXPECT_EQ(notice("replicationFailure"),
            "Couldn't refresh the replication state: Can't reach the service. Showing what was last loaded.");
  // The failed reload did not overwrite the stored state, which is what the notice promises.
  EXPECT_EQ(str(v.replication(), "summary"), "all caught up");
  EXPECT_NE(v.findChild<QWidget*>("replicationCard"), nullptr);
}

// Checks that clicks and direct setTab calls both switch the screen, and that coming back to a tab
// builds a new screen with a load of its own.
TEST_F(OperatorTest, ConsoleOpensOnHubsAndBuildsEachTabAfresh) {
  OperatorView view(*st_);
  EXPECT_EQ(view.tab(), "hubs");
  EXPECT_NE(qobject_cast<OpHubsView*>(view.screen()), nullptr);
  EXPECT_TRUE(view.segments()->button(0)->isChecked());
  view.segments()->button(1)->click();
  ASSERT_NE(qobject_cast<OpUsersView*>(view.screen()), nullptr);
  // Lets the first users screen finish its load before it is replaced, so that its call is certain
  // to be among those counted below.
  ASSERT_TRUE(settle());
  view.setTab("tokens");
  view.setTab("users");
  ASSERT_TRUE(settle());
  // One load for each of the two users screens; a cached screen would have left the count at 1.
  EXPECT_EQ(agent_.count("admin.users.list"), 2u);
  view.setTab("anything");
  EXPECT_NE(qobject_cast<OpHubsView*>(view.screen()), nullptr);
}

// Pictures with long names and many rows, written to the build folder to be
// looked at.
TEST_F(OperatorTest, ScreenshotsWithLongNamesAndManyRows) {
  Json hubs = Json::array();
  // Hubs 0, 4 and 8 get 50 extra letters in their names, so long and short rows stand side by
  // side. Hub 0 is the primary.
  for (int i = 0; i < 12; ++i)
    hubs.push_back({{"id", i}, {"name", "hub-" + std::to_string(i) + std::string(i % 4 ? 0 : 50, 'z')},
                    {"role", i == 0 ? "primary" : "replica"}, {"address", "hub-" + std::to_string(i) + ".eu-central.example.net"},
                    {"state", "healthy"}, {"sold_pct", 37.5}});
  agent_.reply("admin.hubs.list", Step::result({{"hubs", hubs}}));
  agent_.reply("admin.hubs.replication",
               Step::result({{"replicas", {{{"name", "hub-1"}, {"state", "streaming"}, {"lag", "2s"}}}}}));
  agent_.reply("admin.hubs.promote_status", Step::result({{"state", "waiting for lag"}, {"detail", "lag 12 s"}}));
  OperatorView view(*st_);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(testing::renderWidget(&view, QSize(1000, 1100)).save(QString::fromUtf8(VORN_BINARY_DIR) + QStringLiteral("/operator-hubs.png")));
  Json users = Json::array();
  // Every third user, from 0 on, is pending and the others are active, so the picture shows both
  // kinds of row.
  for (int i = 0; i < 20; ++i)
    users.push_back({{"id", i}, {"email", "user" + std::to_string(i) + "@a-very-long-company-domain-name.example.com"},
                     {"tenant_name", "Tenant " + std::to_string(i)}, {"state", i % 3 ? "active" : "pending"},
                     {"created_at", "2026-03-04T10:00:00Z"}});
  // Scripted before the tab is opened, since opening it loads the list.
  agent_.reply("admin.users.list", Step::result({{"users", users}}));
  view.setTab("users");
  ASSERT_TRUE(settle());
  testing::drainEvents();
  // Only the saving is checked here; how the rows look is left to whoever opens the picture.
  EXPECT_TRUE(testing::renderWidget(&view, QSize(1000, 900)).save(QString::fromUtf8(VORN_BINARY_DIR) + QStringLiteral("/operator-users.png")));
}

}  // namespace
}  // namespace vornvale
