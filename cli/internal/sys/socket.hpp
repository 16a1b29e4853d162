// Unix-domain stream sockets: connecting with a time-out, peer and owner
// checks, capped line reads and writes that never raise SIGPIPE. Every
// descriptor is close-on-exec. The helpers work on blocking and non-blocking
// sockets alike and give up when the context is done.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"
#include "cli/internal/sys/fd.hpp"

namespace vorn::sys {

// Connects to the socket at `path`; waits (while the listener's backlog is
// full) until the context is done. The returned socket is non-blocking.
// Errors: "dial unix <path>: <strerror>", "dial unix <path>: context canceled"
// or "... context deadline exceeded".
Result<Fd> connectUnix(const Context& ctx, const std::string& path);

// The uid of the process at the other end of a connected unix socket.
Result<uid_t> peerUid(int fd);

// The owner of the socket file at `path` (not following symlinks); an error
// when the path is not a socket.
Result<uid_t> socketOwner(const std::string& path);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the context is
// done ("context canceled" / "context deadline exceeded").
Status waitReady(const Context& ctx, int fd, short events);

// Writes every byte (MSG_NOSIGNAL: a closed peer is an EPIPE error, not a signal).
Status writeAll(const Context& ctx, int fd, std::string_view data);

// Reads newline-terminated lines from a socket, keeping what follows a line
// for the next call.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its "\n". nullopt at the end of the stream (a last
  // line without "\n" is returned first). A line longer than `maxLen` bytes
  // is an error ("line longer than N bytes").
  Result<std::optional<std::string>> next(const Context& ctx, std::size_t maxLen);

 private:
  int fd_;
  std::string buf_;          // bytes read; those before pos_ are handed out already
  std::size_t pos_ = 0;      // start of the next line in buf_
  std::size_t scanned_ = 0;  // buf_ holds no "\n" between pos_ and scanned_
  bool eof_ = false;
};

}  // namespace vorn::sys
