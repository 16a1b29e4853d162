// Every program the agent runs (limactl, docker through it, the run block,
// the mount and keychain tools) goes through runTool: bound to the caller's
// context, to a time-out that fits its job, to a cap on what it prints, and
// to the agent's own life. A tool that times out or is cancelled loses its
// whole process group.
//
//   auto r = runTool(ctx, {.argv = {"/sbin/mount"}}, times.look, kListingLimit);
//   ...
//   endTools(std::chrono::seconds(5));   // the agent is ending: no child outlives it
#pragma once

#include <chrono>
#include <cstddef>

#include "cli/internal/limits/calls.hpp"
#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"
#include "cli/internal/sys/process.hpp"

namespace vorn::agent {

using namespace std::chrono_literals;

// How long each kind of tool run may take.
struct ToolTimes {
  std::chrono::milliseconds look = 15s;       // versions, lists, inspect, logs, the mount table, the keychain
  std::chrono::milliseconds change = 2min;    // container start and rm, volume rm; mounting and unmounting
  std::chrono::milliseconds startVM = 10min;  // limactl start
  std::chrono::milliseconds stopVM = 5min;    // limactl stop (its -f variant: `change`)
  std::chrono::milliseconds create = 30min;   // limactl create (downloads the image), the appliance's run block
  std::chrono::milliseconds stopGrace = 60s;  // beyond docker stop's own -t seconds
  // Whole calls that must end inside the desktop app's wait for them: every
  // tool and request of the call shares one deadline (Agent::limitLocal).
  // Their lengths are the table's (limits/calls.hpp), which the app reads too.
  std::chrono::milliseconds vmStatus = limits::wholeCall("vm.status");  // limactl --version, list, docker version
  std::chrono::milliseconds mountState = limits::wholeCall("mount.state");  // the mount table
  std::chrono::milliseconds vmStart = limits::wholeCall("vm.start");
  // The image downloaded, the machine made and started.
  std::chrono::milliseconds vmPrepare = limits::wholeCall("vm.prepare");
  // The machine made and started, the run block.
  std::chrono::milliseconds deploy = limits::wholeCall("appliance.deploy");
  std::chrono::milliseconds mountCall = limits::wholeCall("mount.attach");  // mount.attach, mount.detach
  std::chrono::milliseconds views = limits::wholeCall("views.open");        // views.open, views.close
  std::chrono::milliseconds shortCall = limits::wholeCall("preflight.run");  // preflight.run, volumes.iscsi.local
};

// How long a run may still take after it is told to stop: the runner's
// grace between SIGTERM and SIGKILL, and its wait for output after that.
inline constexpr std::chrono::milliseconds kStopOverrun = 3s;

// A tool run and the time it was given.
struct ToolRun : sys::RunResult {
  std::chrono::milliseconds allowed{0};
};

// The cause attached to the error of a tool that did not answer in the time
// it was given (and was stopped).
struct ToolHung : sys::Cause {};

// What is kept of a tool's output: a listing beyond kListingLimit is refused
// as a whole; of logs and run-block output, the last kTailLimit bytes.
inline constexpr size_t kListingLimit = 16u << 20;
inline constexpr size_t kTailLimit = 1u << 20;

// Runs opts under ctx for at most `timeout`, keeping at most `outputLimit`
// bytes of each output (the last ones; RunResult::outputCut tells). A
// deadline of ctx is the moment the tool must be gone: it is stopped
// kStopOverrun before it, and not started at all when no time is left.
// Fails at once when the agent is ending (endTools).
sys::Result<ToolRun> runTool(const sys::Context& ctx, sys::RunOptions opts, std::chrono::milliseconds timeout,
                                    size_t outputLimit);

// Cancels every tool still running, which ends its process group, and waits
// up to `wait` until all of them are reaped. Tools asked for later fail.
void endTools(std::chrono::milliseconds wait);

}  // namespace vorn::agent
