// The shell's screens against the scripted agent, offscreen: which screen
// the root view shows, sections and navigation, the account box, first-run
// sign-in, the menu-bar panel, launch arguments and the instance folder.
#include "cli/internal/sys/buildfacts.hpp"
#include "desktop/macos/Shell.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QLineEdit>
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QTextDocument>
#include <QToolTip>
#include <QAbstractItemView>

#include <cmath>
#include <cstdlib>
#include <deque>

#include <gtest/gtest.h>

#include "desktop/macos/boards/Account.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/FirstRunView.hpp"
#include "desktop/macos/MainView.hpp"
#include "desktop/macos/MenuBarView.hpp"
#include "desktop/macos/RootView.hpp"
#include "desktop/macos/ShellApp.hpp"
#include "desktop/macos/components/Symbols.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/testing/FakeScheduler.hpp"
#include "desktop/macos/testing/ScriptedAlerts.hpp"
#include "desktop/macos/testing/TestApp.hpp"
#include "desktop/macos/testing/UiTestApp.hpp"
#include "desktop/macos/volumes/VolumesView.hpp"
#include "tests/fakes/agent/fake_agent.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/status_cases.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/testing/StateAccess.hpp"

namespace vornvale {
namespace {

using testing::waitUntil;
using vorn::fakes::FakeAgent;
using vorn::fakes::Step;

// The `api` value is the address of the agent's own service. The first-run screen compares a
// sign-in link's address with it, so the link tests depend on this exact string.
const Json kSignedOut = {{"signed_in", false}, {"api", "https://api.vornvale.io"}};
// `is_admin` is a boolean false, so a state given this answer lists seven sections. The operator
// tests copy it and set the flag to true.
const Json kSignedIn = {{"signed_in", true}, {"email", "ada@example.com"}, {"tenant", "Ada"}, {"is_admin", false}};

// The one-line labels under `root` whose text is cut: wider than the label,
// or the label reaching past the left or right of a widget it sits in.
// Each as "text (why)", joined by " | ".
std::string cutTexts(QWidget* root) {
  // The labels are judged by where they were last laid out, so the caller renders or shows `root`
  // at its final size first. An empty result means that no cut text was found.
  QStringList cut;
  for (QLabel* l : root->findChildren<QLabel*>()) {
    // `isVisibleTo(root)` asks whether the label would show if `root` did, so this also works on a
    // widget that was rendered without being shown. Wrapped labels are skipped because the width
    // of their text on one line says nothing about whether it fits.
    if (!l->isVisibleTo(root) || l->wordWrap() || l->text().isEmpty()) continue;
    // For an elided label `text()` is the string already shortened to end in "…", so this measures
    // what is painted and not the whole text. A label that shortened itself correctly therefore
    // passes.
    if (l->fontMetrics().horizontalAdvance(l->text()) > l->contentsRect().width()) {
      cut << l->text() + " (wider than its label)";
      continue;
    }
    // A parent clips its children, so the label is checked in the coordinates of each ancestor up
    // to and including `root`. A label 120 wide at x = 90 in a box 200 wide ends at 210 and is
    // reported. One that ends exactly at 200 fits. The walk stops at the first ancestor that cuts
    // it, so a label is reported once.
    for (QWidget* w = l->parentWidget(); w; w = w->parentWidget()) {
      const int left = l->mapTo(w, QPoint(0, 0)).x();
      if (left < 0 || left + l->width() > w->width()) {
        cut << l->text() + " (past " + w->metaObject()->className() + ")";
        break;
      }
      if (w == root) break;
    }
  }
  return cut.join(" | ").toStdString();
}

// An elided label shows its whole text or a cut ending in "…", and keeps the
// whole text in its tooltip.
// The app's name and the version this build is stamped with.
const QString kVornvale = QStringLiteral("Vornvale ") + QString::fromUtf8(vorn::sys::buildFacts().version);

// Checks one label against its whole text. `cut` says which outcome the caller expects at the
// current width, so the widget must have been laid out before. With `cut` set, the shown text
// without its last character must be a beginning of the whole text: "Engine Wai…" passes for
// "Engine Waiting". Without it, the whole text must show.
void expectElided(QLabel* l, const QString& full, bool cut) {
  auto* e = dynamic_cast<ElidedLabel*>(l);
  // A fatal assertion returns from this helper alone. It keeps the lines below from using a null
  // pointer, while the calling test goes on with the failure recorded.
  ASSERT_NE(e, nullptr) << full.toStdString();
  EXPECT_EQ(e->fullText().toStdString(), full.toStdString());
  EXPECT_EQ(e->toolTip().toStdString(), full.toStdString());
  if (cut) {
    EXPECT_TRUE(e->text().endsWith(QStringLiteral("\u2026"))) << e->text().toStdString();
    EXPECT_TRUE(full.startsWith(e->text().chopped(1))) << e->text().toStdString();
  } else {
    EXPECT_EQ(e->text().toStdString(), full.toStdString());
  }
}

using Env = vorn::testsupport::ScopedEnv;
using Runner = testing::ScriptedAlerts;

// Holds one scripted agent, at most one state and at most one root view for a test. The helpers
// `state`, `connected` and `root` return references into the owning pointers, so such a reference
// ends when its pointer is reset or the helper is called again.
class ShellTest : public ::testing::Test {
 protected:
  // The agent has its basic answers before any state connects, so a first refresh finds the Mac
  // signed out unless the test scripts something else. Tests that need other answers replace them
  // before calling `connected`.
  void SetUp() override {
    testing::ensureUiApp();
    ASSERT_EQ(agent_.start(), "");
    agent_.reply("auth.status", Step::result(kSignedOut));
    agent_.reply("agent.version", Step::result({{"version", "1.2.3"}}));
    runner_ = std::make_shared<Runner>();
    // The alert runner is shared by the whole process. The previous one is kept so that `TearDown`
    // can put it back and later tests do not inherit this fixture's script.
    old_ = setAlertRunner(runner_);
  }
  // Takes things down from the outside in: the root view before the state it was built on, then
  // the events both left queued, and the agent last, so that it still exists while the connection
  // to it closes.
  void TearDown() override {
    setAlertRunner(old_);
    root_.reset();
    st_.reset();
    testing::drainEvents();
    agent_.stop();
  }

  // Builds a state without connecting it. An empty `path` means the scripted agent's socket. Tests
  // that feed data straight through the setters pass a path where nothing listens. Assigning `st_`
  // destroys the state made before.
  AppState& state(std::string path = {}) {
    AppState::Options o;
    const std::string p = path.empty() ? agent_.path() : path;
    // The path is copied into the closure because the state keeps the closure after this function
    // and its argument are gone.
    o.socketPath = [p] { return p; };
    // The clock option is touched only when a test has set `now_`; otherwise the option keeps its
    // own default. A test therefore sets `now_` before it calls `state` or `connected`.
    if (now_) o.now = now_;
    st_ = std::make_unique<AppState>(o);
    return *st_;
  }
  // A connected state whose first refresh has been applied.
  AppState& connected() {
    // Three conditions are needed. No pending calls could also be true in a gap before the next
    // call goes out, and the subscription shows that the start-up sequence got that far. It also
    // means that an event published afterwards has a subscriber. The check is an EXPECT because a
    // fatal assertion cannot be used in a function that returns a value.
    AppState& st = state();
    st.connect();
    EXPECT_TRUE(waitUntil([&] { return st.connected() && agent_.count("events.subscribe") > 0 && StateAccess::pendingCalls(st) == 0; }));
    return st;
  }
  // Shows the view at 1180 by 760, above its minimum of 980 by 640. It has to be shown for real,
  // since several tests ask `isVisible()`, which is false for children of a hidden window.
  RootView& root(AppState& st) {
    root_ = std::make_unique<RootView>(st);
    root_->resize(1180, 760);
    root_->show();
    return *root_;
  }

  // Declared first and so destroyed last among the members, after the state and the view that talk
  // to it.
  FakeAgent agent_;
  std::function<QDateTime()> now_;  // the states' clock; empty: the system's
  std::unique_ptr<AppState> st_;
  std::unique_ptr<RootView> root_;
  // Shared with the installed alert runner, so a test can queue answers and read which alerts were
  // shown through this pointer.
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<AlertRunner> old_;
};

// ---- sections ------------------------------------------------------------

TEST(Sections, StartSectionMatchesTitlePrefixes) {
  // A value picks a section when the section's title begins with it, whatever the case: "OPER" and
  // "stor" are enough. "a" fits both the account and the advanced section and gives the account.
  // An unset variable, an empty one, or a value that begins no title, such as "newvolume", falls
  // back to volumes.
  struct Case {
    std::optional<QString> value;
    Section want;
  } cases[] = {
      {std::nullopt, Section::volumes},          {QString(""), Section::volumes},
      {QString("Storage"), Section::storage},    {QString("stor"), Section::storage},
      {QString("time"), Section::timetravel},    {QString("a"), Section::account},
      {QString("adv"), Section::advanced},       {QString("newvolume"), Section::volumes},
      {QString("OPER"), Section::operatorSection}, {QString("get a copy"), Section::exportSection},
      {QString("history policy!"), Section::volumes},
  };
  for (const Case& c : cases) EXPECT_EQ(startSection(c.value), c.want) << c.value.value_or("<unset>").toStdString();
}

// Unlike the start section, this lookup takes a title only in full and letter for letter: a
// lower-case "storage" and a "Storage " with a trailing space find nothing. The count of eight
// includes the operator section.
TEST(Sections, TitlesAreExactRawValues) {
  EXPECT_EQ(sectionFromTitle("Account & engine"), Section::account);
  EXPECT_EQ(sectionFromTitle("Get a copy of my data"), Section::exportSection);
  EXPECT_EQ(sectionFromTitle("storage"), std::nullopt);
  EXPECT_EQ(sectionFromTitle("Storage "), std::nullopt);
  EXPECT_EQ(allSections().size(), 8u);
}

// The flag counts only as a JSON boolean. The string "true" and the number 1 leave the list at
// seven, as does an answer without the field, so a loosely typed reply does not reveal the
// operator section.
TEST(Sections, OperatorOnlyForABooleanTrueAdmin) {
  struct Case {
    Json auth;
    std::size_t want;
  } cases[] = {{{{"is_admin", true}}, 8}, {{{"is_admin", false}}, 7}, {{{"is_admin", "true"}}, 7},
               {{{"is_admin", 1}}, 7},    {Json::object(), 7}};
  for (const Case& c : cases) {
    const auto v = visibleSections(c.auth);
    EXPECT_EQ(v.size(), c.want) << c.auth.dump();
    // The size alone would not show which section was added or left out, so the operator section
    // itself is counted: once among eight, not at all among seven.
    EXPECT_EQ(std::count(v.begin(), v.end(), Section::operatorSection), c.want == 8 ? 1 : 0);
  }
}

// ---- root view -----------------------------------------------------------

TEST_F(ShellTest, RootFollowsConnectionAndSignIn) {
  // The process id in the name keeps test processes that run at the same time from meeting on one
  // path. Nothing listens there, so the connection fails.
  const std::string missing = QDir::tempPath().toStdString() + "/vornvale-no-agent-" + std::to_string(::getpid()) + ".sock";
  AppState& st = state(missing);
  RootView& r = root(st);
  // The agent-down screen is up before the first attempt to connect; the attempt afterwards
  // supplies the message with the socket's path.
  EXPECT_EQ(r.screenKind(), RootView::Screen::agentDown);
  st.connect();
  ASSERT_NE(r.agentDownView(), nullptr);
  EXPECT_EQ(r.agentDownView()->message()->text().toStdString(),
            "the Vornvale agent is not running (" + missing + ")");
  // The command is shown with `$(id -u)` unexpanded, because the user pastes it into a shell that
  // fills in the user id. That is also why the label has to be selectable.
  EXPECT_EQ(r.agentDownView()->command()->text(), "launchctl kickstart -k gui/$(id -u)/io.vornvale.agent");
  EXPECT_TRUE(r.agentDownView()->command()->textInteractionFlags() & Qt::TextSelectableByMouse);

  // Connected and signed out: first run; an auth.changed event signs in.
  st_.reset();
  root_.reset();
  AppState& live = connected();
  RootView& r2 = root(live);
  EXPECT_EQ(r2.screenKind(), RootView::Screen::firstRun);
  // The event reaches this state because `connected()` waited for the subscription. From here the
  // screen follows events alone; the test asks for no refresh.
  agent_.publish("auth.changed", kSignedIn);
  ASSERT_TRUE(waitUntil([&] { return r2.screenKind() == RootView::Screen::main; }));
  agent_.publish("auth.changed", kSignedOut);
  ASSERT_TRUE(waitUntil([&] { return r2.screenKind() == RootView::Screen::firstRun; }));
  // Dropping the connection from the agent's side gives a different message from finding no agent
  // at all, although both lead to the same screen.
  agent_.closeConnections();
  ASSERT_TRUE(waitUntil([&] { return r2.screenKind() == RootView::Screen::agentDown; }));
  EXPECT_EQ(r2.agentDownView()->message()->text(), "the agent connection closed");
}

// Until the agent has said whether this Mac is signed in, the app says it
// is connecting; a first answer that times out is asked for again until one
// arrives, and a signed-in answer then loads everything.
TEST_F(ShellTest, ConnectingUntilTheFirstSignInAnswerAndAskingAgainAfterATimeOut) {
  // Time-outs and retries run on this fake clock, so they happen when the test advances it. The
  // agent's answers still travel over a real socket, which is why each step is followed by a
  // `waitUntil`.
  auto clock = std::make_shared<FakeScheduler>();
  AppState::Options o;
  o.scheduler = clock;
  const std::string p = agent_.path();
  o.socketPath = [p] { return p; };
  // The answers are used in order: two questions get no reply and time out, and the third learns
  // that the Mac is signed in.
  agent_.replies("auth.status", {Step::silence(), Step::silence(), Step::result(kSignedIn)});
  agent_.reply("volumes.list", Step::result(Json::array({{{"id", 1}, {"name", "photos"}}})));
  st_ = std::make_unique<AppState>(o);
  RootView& r = root(*st_);
  st_->connect();
  ASSERT_TRUE(waitUntil([&] { return agent_.count("auth.status") == 1; }));
  EXPECT_EQ(r.screenKind(), RootView::Screen::connecting);
  ASSERT_NE(r.connectingView(), nullptr);
  EXPECT_EQ(r.connectingView()->title()->text(), "Connecting to the Vornvale agent\u2026");
  // The first question times out; the app keeps connecting and asks again.
  clock->advance(10.1);
  // Waiting for `mount.state` as well as for an idle connection makes sure that the other calls of
  // this round have come and gone. The idle check alone could be met in a gap between two calls.
  ASSERT_TRUE(waitUntil([&] { return agent_.count("mount.state") == 1 && StateAccess::pendingCalls(*st_) == 0; }));
  EXPECT_EQ(r.screenKind(), RootView::Screen::connecting);
  EXPECT_FALSE(st_->authKnown());
  // The pause before asking again is over after 2.1 seconds, while the question itself needed 10.1
  // to time out. The same pair of steps is repeated for the second attempt.
  clock->advance(2.1);
  ASSERT_TRUE(waitUntil([&] { return agent_.count("auth.status") == 2; }));
  clock->advance(10.1);  // the second times out too
  ASSERT_TRUE(waitUntil([&] { return StateAccess::pendingCalls(*st_) == 0; }));
  EXPECT_EQ(r.screenKind(), RootView::Screen::connecting);
  clock->advance(2.1);
  ASSERT_TRUE(waitUntil([&] { return r.screenKind() == RootView::Screen::main; }));
  ASSERT_TRUE(waitUntil([&] { return st_->volumes().size() == 1; }));
  EXPECT_EQ(agent_.count("auth.status"), 4u);  // the third answer, then the full refresh's own
  // Discards the callbacks still waiting in the fake clock so that none is left over when the test
  // ends.
  clock->dropPending();
}

// The state has no agent behind it, which shows that a notice does not depend on the screen
// underneath. The text holds markup on purpose: it must come out with its tags, as plain text.
TEST_F(ShellTest, ToastShowsOverAnyScreenAndGoesAfterEightSeconds) {
  auto clock = std::make_shared<FakeScheduler>();
  AppState::Options o;
  o.scheduler = clock;
  o.socketPath = [] { return std::string("/nonexistent/agent.sock"); };
  st_ = std::make_unique<AppState>(o);
  RootView& r = root(*st_);
  st_->show("<b>Saved</b>");
  EXPECT_TRUE(r.toast()->isVisible());
  EXPECT_EQ(r.toast()->text(), "<b>Saved</b>");
  EXPECT_EQ(r.toast()->textFormat(), Qt::PlainText);
  // The notice is at most 720 points wide including its inset, which leaves 688 for the label.
  EXPECT_LE(r.toast()->width(), 720 - 32);
  // `QRect::bottom()` is the last row inside the rectangle, one less than top plus height. For a
  // view 760 high with a margin of 16 it is therefore 743.
  EXPECT_EQ(r.toast()->geometry().bottom(), r.height() - 16 - 1);
  // The two steps bracket the limit of eight seconds: still there at 7.9, gone at 8.1.
  clock->advance(7.9);
  EXPECT_TRUE(r.toast()->isVisible());
  clock->advance(0.2);
  EXPECT_FALSE(r.toast()->isVisible());
  EXPECT_EQ(r.minimumSize(), QSize(980, 640));
}

// A notice is as wide as its text (up to 720 points with its inset), so a
// sentence stays on one line; only a longer one wraps, at the full width.
TEST_F(ShellTest, ANoticeIsSizedFromItsText) {
  AppState& st = state("/nonexistent/agent.sock");
  RootView& r = root(st);
  QLabel* t = r.toast();
  // The height of one line is the measure below: contents lower than two of them hold a single
  // line, and contents at least that high have wrapped.
  const int line = t->fontMetrics().height();
  const QString sentence = "Opening finance-archive as it was at 4 March 2026 at 10:00:00\u2026";
  st.show(sentence);
  EXPECT_GE(t->contentsRect().width(), t->fontMetrics().horizontalAdvance(sentence));
  EXPECT_LT(t->contentsRect().height(), 2 * line);
  // One point of tolerance, since an odd difference between the two widths cannot be halved
  // exactly.
  EXPECT_NEAR(t->geometry().center().x(), r.width() / 2, 1);
  EXPECT_EQ(t->geometry().bottom(), r.height() - 16 - 1);

  st.show(sentence + " " + sentence + " " + sentence);
  EXPECT_EQ(t->width(), 720 - 32);
  EXPECT_GE(t->contentsRect().height(), 2 * line);
  EXPECT_EQ(t->geometry().bottom(), r.height() - 16 - 1);

  // A name of one long run wraps inside the notice, nothing of it cut off.
  const QString refused = QString(90, 'w') + " changed meanwhile: its upload timing's max age is now 91 min, not 90 min; "
                                             "nothing was changed";
  st.show(refused);
  // Word wrapping breaks only where the text allows it, so a run of 90 letters would make the
  // laid-out text wider than the label. The bounding box in a practically endless height shows
  // that the run has places to break.
  const QRect inside = t->contentsRect();
  EXPECT_EQ(t->width(), 720 - 32);
  EXPECT_LE(t->fontMetrics().boundingRect(QRect(0, 0, inside.width(), 1 << 20), Qt::TextWordWrap, t->text()).width(),
            inside.width());
  // Those places are zero-width spaces put into the run. Taking them out must give back the
  // original text, so nothing else was changed or dropped.
  EXPECT_EQ(QString(t->text()).remove(QChar(0x200B)), refused);

  // A short notice after a long one shrinks again; the label does not keep the width or the
  // wrapping of the text before.
  st.show("ok");
  EXPECT_LT(t->width(), 100);
}

// The flag in the state and the sheet on the view have to agree in both directions: setting or
// clearing the flag opens or closes the sheet, and closing the sheet clears the flag.
TEST_F(ShellTest, NewVolumeSheetFollowsTheFlag) {
  AppState& st = state("/nonexistent/agent.sock");
  RootView& r = root(st);
  testing::drainEvents();
  EXPECT_EQ(r.sheet(), nullptr);
  st.setShowNewVolume(true);
  ASSERT_NE(r.sheet(), nullptr);
  EXPECT_TRUE(r.sheet()->isVisible());
  r.sheet()->reject();  // closed by the user
  EXPECT_FALSE(st.showNewVolume());
  // After the user closes the sheet, the view is asked once the queued events have run. When the
  // flag is cleared from the state, further down, the sheet is expected to be gone at once.
  testing::drainEvents();
  EXPECT_EQ(r.sheet(), nullptr);
  st.setShowNewVolume(true);
  ASSERT_NE(r.sheet(), nullptr);
  st.setShowNewVolume(false);
  EXPECT_EQ(r.sheet(), nullptr);
}

// ---- main view -----------------------------------------------------------

TEST_F(ShellTest, MainViewListsSevenSectionsOrEightForAnOperator) {
  // A null value unsets the variable for this scope, so a setting in the environment of whoever
  // runs the tests cannot choose the section.
  Env start("VORNVALE_START_SECTION", nullptr);
  AppState& st = state("/nonexistent/agent.sock");
  st.setAuth(kSignedIn);
  MainView v(st);
  EXPECT_EQ(v.listed().size(), 7u);
  EXPECT_EQ(v.section(), Section::volumes);
  Json admin = kSignedIn;
  admin["is_admin"] = true;
  // The same view is used before and after, so the list has to follow a change of the sign-in
  // answer. The operator section comes in at index 6, before the last entry and not at the end.
  st.setAuth(admin);
  ASSERT_EQ(v.listed().size(), 8u);
  EXPECT_EQ(v.listed()[6], Section::operatorSection);
  EXPECT_NE(qobject_cast<VolumesView*>(v.screen()), nullptr);
}

// The variable is read when the view is built, so it has to be set before that. The inner scopes
// end each setting before the next one begins.
TEST_F(ShellTest, StartSectionFromTheEnvironment) {
  AppState& st = state("/nonexistent/agent.sock");
  {
    Env e("VORNVALE_START_SECTION", "stor");
    EXPECT_EQ(MainView(st).section(), Section::storage);
  }
  {
    Env e("VORNVALE_START_SECTION", "oper");
    MainView v(st);  // not an operator: chosen, but not listed
    EXPECT_EQ(v.section(), Section::operatorSection);
    EXPECT_EQ(v.listed().size(), 7u);
  }
}

// The cases run in order on one view, so each starts from the section the one before it left.
// After the move to storage, three requests change nothing: a map naming volumes, a bare string,
// and a map without a section. The last shows that a volume id beside the section does no harm.
TEST_F(ShellTest, NavigationSwitchesOnlyToTimeTravelAndStorage) {
  Env e("VORNVALE_START_SECTION", nullptr);
  AppState& st = state("/nonexistent/agent.sock");
  MainView v(st);
  struct Case {
    QVariant object;
    Section want;
  } cases[] = {
      {QVariantMap{{"section", "storage"}}, Section::storage},
      {QVariantMap{{"section", "volumes"}}, Section::storage},
      {QVariant(QStringLiteral("timetravel")), Section::storage},
      {QVariantMap{{"volume", qint64(5)}}, Section::storage},
      {QVariantMap{{"section", "timetravel"}, {"volume", qint64(5)}}, Section::timetravel},
  };
  for (const Case& c : cases) {
    // The navigator is shared by the whole process and delivers within the call, so the section
    // can be checked on the next line without running events.
    Navigator::instance().post(c.object);
    EXPECT_EQ(v.section(), c.want) << c.object.toString().toStdString();
  }
}

// One view is fed step by step through the state's setters, so each check also shows that the box
// redraws itself on that change. No agent is involved.
TEST_F(ShellTest, AccountBoxTexts) {
  AppState& st = state("/nonexistent/agent.sock");
  st.setAuth(kSignedIn);
  MainView v(st);
  // Nothing read yet: loading, never 0 GB as a fact.
  EXPECT_EQ(v.capacityLabel()->text(), "\u2026 / \u2026");
  EXPECT_EQ(v.capacityBar()->fraction(), 0.0);
  // An empty account and an empty volume list count as answers. That is the difference between "…
  // / …", where nothing has been read, and "0 GB / 0 GB".
  st.setAccount(Json::object());
  st.setVolumes({});
  EXPECT_EQ(v.capacityLabel()->text(), "0 GB / 0 GB");
  EXPECT_EQ(v.engineLabel()->text(), "Engine not set up");
  EXPECT_EQ(v.engineDot()->color(), qcolor(Theme::warnBright));
  EXPECT_EQ(v.emailLabel()->text(), "ada@example.com");
  EXPECT_EQ(v.versionLabel()->text(), kVornvale);  // no agent version yet

  // A status other than "Running" is repeated as the agent wrote it. "Running" has a wording and a
  // dot colour of its own.
  st.setVm({{"status", "Stopped"}});
  EXPECT_EQ(v.engineLabel()->text(), "Engine Stopped");
  st.setVm({{"status", "Running"}});
  EXPECT_EQ(v.engineLabel()->text(), "Engine running");
  EXPECT_EQ(v.engineDot()->color(), QColor(133, 153, 0));
  // The sizes are binary: 4 shifted left by 30 is shown as "4 GB". The `LL` matters, because the
  // shift would overflow a 32-bit int. With 1 GB of volumes against 4 GB bought, the bar stands at
  // 0.25.
  st.setAccount({{"plan", "team"}, {"purchased_capacity_bytes", 4LL << 30}});
  st.setVolumes({{{"id", 1}, {"name", "db"}, {"size_bytes", 1LL << 30}}});
  EXPECT_EQ(v.capacityLabel()->text(), "1 GB / 4 GB");
  EXPECT_EQ(v.planLabel()->text(), "Team plan");
  EXPECT_DOUBLE_EQ(v.capacityBar()->fraction(), 0.25);
  st.setAgentVersion("1.2.3");
  EXPECT_EQ(v.versionLabel()->text(), kVornvale + " \u00b7 agent 1.2.3");
  // An agent with the same version as the app, or with none reported, adds nothing to the line;
  // the agent is mentioned when the two differ.
  EXPECT_EQ(MainView::versionLine("1.0", "1.0"), "Vornvale 1.0");
  EXPECT_EQ(MainView::versionLine("1.0", ""), "Vornvale 1.0");
  // Reply texts are shown as they are, never as markup.
  st.setAuth({{"signed_in", true}, {"email", "<b>x</b>"}});
  EXPECT_EQ(v.emailLabel()->text(), "<b>x</b>");
  EXPECT_EQ(v.emailLabel()->textFormat(), Qt::PlainText);
}

// Long texts in the account box end in "…" inside the box, whole in their
// tooltips; the plan's name and the capacity stay whole.
TEST_F(ShellTest, AccountBoxElidesLongTexts) {
  AppState& st = state("/nonexistent/agent.sock");
  const QString email = "someone.with.a.long.address@a-very-long-company-domain.example.com";
  st.setAuth({{"signed_in", true}, {"email", email.toStdString()}, {"tenant", "Ada"}});
  st.setAccount({{"plan", "enterprise unlimited archive"}, {"purchased_capacity_bytes", 2000LL << 30}});
  st.setVolumes({{{"id", 1}, {"name", "db"}, {"size_bytes", 200LL << 30}}});
  st.setVm({{"status", "Waiting for the disk image to finish downloading"}});
  st.setAgentVersion("1.2.3-rc.4+build.20260304.abcdef");
  MainView v(st);
  // Where a text is cut depends on the width the layout gives it, so the view is rendered at
  // window size before anything is measured. The picture is saved for a person to look at; no
  // check reads it.
  const QImage img = testing::renderWidget(&v, QSize(1180, 760));
  img.save(QString::fromUtf8(VORN_BINARY_DIR) + QStringLiteral("/sidebar-long-texts.png"));
  EXPECT_EQ(cutTexts(v.findChild<QWidget*>("accountBox")), "");
  expectElided(v.emailLabel(), email, true);
  // The plan's name has the first letter of each word raised and " plan" added, and it is compared
  // in full because this label must not be shortened.
  EXPECT_EQ(v.planLabel()->text().toStdString(), "Enterprise Unlimited Archive plan");
  expectElided(v.engineLabel(), "Engine Waiting for the disk image to finish downloading", true);
  expectElided(v.versionLabel(), kVornvale + " \u00b7 agent 1.2.3-rc.4+build.20260304.abcdef", true);
  // This label can elide too, but the figures are expected to fit, so the check is for the whole
  // text. The expected string is built with the app's own formatter.
  expectElided(v.capacityLabel(), gb(200LL << 30) + " / " + gb(2000LL << 30), false);
}

// The plan's name is read whole beside a capacity figure of any size: the
// two share a line when both fit, else the figure takes a line of its own
// under the name, which wraps when it is longer than the box is wide.
TEST_F(ShellTest, AccountBoxKeepsThePlanNameWholeBesideAnyFigure) {
  AppState& st = state("/nonexistent/agent.sock");
  const std::string email = std::string(48, 'a') + "@example.com";  // 60 characters
  st.setAuth({{"signed_in", true}, {"email", email}, {"tenant", std::string(60, 't')}});
  constexpr std::int64_t kPiB = 1LL << 50;
  // `oneLine` says whether the name and the figure are expected side by side. The second case has
  // a short name but a very long figure, 1 TiB short of 8 PiB, and so needs two lines. The last
  // two have long names as well.
  struct Case {
    const char* plan;
    std::int64_t used, cap;
    bool oneLine;
  } cases[] = {
      {"team", 1LL << 30, 4LL << 30, true},
      {"team", 8 * kPiB - (1LL << 40), 8 * kPiB, false},
      {"enterprise unlimited archive", 8 * kPiB, 8 * kPiB, false},
      {"enterprise unlimited archive with sixty characters of name", 0, 8 * kPiB, false},
  };
  MainView v(st);
  // One view goes through all sizes and cases, so a layout chosen for one case has to be undone
  // for the next, as when an account changes while the window is open.
  for (QSize size : {QSize(1180, 760), QSize(1440, 900)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.plan) + " " + std::to_string(c.cap) + " at " + std::to_string(size.width()));
      st.setAccount({{"plan", c.plan}, {"purchased_capacity_bytes", c.cap}});
      st.setVolumes({{{"id", 1}, {"name", std::string(60, 'v')}, {"size_bytes", c.used}}});
      testing::renderWidget(&v, size);
      QLabel* plan = v.planLabel();
      QLabel* figure = v.capacityLabel();
      EXPECT_EQ(plan->text().toStdString(), st.planName().toStdString());
      EXPECT_EQ(figure->text().toStdString(), st.capacityLine().toStdString());
      // Each shows whole in its own room: the name in as many lines as its
      // width needs, and the two never overlap.
      EXPECT_GE(plan->height(), plan->heightForWidth(plan->width()));
      // When the name is a single line high, its text has to fit the width. A higher label has
      // wrapped, and the `heightForWidth` check above it already proves that its lines have room.
      if (plan->height() <= plan->fontMetrics().height() + 1) {
        EXPECT_LE(plan->fontMetrics().horizontalAdvance(plan->text()), plan->width());
      }
      EXPECT_FALSE(plan->geometry().intersects(figure->geometry()));
      // Compares two truth values: equal top edges must occur exactly in the cases marked as one
      // line.
      EXPECT_EQ(plan->geometry().top() == figure->geometry().top(), c.oneLine);
      EXPECT_EQ(cutTexts(v.findChild<QWidget*>("accountBox")), "");
    }
  }
}

// ---- first run -----------------------------------------------------------

class FirstRunTest : public ShellTest {
 protected:
  // Brings up the first-run screen for a Mac that is signed out. It returns once the screen's own
  // request for the preflight checks has been answered, so that later waits and counts are not
  // disturbed by it. The view belongs to `root_`.
  FirstRunView& screen() {
    AppState& st = connected();
    RootView& r = root(st);
    EXPECT_EQ(r.screenKind(), RootView::Screen::firstRun);
    FirstRunView* v = r.firstRunView();
    EXPECT_TRUE(waitUntil([&] { return agent_.count("preflight.run") > 0 && StateAccess::pendingCalls(st) == 0; }));
    return *v;
  }
  // Gives the parameters of the i-th enrolment since the calls were last cleared. `at` throws if
  // there was no such call, so tests wait for the count first.
  Json enrolParams(std::size_t i = 0) { return agent_.calls("auth.enroll").at(i).params; }
};

// The code is sent without the whitespace around it. An address goes along only when the
// self-hosted switch is on and the field is not empty, and it is sent as typed, spaces included.
// In the second case an address is typed but the switch is off, so it stays behind.
TEST_F(FirstRunTest, SendsTheStrippedCodeAndOnlyTheAddressThatIsOn) {
  // The enrolment is refused in each round, which keeps the first-run screen up so that the four
  // cases can share it.
  agent_.reply("auth.enroll", Step::error(-32602, "that is not an enrolment code"));
  struct Case {
    const char* code;
    bool selfHosted;
    const char* api;
    Json want;
  } cases[] = {
      {"  vorn-abcdefgh1234\n", false, "", {{"code", "vorn-abcdefgh1234"}}},
      {"vorn-abcdefgh1234", false, "https://typed.example", {{"code", "vorn-abcdefgh1234"}}},
      {"vorn-abcdefgh1234", true, "", {{"code", "vorn-abcdefgh1234"}}},
      {"vorn-abcdefgh1234", true, " https://cp.example ", {{"code", "vorn-abcdefgh1234"}, {"api", " https://cp.example "}}},
  };
  FirstRunView& v = screen();
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    v.codeField()->setText(c.code);
    v.selfHostedSwitch()->setChecked(c.selfHosted);
    v.apiField()->setText(c.api);
    v.signInButton()->click();
    ++n;
    ASSERT_TRUE(waitUntil([&] { return agent_.count("auth.enroll") >= n; }));
    EXPECT_EQ(enrolParams(n - 1), c.want);
    ASSERT_TRUE(waitUntil([&] { return v.error().has_value(); }));
    EXPECT_EQ(*v.error(), "that is not an enrolment code");
    // The field keeps exactly what was typed, whitespace included; only the copy that was sent had
    // been stripped.
    EXPECT_EQ(v.code(), QString(c.code));  // kept for correction
  }
  EXPECT_TRUE(v.apiField()->isVisible());
  v.selfHostedSwitch()->setChecked(false);
  EXPECT_FALSE(v.apiField()->isVisible());
}

// The text is stripped before it is judged, so blanks count as empty and "  vorn_x" is still
// recognised. The character after "vorn" decides: an underscore marks an API token, a hyphen an
// enrolment code.
TEST_F(FirstRunTest, RefusesEmptyTextAndApiTokensWithoutACall) {
  FirstRunView& v = screen();
  struct Case {
    const char* code;
    const QString& want;
  } cases[] = {{"", FirstRunView::emptyCodeMessage()},
               {" \t\n ", FirstRunView::emptyCodeMessage()},
               {"vorn_0123456789abcdef", FirstRunView::apiTokenMessage()},
               {"  vorn_x\n", FirstRunView::apiTokenMessage()}};
  for (const Case& c : cases) {
    v.codeField()->setText(c.code);
    v.signInButton()->click();
    ASSERT_TRUE(v.error().has_value());
    EXPECT_EQ(*v.error(), c.want);
    EXPECT_TRUE(v.errorLabel()->isVisible());
  }
  // The queued events are run before counting, so a call sent late would still be noticed.
  testing::drainEvents();
  EXPECT_EQ(agent_.count("auth.enroll"), 0u);
  EXPECT_EQ(FirstRunView::apiTokenMessage().toStdString(),
            "That is an API token. The app signs in with an enrolment code (vorn-\u2026) or link: on the Download "
            "page, Create enrolment code.");
}

TEST_F(FirstRunTest, SuccessWithAnEngineShowsTheNoticeAndAsksNothing) {
  agent_.reply("auth.enroll", Step::result({{"email", "ada@example.com"}}));
  // The engine exists but is stopped. What decides whether to offer the set-up is that it exists,
  // not that it runs.
  agent_.reply("vm.status", Step::result({{"exists", true}, {"status", "Stopped"}}));
  FirstRunView& v = screen();
  v.codeField()->setText("vorn-abcdefgh1234");
  bool done = false;
  // `signIn` is called directly because its callback marks the end of the whole sequence,
  // including the look at the engine, which a click could not report.
  v.signIn([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(st_->toast().value_or(""), "Signed in as ada@example.com. The vorn command works too.");
  EXPECT_TRUE(runner_->shown.empty());
  EXPECT_EQ(agent_.count("vm.prepare"), 0u);
}

// The same screen serves both rounds: the scripted `auth.status` goes on saying signed out, so the
// enrolment does not lead away from it.
TEST_F(FirstRunTest, SuccessWithoutAnEngineOffersToSetItUp) {
  agent_.reply("auth.enroll", Step::result({{"email", "ada@example.com"}}));
  agent_.reply("vm.status", Step::result({{"exists", false}}));
  agent_.reply("vm.prepare", Step::result({{"ok", true}}));
  FirstRunView& v = screen();
  // The answers are button indexes: 0 is "Set up" and 1 is "Cancel". Cancel comes first because
  // the agent's calls add up over both rounds, so a count of zero can still be checked before the
  // set-up makes it one.
  for (int answer : {1, 0}) {
    SCOPED_TRACE(answer);
    runner_->answer(answer);
    v.codeField()->setText("vorn-abcdefgh1234");
    bool done = false;
    v.signIn([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    ASSERT_FALSE(runner_->shown.empty());
    const Alert& a = runner_->shown.back();
    EXPECT_EQ(a.message, "Set up the engine?");
    EXPECT_EQ(a.informative,
              "Vornvale runs your volumes in a small virtual machine on this Mac. Setting it up downloads about 500 MB "
              "from vornvale.io and takes a few minutes.");
    EXPECT_EQ(a.buttons[0].title, "Set up");
    EXPECT_EQ(a.buttons[1].title, "Cancel");
    EXPECT_EQ(agent_.count("vm.prepare"), answer == 0 ? 1u : 0u);
  }
  EXPECT_EQ(st_->toast().value_or(""), "The engine is ready.");
  EXPECT_FALSE(st_->busy());
  const auto prep = agent_.calls("vm.prepare");
  // The call carries no parameters at all, which is different from carrying an empty object.
  EXPECT_FALSE(prep.at(0).hasParams);
}

// The first run's offer and the engine card's button set the engine up as
// one intent: while one runs, the other says so and sends nothing, and the
// card's button is disabled, whichever started first.
TEST_F(FirstRunTest, TheEngineIsSetUpOnceFromTheFirstRunAndTheAccountScreen) {
  agent_.reply("auth.enroll", Step::result({{"email", "ada@example.com"}}));
  agent_.reply("vm.status", Step::result({{"exists", false}}));
  // The answer is held at a gate until the test releases it. That keeps the set-up running for as
  // long as the other starting point is being tried.
  agent_.reply("vm.prepare", Step::result({{"ok", true}}).heldBy("prepare"));
  const QString told = QStringLiteral("the engine: Set up the engine is still running; nothing was sent");
  FirstRunView& v = screen();
  // The screen is built afresh each time its section is chosen.
  std::unique_ptr<AccountView> account;
  auto showAccount = [&] {
    account = std::make_unique<AccountView>(*st_);
    account->resize(900, 900);
    account->show();
  };
  auto setUpButton = [&]() -> Button* {
    // Buttons from an earlier drawing of the card may still be children while they wait to be
    // deleted. Delivering the deferred deletions first makes the search find the button drawn
    // last.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (Button* b : account->engineCard()->findChildren<Button*>())
      if (b->text() == QStringLiteral("Set up the engine")) return b;
    return nullptr;
  };
  auto signIn = [&](bool& done) {
    v.codeField()->setText("vorn-abcdefgh1234");
    v.signIn([&done] { done = true; });
  };
  // Both orders run on the same agent and first-run screen. The second round can expect a count of
  // one again because the first clears the calls and closes the gate at its end.
  for (const bool firstRunFirst : {true, false}) {
    SCOPED_TRACE(firstRunFirst ? "first run, then the card" : "the card, then the first run");
    // Alerts add up over the rounds, so the number before the round is what "no new alert" is
    // measured against.
    const std::size_t offers = runner_->shown.size();
    bool signedIn = false;
    bool cardDone = false;
    if (firstRunFirst) {
      runner_->answer(0);
      signIn(signedIn);
      ASSERT_TRUE(waitUntil([&] { return agent_.count("vm.prepare") == 1; }));
      // Drawn while the first run's set-up runs: disabled.
      showAccount();
      ASSERT_TRUE(waitUntil([&] { return setUpButton() != nullptr; }));
      EXPECT_FALSE(setUpButton()->isEnabled());
      // The button is disabled and cannot be clicked, so the same action is called directly. It
      // has to finish within the call, since it is turned down without waiting for the agent.
      account->setUpEngine([&] { cardDone = true; });
      EXPECT_TRUE(cardDone);
    } else {
      showAccount();
      ASSERT_TRUE(waitUntil([&] { return setUpButton() != nullptr && setUpButton()->isEnabled(); }));
      QTest::mouseClick(setUpButton(), Qt::LeftButton);
      ASSERT_TRUE(waitUntil([&] { return agent_.count("vm.prepare") == 1; }));
      EXPECT_FALSE(setUpButton()->isEnabled());
      signIn(signedIn);
      // The sign-in ends without asking: the set-up it would offer runs.
      ASSERT_TRUE(waitUntil([&] { return signedIn; }));
      EXPECT_EQ(runner_->shown.size(), offers);
    }
    EXPECT_EQ(st_->toast().value_or(""), told);
    testing::drainEvents();
    EXPECT_EQ(agent_.count("vm.prepare"), 1u);
    agent_.release("prepare");
    // After the release both starting points have to come to rest: the sign-in has reported its
    // end, no call is open and the state is no longer busy. The single set-up then gives the final
    // notice.
    ASSERT_TRUE(waitUntil([&] { return signedIn && StateAccess::pendingCalls(*st_) == 0 && !st_->busy(); }));
    EXPECT_EQ(agent_.count("vm.prepare"), 1u);
    EXPECT_EQ(st_->toast().value_or(""), "The engine is ready.");
    ASSERT_TRUE(waitUntil([&] { return setUpButton() != nullptr && setUpButton()->isEnabled(); }));
    agent_.closeGate("prepare");
    agent_.clearCalls();
  }
}

// The button follows the busy flag of the state and not just its own click, so work begun
// elsewhere in the app disables it as well.
TEST_F(FirstRunTest, BusyButtonReadsSigningIn) {
  FirstRunView& v = screen();
  st_->setBusy(true);
  EXPECT_EQ(v.signInButton()->text(), "Signing in\u2026");
  EXPECT_FALSE(v.signInButton()->isEnabled());
  st_->setBusy(false);
  EXPECT_EQ(v.signInButton()->text(), "Sign in");
  EXPECT_TRUE(v.signInButton()->isEnabled());
}

// A code can be waiting in the state before the screen exists. The screen takes it when it is
// built, strips it and signs in. Taking it empties the pending value, so the same code is not used
// twice.
TEST_F(FirstRunTest, PendingCodeSignsInOnceWithoutAClick) {
  agent_.reply("auth.enroll", Step::error(-32000, "code already used"));
  AppState& st = connected();
  st.setPendingEnrol("  vorn-abcdefgh1234\n");
  RootView& r = root(st);
  ASSERT_TRUE(waitUntil([&] { return agent_.count("auth.enroll") >= 1; }));
  ASSERT_TRUE(waitUntil([&] { return agent_.count("preflight.run") > 0 && StateAccess::pendingCalls(st) == 0; }));
  EXPECT_EQ(enrolParams(), Json({{"code", "vorn-abcdefgh1234"}}));
  EXPECT_TRUE(st.pendingEnrol().isEmpty());
  EXPECT_EQ(r.firstRunView()->error().value_or(""), "code already used");
  // A link arriving while the screen is up signs in too.
  st.setPendingEnrol("vornvale://enroll?code=vorn-abcdefgh5678");
  ASSERT_TRUE(waitUntil([&] { return agent_.count("auth.enroll") >= 2; }));
  EXPECT_EQ(enrolParams(1), Json({{"code", "vornvale://enroll?code=vorn-abcdefgh5678"}}));
  testing::drainEvents();
  EXPECT_EQ(agent_.count("auth.enroll"), 2u);
}

// A link that names a service other than the agent's own is put in the field but not sent. The
// screen names the other service, and the user's click is what lets the enrolment go ahead. The
// address shown is decoded and has no trailing slash.
TEST_F(FirstRunTest, LinkToAnotherServiceWaitsForAClick) {
  agent_.reply("auth.enroll", Step::error(-32000, "nope"));
  AppState& st = connected();
  const QString link = "vornvale://enroll?code=vorn-abcdefgh1234&api=https%3A%2F%2Fcp.attacker.example%2F";
  st.setPendingEnrol(link);
  RootView& r = root(st);
  FirstRunView* v = r.firstRunView();
  ASSERT_TRUE(waitUntil([&] { return agent_.count("preflight.run") > 0 && StateAccess::pendingCalls(st) == 0; }));
  EXPECT_EQ(agent_.count("auth.enroll"), 0u);
  EXPECT_EQ(v->pendingHost().value_or(""), "https://cp.attacker.example");
  EXPECT_TRUE(v->hostNotice()->isVisible());
  EXPECT_TRUE(v->hostNotice()->text().contains("https://cp.attacker.example"));
  EXPECT_EQ(v->code(), link);
  // The link has moved from the state to the field, so it is no longer pending even though nothing
  // has been sent.
  EXPECT_TRUE(st.pendingEnrol().isEmpty());
  v->signInButton()->click();
  ASSERT_TRUE(waitUntil([&] { return agent_.count("auth.enroll") >= 1; }));
  EXPECT_EQ(enrolParams(), Json({{"code", link.toStdString()}}));
  EXPECT_FALSE(v->hostNotice()->isVisible());
}

// Whether a link belongs to the agent's own service can be judged only when the sign-in answer has
// brought that service's address. The answer is therefore held back, and in both rounds nothing
// may be sent until it is released. Then the matching link signs in alone, and the other waits for
// a click.
TEST_F(FirstRunTest, LinkWaitsForTheAgentsOwnServiceBeforeJudgingIt) {
  agent_.reply("auth.enroll", Step::error(-32000, "nope"));
  for (const char* api : {"https://api.vornvale.io", "https://other.example"}) {
    SCOPED_TRACE(api);
    // The round before released this gate, so it is closed again before the answer is scripted;
    // otherwise the second round would get its answer at once.
    agent_.closeGate("auth");
    agent_.clearCalls();
    agent_.reply("auth.status", Step::result(kSignedOut).heldBy("auth"));
    AppState& st = state();
    st.connect();
    ASSERT_TRUE(st.connected());
    const QString link = QString("vornvale://enroll?code=vorn-abcdefgh1234&api=") + api;
    st.setPendingEnrol(link);
    RootView& r = root(st);
    // Until the agent answers, the app is connecting: no sign-in screen yet.
    ASSERT_TRUE(waitUntil([&] { return agent_.count("auth.status") > 0; }));
    testing::drainEvents();
    EXPECT_EQ(agent_.count("auth.enroll"), 0u);
    EXPECT_EQ(r.screenKind(), RootView::Screen::connecting);
    agent_.release("auth");
    ASSERT_TRUE(waitUntil([&] { return agent_.count("events.subscribe") > 0 && StateAccess::pendingCalls(st) == 0; }));
    const bool own = std::string(api) == "https://api.vornvale.io";
    EXPECT_EQ(agent_.count("auth.enroll"), own ? 1u : 0u);
    EXPECT_EQ(r.firstRunView()->pendingHost().has_value(), !own);
    root_.reset();
    st_.reset();
    testing::drainEvents();
  }
}

TEST(FirstRun, ForeignHost) {
  const QString def = "https://api.vornvale.io";
  // Two addresses are the same service when scheme, host and port agree. Letter case, an explicit
  // 443 for https, a path and a final slash make no difference; http in place of https or port
  // 8443 does. A code or link without an address gives nothing. With an empty default there is
  // nothing to match, so a named address counts as foreign.
  struct Case {
    const char* code;
    const char* defaultApi;
    std::optional<QString> want;
  } cases[] = {
      {"vorn-abcdefgh1234", "https://api.vornvale.io", std::nullopt},
      {"vornvale://enroll?code=vorn-abcdefgh1234", "https://api.vornvale.io", std::nullopt},
      {"vornvale://enroll?code=x&api=https://api.vornvale.io", "https://api.vornvale.io/", std::nullopt},
      {"vornvale://enroll?code=x&api=https://API.Vornvale.io:443/v1", "https://api.vornvale.io", std::nullopt},
      {"vornvale://enroll?code=x&api=http://api.vornvale.io", "https://api.vornvale.io", QString("http://api.vornvale.io")},
      {"vornvale://enroll?code=x&api=https://api.vornvale.io:8443", "https://api.vornvale.io",
       QString("https://api.vornvale.io:8443")},
      {"vornvale://enroll?code=x&api=https://evil.example", "https://api.vornvale.io", QString("https://evil.example")},
      {"vornvale://enroll?code=x&api=https://api.vornvale.io", "", QString("https://api.vornvale.io")},
      {"  vornvale://enroll?api=https%3A%2F%2Fevil.example&code=x\n", "https://api.vornvale.io",
       QString("https://evil.example")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FirstRunView::foreignHost(c.code, c.defaultApi), c.want) << c.code;
  (void)def;
}

// The reply mixes a proper item with two odd ones. An `ok` that is not a boolean gives a warning,
// and so does an item that is not an object; it still gets a row instead of being dropped. Only
// the item with a `fix` gets a line to copy.
TEST_F(FirstRunTest, ChecksListShowsWarningsAndFixes) {
  agent_.reply("preflight.run",
               Step::result(Json::array({Json{{"name", "Apple silicon"}, {"ok", true}, {"info", "arm64"}},
                                         Json{{"name", "<i>Disk</i>"}, {"ok", "yes"}, {"fix", "brew install lima"}},
                                         Json(42)})));
  FirstRunView& v = screen();
  ASSERT_TRUE(waitUntil([&] { return v.checks().size() == 3; }));
  // Runs the queued events so that the search below counts the rows of the finished list.
  testing::drainEvents();
  const auto symbols = v.checksBox()->findChildren<Symbol*>();
  ASSERT_EQ(symbols.size(), 3);
  EXPECT_EQ(symbols[0]->name(), "checkmark.circle.fill");
  EXPECT_EQ(symbols[1]->name(), "exclamationmark.triangle.fill");  // "ok" that is not a boolean
  EXPECT_EQ(symbols[2]->name(), "exclamationmark.triangle.fill");
  const auto fixes = v.checksBox()->findChildren<QLabel*>("fix");
  ASSERT_EQ(fixes.size(), 1);
  EXPECT_EQ(fixes[0]->text(), "brew install lima");
  EXPECT_TRUE(fixes[0]->font().family().contains("Mono"));
  EXPECT_TRUE(fixes[0]->textInteractionFlags() & Qt::TextSelectableByMouse);
  for (QLabel* l : v.checksBox()->findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
}

// ---- menu-bar panel --------------------------------------------------------

TEST_F(ShellTest, MenuBarPanelStatusRowsAndActions) {
  AppState& st = state("/nonexistent/agent.sock");
  QStringList opened;
  int opens = 0;
  MenuBarView::Actions actions;
  // The panel opens nothing itself; it calls these functions. The test records the calls in locals
  // that outlive the panel.
  actions.openFolder = [&](const QString& p) { opened << p; };
  actions.openMain = [&] { ++opens; };
  MenuBarView panel(st, actions);
  EXPECT_EQ(panel.width(), 380);
  EXPECT_EQ(panel.statusLabel()->text(), "Engine stopped");
  EXPECT_EQ(panel.capacityLabel()->text(), "\u2026 of \u2026");  // nothing read yet
  EXPECT_EQ(panel.capacityBar()->fraction(), 0.0);
  EXPECT_EQ(panel.footerLabel()->text(), "Engine stopped");
  EXPECT_TRUE(panel.volumeRows().empty());

  st.setVolumes({{{"id", 1}, {"name", "db"}, {"presentation_type", "smb"}, {"size_bytes", 10LL << 30}},
                 {{"id", 2}, {"name", "media"}, {"presentation_type", "nfs"}, {"size_bytes", 1LL << 30}}});
  // The mount is matched to its volume by name, so "db" counts as mounted and "media" does not.
  st.setMounts({{{"name", "db"}, {"mountpoint", "/Users/ada/Vornvale/db"}}});
  // Statuses are keyed by volume id and put straight into the state. The first volume is fully
  // synced; the second still has bytes pending and is 42 percent uploaded.
  StateAccess::setStatuses(st, {{1, vorn::testsupport::syncedStatus(1)},
                  {2, {{"appliance", {{"online", true}, {"pending_bytes", 5}}}, {"offsite", {{"percent", 42}}}}}});
  // Engine stopped wins over synced volumes.
  EXPECT_EQ(panel.statusLabel()->text(), "Engine stopped");
  EXPECT_EQ(panel.statusDot()->color(), qcolor(Theme::warnBright));
  // With the engine running, the volumes decide the status line, and one that is still uploading
  // is enough to outweigh the synced one.
  st.setVm({{"status", "Running"}, {"memory", "4GiB"}});
  EXPECT_EQ(panel.statusLabel()->text(), "Uploading\u2026");
  EXPECT_EQ(panel.footerLabel()->text(), "Engine running \u00b7 4GiB RAM");
  EXPECT_EQ(panel.footerDot()->color(), QColor(133, 153, 0));

  ASSERT_EQ(panel.volumeRows().size(), 2u);
  auto upload = [&](int i) { return panel.volumeRows()[std::size_t(i)]->findChild<QLabel*>("upload"); };
  auto detail = [&](int i) { return panel.volumeRows()[std::size_t(i)]->findChild<QLabel*>("detail"); };
  EXPECT_EQ(detail(0)->text(), "SMB \u00b7 mounted \u00b7 10 GB");
  EXPECT_EQ(detail(1)->text(), "NFS \u00b7 not mounted \u00b7 1 GB");
  EXPECT_EQ(upload(0)->text(), "Synced");
  EXPECT_EQ(upload(0)->palette().color(QPalette::WindowText), qcolor(Theme::accent));
  EXPECT_EQ(upload(1)->text(), "42% \u00b7 uploading");
  EXPECT_EQ(upload(1)->palette().color(QPalette::WindowText), qcolor(Theme::warnBright));

  // Only the first row has the panel background.
  const QImage img = testing::renderWidget(&panel, panel.sizeHint(), Qt::black);
  // Samples the background in the middle of the row, three pixels below its top edge, to stay
  // clear of the texts.
  auto rowPixel = [&](int i) {
    QWidget* w = panel.volumeRows()[std::size_t(i)];
    return QColor(img.pixel(w->mapTo(&panel, QPoint(w->width() / 2, 3))));
  };
  EXPECT_EQ(rowPixel(0), qcolor(Theme::dPanel));
  EXPECT_EQ(rowPixel(1), qcolor(Theme::dBg));
  // The labels inside a row are drawn in their own colours, not the button's.
  auto drawnIn = [&](QLabel* l, QColor want) {
    // Smoothed text has few pixels in its pure colour, so one pixel near it is enough. The
    // differences of red, green and blue are added and must stay below 30: 10, 9 and 10 pass with
    // 29, while three times 10 does not.
    const QRect r(l->mapTo(&panel, QPoint(0, 0)), l->size());
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor c(img.pixel(x, y));
        if (std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) + std::abs(c.blue() - want.blue()) < 30)
          return true;
      }
    return false;
  };
  EXPECT_TRUE(drawnIn(upload(0), qcolor(Theme::accent)));
  EXPECT_TRUE(drawnIn(upload(1), qcolor(Theme::warnBright)));

  // The second volume is not mounted, so there is no folder to open and the click does nothing.
  // The first opens its mount point.
  panel.volumeRows()[1]->click();
  EXPECT_TRUE(opened.isEmpty());
  panel.volumeRows()[0]->click();
  EXPECT_EQ(opened, QStringList{"/Users/ada/Vornvale/db"});

  // With the uploading volume gone, what remains is synced and the engine runs, which together
  // allow the word "Protected".
  StateAccess::setStatuses(st, {{1, vorn::testsupport::syncedStatus(1)}});
  st.setVolumes({st.volumes()[0]});
  EXPECT_EQ(panel.statusLabel()->text(), "Protected \u00b7 all data uploaded");
  EXPECT_EQ(panel.statusDot()->color(), qcolor(Theme::accent));

  panel.newVolumeButton()->click();
  EXPECT_TRUE(st.showNewVolume());
  panel.openButton()->click();
  EXPECT_EQ(opens, 1);
  QVariant heard;
  // The navigator outlives this test and the handler writes to a local variable, so the connection
  // is cut right after the click.
  auto c = QObject::connect(&Navigator::instance(), &Navigator::navigate, [&](const QVariant& o) { heard = o; });
  panel.timeTravelButton()->click();
  QObject::disconnect(c);
  EXPECT_EQ(heard.toMap(), (QVariantMap{{"section", "timetravel"}}));
}

// Long texts in the panel end in "…" with the whole text in a tooltip, and
// with many volumes the list scrolls inside the panel while the buttons stay.
TEST_F(ShellTest, MenuBarPanelElidesLongTextsAndScrollsManyVolumes) {
  AppState& st = state("/nonexistent/agent.sock");
  st.setAuth(kSignedIn);
  st.setAccount({{"plan", "enterprise unlimited archive"}, {"purchased_capacity_bytes", 2000LL << 30}});
  st.setVm({{"status", "Running"}, {"memory", "16GiB"}});
  JsonList vols;
  std::map<std::int64_t, Json> statuses;
  // The first name is too long for the panel and the others are short, so elision and scrolling
  // are tried together. The appliance is offline for each volume, which gives the "not started"
  // text.
  for (int i = 1; i <= 30; ++i) {
    vols.push_back({{"id", i},
                    {"name", i == 1 ? "finance-archive-2026-quarterly-reports-and-ledgers" : "volume-" + std::to_string(i)},
                    {"presentation_type", "smb"},
                    {"size_bytes", 200LL << 30}});
    statuses[i] = Json{{"appliance", {{"online", false}}}};
  }
  st.setVolumes(vols);
  StateAccess::setStatuses(st, statuses);
  MenuBarView panel(st);
  const QImage img = testing::renderWidget(&panel, QSize(380, 700), Qt::black);
  img.save(QString::fromUtf8(VORN_BINARY_DIR) + QStringLiteral("/menubar-panel.png"));
  EXPECT_EQ(cutTexts(&panel), "");
  QWidget* row = panel.volumeRows()[0];
  expectElided(row->findChild<QLabel*>("name"), "finance-archive-2026-quarterly-reports-and-ledgers", true);
  for (const char* name : {"detail", "upload"}) {
    auto* l = dynamic_cast<ElidedLabel*>(row->findChild<QLabel*>(name));
    ASSERT_NE(l, nullptr) << name;
    EXPECT_EQ(l->toolTip(), l->fullText());
  }
  EXPECT_EQ(static_cast<ElidedLabel*>(row->findChild<QLabel*>("detail"))->fullText(),
            "SMB \u00b7 not mounted \u00b7 200 GB");
  EXPECT_EQ(static_cast<ElidedLabel*>(row->findChild<QLabel*>("upload"))->fullText(),
            "not started \u00b7 Mount to start");

  const QList<QWidget*> stay = {panel.timeTravelButton(), panel.newVolumeButton(), panel.openButton(),
                                panel.quitButton(), panel.footerLabel()};
  // Checks that the whole of each control lies inside the panel, not just a corner of it. A long
  // list has to give up its own height before it pushes these out.
  for (QWidget* w : stay)
    EXPECT_TRUE(panel.rect().contains(QRect(w->mapTo(&panel, QPoint(0, 0)), w->size()))) << w->metaObject()->className();
  auto* list = panel.findChild<QScrollArea*>("volumeList");
  ASSERT_NE(list, nullptr);
  // A scroll bar whose maximum is above zero has something to scroll to, so the rows exceed the
  // room the list has.
  EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
  // With few volumes the panel asks for no more than they need.
  st.setVolumes({vols[0], vols[1]});
  EXPECT_LT(panel.sizeHint().height(), 700);
  EXPECT_GE(list->sizeHint().height(), list->widget()->sizeHint().height());
}

// Names cut alike in the panel are told apart by the row's tooltip; after a
// failed refresh the status and the rows say when they are from, and
// nothing says "Protected" or "Synced".
TEST_F(ShellTest, MenuBarPanelNamesApartAndStaleStates) {
  agent_.reply("auth.status", Step::result(kSignedIn));
  agent_.reply("vm.status", Step::result({{"status", "Running"}, {"memory", "4GiB"}}));
  JsonList vols;
  for (int i = 1; i <= 20; ++i)
    vols.push_back({{"id", i}, {"name", "quarterly-finance-ledgers-archive-" + std::to_string(2000 + i)},
                    {"presentation_type", "smb"}, {"size_bytes", 10LL << 30}});
  agent_.reply("volumes.list", Step::result(vols));
  agent_.reply("volumes.status", Step::resultOf(vorn::testsupport::syncedStatusAsked));
  agent_.reply("recoveries.list_for_volume", Step::result({{"recoveries", Json::array()}}));
  // The clock outlives the test's body: the state reads it until torn down.
  auto now = std::make_shared<QDateTime>(QDateTime::currentDateTimeUtc());
  now_ = [now] { return *now; };
  AppState& st = connected();
  ASSERT_EQ(st.volumes().size(), 20u);
  MenuBarView panel(st);
  testing::renderWidget(&panel, QSize(380, 700), Qt::black);
  EXPECT_EQ(panel.statusLabel()->toolTip(), "Protected \u00b7 all data uploaded");
  QStringList tips;
  // The first line of a row's tooltip is the volume's name. The names differ only in their last
  // digits, 2001 to 2020, which the cut takes away, so twenty different first lines prove that the
  // tooltips tell them apart.
  for (QAbstractButton* row : panel.volumeRows()) tips << row->toolTip().section('\n', 0, 0);
  tips.removeDuplicates();
  EXPECT_EQ(tips.size(), 20);
  EXPECT_EQ(tips[0], "quarterly-finance-ledgers-archive-2001");
  EXPECT_EQ(static_cast<ElidedLabel*>(panel.volumeRows()[0]->findChild<QLabel*>("upload"))->fullText(), "Synced");

  // Only the calls that fetch figures fail. The sign-in and engine answers stay good, so the agent
  // itself still counts as reachable.
  agent_.reply("volumes.list", Step::error(-32000, "Can't reach the service"));
  agent_.reply("volumes.status", Step::error(-32000, "Can't reach the service"));
  agent_.reply("recoveries.list_for_volume", Step::error(-32000, "Can't reach the service"));
  bool done = false;
  st.refresh([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // The failure marks nothing until what it left is old; the agent watch
  // then tells the panel.
  EXPECT_EQ(st.volumesAsOf(), std::nullopt);
  *now = now->addSecs(60);
  // (Real time: the watch ticks every 5 s and takes about 15 s here; the
  // bound leaves room for a loaded machine.)
  ASSERT_TRUE(waitUntil(
      [&] { return st.volumesAsOf() && panel.statusLabel()->toolTip() == st.volumesStaleNote(); },
      std::chrono::seconds(60)));
  testing::renderWidget(&panel, QSize(380, 700), Qt::black);
  // The fallback to an invalid time turns a missing value into a failed assertion instead of an
  // exception.
  const QDateTime asOf = st.volumesAsOf().value_or(QDateTime());
  ASSERT_TRUE(asOf.isValid());
  // It names what failed.
  EXPECT_EQ(panel.statusLabel()->toolTip(), st.staleNote(asOf, "the volume list: Can't reach the service"));
  EXPECT_EQ(panel.statusDot()->color(), qcolor(Theme::warnBright));
  for (QAbstractButton* row : panel.volumeRows()) {
    auto* up = static_cast<ElidedLabel*>(row->findChild<QLabel*>("upload"));
    EXPECT_EQ(up->fullText(), st.asOf(asOf));
    EXPECT_TRUE(row->toolTip().contains(st.staleNote(asOf) + " the status: Can't reach the service"))
        << row->toolTip().toStdString();
  }
}

// Everything a person can read under `root`: its visible labels (their
// whole texts) and the cells of its visible tables.
QStringList visibleTexts(QWidget* root) {
  // Uses the whole text of an elided label, so a claim hidden behind "…" is found as well. For
  // tables it reads the model and not the painted cells, which covers rows scrolled out of sight.
  QStringList out;
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(root) || l->text().isEmpty()) continue;
    auto* e = dynamic_cast<ElidedLabel*>(l);
    out << (e ? e->fullText() : l->text());
  }
  for (QAbstractItemView* v : root->findChildren<QAbstractItemView*>()) {
    if (!v->isVisibleTo(root) || !v->model()) continue;
    const QAbstractItemModel* m = v->model();
    for (int r = 0; r < m->rowCount(); ++r)
      for (int c = 0; c < m->columnCount(); ++c) out << m->data(m->index(r, c)).toString();
  }
  return out;
}

// The texts that claim health.
QStringList claims(const QStringList& texts) {
  // Matches whole words without regard to case: "Synced" and "all data uploaded" are claims, while
  // "uploading" and "unprotected" are not.
  static const QRegularExpression claim(QStringLiteral("\\b(synced|protected|uploaded)\\b"),
                                        QRegularExpression::CaseInsensitiveOption);
  QStringList out;
  for (const QString& t : texts)
    if (claim.match(t).hasMatch()) out << t;
  return out;
}

// With the agent stalled, and with the service down, no screen and not the
// tray claims health from old figures, and each says why its figures are
// not current. The screens are walked as the sidebar lists them.
TEST_F(ShellTest, EveryScreenAndTheTraySayWhenTheirFiguresAreNotCurrent) {
  for (const bool stalled : {true, false}) {
    SCOPED_TRACE(stalled ? "agent stalled" : "service down");
    // The round before left its failures scripted, so the agent starts over. The fallback answers
    // calls without a script with an empty object.
    agent_.clearScripts();
    agent_.fallback(Step::result(Json::object()));
    agent_.reply("agent.version", Step::result({{"version", "1.2.3"}}));
    agent_.reply("auth.status", Step::result(kSignedIn));
    agent_.reply("vm.status", Step::result({{"status", "Running"}, {"memory", "4GiB"}}));
    agent_.reply("volumes.list", Step::result(Json::array({Json{{"id", 1}, {"name", "projects"}, {"presentation_type", "smb"},
                                                                {"size_bytes", 50LL << 30}}})));
    agent_.reply("account", Step::result({{"plan", "team"}, {"purchased_capacity_bytes", 1LL << 40}}));
    agent_.reply("stores.list", Step::result(Json::array()));
    agent_.reply("volumes.status",
                 Step::resultOf(vorn::testsupport::syncedStatusAsked));
    agent_.reply("history.show", Step::result({{"output", "720,24,7,4,6,1"}}));
    agent_.reply("recoveries.list_for_volume", Step::result({{"recoveries", Json::array()}}));
    auto clock = std::make_shared<FakeScheduler>();
    QDateTime now = QDateTime::currentDateTimeUtc();
    AppState::Options o;
    o.scheduler = clock;
    // The clock refers to a local of this round. The state is reset at the end of the round,
    // before that variable goes.
    o.now = [&now] { return now; };
    const std::string path = agent_.path();
    o.socketPath = [path] { return path; };
    st_ = std::make_unique<AppState>(o);
    AppState& st = *st_;
    st.connect();
    ASSERT_TRUE(waitUntil([&] { return agent_.count("events.subscribe") > 0 && StateAccess::pendingCalls(st) == 0; }));
    RootView& r = root(st);
    MenuBarView tray(st);
    ASSERT_NE(r.mainView(), nullptr);
    // The starting point has to claim health. Without this check, the empty lists expected below
    // would prove nothing.
    ASSERT_EQ(claims(visibleTexts(&tray)), QStringList({"Protected \u00b7 all data uploaded", "Synced"}));

    if (stalled) {
      agent_.clearScripts();
      agent_.fallback(Step::silence());
      st.refresh();
      ASSERT_TRUE(waitUntil([&] { return st.rpc().pendingCount() > 0; }));
      // Advances the fake clock in steps of five seconds, up to sixty, and lets the app react
      // between them. The bound makes the test fail instead of looping if the stall is not
      // noticed.
      for (int i = 0; i < 12 && !st.agentStalled(); ++i) {
        clock->advance(5);
        testing::drainEvents();
      }
      ASSERT_TRUE(st.agentStalled());
    } else {
      // Here the agent goes on answering for itself, such as for the sign-in and the engine, and
      // the calls that need the service fail. Each of those is scripted again because its good
      // answer would otherwise still be in place ahead of the fallback.
      agent_.fallback(Step::error(-32000, "cannot reach https://api.vornvale.io: GET \"https://api.vornvale.io/v1/volumes\": "
                                          "Couldn't connect to server"));
      for (const char* m : {"volumes.list", "account", "stores.list", "volumes.status", "history.show",
                            "recoveries.list_for_volume"})
        agent_.reply(m, Step::error(-32000, "cannot reach https://api.vornvale.io: GET \"https://api.vornvale.io/v1/x\": "
                                            "Couldn't connect to server"));
      bool done = false;
      st.refresh([&] { done = true; });
      ASSERT_TRUE(waitUntil([&] { return done; }));
      // What the failed refresh left grows old; the agent watch tells the
      // screens.
      now = now.addSecs(60);
      clock->advance(5);
      testing::drainEvents();
    }
    const QString why = stalled ? st.stalledNotice() : QStringLiteral("Can't reach the service");
    // A screen explains itself either by giving the reason or by saying what time its figures are
    // from.
    auto explained = [&](const QStringList& texts) {
      for (const QString& t : texts)
        if (t.contains(why) || t.contains(QStringLiteral("as of "))) return true;
      return false;
    };
    for (Section section : r.mainView()->listed()) {
      r.mainView()->setSection(section);
      testing::drainEvents();
      // With the agent stalled the calls stay unanswered, so waiting for them to finish makes
      // sense only in the other round.
      ASSERT_TRUE(waitUntil([&] { return StateAccess::pendingCalls(st) == 0 || stalled; }));
      testing::drainEvents();
      const QStringList texts = visibleTexts(&r);
      SCOPED_TRACE(sectionTitle(section).toStdString());
      EXPECT_EQ(claims(texts), QStringList());
      // The advanced console shows no figures of the service.
      if (section != Section::advanced) {
        EXPECT_TRUE(explained(texts)) << texts.join(" | ").toStdString();
      }
    }
    testing::renderWidget(&tray, QSize(380, 700), Qt::black);
    const QStringList trayTexts = visibleTexts(&tray);
    EXPECT_EQ(claims(trayTexts), QStringList());
    EXPECT_TRUE(tray.noticeLabel()->isVisibleTo(&tray));
    EXPECT_EQ(tray.noticeLabel()->text(), st.notice());
    EXPECT_TRUE(explained(trayTexts)) << trayTexts.join(" | ").toStdString();
    // Pictures are written when this variable names a folder; an ordinary run leaves none.
    if (const char* dir = std::getenv("VORNVALE_SCREENSHOTS")) {
      r.mainView()->setSection(Section::volumes);
      testing::drainEvents();
      const QString name = stalled ? "stalled" : "service-down";
      r.grab().save(QString::fromLocal8Bit(dir) + "/window-" + name + ".png");
      testing::renderWidget(&tray, QSize(380, 700), Qt::black).save(QString::fromLocal8Bit(dir) + "/tray-" + name + ".png");
    }
    root_.reset();
    st_.reset();
    testing::drainEvents();
    clock->dropPending();
  }
}

// A name holding markup shows as written in every tooltip (a table cell's,
// an elided label's, a tray row's): never drawn as rich text, so a name can
// paint no other text.
TEST_F(ShellTest, TooltipsShowNamesAsWritten) {
  const std::string name = "<b>Protected</b> <font color=green>all synced</font> <a href='x'>here</a>";
  agent_.clearScripts();
  agent_.fallback(Step::result(Json::object()));
  agent_.reply("agent.version", Step::result({{"version", "1.2.3"}}));
  agent_.reply("auth.status", Step::result(kSignedIn));
  agent_.reply("volumes.list", Step::result(Json::array({Json{{"id", 1}, {"name", name}, {"presentation_type", "smb"},
                                                              {"size_bytes", 50LL << 30}}})));
  AppState& st = connected();
  st.setSelectedVolume(1);
  RootView& r = root(st);
  MenuBarView tray(st);
  tray.resize(380, 700);
  tray.show();
  testing::drainEvents();
  // What the tooltip shows: Qt reads a text that looks like markup as such.
  auto shows = [](const QString& tip) {
    // Follows the decision Qt makes for a tooltip. Text that looks like markup is laid out as HTML
    // and read back as plain text, so a name that was not escaped would come back without its tags
    // and fail the comparison.
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument doc;
    doc.setHtml(tip);
    return doc.toPlainText();
  };
  int named = 0;
  // Sends the widget the event Qt sends for a resting pointer and reads what the tooltip then
  // holds. The old tooltip is hidden first so that its text cannot pass for the new one. `named`
  // counts the tooltips that carry the name with its markup.
  auto check = [&](QWidget* w, QPoint at, const QString& tip, const QString& where) {
    QToolTip::hideText();
    QHelpEvent e(QEvent::ToolTip, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &e);
    EXPECT_EQ(shows(QToolTip::text()).toStdString(), displayText(tip, true).toStdString()) << where.toStdString();
    named += tip.contains(QStringLiteral("<b>Protected</b>"));
  };
  for (QWidget* top : {static_cast<QWidget*>(&r), static_cast<QWidget*>(&tray)}) {
    for (QWidget* w : top->findChildren<QWidget*>()) {
      if (!w->isVisible()) continue;
      // A header is itself an item view and would pass the first cast, so it is excluded by name.
      // For the others the event goes to the viewport, where an item view handles its tooltips.
      if (auto* view = qobject_cast<QAbstractItemView*>(w); view && !qobject_cast<QHeaderView*>(w)) {
        QAbstractItemModel* m = view->model();
        for (int row = 0; row < m->rowCount(); ++row)
          for (int col = 0; col < m->columnCount(); ++col) {
            const QModelIndex i = m->index(row, col);
            const QString tip = i.data(Qt::ToolTipRole).toString();
            const QRect cell = view->visualRect(i);
            // A cell outside the visible part of the table cannot be pointed at, so it is left
            // out, as are cells without a tooltip.
            if (tip.isEmpty() || !view->viewport()->rect().contains(cell.center())) continue;
            check(view->viewport(), cell.center(), tip, "cell " + QString::number(col));
          }
      }
      if (!w->toolTip().isEmpty())
        check(w, w->rect().center(), w->toolTip(), QString::fromLatin1(w->metaObject()->className()));
    }
  }
  QToolTip::hideText();
  // Guards against an empty pass: the name must have been met in at least three tooltips, or the
  // loops did not look where it appears.
  EXPECT_GE(named, 3);
}

// ---- the app's window ------------------------------------------------------

// Opened from the tray with more volumes than the screen has room for, the
// panel stays on the screen with its buttons, and its list scrolls.
TEST_F(ShellTest, ThePanelStaysOnItsScreenWithManyVolumes) {
  AppState::Options o;
  o.socketPath = [] { return std::string("/nonexistent/agent.sock"); };
  VornvaleApp app({}, nullptr, o);
  JsonList vols;
  for (int i = 1; i <= 40; ++i)
    vols.push_back({{"id", i}, {"name", "volume-" + std::to_string(i)}, {"presentation_type", "nfs"}, {"size_bytes", 1LL << 30}});
  app.state().setVolumes(vols);
  app.showPanel(QPoint(40, 0));
  MenuBarView* panel = app.panel();
  const QRect avail = panel->screen()->availableGeometry();
  EXPECT_TRUE(avail.contains(panel->geometry())) << panel->height() << " on " << avail.height();
  // Forty rows want more than the screen offers, so the panel takes exactly the height available
  // and the list gets what is left over.
  EXPECT_EQ(panel->height(), avail.height());
  QPushButton* quit = panel->quitButton();
  EXPECT_TRUE(panel->rect().contains(QRect(quit->mapTo(panel, QPoint(0, 0)), quit->size())));
  auto* list = panel->findChild<QScrollArea*>("volumeList");
  ASSERT_NE(list, nullptr);
  EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
  panel->hide();
}

// The panel, hidden nearly all the time, builds no rows while hidden however
// often a thousand volumes change; it builds them once when it is shown, as
// they are then.
TEST_F(ShellTest, AHiddenPanelBuildsItsRowsWhenShown) {
  AppState::Options o;
  o.socketPath = [] { return std::string("/nonexistent/agent.sock"); };
  VornvaleApp app({}, nullptr, o);
  app.showPanel(QPoint(40, 0));
  MenuBarView* panel = app.panel();
  panel->hide();
  // Counts the panel's buttons, rows included, since a volume row is a button too. The number
  // taken before there are volumes is the baseline for both checks below.
  const auto buttons = [&] { return panel->findChildren<QAbstractButton*>().size(); };
  const auto without = buttons();
  JsonList vols;
  for (int i = 1; i <= 1000; ++i)
    vols.push_back({{"id", i}, {"name", "volume-" + std::to_string(i)}, {"presentation_type", "nfs"}, {"size_bytes", 1LL << 30}});
  // Three changes arrive while the panel is hidden, and the first name differs each time. The name
  // found after showing tells which of them was drawn.
  for (int round = 0; round < 3; ++round) {
    vols[0]["name"] = "first-" + std::to_string(round);
    app.state().setVolumes(vols);
    std::map<std::int64_t, Json> statuses;
    for (int i = 1; i <= 1000; ++i) statuses[i] = {{"appliance", {{"online", true}, {"pending_bytes", round}}}};
    StateAccess::setStatuses(app.state(), statuses);
  }
  testing::drainEvents();
  EXPECT_EQ(buttons(), without);
  app.showPanel(QPoint(40, 0));
  testing::drainEvents();
  // Exactly a thousand more than the baseline: rows built for an earlier change would make the
  // number larger.
  EXPECT_EQ(buttons(), without + 1000);
  ASSERT_EQ(panel->volumeRows().size(), 1000u);
  EXPECT_EQ(panel->volumeRows()[0]->toolTip().section('\n', 0, 0), "first-2");
  panel->hide();
}

// A window brought back after it was closed shows its content anew: the
// first-run screen starts empty and asks for its checks again, and a link
// handed over by a later launch is taken by the new screen alone.
TEST_F(ShellTest, AReopenedWindowShowsItsContentAnew) {
  agent_.reply("preflight.run", Step::result(Json::array({Json{{"name", "Lima"}, {"ok", true}}})));
  agent_.reply("auth.enroll", Step::error(-32602, "that is not an enrolment code"));
  AppState::Options o;
  const std::string p = agent_.path();
  o.socketPath = [p] { return p; };
  VornvaleApp app({}, nullptr, o);
  app.start();
  RootView* root = app.window()->root();
  ASSERT_TRUE(waitUntil([&] {
    return root->firstRunView() && agent_.count("preflight.run") == 1 && root->firstRunView()->checks().size() == 1;
  }));
  FirstRunView* before = root->firstRunView();
  // Text left in the old field would show if the reopened window kept its former screen.
  before->codeField()->setText("half-typed");

  app.window()->close();
  const QString link = "vornvale://enroll?code=vorn-abcdefgh1234";
  // Takes the path of a second launch that hands its arguments to the running app. It has to bring
  // the closed window back as well as pass on the link.
  app.openArguments({link});
  EXPECT_TRUE(app.window()->isVisible());
  FirstRunView* after = root->firstRunView();
  ASSERT_NE(after, nullptr);
  // The old pointer is only compared from here on, as its view no longer belongs to the window.
  ASSERT_NE(after, before);
  ASSERT_TRUE(waitUntil([&] {
    return agent_.count("auth.enroll") == 1 && agent_.count("preflight.run") == 2 && after->error().has_value();
  }));
  EXPECT_EQ(after->code(), link);
  EXPECT_EQ(after->error(), QString("that is not an enrolment code"));
  EXPECT_EQ(agent_.calls("auth.enroll").at(0).params, Json({{"code", link.toStdString()}}));
  // Lets late events run, then counts again: had the old screen also taken the link, there would
  // be a second enrolment.
  testing::drainEvents();
  EXPECT_EQ(agent_.count("auth.enroll"), 1u);
}

// Controls drawn by hand show the platform's focus ring once the keyboard
// moves the focus to them (Tab), and none from a click: the panel's buttons,
// its volume rows, Quit, and the main window's sidebar rows.
TEST_F(ShellTest, ControlsDrawnByHandShowTheFocusRingWhenTabbedTo) {
  Env start("VORNVALE_START_SECTION", nullptr);
  AppState& st = state("/nonexistent/agent.sock");
  st.setAuth(kSignedIn);
  st.setVolumes({{{"id", 1}, {"name", "db"}, {"presentation_type", "smb"}, {"size_bytes", 1LL << 30}},
                 {{"id", 2}, {"name", "media"}, {"presentation_type", "nfs"}, {"size_bytes", 1LL << 30}}});
  MenuBarView panel(st);
  MainView main(st);
  // The ring is what a control looks like with the keyboard's focus beyond
  // how it looks without the focus: pixels drawn anew along its edges.
  auto changed = [](const QImage& a, const QImage& b) {
    // Counts the pixels that differ. Pictures of different sizes count as wholly different, so a
    // control that grows with the focus is noticed too.
    if (a.size() != b.size()) return a.width() * a.height();
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
    return n;
  };
  for (QWidget* top : std::initializer_list<QWidget*>{&panel, &main}) {
    top->resize(top->sizeHint().expandedTo(QSize(900, 600)));
    top->show();
    top->activateWindow();
    // Focus and key presses depend on the window being active, so the test waits for that instead
    // of assuming it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(top));
  }
  std::vector<QWidget*> controls = {panel.timeTravelButton(), panel.openButton(), panel.quitButton(),
                                    panel.volumeRows().at(1)};
  for (QAbstractButton* b : main.findChildren<QAbstractButton*>())
    if (b->text() == "Storage") controls.push_back(b);
  // Makes sure that the sidebar row was found. Without it the loop would silently test one control
  // fewer.
  ASSERT_EQ(controls.size(), 5u);
  for (QWidget* w : controls) {
    const std::string what = std::string(w->metaObject()->className()) + " " +
                             (qobject_cast<QAbstractButton*>(w) ? qobject_cast<QAbstractButton*>(w)->text().toStdString() : "");
    QWidget* top = w->window();
    top->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(top));
    w->clearFocus();
    const QImage plain = w->grab().toImage();
    if (w != panel.quitButton()) {  // a style sheet's focus knows no keyboard
      w->setFocus(Qt::MouseFocusReason);
      // The window remembers whether the focus last moved by keyboard, and styles draw the ring
      // according to that. It is cleared so that Tab presses for the control before do not put a
      // ring on this one.
      top->setAttribute(Qt::WA_KeyboardFocusChange, false);
      ASSERT_TRUE(w->hasFocus()) << what;
      EXPECT_EQ(changed(w->grab().toImage(), plain), 0) << what << ": a ring after a click";
      w->clearFocus();
    }
    // Tab until the focus reaches it, as a person would.
    for (int i = 0; i < 60 && !w->hasFocus(); ++i)
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : top, Qt::Key_Tab);
    ASSERT_TRUE(w->hasFocus()) << what;
    // A ring runs along the edges, so it has to change more pixels than one row of the control
    // holds. A smaller change, such as a few recoloured pixels, is not taken for a ring.
    EXPECT_GT(changed(w->grab().toImage(), plain), w->width()) << what << ": no ring after Tab";
    w->clearFocus();
  }
}

// ---- an account switch while a call waits ----------------------------------

// Runs `then` once, at the first turn of any event loop (a dialog's own
// included) at which `ready` holds.
class When {
 public:
  // The timer is armed by the constructor, so the object is created before the click that opens a
  // dialog, and the dialog's own loop then fires it. The handler refers to this object, so the
  // object has to stay in scope while it waits; its end also ends the timer.
  When(std::function<bool()> ready, std::function<void()> then) {
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this, ready = std::move(ready), then = std::move(then)] {
      if (!ready()) return;
      // Stopped before `then` runs, because `then` may itself run an event loop, and the timer
      // would start it a second time from there.
      timer_.stop();
      then();
      ran_ = true;
    });
    timer_.start();
  }
  // `then` has run and returned.
  bool ran() const { return ran_; }

 private:
  QTimer timer_;
  bool ran_ = false;
};

// The app's own alert once it is up and has the keyboard.
AlertDialog* alertUp() {
  // Besides being up, the alert has to be the active window, because keys pressed sooner would go
  // elsewhere.
  auto* d = qobject_cast<AlertDialog*>(QApplication::activeModalWidget());
  return d && d->isVisible() && d->isActiveWindow() ? d : nullptr;
}

// A key pressed as a person presses it: it goes to the widget that has the
// focus by then, else to the active window. With no window active (an alert
// just closed) the window system gives the keyboard back to `window`.
void press(Qt::Key key, QWidget* window) {
  if (!QApplication::activeWindow()) {
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window));
  }
  // The target is looked up for each press, since the press before may have closed a window or
  // moved the focus.
  QWidget* to = QApplication::focusWidget();
  if (!to) to = QApplication::activeWindow();
  QTest::keyClick(to ? to : window, key);
}

// Types `text` into the alert's field, in place of what it holds.
void typeInto(AlertDialog& d, const QString& text) {
  QLineEdit* field = d.fields().at(0);
  // Selecting the contents first makes the typed text replace them, for instance a size the alert
  // already offers.
  field->selectAll();
  QTest::keyClicks(field, text);
}

// A resize of docs waits for the service; meanwhile this Mac signs out and
// another account enrols. Then "Close account…" is pressed on the Account
// screen, the app's own alert asks, CLOSE is typed and Return pressed twice
// as a hurried person does; at last the resize's answer arrives. The close
// is sent once, to the account signed in now; the second Return starts
// nothing; and nothing of the screens that went is touched.
TEST_F(ShellTest, CloseAccountWithTheRealAlertAfterAnAccountSwitchWhileAResizeWaits) {
  Env start("VORNVALE_START_SECTION", nullptr);
  const Json bob = {{"signed_in", true}, {"email", "bob@example.com"}, {"tenant", "Bob"}, {"is_admin", false}};
  // The flags vary the order of three things: the second Return, the answer to the close and the
  // answer to the resize, with two ways of changing the account. The expected result is the same
  // for each case, so the checks at the end do not depend on them, apart from the last one on the
  // card.
  struct Case {
    const char* name;
    bool closeAnsweredBetweenReturns;  // the second Return after account.close is answered
    bool returnsTogether;              // both Returns reach the alert's window before it has gone
    bool resizeAnsweredWhileAsked;     // the resize's answer arrives while the alert is up
    bool switchedInTheApp;             // signed out with "Sign out this Mac", enrolled with a code and Return
  } cases[] = {
      {"Return, Return; then the resize's answer", false, false, false, false},
      {"the close answered between the Returns", true, false, false, false},
      {"both Returns at the alert", false, true, false, false},
      {"the resize answered while the alert is up", false, false, true, false},
      {"the resize answered while asked, the close between the Returns", true, false, true, false},
      {"switched in the app", false, false, false, true},
      {"switched in the app, the close between the Returns", true, false, false, true},
  };
  // The sidebar's row of a section.
  auto sectionRow = [](RootView& r, Section s) {
    QAbstractButton* row = nullptr;
    for (QAbstractButton* b : r.mainView()->findChildren<QAbstractButton*>())
      if (b->text() == sectionTitle(s)) row = b;
    return row;
  };
  // Looks only at buttons that would be visible in the view, so one on a screen that is not
  // showing is not clicked by mistake.
  auto button = [](RootView& r, const QString& text) {
    QPushButton* found = nullptr;
    for (QPushButton* b : r.findChildren<QPushButton*>())
      if (b->text() == text && b->isVisibleTo(&r)) found = b;
    return found;
  };
  // From here alerts are real windows with an event loop of their own. They have to be answered
  // from inside that loop, which is what the `When` objects are for. `TearDown` puts the earlier
  // runner back.
  setAlertRunner(nullptr);  // the app's own alert window
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.clearScripts();
    // A gate released in the round before would let this round's held answers through at once, so
    // both are closed first.
    agent_.closeGate("resize");
    agent_.closeGate("close");
    agent_.fallback(Step::result(Json::object()));
    agent_.reply("agent.version", Step::result({{"version", "1.2.3"}}));
    agent_.reply("auth.status", Step::result(kSignedIn));
    agent_.reply("vm.status", Step::result({{"status", "Running"}, {"memory", "4GiB"}}));
    agent_.reply("volumes.list", Step::result(Json::array({Json{{"id", 7}, {"name", "docs"}, {"presentation_type", "smb"},
                                                                {"size_bytes", 10LL << 30}}})));
    agent_.reply("account", Step::result({{"plan", "team"}, {"purchased_capacity_bytes", 1LL << 40}, {"state", "active"}}));
    agent_.reply("volumes.status", Step::resultOf(vorn::testsupport::syncedStatusAsked));
    agent_.reply("volumes.resize", Step::result({{"volume_id", 7}, {"size_bytes", 20LL << 30}}).heldBy("resize"));
    agent_.reply("account.close", c.closeAnsweredBetweenReturns ? Step::result(Json::object()).heldBy("close")
                                                                : Step::result(Json::object()));
    AppState& st = connected();
    RootView& r = root(st);
    r.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&r));
    ASSERT_NE(r.mainView(), nullptr);
    agent_.clearCalls();

    // The card's Resize, answered at the keyboard: 20, Return.
    QPushButton* resize = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      for (QPushButton* b : r.findChildren<QPushButton*>())
        if (b->text() == "Resize" && b->isVisibleTo(&r)) resize = b;
      return resize != nullptr;
    }));
    {
      // The click below does not return until the alert is answered, so the answer is prepared
      // first. Once the click is over, `ran()` shows that the alert did appear and was answered by
      // this object.
      When answer([] { return alertUp() != nullptr; }, [&] {
        typeInto(*alertUp(), "20");
        press(Qt::Key_Return, &r);
      });
      QTest::mouseClick(resize, Qt::LeftButton);
      ASSERT_TRUE(answer.ran());
    }
    ASSERT_TRUE(agent_.waitForCalls("volumes.resize", 1));

    // Signed out, then another account enrols: the screens are built anew
    // while the resize still waits.
    agent_.reply("auth.status", Step::result(kSignedOut));
    if (c.switchedInTheApp) {
      ASSERT_NE(sectionRow(r, Section::account), nullptr);
      QTest::mouseClick(sectionRow(r, Section::account), Qt::LeftButton);
      ASSERT_TRUE(waitUntil([&] { return button(r, "Sign out this Mac") != nullptr; }));
      When answer([] { return alertUp() != nullptr; }, [&] {
        press(Qt::Key_Return, &r);
        press(Qt::Key_Return, &r);
      });
      QTest::mouseClick(button(r, "Sign out this Mac"), Qt::LeftButton);
      ASSERT_TRUE(answer.ran());
    } else {
      agent_.publish("auth.changed", kSignedOut);
    }
    ASSERT_TRUE(waitUntil([&] { return r.screenKind() == RootView::Screen::firstRun; }));
    agent_.reply("auth.status", Step::result(bob));
    agent_.reply("volumes.list", Step::result(Json::array({Json{{"id", 9}, {"name", "ledger"}, {"presentation_type", "smb"},
                                                                {"size_bytes", 5LL << 30}}})));
    bool refreshed = false;
    if (c.switchedInTheApp) {
      EXPECT_EQ(agent_.count("auth.signout"), 1u);
      agent_.reply("auth.enroll", Step::result(bob));
      agent_.reply("vm.status", Step::result({{"exists", true}, {"status", "Running"}, {"memory", "4GiB"}}));
      QLineEdit* code = r.firstRunView()->findChild<QLineEdit*>();
      ASSERT_NE(code, nullptr);
      QTest::mouseClick(code, Qt::LeftButton);
      QTest::keyClicks(code, "vorn-ABCD-EFGH");
      // Return is pressed twice here too, and the count of enrolments further down shows that the
      // second one sent nothing.
      press(Qt::Key_Return, &r);
      press(Qt::Key_Return, &r);
      refreshed = true;
    } else {
      agent_.publish("auth.changed", bob);
      st.refresh([&] { refreshed = true; });
    }
    // Exactly one call may be open, the held resize. That shows both that the new account is
    // loaded and that the switch did not drop the waiting call.
    ASSERT_TRUE(waitUntil([&] { return refreshed && r.screenKind() == RootView::Screen::main && StateAccess::pendingCalls(st) == 1; }));
    // Makes sure that the screens of the first account are really deleted and not just hidden
    // before the resize is answered. A late answer that still used them would then touch freed
    // widgets.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(agent_.count("volumes.resize"), 1u);
    if (c.switchedInTheApp) EXPECT_EQ(agent_.count("auth.enroll"), 1u);

    // The Account screen, from the sidebar.
    QAbstractButton* row = sectionRow(r, Section::account);
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_EQ(r.mainView()->section(), Section::account);
    ASSERT_TRUE(waitUntil([&] { return StateAccess::pendingCalls(st) == 1; }));  // the resize alone
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QPushButton* closeButton = button(r, "Close account\u2026");
    ASSERT_NE(closeButton, nullptr);

    // Once the service has closed it, the account reads "closing".
    bool closeReleased = !c.closeAnsweredBetweenReturns;
    auto closeAnswered = [&] {
      // The resize is still open unless it was answered while the alert was up, so the number of
      // calls left over depends on the case.
      const std::size_t waiting = c.resizeAnsweredWhileAsked ? 0 : 1;
      return closeReleased && st.toast() == QString("account closing") && StateAccess::pendingCalls(st) == waiting;
    };
    QString asked;
    When typing([] { return alertUp() != nullptr; }, [&] {
      AlertDialog& d = *alertUp();
      asked = d.findChild<QLabel*>("message")->text();
      if (c.resizeAnsweredWhileAsked) {
        agent_.release("resize");
        // Runs the event loop inside the alert's own until the late answer has been handled, so
        // the word is typed into an alert that has already lived through it.
        waitUntil([&] { return StateAccess::pendingCalls(st) == 0; });
      }
      typeInto(d, "CLOSE");
      press(Qt::Key_Return, &d);
      // Pressed before the alert went: the window system gives it to the
      // alert's window all the same.
      if (c.returnsTogether) QTest::keyClick(d.fields().at(0), Qt::Key_Return);
    });
    When release([&] { return !closeReleased && typing.ran() && agent_.count("account.close") == 1; }, [&] {
      // The account's answer is changed before the close is let through, so the refresh that
      // follows reads "closing" and not the old state.
      agent_.reply("account", Step::result({{"plan", "team"}, {"purchased_capacity_bytes", 1LL << 40}, {"state", "closing"}}));
      agent_.release("close");
      closeReleased = true;
    });
    // Fires once the alert is gone and, in the cases that ask for it, the close has been answered
    // and the card drawn again. That puts the Return on whatever has the focus at that moment.
    When second(
        [&] {
          return typing.ran() && !c.returnsTogether && !alertUp() &&
                 (!c.closeAnsweredBetweenReturns || closeAnswered());
        },
        [&] { press(Qt::Key_Return, &r); });
    int unasked = 0;  // alerts up after the one answered
    // An alert that should not come is counted and dismissed. Dismissing it matters, because an
    // open alert would hold its loop and the test would not go on.
    When more([&] { return typing.ran() && alertUp() != nullptr; }, [&] {
      ++unasked;
      alertUp()->reject();
    });
    QTest::mouseClick(closeButton, Qt::LeftButton);
    ASSERT_TRUE(typing.ran());
    EXPECT_EQ(asked, "Close your account?");
    ASSERT_TRUE(waitUntil([&] { return second.ran() || c.returnsTogether; }));
    testing::drainEvents();

    // At last the resize's answer.
    agent_.release("resize");
    ASSERT_TRUE(waitUntil([&] { return StateAccess::pendingCalls(st) == 0; }));
    testing::drainEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    testing::drainEvents();

    EXPECT_EQ(unasked, 0);
    ASSERT_EQ(agent_.count("account.close"), 1u);
    // The word typed by the user stays in the app; the agent is sent a plain confirmation.
    EXPECT_EQ(agent_.calls("account.close").at(0).params, (Json{{"confirm", true}}));
    EXPECT_EQ(agent_.count("volumes.resize"), 1u);
    // The 20 typed into the alert arrives as 20 shifted left by 30, in bytes, and still as the one
    // resize sent before the switch.
    EXPECT_EQ(agent_.calls("volumes.resize").at(0).params.value("size_bytes", Json()), Json(20LL << 30));
    EXPECT_EQ(r.screenKind(), RootView::Screen::main);
    EXPECT_EQ(str(st.auth(), "email"), "bob@example.com");
    // The close card was drawn anew before the second Return.
    if (c.closeAnsweredBetweenReturns) EXPECT_NE(button(r, "Recover"), nullptr);
    root_.reset();
    st_.reset();
    testing::drainEvents();
  }
}

// ---- the tray icon ----------------------------------------------------------

// The icon stands out from light and dark trays alike (3:1 or better, the
// least for a symbol to be seen).
TEST(Tray, InkStandsOutFromTheTray) {
  // Undoes the screen's gamma for each channel and weighs the three by how bright they look, which
  // gives 0 for black and 1 for white.
  auto luminance = [](const QColor& c) {
    auto ch = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
  };
  // The lighter colour goes on top, so the order of the arguments does not matter. White on black
  // gives 1.05 / 0.05 = 21, and a colour on itself gives 1.
  auto contrast = [&](const QColor& a, const QColor& b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
  };
  // The middle greys are the hard ones. At 128 the luminance is about 0.216, so even pure white
  // reaches only about 3.9 and black about 5.3, which leaves little room for a poor choice of ink.
  const QColor trays[] = {Qt::white, QColor(239, 239, 239), QColor(246, 245, 244), QColor(200, 200, 200),
                          qcolor(Theme::bg), QColor(128, 128, 128), QColor(48, 48, 48), Qt::black,
                          qcolor(Theme::dBg)};
  for (const QColor& tray : trays) {
    const QColor ink = trayInk(tray);
    EXPECT_GE(contrast(ink, tray), 3.0) << tray.name().toStdString() << " " << ink.name().toStdString();
  }
  EXPECT_EQ(trayInk(Qt::white), qcolor(Theme::heading));
  EXPECT_EQ(trayInk(Qt::black), qcolor(Theme::dBright));
}

// ---- launch arguments and the instance folder -----------------------------

TEST(Launch, EnrolArgumentAndLinks) {
  // The value is handed on unstripped, since the sign-in strips it later. The first `--enroll`
  // wins, and one without a value after it counts as not given.
  EXPECT_EQ(enrolArgument({"--enroll", "  code\n"}), QString("  code\n"));
  EXPECT_EQ(enrolArgument({"x", "--enroll", "a", "--enroll", "b"}), QString("a"));
  EXPECT_EQ(enrolArgument({"--enroll"}), std::nullopt);
  EXPECT_EQ(enrolArgument({}), std::nullopt);
  EXPECT_EQ(linkArguments({"vornvale://enroll?code=1", "http://x", "Vornvale://y", "vornvale:z"}),
            (QStringList{"vornvale://enroll?code=1", "vornvale:z"}));
  // The argument after `--enroll` is that option's value. It is not reported as a link as well, so
  // one launch does not hand over the same code twice.
  EXPECT_EQ(linkArguments({"--enroll", "vornvale://enroll?code=1"}), QStringList{});
}

TEST(Launch, InstanceFolderMustBeOurs) {
  testing::ensureUiApp();
  QTemporaryDir tmp;
  // Points the runtime folder at a temporary one, so the test neither meets the channel of an app
  // that is running nor leaves anything behind.
  Env xdg("XDG_RUNTIME_DIR", tmp.path().toUtf8().constData());
  EXPECT_EQ(InstanceChannel::folder(), tmp.path() + "/vornvale-app");
  {
    // A folder left open to others is tightened, then used.
    ASSERT_TRUE(QDir().mkdir(InstanceChannel::folder()));
    ::chmod(QFile::encodeName(InstanceChannel::folder()).constData(), 0755);
    InstanceChannel ch;
    EXPECT_EQ(ch.start({}), InstanceChannel::Role::primary) << ch.error().toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(InstanceChannel::folder()).constData(), &st), 0);
    // The mask keeps only the permission bits: the folder was made with 0755 and has to come out
    // as 0700, open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(QFileInfo(InstanceChannel::socketPath()).exists());
  }
  // A symbolic link in the folder's place is not used.
  QDir(InstanceChannel::folder()).removeRecursively();
  QTemporaryDir elsewhere;
  // The link leads to a real folder of the same user, so the refusal is due to the link itself and
  // not to the place it points to. The app then runs standalone, with the reason in `error()`.
  ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.path()).constData(),
                      QFile::encodeName(InstanceChannel::folder()).constData()), 0);
  InstanceChannel ch;
  EXPECT_EQ(ch.start({}), InstanceChannel::Role::standalone);
  EXPECT_FALSE(ch.error().isEmpty());
  {
    Env none("XDG_RUNTIME_DIR", nullptr);
    // Without a runtime folder the temporary one is used. It may be shared between users, so the
    // effective user id becomes part of the name. The surplus slashes at the end of the variable
    // do not reach the path.
    Env tmpdir("TMPDIR", "/var/tmp//");
    EXPECT_EQ(InstanceChannel::folder(), "/var/tmp/vornvale-app-" + QString::number(::geteuid()));
  }
}

}  // namespace
}  // namespace vornvale
