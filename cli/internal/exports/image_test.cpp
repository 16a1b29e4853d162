#include "cli/internal/exports/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <random>
#include <set>
#include <thread>

#include "cli/internal/exports/device.hpp"
#include "cli/internal/exports/extract.hpp"
#include "cli/internal/text/sha256.hpp"
#include "tests/support/bundle.hpp"

namespace vorn::exports {
namespace {

using namespace testing;

std::string pattern(std::uint32_t n, std::size_t len) {
  std::string s(len, '\0');
  for (std::size_t i = 0; i < len; i++) s[i] = static_cast<char>(1 + (i * 31 + n * 7) % 250);
  return s;
}

std::string zstd(std::string_view s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
  return out;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::int64_t allocatedBytes(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

// An export of the none scheme written part by part; `volume` is what the
// image must come out as (stored blocks placed, the rest zero).
class ImageFixture : public ::testing::Test {
 protected:
  // blocks: block number -> plain bytes (stored zstd-compressed when odd, as they are when even);
  // parts: which block numbers each part holds.
  void build(std::int64_t blockBytes, std::int64_t size, const std::map<std::uint32_t, std::string>& blocks,
             const std::vector<std::vector<std::uint32_t>>& parts) {
    m = {};
    m.vorn_export = 1;
    m.export_id = "0123456789abcdef";
    m.created_at = "2026-01-02T03:04:05Z";
    m.tool = "vorn test";
    m.volume = {"vol", "bucket", "vol/", "", "", 0, 0, std::nullopt};
    m.blocks = {blockBytes, size, (size + blockBytes - 1) / blockBytes, static_cast<std::int64_t>(blocks.size()), 0};
    m.encryption.scheme = "none";
    volume.assign(static_cast<std::size_t>(size), '\0');
    for (const auto& [n, plain] : blocks) {
      auto off = static_cast<std::size_t>(n) * static_cast<std::size_t>(blockBytes);
      if (off < volume.size()) volume.replace(off, std::min(plain.size(), volume.size() - off), plain.substr(0, volume.size() - off));
    }
    std::vector<std::map<std::uint32_t, StoredBlock>> stored(parts.size());
    for (std::size_t i = 0; i < parts.size(); i++) {
      for (auto n : parts[i]) {
        const std::string& p = blocks.at(n);
        stored[i][n] = n % 2 ? StoredBlock{zstd(p), "zstd", "", ""} : StoredBlock{p, "", "", ""};
      }
      PartInfo pi;
      pi.n = static_cast<std::int64_t>(i + 1);
      pi.dir = PartDirName("vol", m.export_id, pi.n, static_cast<std::int64_t>(parts.size()));
      pi.blocks = static_cast<std::int64_t>(parts[i].size());
      pi.bytes = storedBytes(stored[i]);
      if (!parts[i].empty()) pi.first_block = parts[i].front(), pi.last_block = parts[i].back();
      m.parts.push_back(pi);
      m.blocks.bytes += pi.bytes;
    }
    dirs.clear();
    for (std::size_t i = 0; i < parts.size(); i++) {
      dirs.push_back(tmp / "media" / m.parts[i].dir);
      writePartDir(dirs.back(), m, static_cast<std::int64_t>(i + 1), stored[i]);
    }
  }

  // One part of `count` blocks of `bs` bytes, each its own pattern.
  void buildPatterns(std::int64_t bs, std::uint32_t count) {
    std::map<std::uint32_t, std::string> blocks;
    std::vector<std::uint32_t> all;
    for (std::uint32_t n = 0; n < count; n++) blocks[n] = pattern(n, bs), all.push_back(n);
    build(bs, count * bs, blocks, {all});
  }

  Bundle open(std::vector<std::size_t> which = {}) {
    if (which.empty())
      for (std::size_t i = 0; i < dirs.size(); i++) which.push_back(i);
    std::vector<std::string> paths;
    for (auto i : which) paths.push_back(dirs[i].string());
    auto b = OpenBundle(paths);
    EXPECT_TRUE(b) << b.error().text();
    return std::move(*b);
  }

  Decoder decoder(const Bundle& b) { return b.NewDecoder(nullptr).value(); }

  void tamper(std::size_t part, std::uint32_t n) {
    fs::path f = dirs[part] / "blocks" / BlockName(n);
    std::string s = readFile(f);
    s[0] = static_cast<char>(s[0] ^ 0x55);
    writeFile(f, s);
  }

  TempDir tmp;
  Manifest m;
  std::vector<fs::path> dirs;
  std::string volume;
};

TEST_F(ImageFixture, EmptyExportGivesAllZeroSparseImage) {
  build(65536, 10 << 20, {}, {{}});
  Bundle b = open();
  Decoder d = decoder(b);
  fs::path img = tmp / "empty.img";
  auto r = WriteImage(b, d, img.string(), false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->image, img.string());
  EXPECT_EQ(r->size_bytes, 10 << 20);
  EXPECT_EQ(r->blocks_written, 0);
  EXPECT_EQ(r->zero_blocks, 0);
  EXPECT_TRUE(r->missing_parts.empty());
  EXPECT_EQ(fs::file_size(img), 10u << 20);
  EXPECT_EQ(readFile(img), volume);
  EXPECT_EQ(allocatedBytes(img), 0);
}

TEST_F(ImageFixture, BlocksLandAtTheirOffsetsZeroBlocksStayHolesLastBlockCut) {
  const std::int64_t bs = 65536;
  // Blocks 0, 1, 5 hold data; 3 is stored but all zero; 2 and 4 were never
  // stored; 7 is the last block, of which only 1000 bytes lie in the volume.
  std::map<std::uint32_t, std::string> blocks = {
      {0, pattern(0, bs)}, {1, pattern(1, bs)}, {3, std::string(bs, '\0')}, {5, pattern(5, 4000)}, {7, pattern(7, bs)}};
  build(bs, 7 * bs + 1000, blocks, {{0, 1, 3}, {5, 7}});
  Bundle b = open();
  Decoder d = decoder(b);
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  fs::path img = tmp / "v.img";
  auto r = WriteImage(b, d, img.string(), false, [&](std::int64_t done, std::int64_t total) { calls.push_back({done, total}); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->blocks_written, 4);
  EXPECT_EQ(r->zero_blocks, 1);
  EXPECT_EQ(fs::file_size(img), static_cast<std::uintmax_t>(7 * bs + 1000));
  EXPECT_TRUE(readFile(img) == volume);
  // Holes where nothing was written: blocks 2, 3 and 4 take no room.
  EXPECT_LE(allocatedBytes(img), 4 * bs + 8192);
  ASSERT_EQ(calls.size(), 5u);
  for (std::size_t i = 0; i < calls.size(); i++) EXPECT_EQ(calls[i], std::make_pair(std::int64_t(i + 1), std::int64_t(5)));
}

TEST_F(ImageFixture, ManyBlocksInParallelComeOutExact) {
  const std::int64_t bs = 4096;
  std::mt19937 rng(7);
  std::map<std::uint32_t, std::string> blocks;
  std::vector<std::vector<std::uint32_t>> parts(3);
  for (std::uint32_t n = 0; n < 600; n++) {
    if (rng() % 5 == 0) continue;  // never stored
    std::string s(bs, '\0');
    if (rng() % 7) for (auto& c : s) c = static_cast<char>(rng());
    blocks[n] = s;
    parts[n / 200].push_back(n);
  }
  build(bs, 600 * bs, blocks, parts);
  Bundle b = open();
  Decoder d = decoder(b);
  fs::path img = tmp / "many.img";
  auto r = WriteImage(b, d, img.string(), false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->blocks_written + r->zero_blocks, static_cast<std::int64_t>(blocks.size()));
  EXPECT_TRUE(readFile(img) == volume);
}

// A volume of 8 KiB blocks (two pages each) in three parts: blocks never
// stored, stored all zero, with one zero page, cut by the volume's end.
// Written by many workers into small chunks (so that every chunk boundary and
// every turn of the ring is crossed), by one, and as the command does: the
// image is the volume, progress counts up one block at a time, and the image
// takes no more room than a sparse copy of the volume.
TEST_F(ImageFixture, SequentialWriterKeepsOrderBytesAndHolesWhateverItsShape) {
  const std::int64_t bs = 8192;
  const std::uint32_t count = 500;
  std::mt19937 rng(5);
  std::map<std::uint32_t, std::string> blocks;
  std::vector<std::vector<std::uint32_t>> parts(3);
  for (std::uint32_t n = 0; n < count; n++) {
    const unsigned kind = rng() % 20;
    if (kind < 3) continue;  // never stored
    std::string s(bs, '\0');
    if (kind >= 5) {
      for (auto& c : s) c = static_cast<char>(rng());
      if (kind < 9) std::fill_n(s.begin() + (kind % 2) * 4096, 4096, '\0');
    }
    blocks[n] = s;
    parts[n * 3 / count].push_back(n);
  }
  const std::int64_t size = count * bs - 3000;
  build(bs, size, blocks, parts);
  fs::path vol = tmp / "volume.raw";
  writeFile(vol, volume);
  fs::path copy = tmp / "copy.raw";
  ASSERT_EQ(sh("cp --sparse=always '" + vol.string() + "' '" + copy.string() + "'"), 0);

  Bundle b = open();
  Decoder d = decoder(b);
  struct Shape {
    const char* what;
    ImageWriterShape shape;
  } shapes[] = {
      {"16 workers, chunks of 3 blocks, 2 buffers", {16, 3 * bs, 2}},
      {"1 worker, chunks of 1 block", {1, bs, 2}},
      {"7 workers, chunks of 5 blocks and a bit, 3 buffers", {7, 5 * bs + 1, 3}},
      {"as the command writes", {}},
  };
  for (const auto& c : shapes) {
    fs::path img = tmp / "shaped.img";
    std::vector<std::int64_t> done;
    auto r = WriteImage(b, d, img.string(), false, [&](std::int64_t n, std::int64_t total) {
      EXPECT_EQ(total, static_cast<std::int64_t>(blocks.size()));
      done.push_back(n);
    }, nullptr, c.shape);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->blocks_written + r->zero_blocks, static_cast<std::int64_t>(blocks.size())) << c.what;
    EXPECT_TRUE(readFile(img) == volume) << c.what;
    ASSERT_EQ(done.size(), blocks.size()) << c.what;
    for (std::size_t i = 0; i < done.size(); i++) ASSERT_EQ(done[i], static_cast<std::int64_t>(i + 1)) << c.what;
    EXPECT_LE(allocatedBytes(img), allocatedBytes(copy) + 16384) << c.what;
  }
}

// Written in place (a disk, where nothing reads as zero unwritten), every
// byte of the image is written, the ranges no block fills (never stored,
// all-zero blocks, zero pages, the tail) set to zero over what was there,
// and what lies past the image is left alone. Once on a file standing in for
// a disk, then on a loop device over such a file, with the disk zeroing the
// gaps itself and without.
TEST_F(ImageFixture, InPlaceWritesEveryByteOfTheImageAndNothingPastIt) {
  const std::int64_t bs = 65536;
  std::mt19937 rng(11);
  std::map<std::uint32_t, std::string> blocks;
  std::vector<std::uint32_t> all;
  for (std::uint32_t n = 0; n < 60; n++) {
    const unsigned kind = rng() % 10;
    if (kind < 3 && n != 59) continue;  // never stored
    std::string s(bs, '\0');
    if (kind >= 4) {
      for (auto& c : s) c = static_cast<char>(rng());
      if (kind < 6) std::fill_n(s.begin() + 4096 * (kind % 3), 4096 * 3, '\0');
    }
    blocks[n] = s, all.push_back(n);
  }
  const std::int64_t size = 59 * bs + 5000;  // the last block cut inside a sector
  build(bs, size, blocks, {all});
  Bundle b = open();
  Decoder d = decoder(b);
  const std::int64_t tail = 1 << 20;
  const std::string garbage(static_cast<std::size_t>(size + tail), '\xa5');

  auto check = [&](const fs::path& file, const char* what) {
    const std::string got = readFile(file);
    ASSERT_EQ(got.size(), garbage.size()) << what;
    EXPECT_TRUE(got.compare(0, volume.size(), volume) == 0) << what;
    EXPECT_TRUE(got.compare(volume.size(), std::string::npos, garbage, volume.size()) == 0) << what;
  };
  auto writeInto = [&](const fs::path& target, ImageWriterShape shape) -> sys::Result<ImageReport> {
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << target;
    auto r = WriteImage(b, d, target.string(), false, {}, nullptr, shape, false, fd);
    ::close(fd);
    return r;
  };

  const fs::path file = tmp / "disk.raw";
  for (auto shape : {ImageWriterShape{}, ImageWriterShape{3, 2 * bs, 2}}) {
    writeFile(file, garbage);
    shape.inPlace = true;
    auto r = writeInto(file, shape);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->blocks_written + r->zero_blocks, static_cast<std::int64_t>(blocks.size()));
    check(file, "a file written in place");
  }

  if (::geteuid() != 0 || !have("losetup")) GTEST_SKIP() << "loop devices need root and losetup";
  for (bool offload : {true, false}) {
    writeFile(file, garbage);
    const std::string dev = shOut("losetup -f --show '" + file.string() + "' 2>/dev/null");
    if (dev.empty()) GTEST_SKIP() << "no loop device could be set up here";
    const std::string loop = dev.substr(0, dev.find('\n'));
    ImageWriterShape shape;
    shape.zeroOffload = offload;
    auto r = writeInto(loop, shape);
    // Through its path: the disk is opened by us alone.
    auto again = WriteImage(b, d, loop, false);
    sh("losetup -d '" + loop + "'");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(again) << again.error().text();
    check(file, offload ? "a loop device zeroing the gaps itself" : "a loop device, the gaps written");
  }
}

// Long runs of 64 KiB blocks (written past the page cache where the file
// system allows it), a volume end that cuts a page, and a zero page in the
// middle of a run: the image is the volume and keeps the page a hole.
TEST_F(ImageFixture, LongRunsAndAVolumeEndInsideAPage) {
  const std::int64_t bs = 65536;
  std::map<std::uint32_t, std::string> blocks;
  std::vector<std::uint32_t> all;
  for (std::uint32_t n = 0; n < 70; n++) {
    if (n == 40) continue;
    std::string s = pattern(n, bs);
    if (n == 13) std::fill_n(s.begin() + 8192, 4096, '\0');
    blocks[n] = s, all.push_back(n);
  }
  const std::int64_t size = 69 * bs + 1000;
  build(bs, size, blocks, {all});
  Bundle b = open();
  Decoder d = decoder(b);
  for (auto shape : {ImageWriterShape{}, ImageWriterShape{3, 1 << 20, 2}}) {
    fs::path img = tmp / "runs.img";
    auto r = WriteImage(b, d, img.string(), false, {}, nullptr, shape);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->blocks_written, 69);
    EXPECT_TRUE(readFile(img) == volume);
    // 68 full blocks but one page, and the page of the last (and maybe a block of the file's own map).
    EXPECT_LE(allocatedBytes(img), 68 * bs + 8192);
    // The zero page inside block 13 and the never-stored block 40 are holes.
    int fd = ::open(img.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::lseek(fd, 13 * bs, SEEK_HOLE), 13 * bs + 8192);
    EXPECT_EQ(::lseek(fd, 13 * bs + 8192, SEEK_DATA), 13 * bs + 12288);
    EXPECT_EQ(::lseek(fd, 39 * bs, SEEK_HOLE), 40 * bs);
    ::close(fd);
  }
}

// The first block that fails ends the write: the blocks before it are in the
// image, and none after it, however far ahead the workers had read.
TEST_F(ImageFixture, FailedBlockEndsTheWriteWithTheBlocksBeforeItWritten) {
  const std::int64_t bs = 4096;
  buildPatterns(bs, 300);
  tamper(0, 217);
  tamper(0, 101);
  Bundle b = open();
  Decoder d = decoder(b);
  fs::path img = tmp / "cut.img";
  std::int64_t done = 0;
  auto r = WriteImage(b, d, img.string(), false, [&](std::int64_t n, std::int64_t) { done = n; }, nullptr,
                      ImageWriterShape{16, 4 * bs, 3});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("block 00000065"), std::string::npos) << r.error().text();
  EXPECT_EQ(done, 101);
  std::string want = volume.substr(0, 101 * bs) + std::string(199 * bs, '\0');
  EXPECT_TRUE(readFile(img) == want);
}

TEST_F(ImageFixture, MissingPartsRefusedUnlessAllowed) {
  const std::int64_t bs = 4096;
  build(bs, 6 * bs, {{0, pattern(0, bs)}, {2, pattern(2, bs)}, {4, pattern(4, bs)}}, {{0}, {2}, {4}});
  Bundle b = open({0});
  ASSERT_EQ(b.Missing, (std::vector<std::int64_t>{2, 3}));
  Decoder d = decoder(b);
  fs::path img = tmp / "holes.img";
  auto r = WriteImage(b, d, img.string(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "part(s) [2 3] of this export were not given; the image would have holes where their blocks belong "
            "(--allow-missing to write it anyway)");
  EXPECT_FALSE(fs::exists(img));

  r = WriteImage(b, d, img.string(), true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->missing_parts, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(r->blocks_written, 1);
  std::string want(6 * bs, '\0');
  want.replace(0, bs, pattern(0, bs));
  EXPECT_TRUE(readFile(img) == want);
}

TEST_F(ImageFixture, ImageIsPrivateWhetherNewOrExisting) {
  const std::int64_t bs = 4096;
  build(bs, 4 * bs, {{1, pattern(1, bs)}}, {{1}});
  Bundle b = open();
  Decoder d = decoder(b);
  mode_t old = ::umask(0);
  fs::path fresh = tmp / "fresh.img";
  auto r = WriteImage(b, d, fresh.string(), false);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(modeOf(fresh), 0600);

  // An existing, world-readable, longer file: truncated, rewritten, made private.
  fs::path existing = tmp / "existing.img";
  writeFile(existing, std::string(10 * bs, 'x'));
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  r = WriteImage(b, d, existing.string(), false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(modeOf(existing), 0600);
  EXPECT_TRUE(readFile(existing) == volume);
}

TEST_F(ImageFixture, FirstDamagedBlockEndsTheWrite) {
  const std::int64_t bs = 4096;
  buildPatterns(bs, 40);
  tamper(0, 31);
  tamper(0, 12);
  Bundle b = open();
  Decoder d = decoder(b);
  auto r = WriteImage(b, d, (tmp / "bad.img").string(), false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("block 0000000c"), std::string::npos) << r.error().text();
}

// A fresh image is created anew: whatever stands under its name (a symlink,
// another's file) is refused, not followed or reused; one that cannot be
// written whole goes again.
TEST_F(ImageFixture, AFreshImageIsNeverWhatStoodThere) {
  const std::int64_t bs = 4096;
  buildPatterns(bs, 20);
  Bundle b = open();
  Decoder d = decoder(b);
  const fs::path img = tmp / "fresh.img", victim = tmp / "victim";
  writeFile(victim, "someone else's\n");
  fs::create_symlink(victim, img);
  auto r = WriteImage(b, d, img.string(), false, {}, nullptr, {}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + img.string() + ": File exists");
  EXPECT_EQ(readFile(victim), "someone else's\n");
  fs::remove(img);
  r = WriteImage(b, d, img.string(), false, {}, nullptr, {}, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(modeOf(img), 0600);
  fs::remove(img);
  tamper(0, 7);
  Bundle damaged = open();
  r = WriteImage(damaged, decoder(damaged), img.string(), false, {}, nullptr, {}, true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(img));
}

TEST_F(ImageFixture, BlockSizePastAnyFileIsRefusedWhenOpened) {
  // A manifest whose block size no file of an export can reach is refused
  // when the part is opened, before the image writer or the device sizes
  // anything by it.
  build(std::int64_t{1} << 50, 4096, {{0, pattern(0, 100)}}, {{0}});
  auto refused = OpenBundle({dirs[0].string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), dirs[0].string() +
                                        ": vorn-export.json: block size 1125899906842624 is out of range (0 to "
                                        "2147483648)");
}

TEST_F(ImageFixture, IndexThatLostALineIsDamageNotZeros) {
  const std::int64_t bs = 4096;
  std::map<std::uint32_t, std::string> blocks = {{0, pattern(0, bs)}, {1, pattern(1, bs)}, {2, pattern(2, bs)}, {5, pattern(5, bs)}};
  build(bs, 6 * bs, blocks, {{0, 1, 2}, {5}});
  // The index of part 1 loses its last line, cut at a line break as a short copy would.
  fs::path index = dirs[0] / "index.jsonl";
  std::string lines = readFile(index);
  lines.erase(lines.rfind('\n', lines.size() - 2) + 1);
  writeFile(index, lines);
  fs::path img = tmp / "cut.img";
  {
    Bundle b = open();
    auto r = WriteImage(b, decoder(b), img.string(), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), dirs[0].string() + ": index.jsonl: checksum mismatch (damaged or altered); the part "
                                "is damaged or altered (3 more problems; `vorn export verify` shows the rest)");
  }
  // Without a checksum list the part is refused as damaged; the block file
  // and the manifest's counts still tell on their own.
  fs::remove(dirs[0] / "SHA256SUMS");
  Bundle b = open();
  auto r = WriteImage(b, decoder(b), img.string(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), dirs[0].string() + ": SHA256SUMS is missing; the part is damaged or altered (3 more "
                              "problems; `vorn export verify` shows the rest)");
  EXPECT_FALSE(fs::exists(img));
  std::vector<std::string> found;
  for (const auto& p : b.Check()) found.push_back(p.line());
  EXPECT_EQ(found, (std::vector<std::string>{"part 1: SHA256SUMS is missing", "part 1: blocks/00000002 is not in index.jsonl",
                                             "part 1: index.jsonl lists 2 blocks but the manifest says 3",
                                             fmt::format("part 1: index.jsonl's blocks hold {} bytes but the manifest says {}",
                                                         m.parts[0].bytes - bs, m.parts[0].bytes)}));
  // Whole parts stand as they are, also when others are missing.
  Bundle second = open({1});
  EXPECT_TRUE(second.Check().empty());
  EXPECT_TRUE(WriteImage(second, decoder(second), img.string(), true));
}

// One damaged byte in what a part says about itself: the image is refused,
// naming the file, and nothing is written. The checksum list catches it
// where the part has one; where the list was rewritten with it (or is gone),
// the other parts' manifests or the scheme still do.
TEST_F(ImageFixture, DamagedManifestOrIndexIsRefusedNotWritten) {
  const std::int64_t bs = 65536;
  std::map<std::uint32_t, std::string> blocks = {{0, pattern(0, bs)}, {1, pattern(1, bs)}, {2, pattern(2, 100)}};
  auto edit = [&](const fs::path& f, const std::string& from, const std::string& to) {
    std::string s = readFile(f);
    auto at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    writeFile(f, s.replace(at, from.size(), to));
  };
  // Rewrites a part's checksum list to match its (damaged) files.
  auto resum = [&](const fs::path& dir) {
    Sums sums;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename() != "SHA256SUMS")
        sums.add(fs::relative(e.path(), dir).string(), text::sha256Hex(readFile(e.path())));
    writeFile(dir / "SHA256SUMS", sums.bytes());
  };
  struct Case {
    const char* what;
    std::size_t part;
    const char* file;
    const char* from;
    const char* to;
    bool resum;
    std::string err;  // after the part's path
  } cases[] = {
      {"block size", 0, "vorn-export.json", "\"block_bytes\": 65536", "\"block_bytes\": 65537", false,
       ": vorn-export.json: checksum mismatch (damaged or altered)"},
      {"volume size, list rewritten", 1, "vorn-export.json", "\"size_bytes\": 131172", "\"size_bytes\": 13117", true,
       ": vorn-export.json disagrees with part 1's on more than the part number"},
      {"index member", 0, "index.jsonl", "\"content_encoding\"", "\"content_en?oding\"", false,
       ": index.jsonl: checksum mismatch (damaged or altered)"},
  };
  for (const auto& c : cases) {
    build(bs, 2 * bs + 100, blocks, {{0, 1}, {2}});
    edit(dirs[c.part] / c.file, c.from, c.to);
    if (c.resum) resum(dirs[c.part]);
    Bundle b = open();
    fs::path img = tmp / "damaged.img";
    auto r = WriteImage(b, decoder(b), img.string(), false);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text().rfind(dirs[c.part].string() + c.err, 0), 0u) << c.what << ": " << r.error().text();
    EXPECT_FALSE(fs::exists(img)) << c.what;
  }
}

TEST_F(ImageFixture, EncryptedExportRefusesABlockWithoutItsEncryptionLayer) {
  const std::int64_t bs = 4096;
  build(bs, 2 * bs, {{0, pattern(0, bs)}}, {{0}});
  // The same export as if made with a volume key, its block's index line
  // (and the checksum list) saying nothing of encryption: damage, not data.
  m.encryption.scheme = "volume-key";
  m.encryption.cipher = "AES-128-CBC";
  writePartDir(dirs[0], m, 1, {{0, StoredBlock{pattern(0, bs), "", "", ""}}});
  Bundle b = open();
  std::string key = "password\n";
  auto d = b.NewDecoder(&key);
  ASSERT_TRUE(d) << d.error().text();
  fs::path img = tmp / "plain.img";
  auto r = WriteImage(b, *d, img.string(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "block 00000000 carries no encryption layer, yet the export is encrypted with the "
                              "volume's key: its index line is damaged or altered");
}

TEST_F(ImageFixture, UnwritablePathFails) {
  build(4096, 4096, {}, {{}});
  Bundle b = open();
  Decoder d = decoder(b);
  auto r = WriteImage(b, d, (tmp / "no" / "such" / "dir.img").string(), false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("No such file or directory"), std::string::npos) << r.error().text();
}

// ---- device -------------------------------------------------------------------

TEST_F(ImageFixture, DeviceReadsTheVolume) {
  const std::int64_t bs = 4096;
  std::map<std::uint32_t, std::string> blocks = {{0, pattern(0, bs)}, {1, pattern(1, 100)}, {3, pattern(3, bs)}};
  const std::int64_t size = 3 * bs + 1000;  // block 3 is the short last block
  build(bs, size, blocks, {{0, 1, 3}});
  Bundle b = open();
  Decoder d = decoder(b);
  Device dev(b, d, size, bs);
  EXPECT_EQ(dev.Size(), size);

  struct Case {
    std::int64_t off;
    std::size_t len;
    std::size_t want;
    bool eof;
  };
  const Case cases[] = {
      {0, 10, 10, false},                 // inside one block
      {bs - 5, 10, 10, false},            // across two blocks
      {bs + 50, 200, 200, false},         // past the stored bytes of a short block: zeros
      {2 * bs, 100, 100, false},          // a block never stored: zeros
      {0, static_cast<std::size_t>(size), static_cast<std::size_t>(size), false},  // exactly the volume
      {size - 10, 100, 10, true},         // runs past the end
      {2 * bs + 4000, 8192, static_cast<std::size_t>(size - (2 * bs + 4000)), true},  // two blocks, then the end
      {size, 10, 0, true},                // at the end
      {size + 4096, 10, 0, true},         // past it
      {100, 0, 0, false},                 // nothing asked
  };
  for (const auto& c : cases) {
    std::string buf(c.len, '\x7f');
    auto r = dev.ReadAt(std::span<char>(buf.data(), buf.size()), c.off);
    EXPECT_FALSE(r.error) << c.off;
    EXPECT_EQ(r.n, c.want) << c.off;
    EXPECT_EQ(r.eof, c.eof) << c.off;
    EXPECT_TRUE(buf.substr(0, r.n) == volume.substr(static_cast<std::size_t>(std::min(c.off, size)), r.n)) << c.off;
  }

  std::string buf(10, '\0');
  auto r = dev.ReadAt(std::span<char>(buf.data(), buf.size()), -1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "negative offset");
  EXPECT_EQ(r.n, 0u);
}

TEST_F(ImageFixture, DeviceCacheKeepsAbsentBlocksAndDropsOldestFirst) {
  const std::int64_t bs = 4096;
  std::map<std::uint32_t, std::string> blocks;
  std::vector<std::uint32_t> all;
  for (std::uint32_t n = 0; n < 130; n += 2) blocks[n] = pattern(n, bs), all.push_back(n);
  build(bs, 140 * bs, blocks, {all});
  Bundle b = open();
  Decoder d = decoder(b);
  Device dev(b, d, 140 * bs, bs);
  char c;
  // A block not in the export reads as zeros and is then kept, as "none".
  auto r = dev.ReadAt({&c, 1}, 1 * bs);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(c, 0);
  EXPECT_TRUE(dev.cached(1));
  EXPECT_EQ(dev.cachedBytes(), 0u);
  // Reading it again comes from the cache, even with its part gone.
  fs::remove_all(dirs[0] / "blocks");
  EXPECT_TRUE(dev.ReadAt({&c, 1}, 1 * bs).ok());

  build(bs, 140 * bs, blocks, {all});
  Bundle b2 = open();
  Decoder d2 = decoder(b2);
  Device dev2(b2, d2, 140 * bs, bs);
  for (std::uint32_t n = 0; n < 129; n++) ASSERT_TRUE(dev2.ReadAt({&c, 1}, n * bs).ok()) << n;
  EXPECT_EQ(dev2.cachedBlocks(), 128u);
  EXPECT_FALSE(dev2.cached(0));
  EXPECT_TRUE(dev2.cached(1));
  EXPECT_TRUE(dev2.cached(128));
  // A read does not refresh a block's place: 1 is now the oldest and goes next.
  ASSERT_TRUE(dev2.ReadAt({&c, 1}, 1 * bs).ok());
  ASSERT_TRUE(dev2.ReadAt({&c, 1}, 129 * bs).ok());
  EXPECT_FALSE(dev2.cached(1));
  EXPECT_TRUE(dev2.cached(2));
}

TEST_F(ImageFixture, DeviceCacheIsBoundedByBytes) {
  const std::int64_t bs = 65536;
  buildPatterns(bs, 8);
  Bundle b = open();
  Decoder d = decoder(b);
  Device dev(b, d, 8 * bs, bs, 128, 3 * bs);
  char c;
  for (std::uint32_t n = 0; n < 8; n++) {
    ASSERT_TRUE(dev.ReadAt({&c, 1}, n * bs).ok());
    EXPECT_LE(dev.cachedBytes(), static_cast<std::size_t>(3 * bs));
  }
  EXPECT_EQ(dev.cachedBlocks(), 3u);
  EXPECT_TRUE(dev.cached(7));
  EXPECT_FALSE(dev.cached(4));

  // A limit below one block still keeps the newest block.
  Device small(b, d, 8 * bs, bs, 128, 1000);
  ASSERT_TRUE(small.ReadAt({&c, 1}, 0).ok());
  ASSERT_TRUE(small.ReadAt({&c, 1}, bs).ok());
  EXPECT_EQ(small.cachedBlocks(), 1u);
  EXPECT_TRUE(small.cached(1));
}

TEST_F(ImageFixture, DeviceFailedBlockIsNotKeptAndIsTriedAgain) {
  const std::int64_t bs = 4096;
  build(bs, 4 * bs, {{0, pattern(0, bs)}, {2, pattern(2, bs)}}, {{0, 2}});
  const std::string good = readFile(dirs[0] / "blocks" / BlockName(2));
  tamper(0, 2);
  Bundle b = open();
  Decoder d = decoder(b);
  Device dev(b, d, 4 * bs, bs);
  std::string buf(2 * bs, '\0');
  // From the middle of block 1 (absent) into block 2 (damaged).
  auto r = dev.ReadAt(std::span<char>(buf.data(), buf.size()), bs + 100);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.n, static_cast<std::size_t>(bs - 100));
  EXPECT_NE(r.error->text().find("block 00000002"), std::string::npos) << r.error->text();
  EXPECT_FALSE(dev.cached(2));
  writeFile(dirs[0] / "blocks" / BlockName(2), good);
  r = dev.ReadAt(std::span<char>(buf.data(), buf.size()), bs + 100);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(buf == volume.substr(bs + 100, 2 * bs));
}

// Bytes this process has read from files so far.
std::int64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t v = 0;
  while (io >> key >> v)
    if (key == "rchar:") return v;
  return -1;
}

TEST_F(ImageFixture, DeviceDecodesABlockOnceForReadersThatWantItAtOnce) {
  const std::int64_t bs = 8 << 20;
  build(bs, bs, {{0, pattern(0, bs)}}, {{0}});
  Bundle b = open();
  Decoder d = decoder(b);
  Device dev(b, d, bs, bs);
  const std::int64_t before = bytesRead();
  ASSERT_GE(before, 0);
  std::atomic<int> bad{0};
  {
    std::latch go(8);
    std::vector<std::jthread> readers;
    for (int t = 0; t < 8; t++)
      readers.emplace_back([&] {
        go.arrive_and_wait();
        auto blk = dev.block(0);
        if (!blk || !*blk || **blk != volume) bad++;
      });
  }
  EXPECT_EQ(bad.load(), 0);
  // One read of the block file, not one per reader.
  EXPECT_LT(bytesRead() - before, bs + bs / 2);
}

TEST_F(ImageFixture, DeviceSourceDecodesAheadOfReadsInOrder) {
  const std::int64_t bs = 4096;
  buildPatterns(bs, 16);
  Bundle b = open();
  Decoder d = decoder(b);
  Device dev(b, d, 16 * bs, bs);
  DeviceSource src(dev);
  std::string buf(bs, '\0');
  // A read that does not go on from the block before it decodes nothing ahead.
  ASSERT_TRUE(src.ReadAt({buf.data(), buf.size()}, 8 * bs).error == std::nullopt);
  ASSERT_TRUE(src.ReadAt({buf.data(), buf.size()}, 0).error == std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(dev.cached(1));
  EXPECT_FALSE(dev.cached(9));
  // One that does has the next blocks decoded without being asked.
  ASSERT_TRUE(src.ReadAt({buf.data(), buf.size()}, bs).error == std::nullopt);
  EXPECT_TRUE(buf == volume.substr(bs, bs));
  for (int i = 0; i < 500 && !(dev.cached(2) && dev.cached(5)); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(dev.cached(2));
  EXPECT_TRUE(dev.cached(5));
  EXPECT_FALSE(dev.cached(6));
}

TEST_F(ImageFixture, DeviceServesConcurrentReaders) {
  const std::int64_t bs = 4096;
  std::mt19937 rng(11);
  std::map<std::uint32_t, std::string> blocks;
  std::vector<std::uint32_t> all;
  for (std::uint32_t n = 0; n < 64; n++) {
    if (n % 3 == 2) continue;
    std::string s(bs, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    blocks[n] = s, all.push_back(n);
  }
  build(bs, 64 * bs - 123, blocks, {all});
  Bundle b = open();
  Decoder d = decoder(b);
  Device dev(b, d, m.blocks.size_bytes, bs, 16, 16 * bs);  // small, so blocks come and go
  std::atomic<int> bad{0};
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 8; t++)
      readers.emplace_back([&, t] {
        std::mt19937 r(static_cast<unsigned>(t));
        std::string buf;
        for (int i = 0; i < 300; i++) {
          std::int64_t off = r() % static_cast<std::uint32_t>(m.blocks.size_bytes);
          buf.assign(r() % (3 * bs), '\0');
          auto res = dev.ReadAt(std::span<char>(buf.data(), buf.size()), off);
          if (res.error || buf.substr(0, res.n) != volume.substr(static_cast<std::size_t>(off), res.n)) bad++;
        }
      });
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(dev.cachedBlocks(), 16u);
}

}  // namespace
}  // namespace vorn::exports
