// Running as another user in the tests. Every switch of user a test makes
// goes through here (a test lists the files that switch users), and a
// program run as another user runs from a copy that user can reach: the
// checkout, and the build in it, may lie where only its owner can enter.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "cli/internal/sys/error.hpp"

namespace vorn::testsupport {

// The unprivileged user the tests become when they run as root (nobody).
inline constexpr uid_t kOtherUser = 65534;

// `program` as `uid` may run it: itself where that user may (this process
// is that user, or the user may search every folder above it and run it),
// else a copy that every user may run, in a folder of its own under /tmp
// (both mode 0755 and kOtherUser's, so a test process that became that user
// removes them too), made once for each program and removed as this
// process ends. Once this process has become that user, what it was given
// before.
sys::Result<std::string> reachableBy(uid_t uid, const std::string& program);

// The command line that runs `program` (reachableBy that user) with `args` as
// `uid` (gid the same, no other groups).
sys::Result<std::vector<std::string>> commandAs(uid_t uid, const std::string& program,
                                                const std::vector<std::string>& args = {});

// The command line that runs `program` with `args` as root of a user
// namespace of its own (for a test that is not root and must look like it).
std::vector<std::string> commandAsNamespaceRoot(const std::string& program, const std::vector<std::string>& args = {});

// Makes the calling process `uid` (gid the same, no other groups). Only
// system calls: a child forked from a threaded test process may call it.
// False, with errno set, when it could not.
bool becomeUser(uid_t uid) noexcept;

}  // namespace vorn::testsupport
