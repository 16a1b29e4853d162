// The built Vornvale (its test build, Vornvale-test) on a real X server (Xvfb,
// started by the test on a free display) against the scripted agent on a
// temporary socket. The app is observed through its test hook
// (VORNVALE_TEST_HOOK), which answers its current screen and takes
// screenshots; screenshots go to <build>/screenshots.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/agent/fake_agent.hpp"

namespace {

using Json = nlohmann::json;
using vorn::fakes::FakeAgent;
using vorn::fakes::Step;
using namespace std::chrono_literals;

// The answers to "auth.status" that the tests start from. A test for an operator copies kSignedIn
// and sets "is_admin" in the copy, so the constants stay the same for the tests that follow.
const Json kSignedOut = {{"signed_in", false}, {"api", "https://api.vornvale.io"}};
const Json kSignedIn = {{"signed_in", true}, {"email", "ada@example.com"}, {"tenant", "Ada Labs"},
                        {"is_admin", false}, {"api", "https://api.vornvale.io"}};

// Returns the one application object Qt allows in a process, creating it on first use. Qt keeps
// references to argc and argv, so both are static. The object is never deleted, which means it is
// still there when the static Display stops its process at exit.
QCoreApplication* app() {
  if (auto* a = QCoreApplication::instance()) return a;
  static int argc = 1;
  static char arg0[] = "vornvale-e2e";
  static char* argv[] = {arg0, nullptr};
  static auto* a = new QCoreApplication(argc, argv);
  return a;
}

QString shots() {
  const QString d = (QString::fromUtf8(VORN_BINARY_DIR) + QStringLiteral("/screenshots"));
  QDir().mkpath(d);
  return d;
}

// Polls until `pred` holds or `limit` passes (a safety net, not a timing
// assertion).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  // The condition is tested before the clock, so it is tried at least once even with a limit of
  // zero. A slow condition can run past the limit, as the time is checked only between tries.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// One X server for the whole binary, on a display it picks itself.
class Display {
 public:
  // The server starts on first use and is tried only once. If that fails, later tests get the same
  // object with the same reason and are skipped without another wait.
  static Display& get() {
    static Display d;
    return d;
  }
  // The name is set as the constructor's last step, so an empty name means that the server did not
  // come up.
  bool ok() const { return !name_.isEmpty(); }
  const QString& name() const { return name_; }
  const QString& why() const { return why_; }

 private:
  Display() {
    app();
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
      why_ = QStringLiteral("Xvfb is not installed");
      return;
    }
    proc_.setProgram(xvfb);
    // With -displayfd the server picks a free display and writes its number to the given
    // descriptor, here stdout, so no number has to be guessed. With -noreset it does not reset
    // itself when its last client leaves, which happens between tests as each app is closed.
    proc_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), QStringLiteral("1400x900x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp"), QStringLiteral("-noreset")});
    // Keeps the server's messages on stderr out of the number read from stdout; they are used
    // below to explain a failed start.
    proc_.setProcessChannelMode(QProcess::SeparateChannels);
    proc_.start();
    QByteArray out;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Waits for the line break because the number may arrive in pieces: for display 12, reading
    // only the first byte would give display 1. The loop also ends when the server exits or 20 s
    // have passed.
    while (!out.contains('\n') && std::chrono::steady_clock::now() < end && proc_.state() != QProcess::NotRunning) {
      proc_.waitForReadyRead(200);
      out += proc_.readAllStandardOutput();
    }
    bool ok = false;
    // Empty or partly printed output fails to convert or lacks a server behind it; a number such
    // as 99 becomes the name ":99".
    const int n = out.trimmed().toInt(&ok);
    if (!ok) {
      why_ = QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(proc_.readAllStandardError());
      return;
    }
    name_ = QStringLiteral(":") + QString::number(n);
  }
  ~Display() {
    proc_.terminate();
    proc_.waitForFinished(5000);
  }

  QProcess proc_;
  QString name_;
  QString why_;
};

// A line client of the app's test hook.
class Hook {
 public:
  explicit Hook(std::string path) : path_(std::move(path)) {}
  ~Hook() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The answer to one command, or null when the app cannot be reached.
  Json ask(const std::string& cmd) {
    // Connects only when first asked, and again after a lost connection. The object can thus be
    // made before the app exists, and polling gets null until the app's socket is there.
    if (fd_ < 0 && !open()) return nullptr;
    const std::string line = cmd + "\n";
    // Without MSG_NOSIGNAL, writing to an app that has gone would raise SIGPIPE and end the whole
    // test program. A partly sent command counts as a lost connection too.
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return reset();
    for (;;) {
      // An answer ends at a line break and may need several reads. Whatever follows the break
      // stays in buf_ for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        // Parsing without exceptions marks bad text as discarded, which is turned into null. The
        // line is removed either way, so the next answer starts cleanly.
        Json j = Json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        return j.is_discarded() ? Json() : j;
      }
      char b[4096];
      const ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return reset();
      buf_.append(b, std::size_t(n));
    }
  }
  Json state() { return ask("state"); }

 private:
  bool open() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address starts out zeroed and the copy leaves its last byte alone, so the path ends with
    // a null byte.
    std::memcpy(a.sun_path, path_.data(), std::min(path_.size(), sizeof a.sun_path - 1));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }
  // Closes the connection and returns null, so that `ask` can fail in one statement. The buffer is
  // emptied because half an answer from the old connection would otherwise be joined to the first
  // answer of the next.
  Json reset() {
    ::close(fd_);
    fd_ = -1;
    buf_.clear();
    return nullptr;
  }
  std::string path_;
  int fd_ = -1;
  std::string buf_;
};

// Drives the app from outside. A test scripts the agent, launches the app, waits for a state
// reported by the hook and then checks that state and the calls the agent received. The agent's
// socket, the hook's socket and the runtime folder lie in a temporary folder made for each test,
// so an app from one test cannot be taken for the running instance of another. Replies and
// `extraEnv_` that matter at start must be set before `launch`.
class VornvaleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves out the test's body but not TearDown, which therefore has to cope with
    // no processes and no agent.
    if (!Display::get().ok()) GTEST_SKIP() << Display::get().why().toStdString();
    ASSERT_TRUE(dir_.isValid());
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0700);
    // The XDG rules ask for a runtime folder that only its user can enter. The mode is set
    // separately, since the one given by mkdir depends on the umask.
    runtime_ = dir_.path() + "/run";
    ASSERT_TRUE(QDir().mkdir(runtime_));
    ::chmod(QFile::encodeName(runtime_).constData(), 0700);
    agentPath_ = (dir_.path() + "/agent.sock").toStdString();
    // Must be the same path that `env` hands to the app. No connection is made yet.
    hook_ = std::make_unique<Hook>((dir_.path() + "/hook.sock").toStdString());
  }
  void TearDown() override {
    // Asks each app to end, and kills it if it is still there after 5 s. The agent is stopped
    // last, after the apps that talk to it.
    for (auto& p : procs_) {
      if (p->state() != QProcess::NotRunning) {
        p->terminate();
        if (!p->waitForFinished(5000)) {
          p->kill();
          p->waitForFinished(5000);
        }
      }
    }
    if (agent_) agent_->stop();
  }

  QProcessEnvironment env(bool withHook) const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("DISPLAY", Display::get().name());
    e.insert("QT_QPA_PLATFORM", "xcb");
    e.insert("VORN_AGENT_SOCKET", QString::fromStdString(agentPath_));
    e.insert("XDG_RUNTIME_DIR", runtime_);
    // A start section set in the shell that runs the tests would open the app somewhere else.
    e.remove("VORNVALE_START_SECTION");
    if (withHook) e.insert("VORNVALE_TEST_HOOK", dir_.path() + "/hook.sock");
    // Applied last, so a test can replace any value above, including the start section just
    // removed.
    for (auto& [k, v] : extraEnv_) e.insert(k, v);
    return e;
  }

  // Starts the app; returns once its hook answers.
  QProcess& launch(const QStringList& args = {}) {
    auto p = std::make_unique<QProcess>();
    p->setProgram(QString::fromUtf8(VORNVALE_BIN));
    p->setArguments(args);
    p->setProcessEnvironment(env(true));
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->start();
    EXPECT_TRUE(p->waitForStarted(10000));
    // Handed over before waiting for the hook, so TearDown also ends an app that never answers.
    procs_.push_back(std::move(p));
    // GoogleTest's ASSERT macros need a function that returns void, so this records a failure and
    // the test goes on.
    EXPECT_TRUE(eventually([&] { return hook_->state().is_object(); })) << "the app's test hook never answered";
    // The vector holds pointers, so this reference stays valid when another process is added.
    return *procs_.back();
  }

  // `gate` not empty: every answer is held until the test releases the
  // gate, and the subscription's first answer is lost.
  FakeAgent& startAgent(const Json& auth, const std::string& gate = {}) {
    agent_ = std::make_unique<FakeAgent>(agentPath_);
    // Puts every plain reply behind the gate if there is one, so the list below serves both kinds
    // of start.
    auto reply = [&](const char* method, Step step) {
      agent_->reply(method, gate.empty() ? std::move(step) : step.heldBy(gate));
    };
    // The first subscription is never answered and the second is held by the gate, so the app gets
    // its events only if it subscribes again.
    if (!gate.empty())
      agent_->replies("events.subscribe", {Step::silence(), Step::result({{"subscribed", true}}).heldBy(gate)});
    reply("agent.version", Step::result({{"version", "1.4.0"}}));
    reply("auth.status", Step::result(auth));
    reply("vm.status", Step::result({{"exists", true}, {"status", "Running"}, {"memory", "4GiB"}}));
    reply("mount.state", Step::result(Json::array({Json{{"name", "projects"}, {"mountpoint", "/home/ada/Vornvale/projects"}}})));
    // Three checks, one of them failed and with a suggested fix. The first-run test waits for
    // exactly this number.
    reply("preflight.run",
                  Step::result(Json::array({Json{{"name", "Processor"}, {"ok", true}, {"info", "Apple silicon (arm64)"}},
                                            Json{{"name", "Virtualization"}, {"ok", true}, {"info", "macOS 14.5"}},
                                            Json{{"name", "Lima"}, {"ok", false}, {"info", "limactl was not found"},
                                                 {"fix", "brew install lima"}}})));
    // Two volumes, and the main window test counts on two when it waits for their recoveries. The
    // LL matters: 50 << 30 is 53687091200 bytes, too large for a 32-bit int.
    reply("volumes.list",
                  Step::result(Json::array({Json{{"id", 1}, {"name", "projects"}, {"presentation_type", "smb"},
                                                 {"size_bytes", 50LL << 30}},
                                            Json{{"id", 2}, {"name", "photos"}, {"presentation_type", "nfs"},
                                                 {"size_bytes", 200LL << 30}}})));
    reply("account", Step::result({{"plan", "team"}, {"purchased_capacity_bytes", 1LL << 40}}));
    reply("volumes.status", Step::result({{"appliance", {{"online", true}, {"pending_bytes", 0}}},
                                                  {"offsite", {{"percent", 100}}}}));
    reply("stores.list", Step::result(Json::array()));
    reply("appliance.orphans", Step::result(Json::array()));
    reply("appliance.list", Step::result(Json::array()));
    reply("recoveries.list_for_volume", Step::result({{"recoveries", Json::array()}}));
    // All replies are scripted before the socket opens, because an app that is already running may
    // connect at once. An empty string means that the start worked.
    EXPECT_EQ(agent_->start(), "");
    return *agent_;
  }

  // Waits until the app's state satisfies `pred`; the last state seen.
  Json waitState(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 20s) {
    // Also returns the last state when time runs out, so the caller has to check it again and can
    // print it on failure.
    Json last;
    eventually(
        [&] {
          last = hook_->state();
          // `value` throws on anything but an object, and the hook gives null while the app is out
          // of reach, so the type is tested first.
          return last.is_object() && pred(last);
        },
        limit);
    return last;
  }
  static bool screen(const Json& s, const char* name) { return s.value("screen", "") == name; }
  // The first-run part of a state; empty while another screen shows (the
  // app shows "connecting" until the agent has answered).
  static Json firstRun(const Json& s) { return s.value("firstRun", Json::object()); }

  void shot(const char* cmd, const QString& file) {
    const QString path = shots() + "/" + file;
    // Removes the picture of an earlier run, which would otherwise satisfy the size check even if
    // nothing new was written.
    QFile::remove(path);
    const Json r = hook_->ask(std::string(cmd) + " " + path.toStdString());
    EXPECT_TRUE(r.value("ok", false)) << cmd;
    EXPECT_TRUE(QFileInfo(path).size() > 0) << path.toStdString();
  }

  QTemporaryDir dir_;
  QString runtime_;
  std::string agentPath_;
  std::unique_ptr<Hook> hook_;
  std::unique_ptr<FakeAgent> agent_;
  std::vector<std::unique_ptr<QProcess>> procs_;
  std::vector<std::pair<QString, QString>> extraEnv_;
};

TEST_F(VornvaleE2E, AgentDownThenFirstRunOnceTheAgentStarts) {
  launch();
  // Waits for the error text, not just the screen, so the message is there when it is compared.
  Json s = waitState([](const Json& j) { return !j.value("agentError", "").empty(); });
  ASSERT_TRUE(screen(s, "agent-down")) << s.dump();
  EXPECT_EQ(s.value("agentDownMessage", ""), "the Vornvale agent is not running (" + agentPath_ + ")");
  EXPECT_EQ(s.value("version", ""), VORN_BUILD_VERSION);  // the build's, as vorn and vorn-agent report
  shot("shot-window", "agent-down.png");

  const auto started = std::chrono::steady_clock::now();
  // The same app keeps running: it has to find the agent by itself, without a restart.
  startAgent(kSignedOut);
  s = waitState([](const Json& j) { return screen(j, "first-run"); });
  ASSERT_TRUE(screen(s, "first-run")) << s.dump();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("first-run screen %lld ms after the agent started\n", static_cast<long long>(took.count()));
  // The screen can show before the checks have been answered, hence a second wait for their
  // number.
  s = waitState([](const Json& j) { return firstRun(j).value("checks", 0) == 3; });
  EXPECT_EQ(s["firstRun"].value("checks", 0), 3);
  shot("shot-window", "first-run.png");
}

TEST_F(VornvaleE2E, SignedInShowsTheMainWindowWithItsSections) {
  FakeAgent& agent = startAgent(kSignedIn);
  launch();
  Json s = waitState([](const Json& j) { return screen(j, "main"); });
  ASSERT_TRUE(screen(s, "main")) << s.dump();
  EXPECT_EQ(s["sections"], Json({"Volumes", "Time travel", "History policy", "Get a copy of my data", "Storage",
                                 "Account & engine", "Advanced"}));
  EXPECT_EQ(s.value("section", ""), "Volumes");
  // One request for each of the two volumes. Further refreshes may add more, so the count is a
  // lower bound.
  EXPECT_TRUE(eventually([&] { return agent.count("recoveries.list_for_volume") >= 2; }));
  std::this_thread::sleep_for(300ms);  // let the last replies draw
  shot("shot-window", "main.png");
  shot("shot-panel", "menubar-panel.png");

  Json admin = kSignedIn;
  admin["is_admin"] = true;
  // Pushed as an event to the running app, which must add the operator's section without a new
  // launch.
  agent.publish("auth.changed", admin);
  s = waitState([](const Json& j) { return j.value("sections", Json::array()).size() == 8; });
  ASSERT_EQ(s["sections"].size(), 8u) << s.dump();
  // Takes index 6, where "Advanced" stood in the list of seven.
  EXPECT_EQ(s["sections"][6], "Operator");
}

// An agent busy at start (or a computer waking) holds every answer for the
// app's first 15 s and loses the subscription's: once the answers flow, the
// main window comes within one refresh tick.
TEST_F(VornvaleE2E, TheMainWindowComesOnceAHeldAgentAnswers) {
  FakeAgent& agent = startAgent(kSignedIn, "awake");
  const auto launched = std::chrono::steady_clock::now();
  launch();
  EXPECT_TRUE(screen(hook_->state(), "connecting")) << hook_->state().dump();
  // Measured from the time before the launch, so the time spent starting the app is part of the 15
  // s.
  std::this_thread::sleep_until(launched + 15s);
  EXPECT_TRUE(screen(hook_->state(), "connecting")) << hook_->state().dump();
  agent.release("awake");
  const auto released = std::chrono::steady_clock::now();
  const Json s = waitState([](const Json& j) { return screen(j, "main"); }, 15s);
  ASSERT_TRUE(screen(s, "main")) << s.dump();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
  std::printf("main window %lld ms after the agent's answers flowed\n", static_cast<long long>(took.count()));
  // The first subscription was lost by design, so at least one more must have followed.
  EXPECT_GE(agent.count("events.subscribe"), 2u);
}

TEST_F(VornvaleE2E, StartSectionSettingAndAnOperatorsSections) {
  Json admin = kSignedIn;
  admin["is_admin"] = true;
  startAgent(admin);
  // A short key that selects "Storage". It has to be set before `launch`, which builds the
  // environment.
  extraEnv_ = {{"VORNVALE_START_SECTION", "stor"}};
  launch();
  Json s = waitState([](const Json& j) { return screen(j, "main"); });
  EXPECT_EQ(s.value("section", ""), "Storage") << s.dump();
  // The default is true, so a state without this field fails the check instead of passing by
  // accident.
  EXPECT_FALSE(s.value("sheet", true));
  // The role is known from the first answer here, so all eight sections are present without an
  // event.
  EXPECT_EQ(s["sections"].size(), 8u);
}

TEST_F(VornvaleE2E, NewVolumeStartSectionOpensTheSheet) {
  startAgent(kSignedIn);
  extraEnv_ = {{"VORNVALE_START_SECTION", "newvolume"}};
  launch();
  // Waits for both, as the sheet may open after the main window has appeared. The section behind
  // it is still "Volumes".
  Json s = waitState([](const Json& j) { return screen(j, "main") && j.value("sheet", false); });
  EXPECT_TRUE(s.value("sheet", false)) << s.dump();
  EXPECT_EQ(s.value("section", ""), "Volumes");
}

TEST_F(VornvaleE2E, EnrollArgumentSendsTheStrippedCodeOnce) {
  FakeAgent& agent = startAgent(kSignedOut);
  agent.reply("auth.enroll", Step::result({{"email", "ada@example.com"}, {"tenant", "Ada Labs"}}));
  // The blanks and the line break imitate a pasted code. The agent must get only
  // "vorn-abcdefgh1234".
  launch({"--enroll", "  vorn-abcdefgh1234\n"});
  Json s = waitState([](const Json& j) { return j.value("toast", "").starts_with("Signed in as"); });
  EXPECT_EQ(s.value("toast", ""), "Signed in as ada@example.com. The vorn command works too.") << s.dump();
  // The default "x" makes a missing field fail; only a field that is present and empty shows that
  // the code is no longer waiting.
  EXPECT_EQ(s.value("pendingEnrol", "x"), "");
  const auto calls = agent.calls("auth.enroll");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params, Json({{"code", "vorn-abcdefgh1234"}}));
  // Still once after the refresh that followed.
  EXPECT_TRUE(eventually([&] { return agent.count("auth.status") >= 2; }));
  EXPECT_EQ(agent.count("auth.enroll"), 1u);
}

TEST_F(VornvaleE2E, ApiTokenIsRefusedWithoutACall) {
  FakeAgent& agent = startAgent(kSignedOut);
  // An underscore after "vorn" marks an API token, a hyphen an enrolment code. The app has to tell
  // them apart itself, and the zero calls below show that the token is not passed on to the agent.
  launch({"--enroll", "vorn_0123456789abcdef"});
  Json s = waitState([](const Json& j) { return !firstRun(j).value("error", "").empty(); });
  EXPECT_EQ(s["firstRun"].value("error", ""),
            "That is an API token. The app signs in with an enrolment code (vorn-\u2026) or link: on the Download "
            "page, Create enrolment code.")
      << s.dump();
  EXPECT_EQ(agent.count("auth.enroll"), 0u);
}

TEST_F(VornvaleE2E, ClosingKeepsTheAppAndASecondLaunchReachesIt) {
  FakeAgent& agent = startAgent(kSignedOut);
  // Enrolment is made to fail so that the error text, shown in the first app's window, proves that
  // the link got there.
  agent.reply("auth.enroll", Step::error(-32000, "that code was already used"));
  QProcess& first = launch();
  ASSERT_TRUE(screen(waitState([](const Json& j) { return screen(j, "first-run"); }), "first-run"));

  EXPECT_TRUE(hook_->ask("close").value("ok", false));
  // A missing field counts as visible, so only an explicit false ends the wait.
  Json s = waitState([](const Json& j) { return !j.value("windowVisible", true); });
  EXPECT_FALSE(s.value("windowVisible", true)) << s.dump();
  // Gives an app that quits on closing its window time to do so before its state is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(first.state(), QProcess::Running);
  EXPECT_TRUE(hook_->state().is_object());

  // A link handed to a second launch reaches the first, which shows its window again.
  const std::string link = "vornvale://enroll?code=vorn-abcdefgh1234";
  QProcess second;
  second.setProgram(QString::fromUtf8(VORNVALE_BIN));
  second.setArguments({QString::fromStdString(link)});
  // Without the hook variable the second process cannot compete for the first one's hook socket.
  // It shares the runtime folder, through which it finds the first.
  second.setProcessEnvironment(env(false));
  second.start();
  ASSERT_TRUE(second.waitForFinished(20000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(eventually([&] { return agent.count("auth.enroll") >= 1; }));
  // The whole link is passed on as the code; taking it apart is left to the agent.
  EXPECT_EQ(agent.calls("auth.enroll").at(0).params, Json({{"code", link}}));
  s = waitState([](const Json& j) { return j.value("windowVisible", false) && !firstRun(j).value("error", "").empty(); });
  EXPECT_TRUE(s.value("windowVisible", false)) << s.dump();
  EXPECT_EQ(s["firstRun"].value("error", ""), "that code was already used");
  EXPECT_EQ(first.state(), QProcess::Running);
}

// The shipped app (not its test build) has no hook: with the variable set it
// serves no socket, though it runs and answers a second launch.
TEST_F(VornvaleE2E, TheShippedAppServesNoHook) {
  startAgent(kSignedOut);
  const QString hookPath = dir_.path() + "/hook.sock";
  // `launch` cannot be used here: it starts the test build and waits for a hook that this program
  // must not have. The pointer returned is owned by procs_, which ends the process in TearDown.
  auto start = [&](const QStringList& args, bool withHook) {
    auto p = std::make_unique<QProcess>();
    p->setProgram(QString::fromUtf8(VORNVALE_SHIPPED_BIN));
    p->setArguments(args);
    p->setProcessEnvironment(env(withHook));
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->start();
    EXPECT_TRUE(p->waitForStarted(10000));
    procs_.push_back(std::move(p));
    return procs_.back().get();
  };
  QProcess* first = start({}, true);
  // With no hook to ask, the socket for later launches serves as the sign that the first app is
  // up.
  ASSERT_TRUE(eventually([&] { return QFileInfo::exists(runtime_ + "/vornvale-app/instance.sock"); }));
  // The second launch ends once the first has answered it from its event
  // loop, so by then the first has made everything it would make.
  QProcess* second = start({}, false);
  ASSERT_TRUE(second->waitForFinished(20000));
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_EQ(first->state(), QProcess::Running);
  EXPECT_FALSE(QFileInfo::exists(hookPath));
  // Nothing listens at the path, so connecting fails and the answer is null.
  EXPECT_TRUE(hook_->state().is_null());
}

}  // namespace
