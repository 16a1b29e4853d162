/*
 * Checks the engine's text helpers against tables of inputs, then runs real bash scripts through
 * Engine::bash. The helper tests cover sizes, last lines, limactl listings and the environment,
 * and need no machine; no test here runs limactl. The script tests check that cancelling reaches a
 * script's background processes and that a script sees only the descriptors and PATH meant for it.
 * They read /proc, so they need a system that has it.
 */
#include "cli/internal/agent/engine.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cli/internal/text/json.hpp"
#include "tests/support/files.hpp"
#include "tests/support/wait.hpp"

namespace vorn::agent {
namespace {

// The pair 1.5 and 2.5 GiB, both giving 2, tells half-to-even from rounding half up, which would
// make the second one 3.
TEST(HumanBytes, SizesAsLimaReportsThem) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {"4294967296", "4 GiB"},        // an integer, as the reader keeps it
      {"4294967296.0", "4 GiB"},
      {"1099511627776", "1 TiB"},
      {"1610612736", "2 GiB"},        // 1.5: half to even
      {"2684354560", "2 GiB"},        // 2.5: half to even
      {"1098437885952", "1023 GiB"},  // 1023 GiB stays in GiB
      {"0", "0 GiB"},
      {"\"8GiB\"", "8GiB"},           // text unchanged
      {"null", ""},
      {"true", "true"},
  };
  // The parse result is dereferenced unchecked, so each case must be valid JSON.
  for (const auto& c : cases) EXPECT_EQ(humanBytes(*text::parseJSON(c.json)), c.want) << c.json;
  EXPECT_EQ(humanBytes(json()), "");
}

TEST(LastLine, TrimsThenTakesTheLastPiece) {
  EXPECT_EQ(lastLine(""), "");
  EXPECT_EQ(lastLine("one"), "one");
  EXPECT_EQ(lastLine("first\nsecond\n\n  "), "second");
  EXPECT_EQ(lastLine("  a\n  b  "), "  b");  // the whole text is trimmed, not the line
}

// The odd values pin the lenient reading: cpus of 2.9 is cut to 2 and cpus of "x" reads as 0. In
// the "name mentioned elsewhere" case the quotes are escaped inside a note, so the line must not
// count as the machine.
TEST(LimaList, TheLastValidLineNamedVornWins) {
  struct Case {
    std::string name, out;
    bool exists;
    std::string status, memory;
    int64_t cpus;
  } cases[] = {
      {"running", R"({"name":"vorn","status":"Running","arch":"aarch64","cpus":4,"memory":4294967296,"disk":107374182400,"dir":"/d"})",
       true, "Running", "4 GiB", 4},
      {"spaced key", R"({"name": "vorn", "status": "Stopped", "cpus": 2.9})", true, "Stopped", "", 2},
      {"another machine", R"({"name":"vornx","status":"Running"})", false, "", "", 0},
      {"broken line", "{\"name\":\"vorn\",\"status\":", false, "", "", 0},
      {"broken then good", "{\"name\":\"vorn\",\n{\"name\":\"vorn\",\"status\":\"Broken\"}\n", true, "Broken", "", 0},
      {"name mentioned elsewhere", R"({"name":"other","note":"\"name\":\"vorn\""})", false, "", "", 0},
      {"last wins", "{\"name\":\"vorn\",\"status\":\"A\"}\n{\"name\":\"vorn\",\"status\":\"B\",\"cpus\":\"x\"}", true, "B", "", 0},
      {"empty", "", false, "", "", 0},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, because readLimaList leaves it untouched when no line matches.
    vmInfo v;
    readLimaList(c.out, v);
    EXPECT_EQ(v.Exists, c.exists) << c.name;
    EXPECT_EQ(v.Status, c.status) << c.name;
    EXPECT_EQ(v.Memory, c.memory) << c.name;
    EXPECT_EQ(v.CPUs, c.cpus) << c.name;
  }
  vmInfo v;
  // Relies on the running machine staying first in the table; its disk of 107374182400 bytes is
  // 100 times 2^30, hence "100 GiB".
  readLimaList(cases[0].out, v);
  // The members come out in alphabetical order, not in the order vmInfoJSON sets them. "docker"
  // and "limactl" are missing because a listing does not fill them.
  EXPECT_EQ(vmInfoJSON(v).dump(),
            R"({"arch":"aarch64","cpus":4,"dir":"/d","disk":"100 GiB","exists":true,"memory":"4 GiB","status":"Running"})");
  EXPECT_EQ(vmInfoJSON(vmInfo{}).dump(), R"({"exists":false,"status":""})");
}

TEST(RunEnv, PathGetsLimactlsFolderOnceAndTheForwarder) {
  // runEnv ends with PATH and the forwarder setting, so two entries are always there to take.
  auto tail = [](const std::vector<std::string>& env) {
    return std::vector<std::string>(env.end() - 2, env.end());
  };
  const std::string fwd = "LIMA_SSH_PORT_FORWARDER=true";
  EXPECT_EQ(tail(runEnv({"HOME=/h", "PATH=/usr/bin:/opt/lima/bin"}, "/opt/lima/bin/limactl")),
            (std::vector<std::string>{"PATH=/usr/bin:/opt/lima/bin", fwd}));
  EXPECT_EQ(tail(runEnv({"HOME=/h"}, "/opt/lima/bin/limactl")),
            (std::vector<std::string>{"PATH=/opt/lima/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", fwd}));
  EXPECT_EQ(tail(runEnv({"PATH=/usr/bin:/opt/lima/binx"}, "/opt/lima/bin/limactl")),
            (std::vector<std::string>{"PATH=/opt/lima/bin:/usr/bin:/opt/lima/binx", fwd}));
  EXPECT_EQ(tail(runEnv({"PATH=/usr/bin"}, "limactl")), (std::vector<std::string>{"PATH=/usr/bin", fwd}));
  // Every other entry keeps its place; PATH entries (also a second one) go.
  auto env = runEnv({"A=1", "PATH=/x", "B=2", "PATH=/y", "PATHS=kept"}, "");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2", "PATHS=kept", "PATH=/y", fwd}));
}

// A request's script ends with the request, and with it every process it started.
TEST(EngineScript, CancellingKillsTheWholeProcessGroup) {
  testsupport::TempDir dir;
  // An empty publisher is allowed: Engine::publish checks it before calling.
  Engine engine(EngineTools::from({}), "", nullptr);
  std::stop_source stop;
  sys::Context ctx{stop.get_token(), std::nullopt};
  std::string pidFile = dir / "pid";
  std::optional<sys::Result<Engine::ScriptResult>> got;
  // The sleep runs in the background and `wait` keeps bash alive, so the cancel meets a running
  // script with a child of its own.
  std::thread t([&] { got = engine.bash(ctx, "sleep 100 & echo $! > " + pidFile + "; wait"); });
  // Cancelling earlier could end the script before the sleep exists, and there would be no process
  // to check.
  ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::readFile(pidFile).empty(); }));
  pid_t sleeper = std::stoi(testsupport::readFile(pidFile));
  stop.request_stop();
  // `got` is written by the thread without a lock, so it may be read only after the join.
  t.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().text(), "context canceled");
  // Gone, or a zombie that nobody reaped yet.
  auto alive = [&] {
    std::string stat = testsupport::readFile("/proc/" + std::to_string(sleeper) + "/stat");
    // The state letter follows the program name, which stands in parentheses and may itself hold
    // spaces or parentheses; hence the search from the end. No match, as with an empty text,
    // counts as gone.
    auto paren = stat.rfind(") ");
    return paren != std::string::npos && stat[paren + 2] != 'Z';
  };
  // Polled, since a killed process may take a moment to disappear.
  EXPECT_TRUE(testsupport::eventually([&] { return !alive(); })) << "sleep " << sleeper << " lives on";
}

TEST(EngineScript, SeesOnlyTheStandardDescriptorsAndTheEngineEnvironment) {
  Options opts;
  opts.Limactl = "/opt/lima/bin/limactl";
  Engine engine(EngineTools::from(opts), "", nullptr);
  // Looked at one by one: listing the folder would open a descriptor.
  auto r = engine.bash({}, "for n in {0..1023}; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; "
                           "echo \"$LIMA_SSH_PORT_FORWARDER ${PATH%%:*}\"");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok);
  // Descriptor 3 is absent because the wrapper closes it before the script runs. `${PATH%%:*}`
  // keeps only the first PATH entry, here the folder runEnv put in front.
  EXPECT_EQ(r->output, "0 1 2 true /opt/lima/bin\n");
}

}  // namespace
}  // namespace vorn::agent
