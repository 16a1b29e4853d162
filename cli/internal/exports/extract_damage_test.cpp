// Damage in the filesystem is listed, never skipped in silence: filesystems
// that mke2fs made from a folder (with metadata checksums, as it makes them
// by default, and without), each then damaged in one place with debugfs or
// by rewriting bytes where debugfs says a structure lies. Every case ends
// with that entry (or directory) listed as not extracted, the rest out.
#include "cli/internal/exports/extract.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "cli/internal/sys/fd.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/extract_image.hpp"

namespace vorn::exports {
namespace {

using ::testing::HasSubstr;
using namespace testing;

constexpr std::uint64_t kBlock = 1024;

// debugfs's answer to one request about img.
std::string debugfs(const fs::path& img, const std::string& request) {
  return shOut("debugfs -R '" + request + "' '" + img.string() + "' 2>/dev/null");
}

// The first number the pattern's group catches in text (decimal or 0x...).
std::uint64_t numberIn(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "no " << pattern << " in: " << text;
    return 0;
  }
  return std::stoull(m[1].str(), nullptr, 0);
}

// Where the block holding logical block n of path lies in the image.
std::uint64_t blockAt(const fs::path& img, const std::string& path, std::uint64_t n) {
  return numberIn(debugfs(img, "bmap " + path + " " + std::to_string(n)), "(\\d+)") * kBlock;
}

// Where the inode of path lies in the image.
std::uint64_t inodeAt(const fs::path& img, const std::string& path) {
  const std::string t = debugfs(img, "imap " + path);
  return numberIn(t, "located at block (\\d+)") * kBlock + numberIn(t, "offset (0x[0-9a-f]+)");
}

std::string bytesAt(const fs::path& img, std::uint64_t at, std::size_t n) {
  sys::Fd fd(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
  std::string s(n, '\0');
  EXPECT_EQ(::pread(fd.get(), s.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  return s;
}

void patch(const fs::path& img, std::uint64_t at, const std::string& bytes) {
  sys::Fd fd(::open(img.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
}

// Where `name` (preceded by its length and file-type bytes) lies in the
// first block of the directory dir.
std::uint64_t nameAt(const fs::path& img, const std::string& dir, const std::string& name) {
  const std::uint64_t block = blockAt(img, dir, 0);
  const std::string bytes = bytesAt(img, block, kBlock);
  const auto at = bytes.find(std::string(1, static_cast<char>(name.size())) + '\x01' + name);
  EXPECT_NE(at, std::string::npos) << name;
  return block + at + 2;
}

class ExtractDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("mke2fs") || !have("debugfs") || !have("e2fsck")) GTEST_SKIP() << "e2fsprogs is not installed";
    src = tmp / "src";
    writeFile(src / "top.txt", "still comes out\n");
    for (int i = 0; i < 50; i++) writeFile(src / fmt::format("d/f{:02}", i), fmt::format("file {}\n", i));
    writeFile(src / "d/ab", "a name of two letters\n");
    fs::create_symlink("top.txt", src / "link");
    fs::create_symlink(std::string(100, 's'), src / "slowlink");
    // Dozens of separate runs: an extent tree with a block below the inode.
    {
      std::mt19937 r(5);
      std::ofstream f(src / "islands", std::ios::binary);
      for (int i = 0; i < 40; i++) {
        f.seekp(static_cast<std::streamoff>(i) * 2 * 8192);
        std::string run(8192, '\0');
        for (auto& c : run) c = static_cast<char>(r());
        f << run;
      }
    }
    // Three runs with holes between: three extents in the inode itself.
    {
      std::mt19937 r(3);
      std::ofstream f(src / "three", std::ios::binary);
      for (int i = 0; i < 3; i++) {
        f.seekp(static_cast<std::streamoff>(i) * 2 * 8192);
        std::string run(8192, '\0');
        for (auto& c : run) c = static_cast<char>(r());
        f << run;
      }
    }
    // Long names enough for a hashed directory whose index has two levels.
    for (int i = 0; i < 600; i++) writeFile(src / "h" / fmt::format("{:0>200}", i), std::to_string(i));
    for (bool csum : {true, false}) {
      const fs::path img = pristine(csum);
      ASSERT_EQ(sh(fmt::format("truncate -s 32M '{0}' && mke2fs -q -F -t ext4 -b 1024 -O {1}metadata_csum -d '{2}' '{0}' "
                               ">/dev/null 2>&1",
                               img.string(), csum ? "" : "^", src.string())),
                0);
      ASSERT_LE(sh("e2fsck -fyD '" + img.string() + "' >/dev/null 2>&1"), 1);  // indexes h
    }
  }

  fs::path pristine(bool csum) const { return tmp / (csum ? "csum.img" : "plain.img"); }

  ExtractResult extract(const fs::path& img, const fs::path& dest) { return vorn::testing::extractImage(img, dest); }

  TempDir tmp;
  fs::path src;
};

// The filesystems as made come out exactly as the folder they were made from.
TEST_F(ExtractDamage, HealthyImagesComeOutExactly) {
  for (bool csum : {true, false}) {
    SCOPED_TRACE(csum ? "metadata_csum" : "no checksums");
    ASSERT_THAT(debugfs(pristine(csum), "htree /h"), HasSubstr("Indirect levels: 1"));
    const fs::path dest = tmp / (csum ? "a" : "b");
    auto r = extract(pristine(csum), dest);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.report.Skipped, std::vector<std::string>{});
    EXPECT_EQ(shOut("diff -r --no-dereference '" + src.string() + "' '" + dest.string() + "' 2>&1"),
              "Only in " + dest.string() + ": lost+found\n");
  }
}

// The names debugfs lists in the directory dir of img, "." and ".." aside,
// and the empty records that hold a hashed directory's index.
std::set<std::string> debugfsNames(const fs::path& img, const std::string& dir) {
  std::set<std::string> out;
  std::istringstream in(debugfs(img, "ls -p " + dir));
  // "/inode/mode/uid/gid/name/size/"
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '/');) f.push_back(x);
    if (f.size() >= 6 && f[1] != "0" && f[5] != "." && f[5] != "..") out.insert(f[5]);
  }
  return out;
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& f : fs::directory_iterator(dir)) out.insert(f.path().filename().string());
  return out;
}

// What e2fsck calls damage is damage here too: each case made with debugfs
// (set_inode_field and punch keep the checksums valid), e2fsck -fn naming
// the damage, and exactly these items listed with exit code 1's failure. A
// directory comes out as debugfs lists it: every block its extents map is
// read, whatever its size says or an extent's flag, and what no directory
// has (a size below its blocks, a hole, an extent marked uninitialised) is
// listed. Only blocks past the 4 GiB a directory is read to are not read,
// and they are listed as such.
TEST_F(ExtractDamage, WhatE2fsckCallsDamageIsListed) {
  ASSERT_EQ(sh("e2fsck -fn '" + pristine(true).string() + "' >/dev/null 2>&1"), 0);
  const std::uint64_t dirBytes = numberIn(debugfs(pristine(true), "stat /h"), "Size: (\\d+)");
  ASSERT_GT(dirBytes, 5 * kBlock);  // the entries lie in more than five blocks
  ASSERT_EQ(numberIn(debugfs(pristine(true), "stat /d"), "Size: (\\d+)"), kBlock);  // /d: one extent of one block
  const std::string pastCap = "/d: not read: the 1 block it maps past its first 4 GiB, from block 4194304 on (a directory "
                              "is read no further); the entries there are missing";
  const std::string holeBelowCap =
      "/d: directory blocks 0 to 4194303: not mapped (a hole, which no directory has); no entries can be read there";
  // One bit of an extent's first block flipped where the leaf lies in the
  // image: that of /islands' extent `nth` in its leaf block, on the image
  // without checksums (which nothing else would catch).
  auto flip = [](int nth, int bit) {
    return [=](const fs::path& img) {
      const std::uint64_t at = numberIn(debugfs(img, "stat /islands"), "\\(ETB0\\):(\\d+)") * kBlock + 12 + 12 * nth + bit / 8;
      patch(img, at, std::string(1, static_cast<char>(bytesAt(img, at, 1)[0] ^ (1 << (bit % 8)))));
    };
  };
  // /islands: 40 runs of 8 blocks, one every 16 blocks, in 41 extents (one run is split around the leaf
  // block); /three: 3 runs, in the inode.
  const std::string islandsPast = "/islands: cannot copy: extent past the largest block the file may have (blocks "
                                  "1049200 to 1049207; its size of 647168 bytes ends before them)";
  struct Case {
    std::vector<std::string> requests;  // debugfs -w, on the image with checksums
    std::string e2fsck;                 // what e2fsck -fn finds
    std::vector<std::string> items;     // what is listed, all of it
    bool asDebugfs = true;              // the directory comes out as debugfs lists it; else empty
    std::function<void(const fs::path&)> damage{};  // in place of requests, on the image without checksums
  } cases[] = {
      // Extents that do not hold together: out of order, overlapping, past
      // the last block a file can have or past the file's size. Written with
      // debugfs (the inode's checksum made anew), or one bit flipped in a leaf.
      {{"sif /three block[6] 4"}, "has out of order extents", {"/three: cannot copy: extents out of order at block 4"}},
      {{"sif /three block[9] 2"}, "has out of order extents", {"/three: cannot copy: extents out of order at block 2"}},
      {{"sif /three block[9] 0xFFFFFFFC"}, "i_size is 40960, should be 4398046515200",
       {"/three: cannot copy: extent past the largest block a file may have (blocks 4294967292 to 4294967299)"}},
      {{"sif /three block[9] 0x80000020"}, "i_size is 40960, should be 2199023296512",
       {"/three: cannot copy: extent past the largest block the file may have (blocks 2147483680 to 2147483687; its "
        "size of 40960 bytes ends before them)"}},
      {{"sif /d block[3] 0xFFFFFFFF"}, "causes directory to be too big",
       {"/d: cannot list: extent past the largest block a file may have (blocks 4294967295 to 4294967295)"}, false},
      {{"sif /slowlink block[3] 1"}, "Symlink /slowlink (inode #",
       {"/slowlink: cannot read symlink: extent past the largest block the file may have (blocks 1 to 1; its size of "
        "100 bytes ends before them)"}},
      {{}, "has out of order extents", {"/islands: cannot copy: extents out of order at block 16"}, true, flip(3, 5)},
      {{}, "end of extent exceeds allowed value",
       {"/islands: cannot copy: extent past the largest block the file may have (blocks 2147484272 to 2147484279; its "
        "size of 647168 bytes ends before them)"},
       true, flip(40, 31)},
      {{}, "end of extent exceeds allowed value", {islandsPast}, true, flip(40, 20)},
      {{"sif /h size 1024"}, fmt::format("i_size is 1024, should be {}", dirBytes),
       {fmt::format("/h: its recorded size (1024 bytes) is below the {} bytes of blocks it maps; all of them were read",
                    dirBytes)}},
      {{"sif /h size 0"}, fmt::format("i_size is 0, should be {}", dirBytes),
       {fmt::format("/h: its recorded size (0 bytes) is below the {} bytes of blocks it maps; all of them were read",
                    dirBytes)}},
      {{"sif /d block[4] 0x8001"}, "has extent marked uninitialized at block 0",
       {"/d: directory block 0: marked uninitialised, which a directory's blocks never are; its entries were read"}},
      {{"punch /h 5 5"}, "has an unallocated block #5.",
       {"/h: directory block 5: not mapped (a hole, which no directory has); no entries can be read there"}},
      {{"sif /d size 3072"}, "i_size is 3072, should be 1024",
       {"/d: directory blocks 1 to 2: not mapped (a hole, which no directory has); no entries can be read there"}},
      {{"sif /d block[3] 4194304", "sif /d size 4294968320"}, "block 4194304 should be at block 0",
       {holeBelowCap, pastCap}, false},
      {{"sif /d block[3] 4194304"}, "causes directory to be too big",
       {"/d: its recorded size (1024 bytes) is below the 4294968320 bytes of blocks it maps; those in its first 4 GiB "
        "were read, the 1 past them not",
        holeBelowCap, pastCap},
       false},
      {{"sif /link size 5"}, "Symlink /link (inode #",
       {"/link: cannot read symlink: its recorded size (5 bytes) is shorter than the target it holds (7 bytes)"}},
      {{"sif /slowlink size 40"}, "Symlink /slowlink (inode #",
       {"/slowlink: cannot read symlink: its recorded size (40 bytes) is shorter than the target it holds (100 bytes)"}},
      {{"sif /link size 9"}, "Symlink /link (inode #", {"/link: cannot read symlink: the target holds a NUL byte"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.requests));
    const fs::path img = tmp / "damaged.img", dest = tmp / ("e2fsck" + std::to_string(n++));
    fs::copy_file(pristine(!c.damage), img, fs::copy_options::overwrite_existing);
    for (const auto& request : c.requests)
      ASSERT_EQ(sh("debugfs -w -R '" + request + "' '" + img.string() + "' >/dev/null 2>&1"), 0);
    if (c.damage) c.damage(img);
    // Its first finding of the kind is enough (a hole of millions of blocks is one line each).
    EXPECT_EQ(sh("e2fsck -fn '" + img.string() + "' 2>&1 | grep -m1 -qF '" + c.e2fsck + "'"), 0)
        << "e2fsck does not say " << c.e2fsck;
    auto r = extract(img, dest);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.report.Skipped, c.items);
    EXPECT_EQ(r.report.Failed, static_cast<std::int64_t>(c.items.size()));
    EXPECT_FALSE(Incomplete(r.report));
    // The rest comes out; of a directory, what debugfs lists.
    EXPECT_EQ(readFile(dest / "top.txt"), "still comes out\n");
    const std::string path = c.items[0].substr(0, c.items[0].find(':'));
    if (path != "/islands") {
      EXPECT_EQ(readFile(dest / "islands"), readFile(src / "islands"));
    }
    // The summary counts a symlink as a file, a directory's damage as entries.
    const bool ofDir = path == "/d" || path == "/h";
    const std::size_t k = c.items.size();
    const std::string counted = fmt::format("{} {} could not be extracted: ", k,
                                            ofDir ? (k == 1 ? "entry" : "entries") : (k == 1 ? "file" : "files"));
    EXPECT_EQ(Incomplete(r.report).error().text().rfind(counted, 0), 0u) << Incomplete(r.report).error().text();
    if (ofDir) {
      const auto want = c.asDebugfs ? debugfsNames(img, path) : std::set<std::string>{};
      const auto got = namesIn(dest.string() + path);
      std::vector<std::string> missing, extra;
      std::ranges::set_difference(want, got, std::back_inserter(missing));
      std::ranges::set_difference(got, want, std::back_inserter(extra));
      EXPECT_EQ(missing, std::vector<std::string>{});
      EXPECT_EQ(extra, std::vector<std::string>{});
      if (c.asDebugfs) {
        EXPECT_GE(want.size(), 51u);
      }
      if (path == "/h" || c.asDebugfs) {
        EXPECT_EQ(readFile(dest / "d/f49"), "file 49\n");
      }
    } else {  // a symlink: nothing is made of it
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest.string() + path)));
      EXPECT_EQ(readFile(dest / "d/f49"), "file 49\n");
    }
  }
}

// e2fsck is the judge, both ways: each file of one small filesystem is
// crafted with debugfs (which keeps the checksums valid), and one e2fsck -fn
// run says, by inode, which of them it finds damaged. What it accepts comes
// out as its size says; what it names is listed, never extracted: blocks
// past the size, extents of no blocks, and extents that map where no file's
// data lies (block 0, past the last block, the filesystem's own metadata).
TEST(ExtractJudge, WhatE2fsckAcceptsComesOutWhatItNamesIsListed) {
  if (!have("mke2fs") || !have("debugfs") || !have("e2fsck")) GTEST_SKIP() << "e2fsprogs is not installed";
  TempDir tmp;
  const fs::path img = tmp / "judged.img";
  // Two groups (a backup superblock in the second), a journal, 1 KiB blocks.
  ASSERT_EQ(sh("truncate -s 20M '" + img.string() + "' && mke2fs -q -F -t ext4 -b 1024 '" + img.string() +
               "' >/dev/null 2>&1"),
            0);
  const std::string dump = shOut("dumpe2fs '" + img.string() + "' 2>/dev/null");
  const std::uint64_t blocks = numberIn(dump, "Block count: +(\\d+)");
  const std::uint64_t table = numberIn(dump, "Inode table at (\\d+)");
  const std::uint64_t bitmap = numberIn(dump, "Block bitmap at (\\d+)");
  const std::uint64_t gdt = numberIn(dump, "Group descriptors at (\\d+)");
  const std::uint64_t backup = numberIn(dump, "Backup superblock at (\\d+)");
  const std::uint64_t journal = numberIn(debugfs(img, "bmap <8> 0"), "(\\d+)");
  ASSERT_EQ(backup, 8193u);
  std::map<int, std::string> data;  // blocks -> what a file of that many blocks holds
  for (int n = 1; n <= 3; n++) {
    std::mt19937 r(n);
    std::string d(static_cast<std::size_t>(n) * kBlock, '\0');
    for (auto& c : d) c = static_cast<char>(r());
    data[n] = d;
    writeFile(tmp / std::to_string(n), d);
  }
  struct Row {
    std::string name;
    int blocks;                 // written with debugfs, then changed by
    std::vector<std::string> sif;  // set_inode_field requests on it
    std::int64_t size = -1;     // accepted: what comes out (this many bytes of its data)
    std::string reason{};       // damaged: what is listed
  } rows[] = {
      // Blocks past the size: the block that starts where the size ends is the file's.
      {"aligned-and-one", 2, {"size 1024"}, 1024},
      {"empty-and-one", 1, {"size 0"}, 0},
      {"unaligned", 2, {"size 1500"}, 1500},
      {"verity-past-size", 2, {"size 100", "flags 0x180000"}, 100},
      {"aligned-and-two", 3, {"size 1024"}, -1,
       "extent past the largest block the file may have (blocks 0 to 2; its size of 1024 bytes ends before them)"},
      {"empty-and-two", 2, {"size 0"}, -1,
       "extent past the largest block the file may have (blocks 0 to 1; its size of 0 bytes ends before them)"},
      {"eofblocks-past-size", 2, {"size 100", "flags 0x480000"}, -1,
       "extent past the largest block the file may have (blocks 0 to 1; its size of 100 bytes ends before them)"},
      // Extents that map no data of a file.
      {"no-blocks", 1, {"block[4] 0"}, -1, "extent of no blocks at block 0"},
      {"block-zero", 1, {"block[5] 0"}, -1, "extent at block 0 maps block 0, where the filesystem starts and no file's data lies"},
      {"past-the-end", 1, {fmt::format("block[5] {}", blocks + 10)}, -1,
       fmt::format("extent at block 0 maps block {}, past the filesystem's last block ({})", blocks + 10, blocks - 1)},
      {"over-the-end", 2, {fmt::format("block[5] {}", blocks - 1)}, -1,
       fmt::format("extent at block 0 maps blocks {} to {}, past the filesystem's last block ({})", blocks - 1, blocks,
                   blocks - 1)},
      {"inode-table", 1, {fmt::format("block[5] {}", table + 1)}, -1,
       fmt::format("extent at block 0 maps block {}, which hold the filesystem's inode tables", table + 1)},
      {"inode-table-uninit", 1, {fmt::format("block[5] {}", table), "block[4] 0x8001"}, -1,
       fmt::format("extent at block 0 maps block {}, which hold the filesystem's inode tables", table)},
      {"block-bitmap", 1, {fmt::format("block[5] {}", bitmap)}, -1,
       fmt::format("extent at block 0 maps block {}, which hold the filesystem's block bitmaps", bitmap)},
      {"descriptors", 1, {fmt::format("block[5] {}", gdt)}, -1,
       fmt::format("extent at block 0 maps block {}, which hold the filesystem's superblock and group descriptors", gdt)},
      {"backup-superblock", 1, {fmt::format("block[5] {}", backup)}, -1,
       fmt::format("extent at block 0 maps block {}, which hold the filesystem's superblock and group descriptors", backup)},
      {"journal", 2, {fmt::format("block[5] {}", journal + 5)}, -1,
       fmt::format("extent at block 0 maps blocks {} to {}, which hold the filesystem's journal", journal + 5, journal + 6)},
      // An index in the inode whose one leaf would be block 0.
      {"index-to-zero", 1, {"block[1] 0x10004", "block[4] 0", "block[5] 0"}, -1,
       "extent index at block 0 points to block 0, where the filesystem starts and no file's data lies"},
  };
  std::string script;
  for (const auto& r : rows) {
    script += fmt::format("write {} {}\n", (tmp / std::to_string(r.blocks)).string(), r.name);
    for (const auto& f : r.sif) script += fmt::format("sif {} {}\n", r.name, f);
  }
  writeFile(tmp / "script", script);
  ASSERT_EQ(sh("debugfs -w -f '" + (tmp / "script").string() + "' '" + img.string() + "' >/dev/null 2>&1"), 0);
  // Each file's inode, and whether e2fsck names it.
  std::map<std::string, std::uint32_t> inode;
  {
    std::istringstream in(debugfs(img, "ls -p /"));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_match(line, m, std::regex("/(\\d+)/[0-7]+/\\d+/\\d+/([^/]+)/.*"))) inode[m[2]] = std::stoul(m[1]);
    }
  }
  const std::string judged = shOut("e2fsck -fn '" + img.string() + "' 2>&1");
  const fs::path dest = tmp / "out";
  auto r = vorn::testing::extractImage(img, dest);
  ASSERT_TRUE(r.status) << r.status.error().text();
  int damaged = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(inode.count(row.name));
    const bool named = std::regex_search(judged, std::regex(fmt::format("[Ii]node #?{}\\b", inode[row.name])));
    EXPECT_EQ(named, row.size < 0) << judged;
    const std::string item = "/" + row.name + ": cannot copy: " + row.reason;
    const bool listed = std::ranges::find(r.report.Skipped, item) != r.report.Skipped.end();
    if (row.size >= 0) {
      EXPECT_EQ(readFile(dest / row.name), data[row.blocks].substr(0, static_cast<std::size_t>(row.size)));
      EXPECT_FALSE(listed);
    } else {
      damaged++;
      EXPECT_TRUE(listed) << ::testing::PrintToString(r.report.Skipped);
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest / row.name)));
    }
  }
  EXPECT_EQ(r.report.Failed, damaged);
  EXPECT_FALSE(Incomplete(r.report));
}

TEST_F(ExtractDamage, EachDamageIsListedAndTheRestComesOut) {
  struct Case {
    std::string name;
    bool csum;  // damaged in the filesystem with metadata checksums
    std::function<void(const fs::path& img)> damage;
    std::string path;    // what is listed as not extracted
    std::string reason;  // what the reason holds
  } cases[] = {
      {"a record whose length runs past its block", false,
       [](const fs::path& img) { patch(img, blockAt(img, "/d", 0) + 24 + 4, std::string("\xf0\x0f", 2)); }, "/d",
       "directory block 0: the record at offset 24 does not fit the block (length 4080); the entries after it are lost"},
      {"a name holding a NUL byte", false,
       [](const fs::path& img) { patch(img, nameAt(img, "/d", "f07") + 1, std::string(1, '\0')); },
       std::string("/d/f\0" "7", 6), "the name holds a NUL byte"},
      {"\"..\" where a name belongs", false, [](const fs::path& img) { patch(img, nameAt(img, "/d", "ab"), ".."); },
       "/d/..", "the name \"..\" out of its place"},
      {"an inode of no file type", true,
       [](const fs::path& img) { ASSERT_EQ(sh("debugfs -w -R 'sif /d/f10 mode 0x31a4' '" + img.string() + "' >/dev/null 2>&1"), 0); },
       "/d/f10", "no valid file type (mode 030644)"},
      {"an inode whose size changed, its checksum not", true,
       [](const fs::path& img) { patch(img, inodeAt(img, "/d/f11") + 4, "\x03"); }, "/d/f11",
       "its checksum does not match: the inode is damaged"},
      {"an extent tree block whose checksum does not match", true,
       [](const fs::path& img) {
         const std::uint64_t at = numberIn(debugfs(img, "stat /islands"), "\\(ETB0\\):(\\d+)") * kBlock + 12 + 4;
         patch(img, at, std::string(1, static_cast<char>(bytesAt(img, at, 1)[0] ^ 1)));
       },
       "/islands", "its checksum does not match: the block is damaged"},
      {"a directory block whose checksum does not match", true,
       [](const fs::path& img) { patch(img, nameAt(img, "/d", "f20"), "g"); }, "/d",
       "directory block 0: its checksum does not match: the block is damaged"},
      {"the root of a hashed directory's index", true,
       [](const fs::path& img) {
         const std::uint64_t at = blockAt(img, "/h", 0) + 40;
         patch(img, at, std::string(1, static_cast<char>(bytesAt(img, at, 1)[0] ^ 1)));
       },
       "/h", "directory block 0: its checksum does not match: the block is damaged"},
      {"an inner node of a hashed directory's index", true,
       [](const fs::path& img) {
         const std::uint64_t node = numberIn(debugfs(img, "htree /h"), "Entry #0: Hash 0x00000000, block (\\d+)");
         const std::uint64_t at = blockAt(img, "/h", node) + 16;
         patch(img, at, std::string(1, static_cast<char>(bytesAt(img, at, 1)[0] ^ 1)));
       },
       "/h", "its checksum does not match: the block is damaged"},
      {"a fast symlink whose target holds a NUL byte", false,
       [](const fs::path& img) { patch(img, inodeAt(img, "/link") + 40 + 1, std::string(1, '\0')); }, "/link",
       "cannot read symlink: the target holds a NUL byte"},
      {"a symlink of size 0", true,
       [](const fs::path& img) { ASSERT_EQ(sh("debugfs -w -R 'sif /link size 0' '" + img.string() + "' >/dev/null 2>&1"), 0); },
       "/link", "cannot read symlink: the symlink is empty (size 0)"},
      {"a symlink whose target block reads as zeros", false,
       [](const fs::path& img) { patch(img, blockAt(img, "/slowlink", 0), std::string(100, '\0')); }, "/slowlink",
       "cannot read symlink: the target holds a NUL byte"},
      {"a name for an inode with no links (deleted, its blocks free for others)", true,
       [](const fs::path& img) {
         ASSERT_EQ(sh("debugfs -w -R 'sif /d/f12 links_count 0' '" + img.string() + "' >/dev/null 2>&1"), 0);
       },
       "/d/f12", "is deleted (it has no links)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path img = tmp / "damaged.img", dest = tmp / ("out" + std::to_string(n++));
    fs::copy_file(pristine(c.csum), img, fs::copy_options::overwrite_existing);
    c.damage(img);
    if (::testing::Test::HasFatalFailure()) return;
    auto r = extract(img, dest);
    ASSERT_TRUE(r.status) << r.status.error().text();
    bool listed = false;
    for (const auto& item : r.report.Skipped)
      listed = listed || (item.starts_with(c.path + ": ") && item.find(c.reason) != std::string::npos);
    EXPECT_TRUE(listed) << ::testing::PrintToString(r.report.Skipped);
    EXPECT_GE(r.report.Failed, 1);
    EXPECT_FALSE(Incomplete(r.report));
    // Nothing is made of a damaged entry: no link, no ".symlink" file, no file.
    if (c.path != "/d" && c.path != "/h" && c.path.find_first_of(std::string(".\0", 2)) == std::string::npos) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest.string() + c.path)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest.string() + c.path + ".symlink")));
    }
    // The rest comes out.
    EXPECT_EQ(readFile(dest / "top.txt"), "still comes out\n");
    if (c.path != "/islands") {
      EXPECT_EQ(readFile(dest / "islands"), readFile(src / "islands"));
    }
    if (c.path != "/d") {
      EXPECT_EQ(readFile(dest / "d/f49"), "file 49\n");
    }
  }
}

}  // namespace
}  // namespace vorn::exports
