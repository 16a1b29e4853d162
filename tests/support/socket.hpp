// Unix socket addresses for tests that make their own odd listeners and
// clients (a full backlog, another user's process).
#pragma once

#include <sys/un.h>

#include <string>

namespace vorn::testsupport {

// The address of the socket at `path`; throws std::runtime_error when the
// path does not fit.
sockaddr_un unixAddress(const std::string& path);

}  // namespace vorn::testsupport
