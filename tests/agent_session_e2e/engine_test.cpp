// The vorn-agent program driving the engine machine and the appliance
// containers: run as an unprivileged user, reached over its real socket,
// with the stateful fake limactl (and docker inside it) and the fake
// control plane's appliance replies.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/scoped.hpp"
#include "tests/agent_session_e2e/support.hpp"
#include "tests/fakes/control_plane/appliance_routes.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::sessiontest {
namespace {

using agenttest::AgentHome;
using agenttest::AgentProcess;
using agenttest::eventually;
using fakes::ApplianceReplies;
using fakes::FakeControlPlane;

// Every agent in this suite gets this as its --vm-yaml setting, so a create call ending in it
// shows that the agent fell back on its own setting and not on a definition from the caller.
const std::string kDefinition = "https://dl.example.test/vm/vorn-vm-macos.yaml";
// A machine that is already up, in the shape the fake limactl keeps. Memory and disk are plain
// byte counts: 4294967296 is 4 x 2^30 (4 GiB) and 107374182400 is 100 x 2^30 (100 GiB). Seeding it
// lets a test begin without any create or start call.
const json kRunningVM = {{"status", "Running"}, {"arch", "aarch64"}, {"cpus", 4}, {"memory", 4294967296},
                         {"disk", 107374182400}, {"dir", "/Users/me/.lima/vorn"}};

// A container record of the fake docker.
json box(const std::string& state, const json& label = nullptr, const json& enrolled = nullptr) {
  // Only the exact state "running" gets the "Up" text; any other state reads as exited. The label
  // and the enrolment bucket are two separate signs of ownership, and with both left null the
  // container belongs to no account.
  return {{"state", state},
          {"status", state == "running" ? "Up 2 hours" : "Exited (0) 1 hour ago"},
          {"image", "vornvale/appliance:1"},
          {"ports", "127.0.0.1:4450->445/tcp"},
          {"label", label},
          {"enrolment_bucket", enrolled}};
}

// Fixture that puts the real agent process between two fakes. Tests seed the fake limactl through
// setState, talk to the agent over its socket, then read back what it did from the state file, the
// argument log, the event queue and the control plane's journal. Member order matters: mac is
// built from home and appliances from fake, so each must be declared after what it uses.
class Engine : public ::testing::Test {
 protected:
  // Leaves the agent unstarted, so a test can seed the machine first or run the program in another
  // mode. The fake limactl needs mode 0755 because the agent executes it as a program, and the
  // closing setState gives it an empty state and an empty log to begin with.
  void SetUp() override {
    ann = fake.addUser("vt_ann_login", "ann@example.com", false, "Ann Co");
    bob = fake.addUser("vt_bob_login", "bob@example.com", false, "Bob Co");
    ASSERT_TRUE(fake.start());
    configDir.emplace("VORN_CONFIG_DIR", home.path("vorn").c_str());
    mac.writeOwned(mac.limactl(), readFile(std::string(VORN_SOURCE_DIR) + "/tests/fakes/engine/fake-limactl"), 0755);
    setState(json::object());
  }
  void TearDown() override {
    // The agent goes first, while the control plane it polls is still up and the environment is
    // still the test's own.
    agentProc.reset();
    fake.stop();
    configDir.reset();
  }

  std::vector<std::string> args() {
    return {"--api", fake.url(), "--limactl", mac.limactl(), "--vm-yaml", kDefinition};
  }
  void start() {
    agentProc = std::make_unique<AgentProcess>(home, args(), std::map<std::string, std::string>{mac.env()});
    // Waiting for either the message or the process's end makes an agent that dies at startup fail
    // at once, not at the timeout; the next check then tells the two apart. A failed ASSERT here
    // leaves only this helper, so the calling test still runs on.
    ASSERT_TRUE(eventually([&] { return agentProc->err().find("listening on") != std::string::npos || !agentProc->running(); }))
        << agentProc->err();
    ASSERT_TRUE(agentProc->running()) << agentProc->err();
  }
  // Starts the agent and subscribes; signs ann in when asked. (Signed in and
  // subscribed, the background loop also asks the engine every 20 seconds:
  // such tests leave its calls and events out.)
  Conn subscribed(bool signIn) {
    start();
    Conn c(home.socketPath());
    if (signIn) {
      // The id is padded to four digits, so user 7 gets vorn-TEST-0007-0001. The code is planted
      // straight into the control plane's state, which spares the test a request to issue one;
      // auth.enroll then redeems it for ann.
      std::string code = fmt::format("vorn-TEST-{:04d}-0001", ann.id);
      fake.withState([&](FakeControlPlane::State& s) { s.enrolCodes[code] = json{{"code", code}, {"user_id", ann.id}}; });
      c.result("auth.enroll", {{"code", code}});
    }
    c.result("events.subscribe");
    // Drops whatever queued up during sign-in and subscription, so that a test's first look at the
    // events shows only what its own calls caused.
    c.takeQueued();
    return c;
  }

  std::string stateFile() const { return mac.root() + "/bin/limactl-state.json"; }
  // Replaces the whole state, merging nothing, and empties the argument log in the same step.
  // calls() therefore counts from the latest setState, and tests repeat it before a step whose
  // exact calls they compare, even when the state itself need not change.
  void setState(const json& s) {
    mac.writeOwned(stateFile(), s.dump(), 0644);
    mac.writeOwned(mac.root() + "/bin/limactl-argv.log", "", 0644);
  }
  json state() const { return json::parse(readFile(stateFile())); }

  // Every limactl call since the last setState, as its arguments joined by spaces.
  std::vector<std::string> calls() const {
    // The log holds one JSON object per line, and the loop relies on each record, the last
    // included, ending in a newline. A record with argv ["list", "--json"] becomes "list --json".
    // Joining loses the argument boundaries, so an argument that itself contains spaces looks like
    // several.
    std::vector<std::string> out;
    std::string log = readFile(mac.root() + "/bin/limactl-argv.log");
    size_t at = 0;
    while (at < log.size()) {
      size_t nl = log.find('\n', at);
      json line = json::parse(log.substr(at, nl - at));
      std::string joined;
      for (const auto& a : line["argv"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
      at = nl + 1;
    }
    return out;
  }
  // Only the docker calls, without the shell prefix (and without the
  // version question that every status asks).
  std::vector<std::string> dockerCalls() const {
    // "shell --workdir / vorn docker stop -t 3600 vorn-a" comes out as "stop -t 3600 vorn-a". The
    // version question is dropped only on an exact match; another docker version call would stay
    // in.
    std::vector<std::string> out;
    const std::string prefix = "shell --workdir / vorn docker ";
    for (auto& c : calls())
      if (c.starts_with(prefix) && c != prefix + "version --format {{.Server.Version}}") out.push_back(c.substr(prefix.size()));
    return out;
  }
  // Events already sent, after a call's reply came (events travel before it);
  // without the background loop's.
  std::vector<json> events(Conn& c, bool withTicks = true) {
    // Reading empties the queue, so a second call returns only later events. Without ticks the
    // filter goes by name alone: a vm.changed caused by the test's own call disappears too, which
    // is why signed-out tests keep the ticks and can assert it.
    std::vector<json> out;
    for (auto& e : c.takeQueued()) {
      std::string name = e["event"];
      if (!withTicks && (name == "volumes.changed" || name == "vm.changed" || name == "mount.changed")) continue;
      out.push_back(json{{"event", e["event"]}, {"result", e.value("result", json())}});
    }
    return out;
  }
  std::vector<std::string> progress(Conn& c, bool withTicks = true) {
    std::vector<std::string> out;
    // An event whose result has no message still gets an entry, with nothing after the colon, so
    // vm.changed reads "vm.changed: ". The result must be a JSON object, since value() throws on
    // any other type.
    for (auto& e : events(c, withTicks)) out.push_back(e["event"].get<std::string>() + ": " + e["result"].value("message", ""));
    return out;
  }
  // Searches the journal since its last clearing, in recorded order, and matches the path exactly:
  // a request for a volume's appliance does not count as one for its appliance/token.
  std::vector<FakeControlPlane::Recorded> requests(const std::string& method, const std::string& path) {
    std::vector<FakeControlPlane::Recorded> out;
    for (auto& r : fake.journal())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  std::string annBucket() const { return FakeControlPlane::bucketOf(ann); }
  std::string bobBucket() const { return FakeControlPlane::bucketOf(bob); }

  AgentHome home;
  std::optional<testsupport::ScopedEnv> configDir;  // VORN_CONFIG_DIR while a test runs
  FakeMac mac{home};
  FakeControlPlane fake;
  ApplianceReplies appliances{fake};
  FakeControlPlane::User ann, bob;
  std::unique_ptr<AgentProcess> agentProc;
};

// Runs signed out, so that the background loop adds no calls and the whole call list can be
// compared. Three starting points are tried: no machine with an empty definition, a stopped
// machine, and no machine with the caller's definition.
TEST_F(Engine, PrepareCreatesFromTheConfiguredDefinitionThenStarts) {
  Conn c = subscribed(false);
  // With no machine there is no docker to ask, so the answer has no docker field and an empty
  // status, yet still reports limactl's version.
  EXPECT_EQ(c.result("vm.status"), (json{{"exists", false}, {"status", ""}, {"limactl", "1.0.3"}}));

  setState(json::object());
  // An empty definition means the agent's own setting.
  json vm = c.result("vm.prepare", {{"yaml", ""}});
  EXPECT_EQ(vm, (json{{"exists", true}, {"status", "Running"}, {"arch", "aarch64"}, {"cpus", 4}, {"memory", "4 GiB"},
                      {"disk", "100 GiB"}, {"dir", "/Users/me/.lima/vorn"}, {"docker", "27.3.1"}, {"limactl", "1.0.3"}}));
  // The first version and list calls find out that no machine exists. After create and start the
  // same questions are asked again, now with docker's version, because the reply describes the
  // machine as it is afterwards.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--version", "list --json",
                                               "create --name=vorn --tty=false " + kDefinition, "start vorn --tty=false",
                                               "--version", "list --json",
                                               "shell --workdir / vorn docker version --format {{.Server.Version}}"}));
  auto ev = events(c);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], (json{{"event", "vm.progress"},
                         {"result", {{"step", "create"}, {"message", "downloading the Vorn VM image from vornvale.io (about 600 MB)"}}}}));
  EXPECT_EQ(ev[1], (json{{"event", "vm.progress"}, {"result", {{"step", "start"}, {"message", "starting the Vorn VM"}}}}));
  // The event carries the same record as the reply, so a subscriber that did not make the call
  // learns just as much.
  EXPECT_EQ(ev[2], (json{{"event", "vm.changed"}, {"result", vm}}));

  // limactl runs with its own folder first on the search path and the forwarder switch.
  std::string log = readFile(mac.root() + "/bin/limactl-argv.log");
  json first = json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(first["forwarder"], "true");
  EXPECT_TRUE(first["path"].get<std::string>().starts_with(mac.root() + "/bin:")) << first;

  // An existing machine, stopped: only started.
  json s = state();
  // Starts from the state the fake itself wrote on create and alters only the status, so the rest
  // of the machine's record stays as created.
  s["vm"]["status"] = "Stopped";
  setState(s);
  c.result("vm.prepare", {{"yaml", "/Users/me/vorn-dev.yaml"}});
  // Index 2 is the first call after the version and list questions. The definition passed in plays
  // no part here, because the machine already exists.
  EXPECT_EQ(calls()[2], "start vorn --tty=false");
  EXPECT_EQ(progress(c), (std::vector<std::string>{"vm.progress: starting the Vorn VM", "vm.changed: "}));

  // Absent again, with a definition of the caller's: that one is created.
  setState(json::object());
  c.result("vm.prepare", {{"yaml", "/Users/me/vorn-dev.yaml"}});
  EXPECT_EQ(calls()[2], "create --name=vorn --tty=false /Users/me/vorn-dev.yaml");
  EXPECT_EQ(state()["definition"], "/Users/me/vorn-dev.yaml");
}

TEST_F(Engine, ToolsStillRunningEndWithTheAgent) {
  setState({{"vm", kRunningVM}, {"hang", {"list --json"}}});
  start();
  // A vm.status whose limactl never answers (and has a child of its own).
  Conn c(home.socketPath());
  ASSERT_TRUE(c.connected()) << c.error();
  // The call blocks until the agent goes away, so it needs a thread of its own; its result does
  // not matter. The thread is joined only after the agent has exited, which is what ends the wait.
  std::thread caller([&] { (void)c.call("vm.status"); });
  const std::string pidFile = mac.root() + "/bin/limactl-hang.pids";
  // The newline marks the pid line as completely written; reading earlier could find the file
  // empty or a number cut short.
  ASSERT_TRUE(eventually([&] { return readFile(pidFile).find('\n') != std::string::npos; }));
  std::vector<pid_t> pids;
  {
    std::istringstream in(readFile(pidFile));
    pid_t p;
    while (in >> p) pids.push_back(p);
  }
  ASSERT_EQ(pids.size(), 2u);
  agentProc->signal(SIGTERM);
  EXPECT_EQ(agentProc->wait().code, 0);
  caller.join();
  // Signal 0 delivers nothing and only tests whether the pid exists. ESRCH is required because a
  // failure such as EPERM would mean the process is still there. The check is repeated since a
  // killed process keeps its pid until its parent collects it.
  for (pid_t p : pids)
    EXPECT_TRUE(eventually([&] { return ::kill(p, 0) != 0 && errno == ESRCH; })) << "pid " << p << " outlived the agent";
}

TEST_F(Engine, StartAndStopFailures) {
  Conn c = subscribed(false);
  // The fail entry maps a full command line to the error text the fake prints for it. Of the two
  // lines here only the last, the FATA one, reaches the caller, prefixed with the command that
  // failed.
  setState({{"vm", {{"status", "Stopped"}}}, {"fail", {{"start vorn --tty=false", "WARN[0000] slow\nFATA[0001] no memory\n"}}}});
  json r = c.call("vm.start");
  EXPECT_EQ(r["error"], (json{{"code", -32002}, {"message", "limactl start vorn --tty=false: FATA[0001] no memory"}}));
  EXPECT_EQ(progress(c), (std::vector<std::string>{"vm.progress: starting the Vorn VM"}));  // no vm.changed

  // Stopping a machine that is not running runs nothing and says nothing.
  c.result("vm.stop");
  // The log was not reset, so the failed start is still its first entry. It also shows that
  // vm.start goes straight to the command without asking for the status, whereas vm.stop looks
  // first and ends there.
  EXPECT_EQ(calls(), (std::vector<std::string>{"start vorn --tty=false", "--version", "list --json"}));
  EXPECT_TRUE(events(c).empty());

  // A stop that fails is forced; the answer tells what became of it.
  setState({{"vm", kRunningVM}, {"fail", {{"stop vorn", "FATA[0000] timed out"}}}});
  json vm = c.result("vm.stop");
  EXPECT_EQ(vm["status"], "Stopped");
  auto all = calls();
  // The first three calls are the status questions for a running machine: limactl's version, the
  // list and docker's version. The range is half open, so it covers indexes 3 and 4: the plain
  // stop, then the forced one.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.begin() + 5), (std::vector<std::string>{"stop vorn", "stop -f vorn"}));
  EXPECT_EQ(progress(c), (std::vector<std::string>{"vm.progress: stopping the Vorn VM", "vm.changed: "}));
  EXPECT_TRUE(dockerCalls().empty()) << "vm.stop waits for no appliance";
}

TEST_F(Engine, PatientStopGivesEachRunningApplianceItsHourFirst) {
  Conn c = subscribed(false);
  // No container here has an owner and nobody is signed in, so only name and state decide. web
  // lacks the vorn- prefix and vorn-c has already exited; neither gets a stop. The 3600 in the
  // expected calls is docker's grace period in seconds, one hour for each appliance in turn.
  setState({{"vm", kRunningVM},
            {"containers", {{"vorn-a", box("running")}, {"web", box("running")}, {"vorn-b", box("running")},
                            {"vorn-c", box("exited")}}}});
  json vm = c.result("engine.stop_safely");
  EXPECT_EQ(vm["status"], "Stopped");
  EXPECT_EQ(dockerCalls(), (std::vector<std::string>{"ps --filter name=^vorn- --format {{.Names}}",
                                                     "stop -t 3600 vorn-a", "stop -t 3600 vorn-b"}));
  auto all = calls();
  // Third from the end, because the closing status adds a version and a list call. It asks docker
  // nothing, as the machine is down by then. So the machine stops only after both appliances have.
  EXPECT_EQ(all[all.size() - 3], "stop vorn");
  EXPECT_EQ(progress(c), (std::vector<std::string>{"vm.progress: stopping vorn-a (waiting for its uploads)",
                                                   "vm.progress: stopping vorn-b (waiting for its uploads)",
                                                   "vm.progress: stopping the Vorn VM", "vm.changed: "}));
}

TEST_F(Engine, StopSafelyModeStopsAndExitsZero) {
  setState({{"vm", kRunningVM}, {"containers", {{"vorn-a", box("running")}}}});
  // The this-> is needed: inside its own initializer the new variable already hides the method of
  // the same name.
  auto args = this->args();
  args.push_back("--stop-safely");
  // This mode does its work and exits, so the program runs to its end here and start(), which
  // waits for a listening socket, is not used.
  auto e = agenttest::runAgent(home, args, {mac.env()});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(state()["vm"]["status"], "Stopped");
  auto d = dockerCalls();
  EXPECT_NE(std::find(d.begin(), d.end(), "stop -t 3600 vorn-a"), d.end());

  // No machine at all: nothing to stop, still 0.
  setState(json::object());
  e = agenttest::runAgent(home, args, {mac.env()});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(calls(), (std::vector<std::string>{"--version", "list --json"}));
}

// Table of what appliance.deploy decides from four inputs: the containers and volumes on this
// computer, the control plane's appliance record and the caller's parameters. Each row fixes the
// reply, whether a token is requested and with which rebuild flag, and the progress messages.
TEST_F(Engine, DeployDecisions) {
  Conn c = subscribed(true);
  int64_t id = fake.addVolume("vt_ann_login", "media", 1 << 30)["id"];
  const std::string box7 = fmt::format("vorn-{}", id);
  const std::string volume7 = box7 + "-state";
  // The run block calls limactl itself (found through the engine's search
  // path) and shows which descriptors it was given.
  const std::string runBlock = fmt::format(
      "set -e\nlimactl shell --workdir / vorn docker run -d --name {} --label io.vornvale.bucket={} -v {}:/var/lib/vorn "
      "vornvale/appliance:1\nfor n in {{0..1023}}; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; echo",
      box7, annBucket(), volume7);
  appliances.setToken(id, {{"run_command", runBlock}, {"identity", {{"container", box7}}}, {"mount", {{"share", "media"}}}});

  // The outcome is read from error first, then output; when both are empty the run block must have
  // run and installed the container. tokenRebuild is the exact rebuild value expected in the token
  // request.
  struct Case {
    std::string name;
    json containers, volumes, appliance, params;
    std::string output;        // "" for an error
    std::string error;
    json tokenRebuild;         // null: no token request
    std::vector<std::string> progress;
  };
  json ours = box("running", annBucket());
  json stopped = box("exited", annBucket());
  json appliance = {{"identity", {{"container", box7}, {"state_volume", volume7}}}, {"recorded_host_os", "macos"},
                    {"state", {{"connected", false}}}};
  // base is taken by value, so the shared record stays untouched between rows. merge_patch goes
  // into nested objects: patching state.online leaves identity and recorded_host_os as they were.
  auto with = [&](json base, const json& patch) {
    base.merge_patch(patch);
    return base;
  };
  const std::string installed = "f00df00df00df00df00df00df00df00df00df00df00df00df00df00df00df00d\n0 1 2";
  const std::string starting = "appliance.progress: starting the appliance in the Vorn VM";
  // Neighbouring rows differ in one fact that flips the decision. With nothing left here, a
  // connected record that is offline asks for a rebuild, while an online one sends rebuild false.
  // A leftover state volume means a reinstall only if the record's host OS is this one; recorded
  // as linux, it sends rebuild false and announces no reinstall.
  std::vector<Case> cases = {
      {"rebuild asked", json::object(), json::array(), appliance, {{"rebuild", true}}, "", "", true, {starting}},
      {"running", {{box7, ours}}, json::array(), appliance, json::object(), "already deployed", "", nullptr, {}},
      {"stopped", {{box7, stopped}}, json::array(), appliance, json::object(), "already deployed", "", nullptr,
       {"appliance.progress: starting the existing appliance " + box7}},
      {"another account's", {{box7, box("running", bobBucket())}}, json::array(), appliance, json::object(), "",
       "an appliance named " + box7 + " that belongs to another account is on this computer; it must be removed by "
       "that account before this volume can run here", nullptr, {}},
      {"state volume left", json::object(), {volume7}, appliance, json::object(), "", "", true,
       {"appliance.progress: reinstalling " + box7 + " on this computer (its state is still here)", starting}},
      {"lost appliance", json::object(), json::array(), with(appliance, {{"state", {{"connected", true}, {"online", false}}}}),
       json::object(), "", "", true,
       {"appliance.progress: rebuilding " + box7 + " on this computer (the appliance recorded for it is not reporting "
        "and nothing of it is left here)", starting}},
      {"connected and online elsewhere", json::object(), json::array(),
       with(appliance, {{"state", {{"connected", true}, {"online", true}}}}), json::object(), "", "", false, {starting}},
      {"other host OS", json::object(), {volume7}, with(appliance, {{"recorded_host_os", "linux"}}), json::object(), "",
       "", false, {starting}},
      {"no appliance yet", json::object(), json::array(), nullptr, {{"cache_mb", 512}}, "", "", false, {starting}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    setState({{"vm", kRunningVM}, {"containers", k.containers}, {"volumes", k.volumes}});
    appliances.set(id, k.appliance);
    fake.clearJournal();
    json params = k.params;
    params["volume_id"] = id;
    json r = c.call("appliance.deploy", params);
    if (!k.error.empty()) {
      EXPECT_EQ(r["error"], (json{{"code", -32002}, {"message", k.error}}));
    } else if (!k.output.empty()) {
      // An existing container answers with the identity from the control plane's record and no
      // mount. A fresh install, below, answers with the identity and mount that came with the
      // token.
      EXPECT_EQ(r["result"], (json{{"volume_id", id}, {"identity", k.appliance["identity"]}, {"output", k.output}}));
    } else {
      EXPECT_EQ(r["result"], (json{{"volume_id", id}, {"identity", {{"container", box7}}}, {"output", installed},
                                   {"mount", {{"share", "media"}}}}))
          << r;
      EXPECT_EQ(state()["containers"][box7]["label"], annBucket());
    }
    auto tokens = requests("POST", fmt::format("/v1/volumes/{}/appliance/token", id));
    if (k.tokenRebuild.is_null()) {
      EXPECT_TRUE(tokens.empty());
    } else {
      ASSERT_EQ(tokens.size(), 1u);
      // cache_mb is sent on only when the caller gave it; a request without it must not contain
      // the key at all.
      json body = {{"host_os", "macos"}, {"rebuild", k.tokenRebuild}};
      if (k.params.contains("cache_mb")) body["cache_mb"] = k.params["cache_mb"];
      EXPECT_EQ(tokens[0].bodyJSON(), body);
    }
    // A rebuild asks nothing of the control plane's record nor of docker first.
    if (k.name == "rebuild asked") {
      EXPECT_TRUE(requests("GET", fmt::format("/v1/volumes/{}/appliance", id)).empty());
      auto d = dockerCalls();
      ASSERT_EQ(d.size(), 2u) << "docker run, then whether it runs";
      EXPECT_TRUE(d[0].starts_with("run -d --name " + box7)) << d[0];
      EXPECT_EQ(d[1], "ps -a --filter name=^" + box7 + "$ --format {{.Names}}\t{{.State}}");
    }
    if (k.name == "running") {
      // The last docker call is the inspection, so a container found running is neither started
      // nor created again.
      EXPECT_EQ(dockerCalls().back().substr(0, 7), "inspect");
    }
    EXPECT_EQ(progress(c, false), k.progress);
  }

  // An engine that is not there yet is made first.
  setState(json::object());
  appliances.set(id, nullptr);
  ASSERT_TRUE(c.result("appliance.deploy", {{"volume_id", id}}).is_object());
  auto made = calls();
  // Searched for and not compared as a whole list, because the deploy's own calls follow the
  // machine's creation in the same log.
  EXPECT_NE(std::find(made.begin(), made.end(), "create --name=vorn --tty=false " + kDefinition), made.end());

  // The run block's own failure, and no run block at all.
  const json identity = {{"container", box7}};
  // "working" goes to standard output and is left out of the message; the text after "the run
  // block failed: " comes from standard error.
  appliances.setToken(id, {{"run_command", "echo working\necho 'docker: no space left' >&2\nexit 3"},
                           {"identity", identity}});
  EXPECT_EQ(c.call("appliance.deploy", {{"volume_id", id}})["error"],
            (json{{"code", -32002}, {"message", "the run block failed: docker: no space left"}}));
  appliances.setToken(id, {{"run_command", ""}, {"identity", identity}});
  EXPECT_EQ(c.call("appliance.deploy", {{"volume_id", id}})["error"],
            (json{{"code", -32002}, {"message", "the control plane returned no run command"}}));
  // The least token answer, its run block alone (or beside an identity of
  // null): the identity and the mount are passed on as they came, and the
  // run block runs.
  for (const json& token : {json{{"run_command", "touch " + home.path("ran")}},
                            json{{"run_command", "touch " + home.path("ran")}, {"identity", nullptr}}}) {
    SCOPED_TRACE(token.dump());
    // The block prints nothing, so this file is the only proof that it ran. Removing it first
    // keeps the first pass's file from passing for the second's.
    std::filesystem::remove(home.path("ran"));
    appliances.setToken(id, token);
    json unnamed = c.call("appliance.deploy", {{"volume_id", id}});
    EXPECT_EQ(unnamed["result"], (json{{"volume_id", id}, {"identity", nullptr}, {"output", ""}, {"mount", nullptr}}))
        << unnamed;
    EXPECT_TRUE(std::filesystem::exists(home.path("ran")));
  }
  EXPECT_EQ(c.call("appliance.deploy", json::object())["error"],
            (json{{"code", -32602}, {"message", "volume_id is required"}}));
}

TEST_F(Engine, TheRunBlockIsInNoProcesssArguments) {
  Conn c = subscribed(true);
  int64_t id = fake.addVolume("vt_ann_login", "media", 1 << 30)["id"];
  const std::string secret = "et_0123456789abcdef0123456789";
  // It runs a moment, reads its standard input and names itself.
  appliances.setToken(id, {{"run_command", "token=" + secret + "\nlimactl --version >/dev/null\nsleep 1\n"
                                           "if read -r line; then echo \"stdin: $line\"; else echo 'stdin empty'; fi\n"
                                           "echo \"$0 ${#token}\""},
                           {"identity", {{"container", fmt::format("vorn-{}", id)}}}});
  // The block starts no container, and deploy checks afterwards that the container named in the
  // identity is running, so one is seeded. With no appliance record the block still runs although
  // that container is there.
  setState({{"vm", kRunningVM}, {"containers", {{fmt::format("vorn-{}", id), box("running", annBucket())}}}});
  appliances.set(id, nullptr);

  // The deploy blocks its connection, so it gets its own while this thread watches the process
  // tree. r is written before done is set and read only after the join.
  Conn deployer(home.socketPath());
  std::atomic<bool> done{false};
  json r;
  std::thread call([&] {
    r = deployer.call("appliance.deploy", {{"volume_id", id}});
    done = true;
  });
  std::map<pid_t, std::string> seen;
  while (!done) {
    // Adds to seen on each pass, so a process that has already ended is still checked later.
    // Sampling every 5 ms can miss very short processes, but the shell lives for at least its
    // one-second sleep.
    argumentsBelow(agentProc->pid(), seen);
    std::this_thread::sleep_for(5ms);
  }
  call.join();
  EXPECT_EQ(r["result"]["output"], "stdin empty\nbash " + std::to_string(secret.size())) << r;

  bool sawBash = false;
  for (const auto& [pid, args] : seen) {
    EXPECT_EQ(args.find(secret), std::string::npos) << pid << ": " << args;
    sawBash = sawBash || args.starts_with("bash ");
  }
  // Without this the search for the secret could succeed merely because no sample ever caught the
  // shell. The log of limactl calls below covers tool runs too short to be sampled.
  EXPECT_TRUE(sawBash) << "the run block was never seen running";
  std::vector<std::string> tools = calls();
  EXPECT_NE(std::find(tools.begin(), tools.end(), "--version"), tools.end());
  for (const auto& t : tools) EXPECT_EQ(t.find(secret), std::string::npos) << t;
}

TEST_F(Engine, ADeployWhoseContainerExitedFailsWithItsLastWords) {
  Conn c = subscribed(true);
  int64_t id = fake.addVolume("vt_ann_login", "media", 1 << 30)["id"];
  const std::string box7 = fmt::format("vorn-{}", id);
  appliances.setToken(
      id, {{"run_command", fmt::format("limactl shell --workdir / vorn docker run -d --name {} --label "
                                       "io.vornvale.bucket={} vornvale/appliance:1",
                                       box7, annBucket())},
           {"identity", {{"container", box7}}}});
  const json recorded = {{"identity", {{"container", box7}}}, {"recorded_host_os", "macos"}};
  // Names a container that exits as soon as it starts, with the log it leaves behind. Only the
  // last log line goes into the error, after the container's state.
  const json crash = {{box7, "starting\nvorn-appliance: the enrolment token was already used\n"}};
  const std::string said = box7 + " is not running (exited): vorn-appliance: the enrolment token was already used";
  struct Case {
    std::string name;
    json containers, appliance, crash;
    std::string error;  // "" for success
  };
  // The rows pair the two ways a container comes up, created by the run block or started again
  // from exited, with the two outcomes. Both ways must end in the same check, so a crash gives the
  // same message in each.
  for (const auto& k : std::vector<Case>{
           {"new, exits at once", json::object(), nullptr, crash, said},
           {"already there, exits when started", {{box7, box("exited", annBucket())}}, recorded, crash, said},
           {"new, keeps running", json::object(), nullptr, json::object(), ""},
           {"already there, keeps running once started", {{box7, box("exited", annBucket())}}, recorded,
            json::object(), ""},
       }) {
    SCOPED_TRACE(k.name);
    setState({{"vm", kRunningVM}, {"containers", k.containers}, {"crash", k.crash}});
    appliances.set(id, k.appliance);
    json r = c.call("appliance.deploy", {{"volume_id", id}});
    if (k.error.empty()) {
      EXPECT_TRUE(r.contains("result")) << r;
      EXPECT_EQ(state()["containers"][box7]["state"], "running");
    } else {
      EXPECT_EQ(r["error"], (json{{"code", -32002}, {"message", k.error}})) << r;
    }
  }
}

TEST_F(Engine, OnlyTheAccountsOwnContainersAreTouched) {
  Conn c = subscribed(true);
  std::string log;
  for (int i = 1; i <= 100; ++i) log += fmt::format("line {}\n", i);
  json mine = box("running", annBucket());
  mine["mounts"] = {"vorn-mine-state"};
  mine["logs"] = log;
  json theirs = box("running", bobBucket());
  theirs["mounts"] = {"vorn-theirs-state"};
  theirs["logs"] = "CHAP secret: hunter2\n";
  // One container for each kind of ownership: mine and quiet by label, enrolled only by its
  // enrolment bucket, theirs by bob's label, bare by nothing. "<no value>" is the text a Go
  // template prints for a missing key, so it must count as no label and not as an account.
  setState({{"vm", kRunningVM},
            {"containers", {{"vorn-mine", mine}, {"vorn-enrolled", box("running", "<no value>", annBucket())},
                            {"vorn-theirs", theirs}, {"vorn-bare", box("running")}, {"vorn-quiet", box("running", annBucket())}}},
            {"volumes", {"vorn-mine-state", "vorn-theirs-state"}}});

  const std::string refused =
      "vorn-theirs does not belong to the account this app is signed in to (or is not on this computer); it was not touched";
  for (const char* method : {"appliance.stop", "appliance.remove", "appliance.restart", "appliance.logs"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(c.call(method, {{"container", "vorn-theirs"}})["error"], (json{{"code", -32002}, {"message", refused}}));
    // "vorn" lacks the dash and "web" the whole prefix. Both are refused as bad parameters
    // (-32602), unlike a well-formed name of somebody else's container, which gives -32002.
    EXPECT_EQ(c.call(method, {{"container", "vorn"}})["error"],
              (json{{"code", -32602}, {"message", "container must be a vorn-* name"}}));
    EXPECT_EQ(c.call(method, {{"container", "web"}})["error"]["code"], -32602);
  }
  for (const auto& d : dockerCalls()) EXPECT_FALSE(d.starts_with("stop") || d.starts_with("rm") || d.starts_with("logs")) << d;
  EXPECT_TRUE(events(c, false).empty());

  // Another container's state volume is not removed through this one.
  fake.clearJournal();
  EXPECT_EQ(c.call("appliance.remove", {{"container", "vorn-mine"}, {"state_volume", "vorn-theirs-state"}})["error"],
            (json{{"code", -32002}, {"message", "vorn-theirs-state is not a state volume of vorn-mine; nothing was touched"}}));
  // Still running, so the volume is checked against the container's own mounts before anything is
  // stopped or removed.
  EXPECT_EQ(state()["containers"]["vorn-mine"]["state"], "running");

  // Logs: 60 lines unless asked otherwise; a quiet container gives one empty line.
  json logs = c.result("appliance.logs", {{"container", "vorn-mine"}});
  ASSERT_EQ(logs["lines"].size(), 60u);
  EXPECT_EQ(logs["lines"][0], "line 41");
  EXPECT_EQ(logs["lines"][59], "line 100");
  EXPECT_EQ(c.result("appliance.logs", {{"container", "vorn-mine"}, {"lines", 2.7}})["lines"], (json{"line 99", "line 100"}));
  EXPECT_EQ(c.result("appliance.logs", {{"container", "vorn-quiet"}}), (json{{"container", "vorn-quiet"}, {"lines", {""}}}));

  // List: owned containers only (label, else the enrolment file), in docker's
  // order (the fake keeps them sorted by name).
  EXPECT_EQ(c.result("appliance.list"),
            (json{{{"container", "vorn-enrolled"}, {"status", "Up 2 hours"}, {"image", "vornvale/appliance:1"}},
                  {{"container", "vorn-mine"}, {"status", "Up 2 hours"}, {"image", "vornvale/appliance:1"}},
                  {{"container", "vorn-quiet"}, {"status", "Up 2 hours"}, {"image", "vornvale/appliance:1"}}}));

  // Orphans: owned containers that no listed volume claims.
  EXPECT_EQ(c.result("appliance.orphans").size(), 3u);  // no volumes at all: every owned one
  int64_t id = fake.addVolume("vt_ann_login", "media", 1 << 30)["id"];
  EXPECT_EQ(c.result("appliance.orphans"), json::array());  // volumes, none with a container: nothing
  // Once a volume names vorn-mine, the owned containers left unclaimed, enrolled and quiet, are
  // orphans. bare and theirs stay out because they are not ann's.
  fake.withState([&](FakeControlPlane::State& s) { s.volumes[id]["appliance"] = {{"container", "vorn-mine"}}; });
  EXPECT_EQ(c.result("appliance.orphans"),
            (json{{{"container", "vorn-enrolled"}, {"status", "Up 2 hours"}, {"ports", "127.0.0.1:4450->445/tcp"}},
                  {{"container", "vorn-quiet"}, {"status", "Up 2 hours"}, {"ports", "127.0.0.1:4450->445/tcp"}}}));
  // An answer that is not a list of volumes tells nothing of whose they
  // are: an error, never every container reported as an orphan.
  fake.override({.method = "GET", .path = "/v1/volumes", .status = 200, .body = R"({"detail":"maintenance"})"});
  // The status is 200, so only the shape of the body, an object where a list belongs, can reveal
  // the problem. The error names the request that gave the odd answer.
  const json odd = c.call("appliance.orphans");
  EXPECT_FALSE(odd.contains("result")) << odd.dump();
  EXPECT_NE(odd["error"]["message"].get<std::string>().find("GET /v1/volumes"), std::string::npos) << odd.dump();
  fake.clearOverrides();

  // Stop, restart and remove of our own.
  EXPECT_EQ(c.result("appliance.stop", {{"container", "vorn-quiet"}}), (json{{"stopped", "vorn-quiet"}}));
  EXPECT_EQ(progress(c, false), (std::vector<std::string>{"appliance.progress: stopping vorn-quiet (waiting for its uploads)"}));
  EXPECT_EQ(c.result("appliance.restart", {{"container", "vorn-quiet"}}),
            (json{{"restarted", "vorn-quiet"}, {"remounted", false}}));
  // The stop just above left this container exited, so "running" here proves that the restart
  // brought it up again.
  EXPECT_EQ(state()["containers"]["vorn-quiet"]["state"], "running");
  EXPECT_EQ(c.result("appliance.remove", {{"container", "vorn-mine"}, {"state_volume", "vorn-mine-state"}}),
            (json{{"removed", "vorn-mine"}}));
  EXPECT_FALSE(state()["containers"].contains("vorn-mine"));
  // Only the volume named in the call, one of the container's own mounts, went with it; the other
  // account's volume remains.
  EXPECT_EQ(state()["volumes"], (json{"vorn-theirs-state"}));

  // Signed out, nothing is anyone's.
  c.result("auth.signout");
  // The container still exists, but without an account there is no owner to match, so the logs are
  // refused. The list is then simply empty, while orphans is an error, because it needs the
  // account's volumes from the control plane.
  EXPECT_EQ(c.call("appliance.logs", {{"container", "vorn-quiet"}})["error"]["code"], -32002);
  EXPECT_EQ(c.result("appliance.list"), json::array());
  EXPECT_EQ(c.call("appliance.orphans")["error"], (json{{"code", -32001}, {"message", "not signed in"}}));
}

}  // namespace
}  // namespace vorn::sessiontest
