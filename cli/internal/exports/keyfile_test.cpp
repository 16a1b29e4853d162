/*
 * Checks the two key file helpers against real files, devices and pipes in a temporary folder:
 * what is read whole, what stops at the cap, and which volume names may become part of a path.
 */
#include "cli/internal/exports/keyfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/bundle.hpp"

namespace vorn::exports {
namespace {

using namespace testing;

TEST(ReadKeyFile, WholeFileUpToTheCap) {
  TempDir tmp;
  writeFile(tmp / "k", "secret\nmore\n");
  auto k = ReadKeyFile((tmp / "k").string());
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, "secret\nmore\n");

  // The cap is inclusive: 1048577 bytes are refused here, while exactly 1048576 pass below.
  writeFile(tmp / "big", std::string(kMaxKeyFileBytes + 1, 'x'));
  auto big = ReadKeyFile((tmp / "big").string());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), (tmp / "big").string() + ": more than 1048576 bytes; not a key file");
  writeFile(tmp / "max", std::string(kMaxKeyFileBytes, 'x'));
  EXPECT_TRUE(ReadKeyFile((tmp / "max").string()));

  // An endless device and a FIFO without a writer end at once.
  auto zero = ReadKeyFile("/dev/zero");
  // Reads come in pieces of 8192 bytes, so 128 of them reach the cap exactly and the next one goes
  // over it.
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "/dev/zero: more than 1048576 bytes; not a key file");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  auto fifo = ReadKeyFile((tmp / "fifo").string());
  ASSERT_TRUE(fifo) << fifo.error().text();
  EXPECT_EQ(*fifo, "");

  // A pipe whose writer is still to write, as a shell's <(...) hands it over.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The delay lets the reader arrive while the pipe is still empty; a read left non-blocking would
  // then fail instead of waiting. Closing the write end is what lets the reader see the end.
  std::jthread writer([w = fds[1]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string key = "vorn-export-key-v1 abc\n# comment\n";
    EXPECT_EQ(::write(w, key.data(), key.size()), static_cast<ssize_t>(key.size()));
    ::close(w);
  });
  auto piped = ReadKeyFile("/dev/fd/" + std::to_string(fds[0]));
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(piped) << piped.error().text();
  EXPECT_EQ(*piped, "vorn-export-key-v1 abc\n# comment\n");

  auto missing = ReadKeyFile((tmp / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(sys::errnoOf(missing.error()), ENOENT);
  // A folder opens read-only without error, so it is the S_ISDIR test after fstat that refuses it.
  EXPECT_FALSE(ReadKeyFile(tmp.path().string()));
}

TEST(DefaultVolumeKeyPath, OnlyForANameThatPassesTheCheck) {
  // Stands in for the command layer's name check.
  NameCheck check = [](std::string_view what, std::string_view v) -> sys::Status {
    bool ok = !v.empty() && v.size() <= 64 && v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == std::string_view::npos;
    if (ok) return {};
    return sys::fail(std::string(what) + " refused");
  };
  auto p = DefaultVolumeKeyPath("/home/u/.vorn", "db-1_x", check);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/home/u/.vorn/vorn-db-1_x.key");
  // The last name has 65 characters, one over the limit; the others fail on a character outside
  // the set or on being empty.
  for (std::string bad : {std::string("../../etc/passwd"), std::string("a/b"), std::string(), std::string("x\n"), std::string(65, 'a')}) {
    auto r = DefaultVolumeKeyPath("/home/u/.vorn", bad, check);
    ASSERT_FALSE(r) << bad;
    // The text shows that the check is told "volume" and that its error comes back unchanged.
    EXPECT_EQ(r.error().text(), "volume refused");
  }
  // A nullptr makes an empty std::function, which has to be refused before it is called, as
  // calling it would throw.
  EXPECT_FALSE(DefaultVolumeKeyPath("/x", "ok", nullptr));
}

}  // namespace
}  // namespace vorn::exports
