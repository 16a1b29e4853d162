// Files a crash left half-way: a copy of a volume taken while a file was
// being extended with O_DIRECT writes or cut short holds it with blocks past
// its size, on the orphan list (the chain from the superblock through each
// inode's deletion time, or the orphan file). The kernel's recovery finishes
// them after the journal; so does the extraction, in memory, and what comes
// out is what the kernel's mount of the same copy holds. A list that cannot
// be followed is listed, and the rest still comes out.
#include "cli/internal/exports/extract.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "cli/internal/ext4ro/crc32c.hpp"
#include "cli/internal/sys/fd.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/extract_image.hpp"
#include "tests/support/journal_fixtures.hpp"

namespace vorn::exports {
namespace {

using ::testing::HasSubstr;
using namespace testing;

int run(const std::string& cmd) { return sh(cmd + " >/dev/null 2>&1"); }

// What the kernel's mount of a scratch copy of img holds: read-only on a
// writable loop device, where it replays the journal and finishes the
// orphan list; and whether e2fsck finds the result whole. Empty when this
// machine cannot mount.
struct KernelView {
  std::string tree;
  bool whole = false;
};
std::optional<KernelView> kernelMount(const fs::path& img, const fs::path& work) {
  if (::geteuid() != 0 || !have("losetup")) return std::nullopt;
  const fs::path scratch = work / "scratch.img", mnt = work / "mnt";
  fs::create_directories(mnt);
  fs::copy_file(img, scratch, fs::copy_options::overwrite_existing);
  const std::string dev = shOut("losetup -f --show '" + scratch.string() + "' 2>/dev/null");
  if (dev.empty()) return std::nullopt;
  const std::string loop = dev.substr(0, dev.find('\n'));
  std::optional<KernelView> out;
  if (run("mount -o ro " + loop + " '" + mnt.string() + "'") == 0) {
    out = KernelView{treeManifest(mnt), false};
    run("umount '" + mnt.string() + "'");
  }
  run("losetup -d " + loop);
  if (out) out->whole = run("e2fsck -fn '" + scratch.string() + "'") == 0;
  return out;
}

// Every kernel-made copy there is: taken while a program extended /log with
// O_DIRECT writes (and cut it back now and then), holding /log half-way and
// a file removed while still open, in 4 KiB and 1 KiB blocks, with the
// orphan chain and with the orphan file. Each comes out as the kernel's
// mount of it (NAME.sums), the copy untouched.
TEST(ExtractOrphans, KernelMadeCopiesComeOutAsTheKernelMountsThem) {
  const auto names = journalFixtureNames(orphanFixtureDir());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"extend-1k", "extend-1k-orphan-file", "extend-4k", "extend-4k-orphan-file"}));
  TempDir tmp;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path img = tmp / (name + ".img"), out = tmp / name;
    writeFile(img, journalFixture(name, orphanFixtureDir()));
    const std::string before = readFile(img);
    std::vector<std::string> logged;
    auto r = vorn::testing::extractImage(img, out, &logged);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(treeManifest(out), fixtureText(orphanFixtureDir() + name + ".sums"));
    EXPECT_EQ(r.report.Skipped, std::vector<std::string>{});
    EXPECT_EQ(r.report.Orphans.truncated, 1);
    EXPECT_EQ(r.report.Orphans.deleted, 1);
    EXPECT_EQ(r.report.Orphans.damage, std::vector<std::string>{});
    auto done = Incomplete(r.report);
    EXPECT_TRUE(done) << done.error().text();
    EXPECT_THAT(logged, ::testing::IsEmpty());
    EXPECT_EQ(toJSON(r.report)["orphans"].dump(), R"({"truncated":1,"deleted":1})");
    EXPECT_TRUE(readFile(img) == before) << "the copy was written";
  }
}

// A volume made by mke2fs from a folder, its orphan list then written by
// hand with debugfs (which keeps the checksums valid): what the extraction
// finishes, what it lists, and, where this machine can mount, that what
// comes out is what the kernel's mount of the same image holds.
TEST(ExtractOrphans, HandMadeListsAreFinishedOrListed) {
  if (!have("mke2fs") || !have("debugfs") || !have("e2fsck")) GTEST_SKIP() << "e2fsprogs is not installed";
  TempDir tmp;
  const fs::path src = tmp / "src", pristine = tmp / "pristine.img";
  // /long: 300 runs of one block with holes between, 300 extents below an index.
  std::string longData;
  for (int i = 0; i < 300; i++) {
    std::string run = fmt::format("run {:03} ", i);
    run.resize(1024, static_cast<char>('a' + i % 26));
    longData += run + std::string(1024, '\0');
  }
  {
    fs::create_directories(src);
    std::ofstream f(src / "long", std::ios::binary);
    for (int i = 0; i < 300; i++) {
      f.seekp(static_cast<std::streamoff>(i) * 2048);
      f.write(longData.data() + static_cast<std::size_t>(i) * 2048, 1024);
    }
    f.seekp(static_cast<std::streamoff>(longData.size()) - 1);
    f.put('\0');
  }
  std::string bData;
  for (int i = 0; i < 400; i++) bData += fmt::format("line {} of b\n", i);
  writeFile(src / "b", bData);
  writeFile(src / "keep.txt", "comes out as it is\n");
  writeFile(src / "gone", std::string(5000, 'g'));
  ASSERT_EQ(sh("truncate -s 8M '" + pristine.string() + "' && mke2fs -q -F -t ext4 -b 1024 -d '" + src.string() +
               "' '" + pristine.string() + "' >/dev/null 2>&1"),
            0);
  auto inodeOf = [&](const std::string& path) {
    std::smatch m;
    const std::string t = shOut("debugfs -R 'stat " + path + "' '" + pristine.string() + "' 2>/dev/null");
    EXPECT_TRUE(std::regex_search(t, m, std::regex("Inode: (\\d+)"))) << t;
    return m.size() > 1 ? m[1].str() : std::string("0");
  };
  const std::string lng = inodeOf("/long"), b = inodeOf("/b"), gone = inodeOf("/gone");
  ASSERT_THAT(shOut("debugfs -R 'stat /long' '" + pristine.string() + "' 2>/dev/null"), HasSubstr("(ETB0)"));
  const std::string cut = "sif /long size 8192", last = "ssv last_orphan " + lng;
  const std::string pastSize = "/long: cannot copy: extent past the largest block the file may have (";
  struct Case {
    std::string name;
    std::vector<std::string> requests;
    int truncated, deleted;
    std::vector<std::string> damage;
    std::string longOut;          // what /long holds: "cut" (8192 bytes), "whole", or a listed item it starts with
    bool asKernel = true;         // what comes out is the kernel's mount of it
    std::string notFinished = {};  // the list was left as it stands, saying
  } cases[] = {
      {"cut back by a crash, the last orphan", {cut, last}, 1, 0, {}, "cut"},
      {"cut back, not on the list: damage as e2fsck calls it", {cut}, 0, 0, {}, pastSize, false},
      {"a chain of two through the deletion time", {cut, "sif /long dtime @" + b, "sif /b size 100", last}, 2, 0, {}, "cut"},
      {"removed while open, then one cut back",
       {"unlink /gone", fmt::format("sif <{}> links_count 0", gone), fmt::format("sif <{}> dtime @{}", gone, lng), cut,
        "ssv last_orphan " + gone},
       1, 1, {}, "cut"},
      {"a chain that loops", {cut, "sif /long dtime @" + b, "sif /b size 100", "sif /b dtime @" + lng, last}, 2, 0,
       {"the orphan list loops: it comes back to inode " + lng}, "cut"},
      {"a chain naming a free inode", {cut, "sif /long dtime @100", last}, 1, 0,
       {"the orphan list names inode 100, which is not in use"}, "cut"},
      {"a chain starting out of range", {"ssv last_orphan 5"}, 0, 0,
       {"the orphan list names inode 5, which is out of range (files are inodes 11 to 2048)"}, "whole"},
      {"a chain naming an inode past the last", {"sif /long dtime @999999", last}, 0, 0,
       {"the orphan list names inode " + lng + ", which names inode 999999 as the next, past the last inode (2048)"},
       "whole"},
      // The kernel keeps the list for e2fsck, cutting nothing, and reads each
      // file on it to its size.
      {"a filesystem marked as having errors", {cut, last, "ssv state 3"}, 0, 0, {}, "cut", true,
       "the filesystem is marked as having errors"},
      {"a filesystem marked as having errors, its chain looping",
       {cut, "sif /long dtime @" + b, "sif /b size 100", "sif /b dtime @" + lng, last, "ssv state 3"}, 0, 0, {}, "cut",
       true, "the filesystem is marked as having errors"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path img = tmp / "img", out = tmp / fmt::format("out{}", n++);
    fs::copy_file(pristine, img, fs::copy_options::overwrite_existing);
    for (const auto& request : c.requests)
      ASSERT_EQ(run("debugfs -w -R '" + request + "' '" + img.string() + "'"), 0) << request;
    const std::string before = readFile(img);
    std::vector<std::string> logged;
    auto r = vorn::testing::extractImage(img, out, &logged);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_TRUE(readFile(img) == before) << "the image was written";
    EXPECT_EQ(r.report.Orphans.truncated, c.truncated);
    EXPECT_EQ(r.report.Orphans.deleted, c.deleted);
    EXPECT_EQ(r.report.Orphans.damage, c.damage);
    EXPECT_THAT(r.report.Orphans.notFinished, HasSubstr(c.notFinished));
    EXPECT_EQ(readFile(out / "keep.txt"), "comes out as it is\n");
    if (c.longOut == "cut") {
      EXPECT_TRUE(readFile(out / "long") == longData.substr(0, 8192));
    } else if (c.longOut == "whole") {
      EXPECT_TRUE(readFile(out / "long") == longData);
    } else {
      EXPECT_FALSE(fs::exists(out / "long"));
      EXPECT_THAT(r.report.Skipped, ::testing::Contains(::testing::StartsWith(c.longOut)));
    }
    // Damage of the list is said, and the run is incomplete for it.
    auto done = Incomplete(r.report);
    if (!c.damage.empty()) {
      ASSERT_FALSE(done);
      EXPECT_THAT(done.error().text(), HasSubstr(out.string() + ": the orphan list is damaged (1 finding, first: " +
                                                 c.damage[0] + ")"));
      EXPECT_THAT(logged, ::testing::IsSupersetOf(c.damage));
    } else if (c.longOut == "cut" || c.longOut == "whole") {
      EXPECT_TRUE(done) << done.error().text();
    }
    if (c.asKernel)
      if (auto k = kernelMount(img, tmp.path())) EXPECT_EQ(treeManifest(out), k->tree);
  }
}

// The orphan file's entries, written by hand into its first block with its
// checksum made anew: one naming a file cut back (finished), one naming a
// free inode (listed, the others still taken); a block whose checksum does
// not match is listed and none of its entries is taken.
TEST(ExtractOrphans, HandMadeOrphanFileEntriesAreFinishedOrListed) {
  if (!have("mke2fs") || !have("debugfs")) GTEST_SKIP() << "e2fsprogs is not installed";
  TempDir tmp;
  const fs::path src = tmp / "src", pristine = tmp / "pristine.img";
  std::string data;
  for (int i = 0; i < 3000; i++) data += fmt::format("line {} of a file cut back\n", i);
  writeFile(src / "cut", data);
  writeFile(src / "keep.txt", "comes out as it is\n");
  ASSERT_EQ(run("truncate -s 16M '" + pristine.string() + "' && mke2fs -q -F -t ext4 -b 1024 -O orphan_file -d '" +
                src.string() + "' '" + pristine.string() + "'"),
            0);
  ASSERT_EQ(run("debugfs -w -R 'sif /cut size 8192' '" + pristine.string() + "'"), 0);
  ASSERT_EQ(run("debugfs -w -R 'feature orphan_present' '" + pristine.string() + "'"), 0);
  // Where the orphan file's first block lies, the seed of its checksum, and /cut's number.
  std::uint32_t orphanFile = 0, cutInode = 0, seed = 0;
  std::uint64_t block = 0;
  {
    sys::Fd fd(::open(pristine.c_str(), O_RDONLY | O_CLOEXEC));
    ext4ro::FileSource file(fd.get());
    auto fsys = ext4ro::FS::Open(file, static_cast<std::int64_t>(fs::file_size(pristine)));
    ASSERT_TRUE(fsys) << fsys.error().text();
    const std::string dump = shOut("dumpe2fs -h '" + pristine.string() + "' 2>/dev/null");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dump, m, std::regex("Orphan file inode: +(\\d+)"))) << dump;
    orphanFile = static_cast<std::uint32_t>(std::stoul(m[1]));
    auto in = fsys->Inode(orphanFile);
    ASSERT_TRUE(in);
    seed = in->csumSeed;
    auto ext = in->extents();
    ASSERT_TRUE(ext && !ext->empty());
    block = ext->front().start;
    auto root = fsys->Inode(ext4ro::kRootInode);
    ASSERT_TRUE(root);
    auto entries = root->ReadDir();
    ASSERT_TRUE(entries);
    for (const auto& e : *entries)
      if (e.Name == "cut") cutInode = e.Inode;
    ASSERT_NE(cutInode, 0u);
  }
  // Block 0 with the given entries, its checksum made anew (or, broken, not).
  auto withEntries = [&](const fs::path& img, std::vector<std::uint32_t> entries, bool broken) {
    std::string b(1024, '\0');
    {
      std::ifstream f(img, std::ios::binary);
      f.seekg(static_cast<std::streamoff>(block * 1024));
      f.read(b.data(), 1024);
    }
    for (std::size_t i = 0; i < entries.size(); i++)
      for (int k = 0; k < 4; k++) b[4 * i + k] = static_cast<char>(entries[i] >> (8 * k));
    std::uint8_t at[8];
    for (int k = 0; k < 8; k++) at[k] = static_cast<std::uint8_t>(block >> (8 * k));
    std::uint32_t c = ext4ro::crc32c(ext4ro::crc32c(seed, at, 8), b.data(), 1024 - 8);
    if (broken) c ^= 1;
    for (int k = 0; k < 4; k++) b[1020 + k] = static_cast<char>(c >> (8 * k));
    std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(block * 1024));
    f.write(b.data(), 1024);
  };
  const std::string pastSize = "/cut: cannot copy: extent past the largest block the file may have (";
  struct Case {
    std::string name;
    std::vector<std::uint32_t> entries;
    bool broken;
    int truncated;
    std::vector<std::string> damage;
    bool cut;  // /cut comes out cut back; else it is listed as damaged
  } cases[] = {
      {"a file cut back", {cutInode}, false, 1, {}, true},
      {"a free inode beside it", {100, cutInode}, false, 1,
       {fmt::format("the orphan file (inode {}) names inode 100, which is not in use", orphanFile)}, true},
      {"a block whose checksum does not match", {cutInode}, true, 0,
       {fmt::format("the orphan file (inode {}): block 0: its checksum does not match: the block is damaged", orphanFile)},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path img = tmp / "img", out = tmp / fmt::format("out{}", n++);
    fs::copy_file(pristine, img, fs::copy_options::overwrite_existing);
    withEntries(img, c.entries, c.broken);
    auto r = vorn::testing::extractImage(img, out);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.report.Orphans.truncated, c.truncated);
    EXPECT_EQ(r.report.Orphans.damage, c.damage);
    EXPECT_EQ(readFile(out / "keep.txt"), "comes out as it is\n");
    if (c.cut) {
      EXPECT_TRUE(readFile(out / "cut") == data.substr(0, 8192));
    } else {
      EXPECT_THAT(r.report.Skipped, ::testing::Contains(::testing::StartsWith(pastSize)));
    }
    EXPECT_EQ(static_cast<bool>(Incomplete(r.report)), c.damage.empty() && c.cut);
    // The kernel mounts no filesystem whose orphan file does not hold together.
    if (!c.broken)
      if (auto k = kernelMount(img, tmp.path())) EXPECT_EQ(treeManifest(out), k->tree);
  }
}

// Copies taken here while the kernel extends a file with O_DIRECT writes
// and cuts it back, in both block sizes, with the orphan chain and the
// orphan file: each comes out as the kernel's mount of it, which e2fsck
// finds whole.
TEST(ExtractOrphans, CopiesTakenDuringODirectWritesComeOutAsTheKernelMountsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop mounts need root (CI runs as root)";
  if (!have("mkfs.ext4") || !have("losetup") || !have("e2fsck")) GTEST_SKIP() << "e2fsprogs or losetup is missing";
  TempDir tmp;
  int caught = 0;
  for (const auto& [bs, features] : {std::pair{"4096", "^orphan_file"}, std::pair{"1024", "orphan_file"}}) {
    SCOPED_TRACE(fmt::format("{} {}", bs, features));
    const fs::path live = tmp / "live.img", mnt = tmp / "live";
    fs::create_directories(mnt);
    ASSERT_EQ(run(fmt::format("mkfs.ext4 -q -F -b {} -O {} '{}' 16M", bs, features, live.string())), 0);
    if (run("mount -o loop,commit=1 '" + live.string() + "' '" + mnt.string() + "'") != 0)
      GTEST_SKIP() << "cannot mount a loop device here";
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      const int fd = ::open((mnt / "log").c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
      if (fd < 0) return;
      void* buf = nullptr;
      if (::posix_memalign(&buf, 4096, 65536) != 0) return;
      off_t off = 0;
      for (int i = 0; !stop.load(); i++) {
        if (off + 65536 > (3 << 20)) {
          off = off / 3 / 4096 * 4096 + 1000;
          if (::ftruncate(fd, off) != 0) break;
          off = (off + 4095) / 4096 * 4096;
        }
        std::memset(buf, 'a' + i % 26, 65536);
        std::snprintf(static_cast<char*>(buf), 32, "write %d at %lld\n", i, static_cast<long long>(off));
        if (::pwrite(fd, buf, 65536, off) != 65536) break;
        off += 65536;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::free(buf);
      ::close(fd);
    });
    std::vector<fs::path> copies;
    for (int i = 0; i < 3; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1300 + 400 * i));
      copies.push_back(tmp / fmt::format("copy-{}-{}.img", bs, i));
      fs::copy_file(live, copies.back());
    }
    stop = true;
    writer.join();
    ASSERT_EQ(run("umount '" + mnt.string() + "'"), 0);
    for (const auto& copy : copies) {
      SCOPED_TRACE(copy.filename().string());
      const fs::path out = tmp / (copy.stem().string() + "-out");
      auto r = vorn::testing::extractImage(copy, out);
      ASSERT_TRUE(r.status) << r.status.error().text();
      EXPECT_EQ(r.report.Skipped, std::vector<std::string>{});
      EXPECT_EQ(r.report.Orphans.damage, std::vector<std::string>{});
      caught += r.report.Orphans.truncated > 0;
      auto k = kernelMount(copy, tmp.path());
      ASSERT_TRUE(k);
      EXPECT_EQ(treeManifest(out), k->tree);
      EXPECT_TRUE(k->whole);
    }
  }
  // (How many copies caught a write half-way is up to the timing.)
  std::cerr << caught << " of 6 copies caught /log half-way\n";
}

}  // namespace
}  // namespace vorn::exports
