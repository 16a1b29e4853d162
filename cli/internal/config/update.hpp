// The one way the profiles file is changed. Both the command-line client and
// the agent write the file, each command of the client on its own, so every
// change is made under one lock and applied to what the file holds then;
// Save and Remove take the same lock.
//
//   auto saved = config::Update([&](config::File& f) {
//     f.Current = "work";
//     return sys::Status{};
//   });
#pragma once

#include <functional>
#include <string>

#include "cli/internal/config/config.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::config {

// Dir() joined with "config.lock": the lock every writer of the file holds.
std::string LockPath();

// Changes the file: with an exclusive lock on LockPath() (created with mode
// 0600 in Dir(), which is created with mode 0700), held from the read to the
// rename, the file is read, `change` is applied to what was read, and the
// result is written atomically (mode 0600). A failing
// `change` leaves the file as it was and its error is returned. Returns the
// file as it now stands. `change` must not wait on anything else (no
// network): other writers wait for it.
sys::Result<File> Update(const std::function<sys::Status(File&)>& change);

}  // namespace vorn::config
