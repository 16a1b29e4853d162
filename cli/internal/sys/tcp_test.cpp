/*
 * Takes one loopback port through the states waitForPort can meet: bound but refusing, listening,
 * coming up during the wait, and closed under a cancelled context. The steps share the address and
 * port chosen at the start, so their order matters.
 */
#include "cli/internal/sys/tcp.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "cli/internal/sys/fd.hpp"

namespace vorn::sys {
namespace {

TEST(PortWait, AnswersOnceTheListenerIsThereAndGivesUpAfterTheLimit) {
  sys::Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then writes it into a, which the later
  // bind reuses.
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  // Bound but not listening: refused until the limit passes.
  auto refused = waitForPort({}, "127.0.0.1", port, std::chrono::milliseconds(50), std::chrono::milliseconds(10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "dial tcp 127.0.0.1:" + port + ": Connection refused");
  ASSERT_EQ(::listen(l.get(), 4), 0);
  EXPECT_TRUE(waitForPort({}, "127.0.0.1", port, std::chrono::milliseconds(50), std::chrono::milliseconds(10)));
  // A listener that comes up while it waits.
  l.reset();
  // SO_REUSEADDR is set before the bind because connections from the previous step may still
  // linger on this port.
  sys::Fd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(late.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::bind(late.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(late.get(), 4);
  });
  EXPECT_TRUE(waitForPort({}, "127.0.0.1", port, std::chrono::seconds(30), std::chrono::milliseconds(20)));
  t.join();
  // A cancelled request stops waiting.
  std::stop_source stop;
  stop.request_stop();
  // The port must refuse again, since a dial comes before the context is looked at and a success
  // would hide the cancellation.
  late.reset();
  auto c = waitForPort({stop.get_token(), std::nullopt}, "127.0.0.1", port, std::chrono::seconds(30));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "context canceled");
}

}  // namespace
}  // namespace vorn::sys
