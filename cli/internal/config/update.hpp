// The one way the profiles file is changed. Both the command-line client and
// the agent write the file, each command of the client on its own, so every
// change is made under one lock and applied to what the file holds then;
// Save and Remove take the same lock.
//
//   auto saved = config::Update([&](config::File& f) {
//     f.Current = "work";
//     return sys::Status{};
//   });
//
// A writer never waits for ever: after about a second it says that it waits
// for the lock (naming the lock file), and after about ten it gives up with
// an error naming it, leaving the file as it was.
//
// A profiles file that is a symbolic link (a dotfile manager keeping the file
// elsewhere) is written through: the file the link leads to is replaced
// atomically and the link stays. Only a link of ours that leads to a regular
// file of ours is followed; anything else is refused, and nothing is written.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "cli/internal/config/config.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::config {

// Dir() joined with "config.lock": the lock every writer of the file holds.
std::string LockPath();

// How long a writer waits for the lock another process holds: after
// `notice` it tells `say` (standard error when empty) "waiting for <lock>:
// another process is changing the profiles file"; after `limit` it fails with
// "gave up after <limit> waiting for <lock>: another process holds it; the
// profiles file was not changed".
struct LockWait {
  std::chrono::milliseconds notice{1000};
  std::chrono::milliseconds limit{10000};
  std::function<void(std::string_view)> say{};
};
// Sets the wait of every writer in this process (tests shorten it); returns
// the one it replaces.
LockWait setLockWait(LockWait w);

// Changes the file: with an exclusive lock on LockPath() (created with mode
// 0600 in Dir(), which is created with mode 0700), held from the read to the
// rename, the file is read, `change` is applied to what was read, and the
// result is written atomically (mode 0600). A failing
// `change` leaves the file as it was and its error is returned. Returns the
// file as it now stands. `change` must not wait on anything else (no
// network): other writers wait for it.
sys::Result<File> Update(const std::function<sys::Status(File&)>& change);

}  // namespace vorn::config
