// AppState on a virtual clock, talking to the scripted fake agent over a real
// socket; and table tests of its derived values.
#include "desktop/macos/core/Model.hpp"

#include <QDir>
#include <QThread>

#include <algorithm>
#include <set>

#include <limits>
#include <string>
#include <vector>

#include <QRegularExpression>

#include <atomic>

#include <gtest/gtest.h>

#include "cli/internal/limits/calls.hpp"
#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/CallLane.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/testing/FakeScheduler.hpp"
#include "desktop/macos/testing/CallAndWait.hpp"
#include "desktop/macos/testing/TestApp.hpp"
#include "tests/fakes/agent/fake_agent.hpp"
#include "tests/support/status_cases.hpp"
#include "cli/internal/sys/buildfacts.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"
#include "desktop/macos/testing/StateAccess.hpp"

namespace vornvale {
namespace {

using testing::callAndWait;
using vorn::fakes::FakeAgent;
using vorn::fakes::Step;
using Field = AppState::Field;
using testing::waitUntil;

std::vector<std::string> methods(const std::vector<vorn::fakes::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.method);
  return out;
}

// An AppState on the fake clock whose socket is the fake agent's.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    state = std::make_unique<AppState>(AppState::Options{clock, [this] { return agent.path(); }});
    QObject::connect(state.get(), &AppState::changed, [this](Field f) { changes.push_back(f); });
  }
  void TearDown() override {
    state.reset();
    agent.stop();
    testing::drainEvents();
    clock->dropPending();
  }

  void startAgent() { ASSERT_EQ(agent.start(), ""); }
  // Starts the agent and opens the client's connection without the state's
  // connect cycle (no refresh, no subscription, no timer).
  void attach() {
    startAgent();
    ASSERT_TRUE(state->rpc().connect(agent.path()).has_value());
    state->setConnected(true);
  }

  // Connects and waits for the first refresh to end.
  void connectAndSettle() {
    bool refreshed = false;
    QObject once;
    QObject::connect(state.get(), &AppState::refreshed, &once, [&] { refreshed = true; });
    state->connect();
    ASSERT_TRUE(state->connected());
    ASSERT_TRUE(waitUntil([&] { return refreshed; }));
  }

  // Runs a refresh and waits for it to finish.
  void refreshAndWait() {
    bool done = false;
    state->refresh([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
  }

  // Waits until every call the state made has been handled on the main thread.
  void settle() { ASSERT_TRUE(waitUntil([&] { return StateAccess::pendingCalls(*state) == 0; })); }

  // Once this answers, the agent has logged every request sent before it.
  void syncAgent() { (void)callAndWait(state->rpc(), "sync", Json::object(), 1e6); }

  void signedInAgent() {
    agent.reply("agent.version", Step::result({{"version", "1.4.0"}}));
    agent.reply("auth.status", Step::result({{"signed_in", true}, {"email", "a@b.c"}}));
  }

  // A state with the settings `o`, connected to a signed-in agent that lists
  // `volumes` volumes (v1, v2, ...) and answers what it was not told with an
  // empty object, its first refresh done.
  void connectSettled(AppState::Options o, int volumes = 0) {
    state = std::make_unique<AppState>(std::move(o));
    signedInAgent();
    if (volumes > 0) {
      Json vols = Json::array();
      for (int i = 1; i <= volumes; ++i) vols.push_back({{"id", i}, {"name", "v" + std::to_string(i)}});
      agent.reply("volumes.list", Step::result(vols));
    }
    agent.fallback(Step::result(Json::object()));
    startAgent();
    connectAndSettle();
    settle();
  }

  // Waits, with the main thread's events turning, until the agent has logged
  // `n` calls of `method`.
  bool calls(const std::string& method, std::size_t n) {
    return waitUntil([&] { return agent.count(method) >= n; });
  }

  std::shared_ptr<FakeScheduler> clock = std::make_shared<FakeScheduler>();
  FakeAgent agent;
  std::unique_ptr<AppState> state;
  std::vector<Field> changes;
};

// ---- connection cycle --------------------------------------------------

TEST_F(StateTest, OnChangeRedrawsForItsFieldsWhileTheReceiverLives) {
  int redraws = 0;
  auto receiver = std::make_unique<QObject>();
  state->onChange(receiver.get(), {Field::toast, Field::busy}, [&] { ++redraws; });
  state->setToast(QStringLiteral("hello"));
  state->setBusy(true);
  state->setConnected(false);  // not one of its fields
  EXPECT_EQ(redraws, 2);
  receiver.reset();
  state->setToast(std::nullopt);
  EXPECT_EQ(redraws, 2);
}

TEST_F(StateTest, AgentDownNamesThePathAndRetriesEveryTwoSeconds) {
  // Nothing listens yet.
  int attempts = 0;
  QObject::connect(state.get(), &AppState::changed, [&](Field f) { attempts += f == Field::agentError; });
  state->connect();
  EXPECT_FALSE(state->connected());
  ASSERT_TRUE(state->agentError().has_value());
  EXPECT_EQ(*state->agentError(), QString::fromStdString("the Vornvale agent is not running (" + agent.path() + ")"));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(clock->pendingLater(), 1u);
  EXPECT_EQ(clock->nextLater(), 2.0);

  // A second connect while a retry waits tries once more but schedules no second retry.
  state->connect();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(clock->pendingLater(), 1u);

  for (int i = 1; i <= 5; ++i) {
    clock->advance(1.9);
    EXPECT_EQ(attempts, 1 + i);
    clock->advance(0.1);
    EXPECT_EQ(attempts, 2 + i);
    EXPECT_EQ(clock->pendingLater(), 1u);
  }
  EXPECT_FALSE(state->connected());

  // The agent comes up: the next retry connects and clears the error.
  startAgent();
  clock->advance(2);
  EXPECT_TRUE(state->connected());
  EXPECT_FALSE(state->agentError().has_value());
  EXPECT_EQ(clock->pendingLater(), 0u);
  ASSERT_TRUE(calls("events.subscribe", 1));
  EXPECT_EQ(agent.accepted(), 1);
}

TEST_F(StateTest, AConnectWhileConnectedDoesNothing) {
  startAgent();
  connectAndSettle();
  state->connect();
  syncAgent();
  EXPECT_EQ(agent.accepted(), 1);
  EXPECT_EQ(state->rpc().generation(), 1u);
}

TEST_F(StateTest, ALostConnectionShowsWhyAndReconnects) {
  startAgent();
  connectAndSettle();
  agent.closeConnections();
  ASSERT_TRUE(waitUntil([&] { return !state->connected(); }));
  EXPECT_EQ(state->agentError(), QStringLiteral("the agent connection closed"));
  EXPECT_EQ(clock->nextLater(), clock->now() + 2.0);
  clock->advance(2);
  EXPECT_TRUE(state->connected());
  ASSERT_TRUE(calls("events.subscribe", 2));
  EXPECT_EQ(agent.accepted(), 2);
}

// An agent busy at start (or a computer waking) holds its answers and loses
// the subscription's: the first refresh goes ahead a few seconds later, the
// subscription is asked again (once, its answer coming late), and once the
// answers flow the sign-in state and the lists arrive and events reach the
// state.
TEST_F(StateTest, AHeldAgentLosingTheSubscriptionsAnswerHoldsNoStepOfTheStart) {
  agent.replies("events.subscribe", {Step::silence(), Step::result({{"subscribed", true}}).heldBy("awake")});
  agent.reply("agent.version", Step::result({{"version", "1.4.0"}}).heldBy("awake"));
  agent.reply("auth.status", Step::result({{"signed_in", true}, {"email", "a@b.c"}}).heldBy("awake"));
  agent.reply("volumes.list", Step::result(Json::parse(R"([{"id": 1, "name": "a"}])")));
  agent.fallback(Step::result(Json::object()));
  startAgent();
  bool refreshed = false;
  QObject once;
  QObject::connect(state.get(), &AppState::refreshed, &once, [&] { refreshed = true; });
  state->connect();
  ASSERT_TRUE(calls("events.subscribe", 1));
  clock->advance(2.9);
  syncAgent();
  EXPECT_EQ(agent.count("agent.version"), 0u);
  clock->advance(0.1);
  ASSERT_TRUE(calls("agent.version", 1));
  ASSERT_TRUE(calls("events.subscribe", 2));
  // The version is not waited for beyond its own time either.
  clock->advance(5);
  ASSERT_TRUE(calls("auth.status", 1));
  EXPECT_FALSE(state->authKnown());
  agent.release("awake");
  ASSERT_TRUE(waitUntil([&] { return refreshed; }));
  settle();
  EXPECT_TRUE(state->signedIn());
  EXPECT_EQ(state->volumes().size(), 1u);
  agent.publish("auth.changed", Json{{"signed_in", true}, {"email", "b@c.d"}});
  EXPECT_TRUE(waitUntil([&] { return state->accountKey() == QStringLiteral("in:b@c.d"); }));
  // The late answer to the second subscription is welcome: nothing asks a third.
  clock->advance(60);
  settle();
  EXPECT_EQ(agent.count("events.subscribe"), 2u);
}

// A status is this volume's only by the one rule whose answer it is: one of
// another volume (by id, by its digits, or by name where it gives no id) is
// not taken: the volume keeps its own last status, shown as not refreshed
// with why, and draws none of the other's figures; a volume with no status
// of its own yet says why it has none.
TEST_F(StateTest, AnotherVolumesStatusIsNeverTakenAsThisOnes) {
  signedInAgent();
  agent.reply("volumes.list", Step::result(Json::parse(R"([{"id": 7, "name": "docs"}, {"id": 8, "name": "logs"}])")));
  const Json own = vorn::testsupport::syncedStatus(7);
  auto answer = std::make_shared<std::atomic<int>>(-1);  // the case answered for docs; -1: its own
  const struct {
    Json volume;
    const char* another;  // empty: the status is docs's
  } cases[] = {
      {{{"id", 12}, {"name", "vault"}}, "volume 12 (vault)"},
      {{{"id", "12"}}, "volume 12"},
      {{{"name", "vault"}}, "vault"},
      {{{"id", 12}, {"name", "docs"}}, "volume 12 (docs)"},
      {{{"id", "07"}, {"name", "vault"}}, ""},
      {{{"name", "docs"}}, ""},
  };
  auto theirs = [&](int i) {
    Json s = vorn::testsupport::syncedStatus(7);
    s["volume"] = cases[i].volume;
    s["usage"] = {{"used_bytes", 7000000000}};
    s["appliance"]["pending_bytes"] = 7000000000;
    return s;
  };
  std::vector<Json> answers;
  for (std::size_t i = 0; i < std::size(cases); ++i) answers.push_back(theirs(static_cast<int>(i)));
  agent.reply("volumes.status", Step::resultOf([own, answer, answers](const Json& p) {
                const int i = answer->load();
                if (p.value("volume_id", 0) == 8) return answers[0];
                return i < 0 ? own : answers[static_cast<std::size_t>(i)];
              }));
  agent.fallback(Step::result(Json::object()));
  startAgent();
  connectAndSettle();
  settle();
  const Json docs = state->volumes().at(0), logs = state->volumes().at(1);
  ASSERT_EQ(state->statuses().at(7), own);
  EXPECT_EQ(state->offsiteState(docs).text, "100% \u00b7 synced");
  EXPECT_FALSE(state->statuses().contains(8));
  EXPECT_EQ(state->offsiteState(logs).text,
            "status unknown \u00b7 the service answered with another volume's status (volume 12 (vault))");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.volume.dump());
    answer->store(static_cast<int>(i));
    refreshAndWait();
    settle();
    const std::string another = c.another;
    EXPECT_EQ(state->statusOfAnother(7), !another.empty());
    if (another.empty()) {
      EXPECT_EQ(state->statuses().at(7), answers[i]);
      EXPECT_FALSE(state->statusAsOf(docs).has_value());
    } else {
      const QString why = QString::fromStdString("the service answered with another volume's status (" + another + ")");
      EXPECT_EQ(state->statuses().at(7), own);
      ASSERT_TRUE(state->statusAsOf(docs).has_value());
      EXPECT_EQ(state->offsiteState(docs).text, state->staleNote(*state->statusAsOf(docs), "the status: " + why));
      EXPECT_TRUE(state->volumesStaleNote().endsWith(why)) << state->volumesStaleNote().toStdString();
    }
    answer->store(-1);
    refreshAndWait();
    settle();
    EXPECT_EQ(state->statuses().at(7), own);
    EXPECT_FALSE(state->statusOfAnother(7));
    EXPECT_EQ(state->offsiteState(docs).text, "100% \u00b7 synced");
  }
}

// ---- the full refresh --------------------------------------------------

TEST_F(StateTest, ASignedOutRefreshMakesExactlyTheListedCalls) {
  agent.reply("agent.version", Step::result({{"version", "1.4.0"}}));
  agent.reply("auth.status", Step::result({{"signed_in", false}}));
  startAgent();
  connectAndSettle();
  syncAgent();
  EXPECT_EQ(methods(agent.calls()), (std::vector<std::string>{"events.subscribe", "agent.version", "auth.status",
                                                              "vm.status", "mount.state", "sync"}));
  for (const auto& c : agent.calls()) EXPECT_FALSE(c.hasParams) << c.method;
  EXPECT_EQ(state->agentVersion(), "1.4.0");

  // The version is known now: a second refresh does not ask for it.
  agent.clearCalls();
  refreshAndWait();
  syncAgent();
  EXPECT_EQ(methods(agent.calls()), (std::vector<std::string>{"auth.status", "vm.status", "mount.state", "sync"}));
}

TEST_F(StateTest, ASignedInRefreshAsksForEverythingAndEveryVolume) {
  signedInAgent();
  agent.reply("volumes.list", Step::result(Json::parse(R"([{"id": 1, "name": "a"}, {"id": 2, "name": "b"}])")));
  startAgent();
  connectAndSettle();
  syncAgent();
  auto calls = methods(agent.calls());
  // The subscription goes out first, answered before the refresh begins.
  const std::vector<std::string> head = {"events.subscribe", "agent.version", "auth.status", "vm.status",
                                         "mount.state", "volumes.list", "account", "stores.list",
                                         "appliance.orphans", "appliance.list"};
  ASSERT_GE(calls.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + head.size()), head);
  EXPECT_EQ(agent.count("volumes.status"), 2u);
  EXPECT_EQ(agent.count("recoveries.list_for_volume"), 2u);
  std::set<std::int64_t> asked;
  for (const auto& c : agent.calls("volumes.status")) asked.insert(c.params.at("volume_id").get<std::int64_t>());
  EXPECT_EQ(asked, (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(agent.count("events.subscribe"), 1u);
}

// A sign-in made elsewhere while the first refresh runs (its auth.status
// already answered "signed out") reaches the state by its event: the
// connection subscribed before that refresh began.
TEST_F(StateTest, ASignInDuringTheFirstRefreshIsNoticedByItsEvent) {
  agent.reply("agent.version", Step::result({{"version", "1.4.0"}}));
  agent.reply("auth.status", Step::result({{"signed_in", false}}));
  agent.reply("vm.status", Step::result(Json::object()).heldBy("vm"));
  agent.fallback(Step::result(Json::object()));
  startAgent();
  state->connect();
  ASSERT_TRUE(calls("vm.status", 1));
  agent.publish("auth.changed", Json{{"signed_in", true}, {"email", "a@b.c"}});
  EXPECT_TRUE(waitUntil([&] { return state->signedIn(); }));
  agent.release("vm");
  settle();
  EXPECT_EQ(state->accountKey(), QStringLiteral("in:a@b.c"));
}

// Signed out, each tick reads the sign-in state again: a sign-in made
// elsewhere is noticed without any event, and the same tick loads the lists.
TEST_F(StateTest, WhileSignedOutEachTickReadsTheSignInStateAgain) {
  agent.reply("agent.version", Step::result({{"version", "1.4.0"}}));
  agent.replies("auth.status", {Step::result({{"signed_in", false}}), Step::result({{"signed_in", false}}),
                                Step::result({{"signed_in", true}, {"email", "a@b.c"}})});
  agent.reply("volumes.list", Step::result(Json::parse(R"([{"id": 1, "name": "a"}])")));
  agent.fallback(Step::result(Json::object()));
  startAgent();
  connectAndSettle();
  settle();
  for (int tick = 1; tick <= 2; ++tick) {
    clock->advance(15);
    ASSERT_TRUE(calls("auth.status", 1 + tick)) << tick;
    settle();
  }
  EXPECT_TRUE(state->signedIn());
  EXPECT_EQ(state->volumes().size(), 1u);
  EXPECT_EQ(agent.count("volumes.list"), 1u);
}

// Another account signing in clears the previous one's lists, statuses,
// copies and selection before anyone hears of the new account; the new
// account's lists are loaded, and a list asked for the previous account
// that answers late is dropped.
TEST_F(StateTest, AnAccountSwitchClearsThePreviousAccountsListsAtOnce) {
  Json volumesA = Json::parse(R"([{"id": 1, "name": "a1"}, {"id": 2, "name": "a2"}])");
  const Json volumesB = Json::parse(R"([{"id": 9, "name": "b9"}])");
  signedInAgent();
  agent.replies("volumes.list", {Step::result(volumesA), Step::result(volumesA).heldBy("late"),
                                 Step::result(volumesB)});
  agent.reply("account", Step::result({{"plan", "a-plan"}}));
  agent.reply("stores.list", Step::result(Json::parse(R"([{"id": 4, "name": "a-store"}])")));
  agent.reply("volumes.status", Step::result({{"sync", {{"state", "idle"}}}}));
  agent.fallback(Step::result(Json::object()));
  startAgent();
  connectAndSettle();
  settle();
  state->setSelectedVolume(1);
  ASSERT_EQ(state->statuses().size(), 2u);
  // A refresh for a@b.c whose volume list answers only after the switch.
  state->refresh();
  ASSERT_TRUE(calls("volumes.list", 2));

  struct Seen {
    std::size_t volumes, statuses, stores, copies;
    bool account, selected, loaded;
    QString capacity;
  };
  std::optional<Seen> atSwitch;
  QObject watcher;
  state->onChange(&watcher, {Field::auth}, [&] {
    if (atSwitch || state->accountKey() != QStringLiteral("in:b@x.y")) return;
    atSwitch = Seen{state->volumes().size(), state->statuses().size(), state->stores().size(),
                    state->readyCopies().size(),  !state->account().empty(), state->selectedVolume().has_value(),
                    state->loaded(AppState::List::volumes), state->capacityLine()};
  });
  agent.reply("auth.status", Step::result({{"signed_in", true}, {"email", "b@x.y"}}));
  agent.reply("account", Step::result({{"plan", "b-plan"}}));
  agent.reply("stores.list", Step::result(Json::array()));
  agent.publish("auth.changed", Json{{"signed_in", true}, {"email", "b@x.y"}});
  ASSERT_TRUE(waitUntil([&] { return atSwitch.has_value(); }));
  EXPECT_EQ(atSwitch->volumes, 0u);
  EXPECT_EQ(atSwitch->statuses, 0u);
  EXPECT_EQ(atSwitch->stores, 0u);
  EXPECT_EQ(atSwitch->copies, 0u);
  EXPECT_FALSE(atSwitch->account);
  EXPECT_FALSE(atSwitch->selected);
  EXPECT_FALSE(atSwitch->loaded);  // "loading", never an empty list of the new account
  EXPECT_EQ(atSwitch->capacity, "\u2026 / \u2026");  // nor a plan of 0 GB

  // The event itself refreshes nothing; the next refresh loads b@x.y's lists.
  syncAgent();
  EXPECT_EQ(agent.count("volumes.list"), 2u);
  state->refresh();
  ASSERT_TRUE(calls("volumes.list", 3));
  ASSERT_TRUE(waitUntil([&] { return state->volumes() == asObjectList(volumesB); }));
  agent.release("late");
  settle();
  EXPECT_EQ(state->volumes(), asObjectList(volumesB));
  EXPECT_EQ(str(state->account(), "plan"), QStringLiteral("b-plan"));
  std::set<std::int64_t> shown;
  for (const auto& [id, status] : state->statuses()) shown.insert(id);
  EXPECT_EQ(shown, std::set<std::int64_t>{9});
}

// Each list applies as it arrives, whatever the others do; the appliances
// wait only for the engine's state they are judged by, the statuses and
// copies only for the volume list they read; the refresh ends once all it
// asked for is in.
TEST_F(StateTest, EachListAppliesAsItArrives) {
  AppState::Options o{clock, [this] { return agent.path(); }};
  o.refreshWidth = 8;  // the whole group at once, held
  state = std::make_unique<AppState>(o);
  QObject::connect(state.get(), &AppState::changed, [this](Field f) { changes.push_back(f); });
  signedInAgent();
  const std::vector<std::pair<std::string, Json>> group = {
      {"vm.status", Json{{"status", "Running"}}},
      {"mount.state", Json::parse(R"([{"name": "a", "mountpoint": "/m/a"}])")},
      {"volumes.list", Json::parse(R"([{"id": 1, "name": "a"}])")},
      {"account", Json{{"plan", "team"}}},
      {"stores.list", Json::parse(R"([{"id": 9}])")},
      {"appliance.orphans", Json::parse(R"([{"container": "old"}])")},
      {"appliance.list", Json::parse(R"([{"container": "vorn-a", "status": "Up 2 hours"}])")},
  };
  for (const auto& [m, v] : group) agent.reply(m, Step::result(v).heldBy(m));
  agent.reply("volumes.status", Step::result({{"appliance", {{"online", true}}}}).heldBy("status"));
  agent.reply("recoveries.list_for_volume",
              Step::result({{"recoveries", Json::array({Json{{"id", 5}, {"state", "ready"}}})}}).heldBy("copies"));
  attach();
  state->setAgentVersion("1.4.0");  // skip the version call
  bool done = false;
  state->refresh([&] { done = true; });
  ASSERT_TRUE(calls("appliance.list", 1));
  changes.clear();

  // Released last call first: each applies at once, but the appliances
  // wait for the engine's state.
  const std::map<std::string, Field> field = {{"mount.state", Field::mounts}, {"volumes.list", Field::volumes},
                                              {"account", Field::account}, {"stores.list", Field::stores}};
  for (auto it = group.rbegin(); it + 1 != group.rend(); ++it) {
    const std::size_t before = StateAccess::pendingCalls(*state);
    agent.release(it->first);
    if (auto f = field.find(it->first); f != field.end()) {
      EXPECT_TRUE(waitUntil([&] { return !changes.empty() && changes.back() == f->second; })) << it->first;
    } else {
      ASSERT_TRUE(waitUntil([&] { return StateAccess::pendingCalls(*state) < before; })) << it->first;
      EXPECT_TRUE(changes.empty()) << "applied before vm.status: " << it->first;
    }
  }
  // The volume list started the statuses and copies.
  ASSERT_TRUE(calls("volumes.status", 1));
  ASSERT_TRUE(calls("recoveries.list_for_volume", 1));
  changes.clear();
  agent.release("vm.status");
  ASSERT_TRUE(waitUntil([&] { return changes.size() >= 3; }));
  EXPECT_EQ(changes, (std::vector<Field>{Field::vm, Field::orphans, Field::localAppliances}));
  EXPECT_FALSE(done);  // statuses and copies are still held

  // A refresh meanwhile asks only what is not being asked already, and
  // waits for none of it.
  agent.clearCalls();
  bool second = false;
  state->refresh([&] { second = true; });
  ASSERT_TRUE(waitUntil([&] { return second; }));
  syncAgent();
  EXPECT_EQ(agent.count("volumes.status"), 0u);
  EXPECT_EQ(agent.count("recoveries.list_for_volume"), 0u);
  EXPECT_EQ(agent.count("volumes.list"), 1u);

  agent.release("copies");
  agent.release("status");
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(state->localAppliances(), (std::map<QString, QString>{{"vorn-a", "Up 2 hours"}}));
  EXPECT_EQ(state->orphans().size(), 1u);
  EXPECT_EQ(state->statuses().at(1), Json({{"appliance", {{"online", true}}}}));
  EXPECT_EQ(state->readyCopies().size(), 1u);
}

TEST_F(StateTest, ATimedOutListKeepsItsValueAndTheRestStillApplies) {
  signedInAgent();
  agent.reply("volumes.list", Step::silence());
  agent.reply("account", Step::result({{"plan", "pro"}}));
  agent.reply("stores.list", Step::result(Json::parse(R"([{"id": 3}])")));
  attach();
  state->setAgentVersion("1.4.0");
  const JsonList old = {Json{{"id", 5}, {"name", "old"}}};
  state->setVolumes(old);
  bool done = false;
  state->refresh([&] { done = true; });
  // Everything but volumes.list has answered, and applied.
  ASSERT_TRUE(calls("appliance.list", 1));
  ASSERT_TRUE(waitUntil([&] { return StateAccess::pendingCalls(*state) == 1; }));
  EXPECT_EQ(state->account(), Json({{"plan", "pro"}}));
  EXPECT_EQ(state->stores(), (JsonList{Json{{"id", 3}}}));

  clock->advance(30);  // the agent's own limit for the service: the app still waits
  testing::drainEvents();
  EXPECT_FALSE(done);
  clock->advance(10);  // volumes.list times out
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(state->volumes(), old);
  // Statuses were asked for the volumes as they stood.
  EXPECT_EQ(agent.calls("volumes.status").at(0).params, Json({{"volume_id", 5}}));
}

// A list whose load failed is remembered with its reason: never loaded, it
// is unavailable (not empty) and the account box reads "—"; once loaded, a
// later failure keeps the data and calls it stale; a success clears it.
TEST_F(StateTest, FailedLoadsAreRememberedWithTheirReason) {
  signedInAgent();
  agent.replies("volumes.list", {Step::error(-32000, "GET /v1/volumes: 503"),
                                 Step::result(Json::parse(R"([{"id": 1, "size_bytes": 1073741824}])")),
                                 Step::error(-32000, "GET /v1/volumes: 502")});
  agent.replies("account", {Step::error(-32000, "GET /v1/account: 503"),
                            Step::result({{"purchased_capacity_bytes", 2147483648LL}})});
  attach();
  using L = AppState::List;
  EXPECT_FALSE(state->loadError(L::volumes));
  EXPECT_FALSE(state->unavailable(L::volumes));
  refreshAndWait();
  EXPECT_EQ(state->loadError(L::volumes), QString("GET /v1/volumes: 503"));
  EXPECT_TRUE(state->unavailable(L::volumes));
  EXPECT_TRUE(state->unavailable(L::account));
  EXPECT_EQ(state->loadNotice(L::volumes, "your volumes"), "Couldn't load your volumes: GET /v1/volumes: 503");
  EXPECT_EQ(state->capacityLine(), "\u2014 / \u2014");
  EXPECT_NE(std::find(changes.begin(), changes.end(), Field::loadErrors), changes.end());

  refreshAndWait();
  EXPECT_FALSE(state->loadError(L::volumes));
  EXPECT_FALSE(state->unavailable(L::account));
  EXPECT_EQ(state->loadNotice(L::volumes, "your volumes"), "");
  EXPECT_EQ(state->capacityLine(), gb(1073741824) + " / " + gb(2147483648LL));

  refreshAndWait();
  EXPECT_EQ(state->volumes().size(), 1u);
  EXPECT_FALSE(state->unavailable(L::volumes));
  EXPECT_EQ(state->loadNotice(L::volumes, "your volumes"),
            "Couldn't refresh your volumes: GET /v1/volumes: 502. Showing what was last loaded.");
  EXPECT_EQ(state->capacityLine(), gb(1073741824) + " / " + gb(2147483648LL));
}

TEST_F(StateTest, WithTheEngineStoppedAppliancesEmptyAndOrphansStay) {
  signedInAgent();
  agent.reply("vm.status", Step::result({{"status", "Stopped"}}));
  agent.reply("appliance.orphans", Step::result(Json::parse(R"([{"container": "new"}])")));
  agent.reply("appliance.list", Step::result(Json::parse(R"([{"container": "x", "status": "Up"}])")));
  attach();
  const JsonList orphans = {Json{{"container", "kept"}}};
  state->setOrphans(orphans);
  state->setLocalAppliances({{"x", "Up"}});
  refreshAndWait();
  EXPECT_EQ(state->orphans(), orphans);
  EXPECT_TRUE(state->localAppliances().empty());
}

TEST_F(StateTest, RunningEngineReadsAppliancesLaterEntriesWinAndFailuresKeep) {
  signedInAgent();
  agent.reply("vm.status", Step::result({{"status", "Running"}}));
  agent.replies("appliance.list",
                {Step::result(Json::parse(R"([{"container": "c", "status": "Up 1"}, {"container": "c", "status": "Exited"},
                                             {"container": "d", "status": 5}, "junk"])")),
                 Step::error(-32002, "docker failed")});
  agent.reply("appliance.orphans", Step::result("not a list"));
  attach();
  refreshAndWait();
  EXPECT_EQ(state->localAppliances(), (std::map<QString, QString>{{"c", "Exited"}, {"d", "5"}, {"", ""}}));
  EXPECT_TRUE(state->orphans().empty());
  refreshAndWait();  // appliance.list fails: the map stays
  EXPECT_EQ(state->localAppliances().size(), 3u);
}

TEST_F(StateTest, AVersionReplyWithoutVersionIsAskedAgain) {
  agent.replies("agent.version", {Step::result({{"os", "darwin"}}), Step::result("1.0"), Step::result({{"version", 7}})});
  attach();
  refreshAndWait();
  EXPECT_EQ(state->agentVersion(), "");
  refreshAndWait();
  EXPECT_EQ(state->agentVersion(), "");
  refreshAndWait();
  EXPECT_EQ(state->agentVersion(), "7");
  refreshAndWait();
  syncAgent();
  EXPECT_EQ(agent.count("agent.version"), 3u);
}

TEST_F(StateTest, FailedCallsKeepEveryValueAndOddShapesReadEmpty) {
  signedInAgent();
  agent.replies("auth.status", {Step::result({{"signed_in", 1}, {"email", "x@y"}}), Step::error(-32000, "down")});
  agent.reply("vm.status", Step::result("a string"));
  agent.reply("mount.state", Step::result({{"not", "a list"}}));
  attach();
  state->setVm(Json{{"status", "Running"}});
  refreshAndWait();
  EXPECT_TRUE(state->signedIn());  // the number 1 counts
  EXPECT_EQ(state->vm(), Json::object());
  EXPECT_TRUE(state->mounts().empty());
  refreshAndWait();  // auth.status fails: still signed in
  EXPECT_EQ(state->auth(), Json({{"signed_in", 1}, {"email", "x@y"}}));
}

// ---- the timer ---------------------------------------------------------

TEST_F(StateTest, TicksRefreshEvery15sOnlyWhileConnectedAndIdle) {
  signedInAgent();
  startAgent();
  connectAndSettle();
  EXPECT_EQ(clock->repeaters(), 2u);  // the refresh timer and the agent watch
  syncAgent();
  const auto base = agent.count("auth.status");

  clock->advance(15);
  ASSERT_TRUE(calls("auth.status", base + 1));

  settle();
  state->setBusy(true);
  clock->advance(15);
  syncAgent();
  EXPECT_EQ(agent.count("auth.status"), base + 1);
  // Screens may still refresh while busy.
  refreshAndWait();
  EXPECT_EQ(agent.count("auth.status"), base + 2);
  state->setBusy(false);
  settle();

  // Signed out, a tick reads the sign-in state all the same.
  state->setAuth(Json{{"signed_in", false}});
  clock->advance(15);
  ASSERT_TRUE(calls("auth.status", base + 3));
  settle();

  state->setAuth(Json{{"signed_in", true}});
  clock->advance(14.9);
  syncAgent();
  EXPECT_EQ(agent.count("auth.status"), base + 3);
  clock->advance(0.1);
  ASSERT_TRUE(calls("auth.status", base + 4));

  // Disconnected: the timer keeps ticking and skipping.
  agent.stop();
  ASSERT_TRUE(waitUntil([&] { return !state->connected(); }));
  EXPECT_EQ(clock->repeaters(), 1u);  // the agent watch ends with the connection
}

// A frozen agent (connected, answering nothing while calls wait) is told
// apart from a slow call: after 20 s of silence the state says so, with the
// time of the agent's last answer; the agent's next words end it.
TEST_F(StateTest, AnAgentSilentFor20sWhileCallsWaitIsStalled) {
  signedInAgent();
  startAgent();
  connectAndSettle();
  settle();
  syncAgent();

  // A long call while the agent answers the rest: not stalled.
  agent.reply("appliance.deploy", Step::silence());
  agent.reply("agent.version", Step::result({{"version", "1.4.0"}}));
  state->rpc().call("appliance.deploy", Json{{"volume_id", 1}}, 1800, [](RPCResult) {});
  const auto probes = agent.count("agent.version");
  for (int i = 0; i < 6; ++i) {
    clock->advance(5);
    // Whatever the watch asked on the way has been answered.
    ASSERT_TRUE(waitUntil([&] { return state->rpc().pendingCount() == 1; }));
  }
  EXPECT_GE(agent.count("agent.version"), probes + 2);
  EXPECT_FALSE(state->agentStalled());
  EXPECT_EQ(state->stalledNotice(), QString());

  // Frozen: nothing answers any more.
  agent.clearScripts();
  agent.fallback(Step::silence());
  clock->advance(5);  // hears the last probe's answer
  changes.clear();
  state->refresh();
  clock->advance(15);
  EXPECT_FALSE(state->agentStalled());
  clock->advance(5);
  EXPECT_TRUE(state->agentStalled());
  EXPECT_EQ(std::count(changes.begin(), changes.end(), Field::agentStalled), 1);
  const QString notice = state->stalledNotice();
  EXPECT_TRUE(notice.startsWith("The Vornvale agent is not answering: not updated since ")) << notice.toStdString();
  EXPECT_TRUE(QRegularExpression("since \\d\\d:\\d\\d\\.$").match(notice).hasMatch()) << notice.toStdString();
  clock->advance(30);
  EXPECT_TRUE(state->agentStalled());
  EXPECT_TRUE(state->connected());

  // It speaks again.
  const auto heard = state->rpc().heard();
  agent.publish("volumes.progress", Json::object(), true);
  ASSERT_TRUE(waitUntil([&] { return state->rpc().heard() > heard; }));
  clock->advance(5);
  EXPECT_FALSE(state->agentStalled());
  EXPECT_EQ(state->stalledNotice(), QString());
}

// ---- events ------------------------------------------------------------

TEST_F(StateTest, EventsUpdateTheirFields) {
  startAgent();
  connectAndSettle();
  settle();
  changes.clear();

  agent.publish("auth.changed", Json{{"signed_in", true}});
  agent.publish("vm.changed", Json{{"status", "Running"}});
  agent.publish("mount.changed", Json::parse(R"([{"name": "a", "mountpoint": "/m"}, 3])"));
  agent.publish("volumes.changed", Json::parse(R"([{"id": 1}])"));
  agent.publish("volumes.progress", Json{{"message", "resizing"}});
  agent.publish("something.else", Json{{"message", "x"}});
  agent.publish("vm.progress", Json{{"step", "start"}, {"message", "Starting the engine"}});
  ASSERT_TRUE(waitUntil([&] { return state->toast().has_value(); }));
  EXPECT_EQ(changes, (std::vector<Field>{Field::auth, Field::vm, Field::mounts, Field::volumes, Field::toast}));
  EXPECT_TRUE(state->signedIn());
  EXPECT_TRUE(state->engineRunning());
  EXPECT_EQ(state->mounts(), (JsonList{Json{{"name", "a"}, {"mountpoint", "/m"}}, Json::object()}));
  EXPECT_EQ(state->volumes(), (JsonList{Json{{"id", 1}}}));
  EXPECT_EQ(*state->toast(), "Starting the engine");

  agent.publish("appliance.progress", Json{{"volume_id", 1}, {"message", "Pulling the image"}});
  ASSERT_TRUE(waitUntil([&] { return state->toast() == QStringLiteral("Pulling the image"); }));

  // Odd payloads read as empty values; no event triggers a refresh.
  agent.clearCalls();
  agent.publish("vm.changed", std::nullopt);
  agent.publish("auth.changed", Json::array());
  agent.publish("volumes.changed", Json{{"not", "a list"}});
  ASSERT_TRUE(waitUntil([&] { return state->vm() == Json::object() && state->volumes().empty(); }));
  EXPECT_FALSE(state->signedIn());
  syncAgent();
  EXPECT_EQ(methods(agent.calls()), std::vector<std::string>{"sync"});
}

TEST_F(StateTest, EventCalledDirectly) {
  state->event("mount.changed", Json::parse(R"([{"name": "v"}])"));
  EXPECT_EQ(state->mountOf("v"), QString(""));
  state->event("vm.progress", std::nullopt);
  EXPECT_EQ(state->toast(), QString(""));
  state->event("volumes.progress", Json{{"message", "x"}});
  EXPECT_EQ(state->toast(), QString(""));
}

// ---- statuses and copies -----------------------------------------------

TEST_F(StateTest, RefreshStatuses) {
  agent.fallback(Step::silence());
  agent.replies("volumes.status", {Step::silence(), Step::result(nullptr), Step::result({{"offsite", {{"percent", 5}}}})});
  attach();
  state->setVolumes({Json{{"id", 1}}, Json{{"id", 2}}, Json{{"name", "no id"}}});
  StateAccess::setStatuses(*state, {{1, Json{{"old", true}}}, {7, Json{{"deleted", true}}}});
  changes.clear();
  bool done = false;
  state->refreshStatuses([&] { done = true; });
  // A volume without a usable id names no volume: nothing is asked for it.
  ASSERT_TRUE(calls("volumes.status", 2));
  auto calls = agent.calls("volumes.status");
  EXPECT_EQ(calls[0].params, Json({{"volume_id", 1}}));
  EXPECT_EQ(calls[1].params, Json({{"volume_id", 2}}));
  // 2 answered and its answer handled on the main thread.
  ASSERT_TRUE(waitUntil([&] { return StateAccess::pendingCalls(*state) == 1; }));
  EXPECT_FALSE(done);
  clock->advance(40);  // the first one times out
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(agent.calls("volumes.status").size(), 2u);
  // The status that timed out is now older than a failed call.
  EXPECT_EQ(changes, (std::vector<Field>{Field::statuses, Field::loadErrors}));
  EXPECT_EQ(state->statuses(), (std::map<std::int64_t, Json>{{1, Json{{"old", true}}},
                                                              {2, Json::object()},
                                                              {7, Json{{"deleted", true}}}}));

  // Every call fails: the entries stay and nothing is assigned.
  agent.reply("volumes.status", Step::error(-32000, "boom"));
  state->setVolumes({Json{{"id", 1}}});
  changes.clear();
  done = false;
  state->refreshStatuses([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // Only why it failed is new.
  EXPECT_EQ(changes, std::vector<Field>{Field::loadErrors});
  EXPECT_EQ(state->statusFailure(1), "boom");
  EXPECT_EQ(state->statuses().at(1), Json({{"old", true}}));

  // No volumes: nothing is asked and nothing changes.
  state->setVolumes({});
  changes.clear();
  done = false;
  state->refreshStatuses([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(changes.empty());
}

// Figures and states older than a failed refresh say when they are from and
// claim nothing: a synced volume whose status call failed no longer reads
// "100% · synced", the list is not "all synced", and the next good refresh
// clears it. A lost connection ages them the same way.
TEST_F(StateTest, StatesOlderThanAFailedRefreshSayWhenTheyAreFrom) {
  QDateTime now(QDate(2026, 12, 14), QTime(11, 2));
  state = std::make_unique<AppState>(AppState::Options{clock, [this] { return agent.path(); }, [&] { return now; }});
  QObject::connect(state.get(), &AppState::changed, [this](Field f) { changes.push_back(f); });
  signedInAgent();
  agent.reply("volumes.list", Step::result(Json::array({Json{{"id", 1}, {"name", "alpha"}}, Json{{"id", 2}, {"name", "beta"}}})));
  agent.reply("volumes.status", Step::resultOf(vorn::testsupport::syncedStatusAsked));
  agent.fallback(Step::result(Json::object()));
  startAgent();
  connectAndSettle();
  settle();
  const Json alpha = state->volumes().at(0);
  EXPECT_EQ(state->offsiteState(alpha).text, "100% \u00b7 synced");
  EXPECT_TRUE(state->allSynced());
  EXPECT_EQ(state->volumesAsOf(), std::nullopt);
  EXPECT_EQ(state->statusAsOf(alpha), std::nullopt);

  // The service stops answering: the list and the statuses fail.
  now = now.addSecs(15 * 60);
  agent.reply("volumes.list", Step::error(-32000, "can't reach the service"));
  agent.reply("volumes.status", Step::error(-32000, "can't reach the service"));
  changes.clear();
  refreshAndWait();
  EXPECT_NE(std::find(changes.begin(), changes.end(), Field::loadErrors), changes.end());
  EXPECT_EQ(state->statusAsOf(alpha), QDateTime(QDate(2026, 12, 14), QTime(11, 2)));
  EXPECT_EQ(state->volumesAsOf(), QDateTime(QDate(2026, 12, 14), QTime(11, 2)));
  // The whole names what failed.
  EXPECT_EQ(state->volumesStaleNote(), "as of 11:02 \u2014 couldn't refresh the volume list: can't reach the service");
  const Label stale = state->offsiteState(alpha);
  // It names what failed.
  EXPECT_EQ(stale.text, "as of 11:02 \u2014 couldn't refresh the status: can't reach the service");
  EXPECT_EQ(stale.color, Theme::warn);
  EXPECT_FALSE(state->allSynced());
  // On another day the date is said too.
  now = now.addDays(1);
  EXPECT_EQ(state->offsiteState(alpha).text,
            "as of 14 Dec 11:02 \u2014 couldn't refresh the status: can't reach the service");

  // A good refresh: current again.
  agent.reply("volumes.list", Step::result(Json::array({Json{{"id", 1}, {"name", "alpha"}}, Json{{"id", 2}, {"name", "beta"}}})));
  agent.reply("volumes.status", Step::resultOf(vorn::testsupport::syncedStatusAsked));
  refreshAndWait();
  EXPECT_EQ(state->volumesAsOf(), std::nullopt);
  EXPECT_EQ(state->offsiteState(alpha).text, "100% \u00b7 synced");

  // A failed status call alone marks nothing while the status it leaves is
  // current by its own arrival.
  const QDateTime good = now;
  now = now.addSecs(10);
  agent.reply("volumes.status", Step::error(-32000, "the service has not answered for 30 s"));
  refreshAndWait();
  EXPECT_EQ(state->offsiteState(alpha).text, "100% \u00b7 synced");
  EXPECT_TRUE(state->allSynced());

  // Only the statuses fail, and their answers grow old: the list is
  // current, the rows and the whole are not.
  now = now.addSecs(50);
  agent.reply("volumes.status", Step::error(-32000, "the service has not answered for 30 s"));
  refreshAndWait();
  EXPECT_EQ(state->volumesAsOf(), good);
  EXPECT_EQ(state->statusAsOf(state->volumes().at(1)), good);
  EXPECT_EQ(state->volumesStaleNote(),
            "as of 11:17 \u2014 couldn't refresh the statuses of 2 volumes: the service has not answered for 30 s");

  // The agent goes away: what was loaded from it is as old as its last load.
  agent.reply("volumes.status", Step::resultOf(vorn::testsupport::syncedStatusAsked));
  refreshAndWait();
  ASSERT_EQ(state->volumesAsOf(), std::nullopt);
  const QDateTime last = now;
  now = now.addSecs(60);
  state->setConnected(false);
  EXPECT_EQ(state->volumesAsOf(), last);
  EXPECT_TRUE(state->offsiteState(alpha).text.startsWith("as of "));
  EXPECT_EQ(state->volumesStaleNote(), state->asOf(last) + " \u2014 couldn't refresh: the Vornvale agent is not connected");
}

// Each volume's status is judged by when its own answer arrived. A
// neighbour whose status takes 25 s keeps the others neither from the
// screens (they are written once they have waited their hold) nor from
// being synced, then or when the round ends; and each answer then ages from
// its own arrival.
TEST_F(StateTest, ASlowStatusLeavesTheOthersSynced) {
  QDateTime now(QDate(2026, 12, 14), QTime(11, 2));
  AppState::Options o{clock, [this] { return agent.path(); }, [&] { return now; }};
  o.holdStatusesFor = 2;
  connectSettled(o, 3);
  const Step synced = Step::resultOf(vorn::testsupport::syncedStatusAsked);
  agent.replies("volumes.status", {synced, synced, synced.heldBy("slow")});
  agent.clearCalls();
  bool done = false;
  state->refresh([&] { done = true; });
  // Every status asked, and all answers in but v3's.
  ASSERT_TRUE(waitUntil([&] { return agent.count("volumes.status") == 3 && StateAccess::pendingCalls(*state) == 1; }));
  const JsonList vols = state->volumes();
  ASSERT_EQ(vols.size(), 3u);
  // Held with the rest for a moment, then written without the slow one.
  EXPECT_NE(state->offsiteState(vols[0]).text, "100% \u00b7 synced");
  clock->advance(2);
  EXPECT_EQ(state->offsiteState(vols[0]).text, "100% \u00b7 synced");
  EXPECT_EQ(state->offsiteState(vols[1]).text, "100% \u00b7 synced");
  EXPECT_EQ(state->offsiteState(vols[2]).text, "status unknown");
  now = now.addSecs(25);
  EXPECT_EQ(state->offsiteState(vols[0]).text, "100% \u00b7 synced");
  agent.release("slow");
  ASSERT_TRUE(waitUntil([&] { return done; }));
  for (const Json& v : vols) EXPECT_EQ(state->offsiteState(v).text, "100% \u00b7 synced") << v.dump();
  EXPECT_TRUE(state->allSynced());
  // Two refresh periods after the first answers, they are stale; the slow
  // one, which arrived 25 s later, is not.
  now = now.addSecs(6);
  EXPECT_EQ(state->offsiteState(vols[0]).text, "as of 11:02 \u2014 couldn't refresh the status: no newer answer");
  EXPECT_EQ(state->offsiteState(vols[2]).text, "100% \u00b7 synced");
}

// Each volume's status and copies refresh on their own: a copies list, and
// then a status, that the service holds past the call limit mark only
// their own volume, and that one only once its own answer is old; every
// other volume keeps its verdict, and its copies come in, for two minutes.
TEST_F(StateTest, AHeldCallMarksOnlyItsOwnVolume) {
  static const QDateTime start(QDate(2026, 12, 14), QTime(11, 2));
  AppState::Options o{clock, [this] { return agent.path(); }, [&] { return start.addMSecs(qint64(clock->now() * 1000)); }};
  o.serviceLimit = 30;
  agent.reply("volumes.status", Step::resultOf(vorn::testsupport::syncedStatusAsked));
  connectSettled(o, 4);
  const JsonList vols = state->volumes();
  ASSERT_EQ(vols.size(), 4u);
  const Step synced = Step::resultOf(vorn::testsupport::syncedStatusAsked);
  const Step copy = Step::resultOf([](const Json& p) {
    return Json{{"recoveries", Json::array({Json{{"id", p.at("volume_id")}, {"state", "ready"}}})}};
  });
  const QString good = "100% \u00b7 synced";
  // Two minutes in 5 s steps, each ending once every answer but the held
  // one is in; every volume but `held` reads synced throughout. What `held`
  // read on the way is returned.
  std::set<QString> notes;  // what the whole said meanwhile
  auto twoMinutes = [&](std::int64_t held) {
    std::set<QString> seen;
    for (int step = 0; step < 24; ++step) {
      clock->advance(5);
      syncAgent();
      EXPECT_TRUE(waitUntil([&] { return StateAccess::pendingCalls(*state) <= 1; }));
      notes.insert(state->volumesStaleNote());
      for (const Json& v : vols) {
        const QString text = state->offsiteState(v).text;
        if (num(v, "id") == held)
          seen.insert(text);
        else
          EXPECT_EQ(text, good) << "volume " << num(v, "id") << " at " << (step + 1) * 5 << " s";
      }
    }
    return seen;
  };

  // The second volume's copies: the next call of the list goes unanswered.
  agent.replies("recoveries.list_for_volume", {copy, Step::silence(), copy});
  twoMinutes(0);
  std::set<std::int64_t> from;
  for (const Json& c : state->readyCopies()) from.insert(num(c, "id"));
  EXPECT_EQ(from, (std::set<std::int64_t>{1, 2, 3, 4}));  // asked again, once its call had ended
  EXPECT_EQ(state->loadError(AppState::List::copies), std::nullopt);

  // The third volume's status: its next call goes unanswered. It alone ends
  // saying when it is from and what failed, then reads synced again.
  agent.replies("volumes.status", {synced, synced, Step::silence(), synced});
  const auto third = twoMinutes(3);
  EXPECT_TRUE(third.contains(good));
  EXPECT_TRUE(std::any_of(third.begin(), third.end(), [](const QString& t) {
    return t.contains(" \u2014 couldn't refresh the status: ");
  })) << third.size();
  // The whole names the one volume whose status is old.
  const QString name = QString::fromStdString(vols[2].value("name", ""));
  ASSERT_FALSE(name.isEmpty());
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const QString& t) {
    return t.contains(" \u2014 couldn't refresh the status of " + name + ": ");
  }));
  EXPECT_EQ(state->offsiteState(vols[2]).text, good);
  EXPECT_TRUE(state->allSynced());
}

// Every cause of staleness follows one rule: a figure from before a failed
// refresh, from a stalled or lost agent, or older than two refresh periods
// says when it is from, the whole claims nothing, and the notice of the
// window and the tray says why; the screens are told when figures age.
TEST_F(StateTest, EveryCauseOfStalenessSaysWhenFiguresAreFrom) {
  QDateTime now(QDate(2026, 12, 14), QTime(11, 2));
  AppState::Options o{clock, [this] { return agent.path(); }, [&] { return now; }};
  o.refreshEvery = 15;
  state = std::make_unique<AppState>(o);
  QObject::connect(state.get(), &AppState::changed, [this](Field f) { changes.push_back(f); });
  signedInAgent();
  agent.reply("volumes.list", Step::result(Json::array({Json{{"id", 1}, {"name", "alpha"}}})));
  agent.reply("account", Step::result({{"plan", "team"}}));
  agent.reply("volumes.status", Step::resultOf(vorn::testsupport::syncedStatusAsked));
  agent.fallback(Step::result(Json::object()));
  startAgent();
  connectAndSettle();
  settle();
  const Json alpha = state->volumes().at(0);
  auto current = [&] {
    return !state->statusAsOf(alpha) && !state->volumesAsOf() && state->allSynced() && state->notice().isEmpty() &&
           state->loadNotice(AppState::List::account, "your plan").isEmpty();
  };
  ASSERT_TRUE(current());

  // Older than two periods, no refresh having ended since: the watch tells
  // the screens once, and everything says when it is from.
  now = now.addSecs(31);
  changes.clear();
  clock->advance(5);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), Field::loadErrors), 1);
  EXPECT_EQ(state->statusAsOf(alpha), QDateTime(QDate(2026, 12, 14), QTime(11, 2)));
  EXPECT_EQ(state->offsiteState(alpha).text, "as of 11:02 \u2014 couldn't refresh the status: no newer answer");
  EXPECT_FALSE(state->allSynced());
  EXPECT_EQ(state->loadNotice(AppState::List::account, "your plan"),
            "Showing your plan as of 11:02: no refresh has finished since.");
  EXPECT_EQ(state->notice(), "Showing your volumes as of 11:02: no refresh has finished since.");
  refreshAndWait();
  EXPECT_TRUE(current());

  // Stalled: the agent answers nothing while calls wait.
  agent.clearScripts();
  agent.fallback(Step::silence());
  clock->advance(5);
  state->refresh();
  clock->advance(25);
  ASSERT_TRUE(state->agentStalled());
  EXPECT_TRUE(state->statusAsOf(alpha));
  EXPECT_FALSE(state->allSynced());
  EXPECT_EQ(state->notice(), state->stalledNotice());
  EXPECT_TRUE(state->loadNotice(AppState::List::account, "your plan").endsWith(": the Vornvale agent is not answering."));

  // Lost: the notice is the agent-down screen's.
  agent.stop();
  ASSERT_TRUE(waitUntil([&] { return !state->connected(); }));
  EXPECT_TRUE(state->statusAsOf(alpha));
  EXPECT_FALSE(state->allSynced());
  EXPECT_EQ(state->notice(), "Waiting for the Vornvale agent: the agent connection closed");
}

// With a thousand volumes and a frozen service, refreshes do not pile up:
// one runs at a time, a tick while it runs skips, at most the lane's width
// of its calls are with the agent, and nobody answering ends the calls
// still waiting behind it.
TEST_F(StateTest, RefreshesDoNotPileUpWithAFrozenService) {
  static const QDateTime start(QDate(2026, 12, 14), QTime(11, 2));
  AppState::Options o{clock, [this] { return agent.path(); }, [&] { return start.addMSecs(qint64(clock->now() * 1000)); }};
  o.refreshWidth = 4;
  o.serviceLimit = 30;
  agent.reply("volumes.status", Step::resultOf(vorn::testsupport::syncedStatusAsked));
  connectSettled(o, 1000);
  ASSERT_EQ(state->volumes().size(), 1000u);

  // The service freezes: every forwarded call waits for ever.
  for (const char* m : {"volumes.list", "account", "stores.list", "appliance.orphans", "volumes.status",
                        "recoveries.list_for_volume"})
    agent.reply(m, Step::silence());
  agent.clearCalls();
  std::size_t most = 0;
  for (int step = 0; step < 18; ++step) {  // 90 s
    clock->advance(5);
    syncAgent();
    testing::drainEvents();
    most = std::max(most, state->rpc().pendingCount());
    // At most one refresh's calls (its lists, and a status and a copies
    // call per volume), sent or waiting their turn.
    EXPECT_LE(StateAccess::pendingCalls(*state), 2007u) << "at " << (step + 1) * 5 << " s";
  }
  // The lane's 4, the watch's probe and the sync of this test.
  EXPECT_LE(most, 6u);
  EXPECT_LT(agent.count("volumes.status") + agent.count("recoveries.list_for_volume"), 40u);
  // Refreshes overlap, but each list is asked once at a time: a call of it
  // runs for the 40 s the app waits, or ends unsent.
  EXPECT_LE(agent.count("volumes.list"), 3u);
  // The lists say who did not answer: the app waited longer than the
  // agent's own limit, so it is the app's verdict only when the agent said
  // nothing at all.
  EXPECT_TRUE(state->loadError(AppState::List::volumes).value_or("").contains(": no answer from the agent after "))
      << state->loadError(AppState::List::volumes).value_or("none").toStdString();
  EXPECT_TRUE(state->statusAsOf(state->volumes().at(999)));
}

// An action is sent at once, ahead of the refresh calls waiting their turn;
// a waiting call's time-out starts when it is sent.
TEST_F(StateTest, AnActionGoesAheadOfTheRefreshAndTimeOutsStartWhenSent) {
  AppState::Options o{clock, [this] { return agent.path(); }};
  o.refreshWidth = 2;
  o.serviceLimit = 30;
  connectSettled(o, 50);

  agent.reply("volumes.status", Step::result(Json::object()).heldBy("s"));
  agent.reply("recoveries.list_for_volume", Step::result(Json::object()).heldBy("s"));
  agent.reply("mount.detach", Step::result(Json::object()));
  agent.clearCalls();
  bool refreshed = false;
  state->refresh([&] { refreshed = true; });
  ASSERT_TRUE(calls("volumes.status", 2));
  bool acted = false;
  state->act("mount.detach", Json{{"volume_id", 3}, {"name", "v3"}}, 300, "unmounted v3",
             [&](const RPCResult& r) { acted = r.has_value(); });
  ASSERT_TRUE(waitUntil([&] { return acted; }));
  syncAgent();
  EXPECT_EQ(agent.count("volumes.status"), 2u);  // the rest wait, unsent

  agent.release("s");
  ASSERT_TRUE(waitUntil([&] { return refreshed; }));
  EXPECT_EQ(agent.count("volumes.status"), 50u);

  // A waiting call's clock starts when it goes: queued 70 s before its
  // answer, but sent 32 s before it, it has not timed out.
  auto lane = CallLane::make(StateAccess::rpcPtr(*state), 1);
  agent.reply("first", Step::result(1).heldBy("g1"));
  agent.reply("second", Step::result(2).heldBy("g2"));
  RPCResult first, second;
  bool firstDone = false, secondDone = false;
  lane->call("first", Json::object(), 40, [&](RPCResult r) {
    first = std::move(r);
    firstDone = true;
  });
  lane->call("second", Json::object(), 40, [&](RPCResult r) {
    second = std::move(r);
    secondDone = true;
  });
  EXPECT_EQ(lane->waiting(), 1u);
  clock->advance(38);
  agent.release("g1");
  ASSERT_TRUE(waitUntil([&] { return firstDone && agent.count("second") == 1; }));
  clock->advance(32);
  agent.release("g2");
  ASSERT_TRUE(waitUntil([&] { return secondDone; }));
  ASSERT_TRUE(first.has_value() && second.has_value()) << (second ? "" : second.error().message);
  EXPECT_EQ(*second, 2);
}

// A change sent that nobody answers in time may still have been made: it is
// told as unknown, never as nothing changed, and the list is read again to
// show what came of it.
TEST_F(StateTest, AChangeNobodyAnsweredInTimeIsToldAsUnknownAndTheListIsReadAgain) {
  connectSettled(AppState::Options{clock, [this] { return agent.path(); }}, 3);
  agent.reply("volumes.remove", Step::silence());
  agent.clearCalls();
  std::optional<RPCResult> got;
  const bool acted = actOn(*state, "Delete", chooseVolume(*state, 3), [&](const Target& t) {
    state->call("volumes.remove", Json{{"volume_id", t.id}}, 60, state.get(), [&](RPCResult r) { got = std::move(r); });
  });
  ASSERT_TRUE(acted);
  ASSERT_TRUE(calls("volumes.remove", 1));
  clock->advance(3600);
  ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
  ASSERT_FALSE(got->has_value());
  const std::string told = got->error().message;
  EXPECT_TRUE(told.starts_with("The Vornvale agent did not answer within ")) << told;
  EXPECT_TRUE(told.ends_with(" s; v3 may have been deleted. The list will show it")) << told;
  EXPECT_TRUE(calls("volumes.list", 1));
}

// An intent is its account's and its connection's: another account signing
// in ends the previous one's (its control is free again, and the same
// action of the new account goes ahead); a call made while the agent is
// not connected fails at once, sends nothing and ends its intent.
TEST_F(StateTest, AnIntentBelongsToItsAccountAndItsConnection) {
  connectSettled(AppState::Options{clock, [this] { return agent.path(); }}, 1);
  agent.reply("volumes.create", Step::silence());
  agent.reply("mount.attach", Step::silence());
  struct Run {
    bool acted = false;
    std::optional<RPCResult> got;
  };
  QObject control;
  // Presses the control for `action` on `chosen`, whose act sends `method`.
  auto press = [&](const char* action, const Chosen& chosen, const std::string& method, const Json& params) {
    auto run = std::make_shared<Run>();
    control.setProperty("enabled", true);
    PressScope pressing(&control);
    run->acted = actOn(*state, action, chosen, [&, run](const Target&) {
      state->call(method, params, 60, state.get(), [run](RPCResult r) { run->got = std::move(r); });
    });
    return run;
  };

  const Json create{{"name", "golf2"}};
  auto first = press("Create volume", nothingListed("golf2"), "volumes.create", create);
  ASSERT_TRUE(first->acted);
  ASSERT_TRUE(calls("volumes.create", 1));
  EXPECT_FALSE(control.property("enabled").toBool());
  EXPECT_FALSE(press("Create volume", nothingListed("golf2"), "volumes.create", create)->acted);
  EXPECT_EQ(state->toast(), QStringLiteral("golf2: Create volume is still running; nothing was sent"));

  agent.reply("auth.status", Step::result({{"signed_in", true}, {"email", "b@x.y"}}));
  agent.publish("auth.changed", Json{{"signed_in", true}, {"email", "b@x.y"}});
  ASSERT_TRUE(waitUntil([&] { return state->accountKey() == QStringLiteral("in:b@x.y"); }));
  EXPECT_TRUE(control.property("enabled").toBool());
  EXPECT_TRUE(press("Create volume", nothingListed("golf2"), "volumes.create", create)->acted);
  ASSERT_TRUE(calls("volumes.create", 2));
  refreshAndWait();
  EXPECT_EQ(state->volumes().size(), 1u);  // b@x.y's own list

  agent.closeConnections();
  ASSERT_TRUE(waitUntil([&] { return !state->connected(); }));
  const std::size_t before = agent.countAll();
  const Json mount{{"volume_id", 1}};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto run = press("Mount", chooseVolume(*state, 1), "mount.attach", mount);
    ASSERT_TRUE(run->acted) << attempt;  // the first ended with its call
    ASSERT_TRUE(waitUntil([&] { return run->got.has_value(); })) << attempt;
    ASSERT_FALSE(run->got->has_value());
    EXPECT_EQ(run->got->error().message, "the Vornvale agent is not connected; nothing was sent");
    EXPECT_TRUE(control.property("enabled").toBool());
  }
  EXPECT_EQ(agent.countAll(), before);
  settle();
}

// Each wait of the app is longer than the agent's own for the same call: a
// frozen service is named by the agent, not taken for a frozen agent.
TEST_F(StateTest, TheAgentsVerdictOnTheServiceReachesTheUser) {
  AppState::Options o{clock, [this] { return agent.path(); }};
  o.serviceLimit = 30;
  connectSettled(o);
  const std::string agentSays = "no answer from the control plane within 30s for GET /v1/volumes. The control plane may "
                                "be down";
  for (const char* m : {"volumes.list", "account", "stores.list"})
    agent.reply(m, Step::error(-32603, agentSays).heldBy("late"));
  bool done = false;
  state->refresh([&] { done = true; });
  ASSERT_TRUE(calls("stores.list", 1));
  clock->advance(30);  // the agent's limit: the app still waits
  agent.release("late");
  ASSERT_TRUE(waitUntil([&] { return done; }));
  for (auto list : {AppState::List::volumes, AppState::List::account, AppState::List::stores})
    EXPECT_EQ(state->loadError(list), "the service has not answered for 30 s");
  for (const char* m : {"volumes.list", "account", "stores.list", "volumes.status", "appliance.orphans",
                        "recoveries.list_for_volume", "history.show", "stores.delete"})
    EXPECT_GT(state->waitFor(m, 30), 30.0) << m;
  EXPECT_EQ(state->waitFor("auth.status", 10), 10.0);  // answered by the agent at hand
}

// Every method the agent serves itself is waited for, from the table of its
// limits, at least as long as the agent may take over it, with the margin
// for its answer's way back; what it answers at hand or never cuts short is
// waited for as the caller asks.
TEST_F(StateTest, EveryCallOfTheAgentsOwnEndsInsideTheAppsWait) {
  AppState::Options o{clock, [this] { return agent.path(); }};
  o.serviceLimit = 30;
  connectSettled(o);
  for (const vorn::limits::Call& c : vorn::limits::kCalls) {
    const std::string m(c.method);
    SCOPED_TRACE(m);
    if (c.bound == vorn::limits::Bound::AtHand || c.bound == vorn::limits::Bound::Open) {
      EXPECT_EQ(state->waitFor(m, 7), 7.0);
      continue;
    }
    const double agentTakes = static_cast<double>(c.agent.count()) + (c.plusService ? 30 : 0);
    EXPECT_GE(state->waitFor(m, 1), agentTakes + static_cast<double>(vorn::limits::kMargin.count()));
  }
  // The sign-in screen's minute is enough for an enrolment: the service, the
  // keychain and the profile, all of them.
  EXPECT_EQ(state->waitFor("auth.enroll", 60), 60.0);
}

// The agent's periodic events and the timed refresh send the same data
// again and again: what the state already holds tells no one, except the
// first load of a list, which ends its "loading".
TEST_F(StateTest, TheSameDataAgainTellsNoOne) {
  AppState& st = *state;
  const JsonList vols = {Json{{"id", 1}, {"name", "a"}}};
  st.setVolumes({});
  st.setVolumes({});
  st.setVolumes(vols);
  st.setVolumes(vols);
  StateAccess::setStatuses(st, {{1, Json{{"appliance", {{"online", true}}}}}});
  StateAccess::setStatuses(st, {{1, Json{{"appliance", {{"online", true}}}}}});
  st.setMounts({Json{{"name", "a"}}});
  st.setMounts({Json{{"name", "a"}}});
  st.setVm(Json{{"status", "Running"}});
  st.setVm(Json{{"status", "Running"}});
  st.setAccount(Json::object());
  st.setAccount(Json::object());
  EXPECT_EQ(changes, (std::vector<Field>{Field::volumes, Field::volumes, Field::statuses, Field::mounts, Field::vm,
                                         Field::account}));
}

// Statuses set by hand (not loaded from the agent) never read as stale.
TEST_F(StateTest, StatusesNotFromARefreshAreNeverStale) {
  AppState& st = *state;
  st.setVolumes({Json{{"id", 1}}});
  StateAccess::setStatuses(st, {{1, vorn::testsupport::syncedStatus(1)}});
  EXPECT_EQ(st.volumesAsOf(), std::nullopt);
  EXPECT_EQ(st.offsiteState(st.volumes()[0]).text, "100% \u00b7 synced");
}

TEST_F(StateTest, RefreshCopiesKeepsReadyOnesSortedByVolumeName) {
  agent.fallback(Step::silence());
  attach();
  // Volume "b" answers first, then "a"; "c" fails; "z" answers with junk.
  agent.replies("recoveries.list_for_volume",
                {Step::result(Json::parse(R"({"recoveries": [
                    {"id": 1, "state": "ready"},
                    {"id": 2, "state": "ready", "hydration_pct": 40},
                    {"id": 3, "state": "ready", "hydration_pct": null, "source_name": "x"},
                    {"id": 4, "state": "hydrating"},
                    "junk"]})")),
                 Step::result(Json::parse(R"({"recoveries": [{"id": 5, "state": "ready"}, {"id": 6, "state": "ready"}]})")),
                 Step::error(-32000, "boom"),
                 Step::result("junk")});
  state->setVolumes({Json{{"id", 2}, {"name", "b"}}, Json{{"id", 1}, {"name", "a"}}, Json{{"id", 3}, {"name", "c"}},
                     Json{{"id", 4}, {"name", "z"}}});
  bool done = false;
  state->refreshCopies([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const auto& r : state->readyCopies()) got.emplace_back(num(r, "id"), strUtf8(vorn::text::findMember(r, "source_name")));
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{{5, "a"}, {6, "a"}, {1, "b"}, {3, "b"}}));
  // "c" failed: the list says so.
  EXPECT_EQ(state->loadError(AppState::List::copies), QString("boom"));

  // No volumes: an empty list, assigned.
  changes.clear();
  state->setVolumes({});
  done = false;
  state->refreshCopies([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(state->readyCopies().empty());
  EXPECT_EQ(changes, (std::vector<Field>{Field::volumes, Field::readyCopies, Field::loadErrors}));
}

// ---- the notice --------------------------------------------------------

TEST_F(StateTest, ANoticeClearsAfterEightSecondsUnlessReplaced) {
  state->show("first");
  clock->advance(3);
  state->show("second");
  clock->advance(5);  // 8 s after "first": "second" stays
  EXPECT_EQ(state->toast(), QStringLiteral("second"));
  clock->advance(2.9);
  EXPECT_EQ(state->toast(), QStringLiteral("second"));
  clock->advance(0.1);
  EXPECT_FALSE(state->toast().has_value());

  // The same text twice, 3 s apart: gone 8 s after the first.
  state->show("same");
  clock->advance(3);
  state->show("same");
  clock->advance(5);
  EXPECT_FALSE(state->toast().has_value());
}

// ---- deploy and mount --------------------------------------------------

TEST_F(StateTest, AFailedDeployShowsTheErrorAndMountsNothing) {
  agent.reply("appliance.deploy", Step::error(-32002, "docker is not running").heldBy("deploy"));
  startAgent();
  state->connect();
  bool done = false;
  state->deployAndMount(42, "photos", [&] { done = true; });
  EXPECT_EQ(state->toast(), QStringLiteral("Starting the appliance for photos\u2026"));
  EXPECT_TRUE(state->busy());
  ASSERT_TRUE(calls("appliance.deploy", 1));
  EXPECT_EQ(agent.calls("appliance.deploy")[0].params, Json({{"volume_id", 42}}));
  agent.release("deploy");
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(state->busy());
  EXPECT_EQ(state->toast(), QStringLiteral("docker is not running"));
  clock->advance(60);
  syncAgent();
  EXPECT_EQ(agent.count("mount.attach"), 0u);
}

TEST_F(StateTest, MountIsTriedTwelveTimesFiveSecondsApart) {
  agent.reply("appliance.deploy", Step::result({{"ok", true}}));
  std::vector<Step> fails;
  for (int i = 1; i <= 12; ++i) fails.push_back(Step::error(-32002, "mount failed " + std::to_string(i)));
  agent.replies("mount.attach", fails);
  startAgent();
  state->connect();
  ASSERT_TRUE(calls("events.subscribe", 1));
  agent.clearCalls();
  bool done = false;
  state->deployAndMount(7, "docs", [&] { done = true; });
  ASSERT_TRUE(calls("mount.attach", 1));
  EXPECT_FALSE(state->busy());  // busy covers the deploy only
  for (int i = 2; i <= 12; ++i) {
    // Wait for the failure to arrive and its 5-second wait to be scheduled.
    settle();
    clock->advance(4.9);
    syncAgent();
    EXPECT_EQ(agent.count("mount.attach"), std::size_t(i - 1));
    clock->advance(0.1);
    ASSERT_TRUE(calls("mount.attach", i));
  }
  settle();
  clock->advance(4.9);
  EXPECT_NE(state->toast(), QStringLiteral("mount failed 12"));
  clock->advance(0.1);
  EXPECT_EQ(state->toast(), QStringLiteral("mount failed 12"));
  ASSERT_TRUE(waitUntil([&] { return done; }));  // after a refresh
  EXPECT_EQ(agent.count("mount.attach"), 12u);
  for (const auto& c : agent.calls("mount.attach")) EXPECT_EQ(c.params, Json({{"volume_id", 7}}));
  EXPECT_GE(agent.count("auth.status"), 1u);
}

TEST_F(StateTest, AMountThatWorksOnTheThirdTryShowsWhereOnce) {
  agent.reply("appliance.deploy", Step::result(nullptr));
  // The folder named is the one the agent's answer gives.
  agent.replies("mount.attach", {Step::error(-32002, "no"), Step::error(-32002, "no"),
                                 Step::result({{"name", "docs"}, {"mountpoint", "/home/ann/Vornvale/docs"}})});
  startAgent();
  state->connect();
  int mountedNotices = 0;
  QObject::connect(state.get(), &AppState::changed, [&](Field f) {
    if (f == Field::toast && state->toast() == QStringLiteral("docs is mounted in /home/ann/Vornvale/docs")) ++mountedNotices;
  });
  bool done = false;
  state->deployAndMount(7, "docs", [&] { done = true; });
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(calls("mount.attach", i));
    // Wait for the failure to arrive and its 5-second wait to be scheduled; a
    // count of pending timers cannot tell that wait from the notice timer and
    // the 2-second auth.status retry of a state still connecting.
    settle();
    clock->advance(5);
  }
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(mountedNotices, 1);
  EXPECT_EQ(agent.count("mount.attach"), 3u);
}

// ---- restore points ----------------------------------------------------

TEST_F(StateTest, RestorePoints) {
  struct Case {
    const char* name;
    Step reply;
    std::vector<std::string> want;  // timestamps in the order returned
  };
  const std::vector<Case> cases = {
      {"sorted oldest first", Step::result(Json::parse(R"({"recovery_points": [
           {"timestamp": "2025-01-02T00:00:00Z"}, {"timestamp": "2025-01-01T00:00:00Z"}, {}]})")),
       {"", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z"}},
      {"raw JSON text", Step::result(Json{{"recovery_points", Json::array()},
                                          {"raw", R"({"recovery_points": [{"timestamp": "b"}, {"timestamp": "a"}]})"}}),
       {"a", "b"}},
      {"unreadable raw falls to points",
       Step::result(Json{{"raw", "{nope"}, {"points", Json::parse(R"([{"timestamp": "z"}, {"timestamp": "y"}])")}}),
       {"y", "z"}},
      {"only points", Step::result(Json{{"points", Json::parse(R"([{"timestamp": "2"}, {"timestamp": "1"}])")}}),
       {"1", "2"}},
      {"a bare list", Step::result(Json::parse(R"([{"timestamp": "1"}])")), {}},
      {"failure", Step::error(-32000, "boom"), {}},
  };
  attach();
  for (const auto& c : cases) {
    agent.reply("restore_points.list", c.reply);
    std::optional<std::pair<std::int64_t, JsonList>> got;
    state->restorePoints(11, [&](std::int64_t id, JsonList points) { got.emplace(id, std::move(points)); });
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); })) << c.name;
    EXPECT_EQ(got->first, 11) << c.name;
    std::vector<std::string> ts;
    for (const auto& p : got->second) ts.push_back(strUtf8(vorn::text::findMember(p, "timestamp")));
    EXPECT_EQ(ts, c.want) << c.name;
  }
  EXPECT_EQ(agent.calls("restore_points.list").at(0).params, Json({{"volume_id", 11}, {"cached", true}}));
}

TEST_F(StateTest, RestorePointsOfAVolumeNoLongerShownCarryTheirOwnId) {
  agent.reply("restore_points.list", Step::result(Json{{"points", Json::array({Json{{"timestamp", "t"}}})}}).heldBy("p"));
  attach();
  std::vector<std::int64_t> answered;
  state->restorePoints(1, [&](std::int64_t id, JsonList) { answered.push_back(id); });
  state->restorePoints(2, [&](std::int64_t id, JsonList) { answered.push_back(id); });
  agent.release("p");
  ASSERT_TRUE(waitUntil([&] { return answered.size() == 2; }));
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(StateTest, CallsForScreensArriveOnTheMainThreadOnlyWhileTheReceiverLives) {
  agent.reply("echo", Step::result(1).heldBy("e"));
  attach();
  auto receiver = std::make_unique<QObject>();
  int delivered = 0;
  state->call("echo", Json::object(), 30, receiver.get(), [&](RPCResult r) {
    EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    EXPECT_EQ(r.value(), 1);
    ++delivered;
  });
  state->call("echo", Json::object(), 30, nullptr, [&](RPCResult) { ++delivered; });
  auto gone = std::make_unique<QObject>();
  state->call("echo", Json::object(), 30, gone.get(), [&](RPCResult) { ADD_FAILURE() << "receiver is gone"; });
  gone.reset();
  agent.release("e");
  settle();
  EXPECT_EQ(delivered, 2);
}

// ---- derived values ----------------------------------------------------

class Derived : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureApp(); }
  std::shared_ptr<FakeScheduler> clock = std::make_shared<FakeScheduler>();
  AppState st{AppState::Options{clock, [] { return std::string("/nonexistent"); }}};
};

TEST_F(Derived, EngineRunning) {
  const std::vector<std::pair<Json, bool>> cases = {
      {Json{{"status", "Running"}}, true},
      {Json{{"status", "running"}}, false},
      {Json{{"status", "Stopped"}}, false},
      {Json::object(), false},
  };
  for (const auto& [vm, want] : cases) {
    st.setVm(vm);
    EXPECT_EQ(st.engineRunning(), want) << vm.dump();
  }
}

TEST_F(Derived, CapacityBytes) {
  struct Case {
    Json account, auth;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {Json{{"purchased_capacity_bytes", 5000}}, Json::object(), 5000},
      {Json{{"purchased_capacity_bytes", 0}, {"capacity_gb", 1.5}}, Json::object(), 1610612736},
      {Json{{"capacity_gb", 100}}, Json::object(), 107374182400},
      {Json{{"capacity_gb", "100"}}, Json{{"purchased_capacity_bytes", 77}}, 77},
      {Json{{"purchased_capacity_bytes", "12"}}, Json::object(), 12},
      {Json{{"purchased_capacity_bytes", -1}}, Json{{"purchased_capacity_bytes", "9"}}, 9},
      {Json::object(), Json::object(), 0},
      {Json{{"capacity_gb", 1e300}}, Json::object(), std::numeric_limits<std::int64_t>::max()},
      {Json{{"capacity_gb", -1e300}}, Json::object(), std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    st.setAccount(c.account);
    st.setAuth(c.auth);
    EXPECT_EQ(st.capacityBytes(), c.want) << c.account.dump() << " " << c.auth.dump();
  }
}

// Plans and volumes past the signed 64-bit range: the sums and the capacity
// line keep their magnitude (2 × 10^19 bytes is 18189894 TB, not the 64-bit
// limit's 8388608 TB).
TEST_F(Derived, SizesPastThe64BitRangeDoNotStopAtTheLimit) {
  const Json huge = std::uint64_t{10000000000000000000ULL};
  st.setVolumes({Json{{"size_bytes", huge}}, Json{{"size_bytes", huge}}});
  st.setAccount(Json{{"purchased_capacity_bytes", std::numeric_limits<std::uint64_t>::max()}});
  EXPECT_EQ(st.allocatedSize(), 2e19);
  EXPECT_EQ(st.capacitySize(), 18446744073709551615.0);
  EXPECT_EQ(st.capacityLine(), "18189894.0 TB / 16777216.0 TB");
  st.setAccount(Json{{"capacity_gb", 1e10}});
  EXPECT_EQ(st.capacityLine(" of "), "18189894.0 TB of 9765625.0 TB");
  // The 64-bit figures still saturate rather than wrap.
  EXPECT_EQ(st.allocatedBytes(), std::numeric_limits<std::int64_t>::max());
}

TEST_F(Derived, AllocatedBytesSumsAndSaturates) {
  st.setVolumes({});
  EXPECT_EQ(st.allocatedBytes(), 0);
  st.setVolumes({Json{{"size_bytes", 10}}, Json{{"size_bytes", "32"}}, Json::object()});
  EXPECT_EQ(st.allocatedBytes(), 42);
  st.setVolumes({Json{{"size_bytes", 1e300}}, Json{{"size_bytes", 1e300}}});
  EXPECT_EQ(st.allocatedBytes(), std::numeric_limits<std::int64_t>::max());
}

TEST_F(Derived, PlanName) {
  struct Case {
    Json account, auth;
    const char* want;
  };
  const std::vector<Case> cases = {
      {Json{{"plan", "team"}}, Json::object(), "Team plan"},
      {Json{{"plan", "PRO"}}, Json::object(), "Pro plan"},
      {Json{{"plan", "small business"}}, Json::object(), "Small Business plan"},
      {Json{{"plan", ""}}, Json{{"tenant", "Acme Ltd"}}, "Acme Ltd"},
      {Json::object(), Json{{"tenant", "ann@example.com"}}, "Your plan"},
      {Json::object(), Json::object(), "Your plan"},
  };
  for (const auto& c : cases) {
    st.setAccount(c.account);
    st.setAuth(c.auth);
    EXPECT_EQ(st.planName(), QString::fromUtf8(c.want)) << c.want;
  }
}

TEST_F(Derived, AppVersion) {
  EXPECT_EQ(AppState::appVersion(), vorn::sys::buildFacts().version);
  QCoreApplication::setApplicationVersion("2.1.0");
  EXPECT_EQ(AppState::appVersion(), "2.1.0");
  QCoreApplication::setApplicationVersion("");
}

TEST_F(Derived, OffsiteStateAndAllSynced) {
  const Json synced = vorn::testsupport::syncedStatus(3);
  auto with = [](Json s, const char* path, Json value) {
    s[Json::json_pointer(path)] = std::move(value);
    return s;
  };
  struct Case {
    const char* name;
    std::optional<Json> status;  // absent: no entry for the volume
    Label want;
    bool synced;
  };
  const std::vector<Case> cases = {
      // No status protects nothing.
      {"no status yet", std::nullopt, {"status unknown", Theme::muted}, false},
      {"empty status", Json::object(), {"status unknown", Theme::muted}, false},
      {"online, nothing pending", synced, {"100% \u00b7 synced", Theme::ok}, true},
      // Online is the JSON value true alone: a 1 is an appliance that is
      // connected, not online.
      {"online as 1", with(synced, "/appliance/online", 1), {"connecting", Theme::muted}, false},
      // The appliance online with nothing pending is the evidence; what the
      // status leaves out takes nothing from it.
      {"online, nothing else", Json{{"appliance", {{"online", true}, {"pending_bytes", 0}}}},
       {"100% \u00b7 synced", Theme::ok}, true},
      // Every other verdict says why.
      {"another volume's", with(synced, "/volume/id", 4),
       {"status unknown \u00b7 the status is of another volume", Theme::warn}, false},
      // A pending figure not given counts as 0.
      {"online, pending not given", Json{{"appliance", {{"online", true}}}}, {"100% \u00b7 synced", Theme::ok}, true},
      {"uploading", Json{{"appliance", {{"online", true}, {"pending_bytes", 5}}}, {"offsite", {{"percent", 97}}}},
       {"97% \u00b7 uploading", Theme::warn}, false},
      // Nothing is synced while any figure says something waits, whatever
      // the percentage; a figure out of its range is unknown, never good.
      {"uploading at 100", Json{{"appliance", {{"online", true}, {"pending_bytes", 5}}}, {"offsite", {{"percent", 100}}}},
       {"99% \u00b7 uploading", Theme::warn}, false},
      // A state word is read with all white space trimmed.
      {"write-back idle with a line end", with(synced, "/sync/writeback/state", "idle\n"),
       {"100% \u00b7 synced", Theme::ok}, true},
      {"write-back quiet in blanks", with(synced, "/sync/writeback/state", "\tquiet\r\n"),
       {"100% \u00b7 synced", Theme::ok}, true},
      {"write-back backlog",
       Json{{"appliance", {{"online", true}, {"pending_bytes", 0}}},
            {"offsite", {{"percent", 100}}},
            {"sync", {{"writeback", {{"backlog_bytes", 50331648}, {"backlog_blocks", 12}, {"state", "busy"}}}}}},
       {"99% \u00b7 uploading", Theme::warn}, false},
      {"backlog blocks without bytes",
       Json{{"appliance", {{"online", true}, {"pending_bytes", 0}}}, {"sync", {{"writeback", {{"backlog_blocks", 3}}}}}},
       {"status unknown \u00b7 sync.writeback.backlog_bytes missing", Theme::warn}, false},
      {"negative figures", Json{{"appliance", {{"online", true}, {"pending_bytes", -5}}}, {"offsite", {{"percent", -3}}}},
       {"status unknown \u00b7 appliance.pending_bytes unreadable", Theme::warn}, false},
      {"backlog as text",
       Json{{"appliance", {{"online", true}, {"pending_bytes", 0}}},
            {"sync", {{"writeback", {{"backlog_blocks", 2}, {"backlog_bytes", "48 MB"}}}}}},
       {"status unknown \u00b7 sync.writeback.backlog_bytes unreadable", Theme::warn}, false},
      // The backlog's bytes are read whatever the blocks say, and so is
      // every other member that says data waits.
      {"backlog bytes, no block",
       Json{{"appliance", {{"online", true}, {"pending_bytes", 0}}}, {"sync", {{"writeback", {{"backlog_bytes", "48 MB"}}}}}},
       {"status unknown \u00b7 sync.writeback.backlog_bytes unreadable", Theme::warn}, false},
      {"backlog bytes waiting, no block",
       Json{{"appliance", {{"online", true}, {"pending_bytes", 0}}},
            {"offsite", {{"percent", 100}}},
            {"sync", {{"writeback", {{"backlog_bytes", 524288000}, {"oldest_unuploaded_seconds", 3600}}}}}},
       {"99% \u00b7 uploading", Theme::warn}, false},
      {"uploads running, nothing pending", Json{{"appliance", {{"online", true}}}, {"sync", {{"active", true}}}},
       {"uploading \u00b7 progress unknown", Theme::warn}, false},
      // A write-back state the app does not show says nothing against it.
      {"write-back clean",
       Json{{"appliance", {{"online", true}, {"pending_bytes", 0}}}, {"sync", {{"writeback", {{"state", "clean"}}}}}},
       {"100% \u00b7 synced", Theme::ok}, true},
      {"percent past its range", Json{{"appliance", {{"online", true}, {"pending_bytes", 5}}}, {"offsite", {{"percent", 1e308}}}},
       {"status unknown \u00b7 offsite.percent unreadable", Theme::warn}, false},
      {"progress not given", Json{{"appliance", {{"online", true}, {"pending_bytes", 5}}}},
       {"uploading \u00b7 progress unknown", Theme::warn}, false},
      {"pending past its range", Json{{"appliance", {{"online", true}, {"pending_bytes", 1e300}}}},
       {"status unknown \u00b7 appliance.pending_bytes unreadable", Theme::warn}, false},
      {"figures as digits", with(with(synced, "/appliance/pending_bytes", "0"), "/offsite/percent", "100"),
       {"100% \u00b7 synced", Theme::ok}, true},
      {"connecting", Json{{"appliance", {{"connected", true}}}}, {"connecting", Theme::muted}, false},
      {"online as text", Json{{"appliance", {{"online", "true"}, {"connected", 2}}}},
       {"not started \u00b7 Mount to start", Theme::muted}, false},
      {"appliance not an object", Json{{"appliance", 5}}, {"not started \u00b7 Mount to start", Theme::muted}, false},
      {"stopped, holding data", Json{{"appliance", {{"online", false}, {"pending_bytes", 5368709120}}}},
       {"not running \u00b7 5 GB waiting", Theme::warn}, false},
  };
  const Json volume = Json{{"id", 3}, {"name", "v"}};
  for (const auto& c : cases) {
    std::map<std::int64_t, Json> statuses;
    if (c.status) statuses[3] = *c.status;
    StateAccess::setStatuses(st, statuses);
    st.setVolumes({volume});
    const Label got = st.offsiteState(volume);
    EXPECT_EQ(got.text, c.want.text) << c.name;
    EXPECT_EQ(got.color, c.want.color) << c.name;
    EXPECT_EQ(st.allSynced(), c.synced) << c.name;
  }
  // No volume, nothing to call protected.
  st.setVolumes({});
  EXPECT_FALSE(st.allSynced());
}

TEST_F(Derived, ApplianceState) {
  struct Case {
    const char* name;
    std::map<QString, QString> local;
    bool online;
    bool running;
    ApplianceLabel want;
  };
  const std::vector<Case> cases = {
      {"up here and online", {{"vorn-a", "Up 3 hours"}}, true, true, {"running here", Theme::ok, false}},
      {"up here, offline", {{"vorn-a", "Up 3 hours"}}, false, true,
       {"running here \u00b7 connecting", Theme::warn, false}},
      {"exited here", {{"vorn-a", "Exited (1) 2 minutes ago"}}, true, true, {"stopped here", Theme::warn, true}},
      {"lower-case up", {{"vorn-a", "up"}}, false, false, {"stopped here", Theme::warn, true}},
      {"elsewhere", {{"other", "Up"}}, true, false, {"running on another computer", Theme::text, false}},
      {"nowhere, engine on", {}, false, true, {"not running", Theme::muted, false}},
      {"nowhere, engine off", {}, false, false, {"engine stopped", Theme::muted, false}},
  };
  const Json volume = Json{{"id", 4}, {"appliance", {{"container", "vorn-a"}}}};
  for (const auto& c : cases) {
    st.setLocalAppliances(c.local);
    StateAccess::setStatuses(st, {{4, Json{{"appliance", {{"online", c.online}}}}}});
    st.setVm(c.running ? Json{{"status", "Running"}} : Json::object());
    EXPECT_EQ(st.applianceState(volume), c.want) << c.name;
  }
  // A volume without status reads offline.
  StateAccess::setStatuses(st, {});
  st.setLocalAppliances({});
  st.setVm(Json::object());
  EXPECT_EQ(st.applianceState(Json{{"id", 9}}), (ApplianceLabel{"engine stopped", Theme::muted, false}));
}

TEST_F(Derived, MountOfAndKeyPath) {
  st.setMounts({Json{{"name", "photos"}}, Json{{"name", "docs"}, {"mountpoint", "/Users/a/Vornvale/docs"}},
                Json{{"name", "docs"}, {"mountpoint", "/second"}}});
  EXPECT_EQ(st.mountOf("photos"), QString(""));
  EXPECT_EQ(st.mountOf("docs"), QStringLiteral("/Users/a/Vornvale/docs"));
  EXPECT_FALSE(st.mountOf("Docs").has_value());
  EXPECT_FALSE(st.mountOf("").has_value());

  const QString home = QDir::homePath();
  EXPECT_EQ(st.keyPath(Json{{"name", "vol"}, {"key_volume", "base"}}), home + "/.vorn/vorn-base.key");
  EXPECT_EQ(st.keyPath(Json{{"name", "vol"}, {"key_volume", ""}}), home + "/.vorn/vorn-vol.key");
  EXPECT_EQ(st.keyPath(Json{{"name", "vol"}}), home + "/.vorn/vorn-vol.key");
  // A name that could leave ~/.vorn names no key file at all.
  for (const Json& v : {Json{{"name", "../../etc/x"}}, Json{{"name", "ok"}, {"key_volume", "a/b"}},
                        Json{{"name", std::string("a\0b", 3)}}, Json::object()})
    EXPECT_FALSE(st.keyPath(v).has_value()) << v.dump();
}

TEST_F(Derived, SignedIn) {
  const std::vector<std::pair<Json, bool>> cases = {
      {Json{{"signed_in", true}}, true}, {Json{{"signed_in", 1}}, true},     {Json{{"signed_in", false}}, false},
      {Json{{"signed_in", 0}}, false},   {Json{{"signed_in", 2}}, false},    {Json{{"signed_in", "true"}}, false},
      {Json::object(), false},
  };
  for (const auto& [auth, want] : cases) {
    st.setAuth(auth);
    EXPECT_EQ(st.signedIn(), want) << auth.dump();
  }
}

}  // namespace
}  // namespace vornvale
