/*
 * Runs the socket helpers against real Unix sockets within the test process: listeners bound in
 * temporary folders for connecting and for owner and peer checks, socket pairs for reading and
 * writing. Where one end would block, a std::jthread plays the other. Such a thread is joined when
 * it goes out of scope, so a test has to release whatever the thread waits for before that point.
 * Closing an Fd early with reset() is how a test shows its peer the end of the stream.
 */
#include "cli/internal/sys/socket.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

using namespace vorn::sys;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "vorn-sock-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it is given the writable buffer of t, and path takes
    // the finished name.
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    // With an error code remove_all reports failure without a filesystem exception, which must not
    // leave a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A listening unix socket in a fresh folder.
struct Listener {
  // The order of the members matters: path is built from dir, and destruction runs backwards,
  // closing fd before the folder is removed.
  TempDir dir;
  std::string path = dir.path + "/agent.sock";
  Fd fd;
  explicit Listener(int backlog = 16) {
    fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd.get(), backlog), 0);
  }
  // The listening socket is blocking, so this waits until a client is queued.
  Fd accept() { return Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

bool isCloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

}  // namespace

TEST(Socket, ConnectPeerAndOwner) {
  Listener l;
  // A Unix connect completes as soon as it is queued in the backlog, so one thread can connect
  // first and accept afterwards.
  auto c = connectUnix({}, l.path);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(isCloexec(c->get()));
  Fd server = l.accept();
  ASSERT_TRUE(server);

  // Both ends belong to this process, so asking from either side has to give its own uid.
  auto peer = peerUid(server.get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(*peer, getuid());
  auto peer2 = peerUid(c->get());
  ASSERT_TRUE(peer2);
  EXPECT_EQ(*peer2, getuid());

  auto owner = socketOwner(l.path);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, geteuid());
}

TEST(Socket, OwnerOfWhatIsNotASocket) {
  TempDir d;
  const std::string file = d.path + "/plain";
  close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  auto f = socketOwner(file);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), file + " is not a socket");

  // A symlink to a socket is not a socket here: the link itself is judged.
  Listener l;
  const std::string link = d.path + "/link.sock";
  ASSERT_EQ(symlink(l.path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(socketOwner(link));

  auto m = socketOwner(d.path + "/missing");
  ASSERT_FALSE(m);
  EXPECT_EQ(errnoOf(m.error()), ENOENT);
}

TEST(Socket, ConnectFailures) {
  TempDir d;
  // The 201-byte path does not fit in sun_path, and an empty path is expected to give the same
  // error text.
  struct {
    std::string path;
    std::string text;
  } cases[] = {
      {d.path + "/missing.sock", "dial unix " + d.path + "/missing.sock: No such file or directory"},
      {"/" + std::string(200, 'x'), "dial unix /" + std::string(200, 'x') + ": File name too long"},
      {"", "dial unix : File name too long"},
  };
  for (auto& c : cases) {
    auto r = connectUnix({}, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.text);
  }

  // A socket file nobody listens on any more.
  std::string stale;
  {
    Listener l;
    stale = d.path + "/stale.sock";
    // The listener's destructor deletes its folder, so the socket file is moved out first; it then
    // outlives the socket that was bound to it.
    fs::rename(l.path, stale);
  }
  auto r = connectUnix({}, stale);
  ASSERT_FALSE(r);
  EXPECT_EQ(errnoOf(r.error()), ECONNREFUSED);
}

TEST(Socket, ConnectWaitsForAFullBacklogUntilTheDeadline) {
  Listener l(0);
  // Fill the backlog (nobody accepts).
  std::vector<Fd> held;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that a full backlog shows as EAGAIN instead of stopping the loop in
    // connect.
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, l.path.c_str());
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    held.push_back(std::move(s));
  }
  Context ctx;
  auto r = connectUnix(ctx.withTimeout(100ms), l.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial unix " + l.path + ": context deadline exceeded");

  // Once the listener takes one, a waiting connect gets through.
  std::jthread acceptor([&] {
    std::this_thread::sleep_for(50ms);
    // Accepting takes the oldest queued connection, one of those in held, and so frees a place for
    // the connect waiting below.
    Fd a = l.accept();
    std::this_thread::sleep_for(200ms);
  });
  auto ok = connectUnix(ctx.withTimeout(10s), l.path);
  EXPECT_TRUE(ok) << ok.error().text();
}

TEST(Socket, LinesAcrossChunksAndTheLastLineWithoutNewline) {
  Listener l;
  auto c = connectUnix({}, l.path);
  ASSERT_TRUE(c);
  Fd server = l.accept();
  std::jthread writer([&] {
    // "second" is split over two writes, an empty line follows it, and the JSON line begins here
    // but ends in the large write after the loop. The pauses make it likely that the reader sees
    // the pieces separately.
    const char* parts[] = {"first\nsec", "ond\n\n", "{\"big\":\"", nullptr};
    for (int i = 0; parts[i]; ++i) {
      ASSERT_TRUE(writeAll({}, server.get(), parts[i]));
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(writeAll({}, server.get(), std::string(200000, 'b') + "\"}\nlast"));
    // Closing the socket ends the stream, which lets the reader return "last" without a newline
    // and then nullopt.
    server.reset();
  });
  LineReader rd(c->get());
  std::vector<std::string> want = {"first", "second", "", "{\"big\":\"" + std::string(200000, 'b') + "\"}", "last"};
  for (auto& w : want) {
    auto line = rd.next({}, 1 << 20);
    ASSERT_TRUE(line) << line.error().text();
    ASSERT_TRUE(line->has_value());
    EXPECT_EQ(line->value().size(), w.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 200,010 bytes.
    EXPECT_TRUE(**line == w);
  }
  auto end = rd.next({}, 1 << 20);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(Socket, ManyLinesInFewReads) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  std::string all;
  // Multiples of three get a suffix ("0-x", "1", "2", "3-x"), so line lengths vary and a line
  // handed out at a wrong offset is noticed.
  for (int i = 0; i < 50000; ++i) all += std::to_string(i) + (i % 3 ? "" : "-x") + "\n";
  std::jthread w([&] {
    EXPECT_TRUE(writeAll({}, b.get(), all));
    b.reset();
  });
  LineReader rd(a.get());
  for (int i = 0; i < 50000; ++i) {
    // The cap of 64 applies to one line, not to the bytes that are already buffered behind it.
    auto l = rd.next({}, 64);
    ASSERT_TRUE(l && *l) << i;
    ASSERT_EQ(**l, std::to_string(i) + (i % 3 ? "" : "-x"));
  }
  auto end = rd.next({}, 64);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(Socket, LineCap) {
  // The newline does not count towards the cap: "abcd\n" fits in 4, "abcde\n" does not. The last
  // case holds a final line without a newline to the same cap.
  struct {
    std::string data;
    size_t cap;
    bool ok;
  } cases[] = {
      {"abcd\n", 4, true},
      {"abcde\n", 4, false},
      {std::string(100000, 'x'), 4096, false},  // no newline at all, still refused once over the cap
      {"abcde", 4, false},
  };
  for (auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    // Declared after a and b, so the thread is joined before the descriptors it refers to are
    // destroyed.
    std::jthread w([&] {
      (void)writeAll({}, b.get(), c.data);
      b.reset();
    });
    LineReader rd(a.get());
    auto r = rd.next({}, c.cap);
    EXPECT_EQ(bool(r), c.ok) << c.data.substr(0, 10);
    if (!r) {
      EXPECT_EQ(r.error().text(), "line longer than " + std::to_string(c.cap) + " bytes");
    }
    a.reset();  // unblocks a writer stuck on a full socket
  }
}

TEST(Socket, ReadGivesUpWhenTheContextEnds) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);

  Context ctx;
  LineReader rd(a.get());
  // b stays open and silent, so neither data nor the end of the stream can finish this read, only
  // the deadline.
  auto t = rd.next(ctx.withTimeout(50ms), 100);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "read: context deadline exceeded");

  std::stop_source src;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  auto c = rd.next(Context{.stop = src.get_token()}, 100);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "read: context canceled");

  // Data sent meanwhile is still there for the next read.
  ASSERT_TRUE(writeAll({}, b.get(), "late\n"));
  // The same reader is used again: giving up twice must not leave it at an end or in error.
  auto l = rd.next({}, 100);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->value(), "late");
}

TEST(Socket, WritesToAGonePeerFailWithoutSignal) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  b.reset();
  auto w = writeAll({}, a.get(), "hello\n");  // SIGPIPE would end the test binary here
  ASSERT_FALSE(w);
  EXPECT_EQ(errnoOf(w.error()), EPIPE);
}

TEST(Socket, LargeWriteWaitsForTheReader) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  // 16 MiB is meant to exceed what the socket buffers hold, so writeAll has to wait for the reader
  // to drain them.
  std::string data(16 << 20, 'd');
  data.back() = '\n';
  std::string got;
  std::jthread reader([&] {
    LineReader rd(b.get());
    auto l = rd.next({}, 32 << 20);
    if (l && *l) got = **l;
  });
  ASSERT_TRUE(writeAll({}, a.get(), data));
  // The join makes got safe to read here and leaves nobody reading from b, which stays open. The
  // second write therefore runs into its deadline and not EPIPE.
  reader.join();
  EXPECT_EQ(got.size(), data.size() - 1);

  // A writer that nobody reads gives up at the deadline.
  Context ctx;
  auto w = writeAll(ctx.withTimeout(50ms), a.get(), data);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "write: context deadline exceeded");
}
