// Unix socket addresses for tests that make their own odd listeners and
// clients (a full backlog, another user's process).
#pragma once

#include <sys/un.h>

#include <string>

namespace vorn::testsupport {

// The address of the socket at `path`; throws std::runtime_error when the
// path does not fit.
sockaddr_un unixAddress(const std::string& path);

// True once something accepts connections at `path`. The socket file shows
// at bind, a moment before its server listens: a test that waits only for
// the file can connect too early.
bool listening(const std::string& path);

}  // namespace vorn::testsupport
