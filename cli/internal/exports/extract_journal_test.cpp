// Extraction of volumes copied while the kernel had them mounted: their last
// changes sit committed in the journal, and what comes out must be what the
// kernel's mount of the same copy holds (it replays the journal), byte for
// byte. Where the journal cannot be replayed, the home blocks come out as
// they stand, and the run says why and fails.
#include "cli/internal/exports/extract.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/bundle.hpp"
#include "tests/support/extract_image.hpp"
#include "tests/support/journal_fixtures.hpp"

namespace vorn::exports {
namespace {

using ::testing::HasSubstr;
using namespace testing;

// Each fixture, and what becomes of its journal: replayed (no problem), or
// why it is not.
struct JournalCase {
  const char* name;
  const char* problem;
};
constexpr JournalCase kJournalCases[] = {
    {"ordered-v3", nullptr},    // 64-bit journal, checksums v3, ordered data
    {"torn", nullptr},          // its last commit block never written
    {"revoke", nullptr},        // a freed folder block taken by a new file
    {"escaped", nullptr},       // data=journal, blocks beginning with the journal's magic; 32-bit, no checksums
    {"v1-checksum", nullptr},   // the CRC-32 of each transaction in its commit block
    {"block-mapped", nullptr},  // the journal kept through a block map
    {"damaged", "transaction 2: its descriptor block (journal block 1) does not match its checksum"},
    {"external", "the journal lies on another device (an external journal), which the image does not hold"},
    {"fast-commit", "the journal keeps fast commits, which are not replayed here"},
};

TEST(ExtractJournal, FixturesComeOutAsTheKernelMountsThem) {
  // Every fixture there is, and nothing else, is in the table.
  std::set<std::string> named;
  for (const auto& c : kJournalCases) named.insert(c.name);
  const auto names = journalFixtureNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), named);
  TempDir tmp;
  for (const auto& c : kJournalCases) {
    SCOPED_TRACE(c.name);
    const fs::path img = tmp / (std::string(c.name) + ".img"), out = tmp / c.name;
    writeFile(img, journalFixture(c.name));
    const std::string before = readFile(img);
    std::vector<std::string> logged;
    auto r = vorn::testing::extractImage(img, out, &logged);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(treeManifest(out), fixtureText(journalFixtureDir() + c.name + ".sums"));
    const ext4ro::JournalReplay& j = r.report.Journal;
    EXPECT_TRUE(j.needed);
    auto done = Incomplete(r.report);
    if (!c.problem) {
      EXPECT_TRUE(j.replayed);
      EXPECT_EQ(j.problem, "");
      EXPECT_EQ(j.transactions, journalFixtureTransactions(c.name));
      EXPECT_TRUE(done) << done.error().text();
      EXPECT_THAT(logged, ::testing::IsEmpty());
      EXPECT_EQ(toJSON(r.report)["journal"].dump(), fmt::format(R"({{"replayed":true,"transactions":{}}})", j.transactions));
    } else {
      EXPECT_FALSE(j.replayed);
      EXPECT_EQ(j.problem, c.problem);
      const std::string said = JournalNotReplayed(c.problem);
      EXPECT_THAT(said, HasSubstr("the volume's last changes may be missing or mixed with older data"));
      EXPECT_THAT(logged, ::testing::ElementsAre(said));
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), out.string() + " holds the volume as its home blocks stand: " + said);
      EXPECT_EQ(toJSON(r.report)["journal"]["problem"], c.problem);
    }
    EXPECT_TRUE(readFile(img) == before) << "the image was written";
  }
  // The torn copy is the whole one less its last transaction.
  EXPECT_EQ(journalFixtureTransactions("torn") + 1, journalFixtureTransactions("ordered-v3"));
}

// A fixture with one byte of a block of its log changed, at `offset`: the
// first data block of transaction `nth` (0: the first of the log, -1: the
// last) as NAME.log lists it, the journal lying in one run from its
// superblock up to there; or with `commit`, that transaction's commit
// block, found by its header wherever it lies.
std::string withLogChanged(const std::string& name, int nth, std::uint32_t& seq, bool commit = false,
                           std::size_t offset = 100) {
  std::string img = journalFixture(name);
  const std::size_t bs = std::size_t{1024} << static_cast<std::uint8_t>(img[1024 + 24]);
  std::size_t jsb = 0;
  for (std::size_t at = bs; at + bs <= img.size() && jsb == 0; at += bs)
    if (img.compare(at, 8, std::string("\xC0\x3B\x39\x98\0\0\0\4", 8)) == 0) jsb = at;
  EXPECT_NE(jsb, 0u);
  std::vector<std::string> lines;
  std::istringstream log(fixtureText(journalFixtureDir() + name + ".log"));
  for (std::string l; std::getline(log, l);) lines.push_back(l);
  const std::string& line = lines.at(nth < 0 ? lines.size() - 1 : static_cast<std::size_t>(nth));
  // "transaction S: descriptor [..], data [D, ...], ..."
  seq = static_cast<std::uint32_t>(std::stoul(line.substr(12)));
  std::size_t at = jsb + std::stoul(line.substr(line.find("data [") + 6)) * bs;
  if (commit) {
    const char head[12] = {'\xC0', '\x3B', '\x39', '\x98', 0, 0, 0, 2, static_cast<char>(seq >> 24),
                           static_cast<char>(seq >> 16), static_cast<char>(seq >> 8), static_cast<char>(seq)};
    at = 0;
    for (std::size_t b = jsb; b + bs <= img.size() && at == 0; b += bs)
      if (img.compare(b, 12, std::string(head, 12)) == 0) at = b;
    EXPECT_NE(at, 0u);
  }
  img[at + offset] ^= 0x20;
  return img;
}

// A copy whose checksums say a block of its log was damaged: a transaction
// whose copy of a block does not match its tag's checksum (v3), or whose
// commit block does not match the CRC-32 of its blocks (v1) or its own
// checksum, is damage, and the journal is not replayed.
TEST(ExtractJournal, ChecksumsDecideWhatIsApplied) {
  TempDir tmp;
  std::uint32_t seq = 0;
  {
    const fs::path img = tmp / "v3.img";
    writeFile(img, withLogChanged("ordered-v3", 0, seq));
    auto r = vorn::testing::extractImage(img, tmp / "v3");
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_FALSE(r.report.Journal.replayed);
    EXPECT_THAT(r.report.Journal.problem, ::testing::MatchesRegex(fmt::format(
        "transaction {}: the journal's copy of block [0-9]+ \\(journal block [0-9]+\\) does not match its checksum", seq)));
    EXPECT_FALSE(Incomplete(r.report));
  }
  {
    const fs::path img = tmp / "v1.img";
    writeFile(img, withLogChanged("v1-checksum", -1, seq));
    auto r = vorn::testing::extractImage(img, tmp / "v1");
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_FALSE(r.report.Journal.replayed);
    EXPECT_THAT(r.report.Journal.problem,
                ::testing::MatchesRegex(fmt::format(
                    "transaction {}: its commit block \\(journal block [0-9]+\\) does not match its checksum", seq)));
    EXPECT_FALSE(Incomplete(r.report));
  }
  // The last commit block (v3) with a byte changed past its header, as when
  // only its first sector reached the disk: the kernel applies it. Changed
  // in its header, it does not hold: the kernel calls the transaction
  // corrupt and mounts nothing, and the journal is not replayed.
  for (const auto& [offset, applied] : {std::pair{std::size_t{56}, false}, std::pair{std::size_t{700}, true}}) {
    SCOPED_TRACE(offset);
    const fs::path img = tmp / fmt::format("commit{}.img", offset), out = tmp / fmt::format("commit{}", offset);
    writeFile(img, withLogChanged("ordered-v3", -1, seq, true, offset));
    auto r = vorn::testing::extractImage(img, out);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.report.Journal.replayed, applied) << r.report.Journal.problem;
    if (applied) {
      EXPECT_EQ(r.report.Journal.transactions, journalFixtureTransactions("ordered-v3"));
      EXPECT_EQ(treeManifest(out), fixtureText(journalFixtureDir() + "ordered-v3.sums"));
    } else {
      EXPECT_THAT(r.report.Journal.problem,
                  ::testing::MatchesRegex(fmt::format(
                      "transaction {}: its commit block \\(journal block [0-9]+\\) does not match its checksum", seq)));
      EXPECT_FALSE(Incomplete(r.report));
      // Its home blocks as they stand, as the damaged copy of the same log.
      EXPECT_EQ(treeManifest(out), fixtureText(journalFixtureDir() + "damaged.sums"));
    }
  }
}

// A source that counts the reads that take in the byte at `watch`.
class CountingSource : public ext4ro::Source {
 public:
  CountingSource(const ext4ro::Source& below, std::int64_t watch) : below_(below), watch_(watch) {}
  ext4ro::ReadResult ReadAt(std::span<char> buf, std::int64_t off) const override {
    if (off <= watch_ && watch_ < off + static_cast<std::int64_t>(buf.size())) hits++;
    return below_.ReadAt(buf, off);
  }
  mutable std::atomic<int> hits{0};

 private:
  const ext4ro::Source& below_;
  std::int64_t watch_;
};

// An extraction replays the journal once: the check that there is a
// filesystem and the extraction share what it gave.
TEST(ExtractJournal, TheJournalIsReadOncePerExtraction) {
  TempDir tmp;
  const std::string data = journalFixture("ordered-v3");
  const std::size_t bs = std::size_t{1024} << static_cast<std::uint8_t>(data[1024 + 24]);
  std::int64_t jsb = -1;
  for (std::size_t at = bs; at + bs <= data.size() && jsb < 0; at += bs)
    if (data.compare(at, 8, std::string("\xC0\x3B\x39\x98\0\0\0\4", 8)) == 0) jsb = static_cast<std::int64_t>(at);
  ASSERT_GE(jsb, 0);
  const fs::path img = tmp / "copy.img";
  writeFile(img, data);
  sys::Fd fd(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
  ext4ro::FileSource file(fd.get());
  const auto size = static_cast<std::int64_t>(data.size());
  {
    CountingSource src(file, jsb);
    auto r = Extract(src, size, (tmp / "a").string());
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_TRUE(r.report.Journal.replayed);
    EXPECT_EQ(src.hits.load(), 1);
  }
  {
    CountingSource src(file, jsb);
    auto fsys = OpenFilesystem(src, size);
    ASSERT_TRUE(fsys) << fsys.error().text();
    fs::create_directories(tmp / "b");
    sys::Fd dest(::open((tmp / "b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto r = Extract(*fsys, dest.get(), (tmp / "b").string());
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.report.Journal.transactions, journalFixtureTransactions("ordered-v3"));
    EXPECT_EQ(src.hits.load(), 1);
  }
  EXPECT_EQ(treeManifest(tmp / "a"), fixtureText(journalFixtureDir() + "ordered-v3.sums"));
  EXPECT_EQ(treeManifest(tmp / "b"), fixtureText(journalFixtureDir() + "ordered-v3.sums"));
}

int run(const std::string& cmd) { return sh(cmd + " >/dev/null 2>&1"); }

// A copy made here as the kernel leaves it: a volume mounted, changed, and
// its image copied while still mounted.
TEST(ExtractJournal, CopyOfAMountedVolumeComesOutAsTheKernelMountsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop mounts need root (CI runs as root)";
  if (!have("mkfs.ext4") || !have("losetup") || !have("e2fsck")) GTEST_SKIP() << "e2fsprogs or losetup is missing";
  TempDir tmp;
  const fs::path src = tmp / "src", live = tmp / "live.img", copy = tmp / "copy.img", mnt = tmp / "mnt";
  auto lines = [](const std::string& tag, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += fmt::format("{} {}: a line of a file that changes\n", tag, i);
    return s;
  };
  fs::create_directories(src / "D");
  fs::create_directories(mnt);
  writeFile(src / "A", lines("A", 8000));
  for (int i = 1; i <= 3; i++) writeFile(src / fmt::format("D/f{}", i), lines(fmt::format("f{}", i), 500));
  ASSERT_EQ(run("mkfs.ext4 -q -F -b 4096 -d '" + src.string() + "' '" + live.string() + "' 16M"), 0);
  if (run("mount -o loop,commit=1,nodelalloc '" + live.string() + "' '" + mnt.string() + "'") != 0)
    GTEST_SKIP() << "cannot mount a loop device here";
  {
    // Deleted, written anew (into A's freed blocks), added, rewritten.
    fs::remove(mnt / "A");
    writeFile(mnt / "B", lines("B", 8000));
    writeFile(mnt / "D/f4", lines("f4", 100));
    fs::remove(mnt / "D/f1");
    writeFile(mnt / "D/f2", lines("f2 again", 700));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    fs::copy_file(live, copy);
  }
  ASSERT_EQ(run("umount '" + mnt.string() + "'"), 0);
  const std::string before = readFile(copy);
  const fs::path out = tmp / "out";
  auto r = vorn::testing::extractImage(copy, out);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_TRUE(r.report.Journal.needed);
  EXPECT_TRUE(r.report.Journal.replayed) << r.report.Journal.problem;
  EXPECT_TRUE(Incomplete(r.report));
  EXPECT_TRUE(readFile(copy) == before) << "the copy was written";
  // The kernel's mount of a scratch copy, on a writable loop device: it
  // replays the journal there; e2fsck finds the result whole.
  const fs::path scratch = tmp / "scratch.img";
  fs::copy_file(copy, scratch);
  const std::string dev = shOut("losetup -f --show '" + scratch.string() + "'");
  ASSERT_FALSE(dev.empty());
  const std::string loop = dev.substr(0, dev.find('\n'));
  ASSERT_EQ(run("mount -o ro " + loop + " '" + mnt.string() + "'"), 0);
  const std::string kernel = treeManifest(mnt);
  run("umount '" + mnt.string() + "'");
  run("losetup -d " + loop);
  EXPECT_EQ(treeManifest(out), kernel);
  EXPECT_THAT(kernel, HasSubstr(" /B\n"));
  EXPECT_THAT(kernel, ::testing::Not(HasSubstr(" /A\n")));
  EXPECT_EQ(run("e2fsck -fn '" + scratch.string() + "'"), 0);
}

}  // namespace
}  // namespace vorn::exports
