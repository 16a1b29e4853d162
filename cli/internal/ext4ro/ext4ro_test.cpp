// The reader against filesystems that mke2fs, debugfs and e2fsck made from
// folders written here: every file, folder and symlink read back must equal
// the source, for each layout mkfs can choose.
#include "cli/internal/ext4ro/ext4ro.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "cli/internal/ext4ro/crc32c.hpp"
#include "cli/internal/ext4ro/journal.hpp"
#include "cli/internal/sys/fd.hpp"

namespace vorn::ext4ro {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

int sh(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string randomText(std::size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + r() % 26);
  return s;
}

struct Tmp {
  fs::path path;
  Tmp() {
    std::string t = (fs::temp_directory_path() / "vorn-ext4ro-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Tmp() { fs::remove_all(path); }
};

// A source folder with what the reader must handle: nested folders, empty
// and large files, a sparse file, fast and slow symlinks, a FIFO, and a file
// whose data lies in many separate runs (an extent tree below the inode).
void makeSource(const fs::path& src) {
  fs::create_directories(src / "docs/deep/er");
  fs::create_directories(src / "empty-dir");
  writeFile(src / "docs/readme.txt", "what the volume holds\n");
  writeFile(src / "docs/deep/er/big.bin", randomText(3 * 1024 * 1024 + 17, 1));
  writeFile(src / "empty", "");
  {
    std::ofstream f(src / "sparse", std::ios::binary);
    f.seekp(5 << 20);
    f << "end";
  }
  {
    // Every other 64 KiB written: dozens of extents, more than the inode holds.
    std::ofstream f(src / "islands", std::ios::binary);
    for (int i = 0; i < 40; i++) {
      f.seekp(static_cast<std::streamoff>(i) * 2 * 65536);
      f << randomText(65536, 100 + i);
    }
  }
  fs::create_symlink("docs/readme.txt", src / "fast-link");
  fs::create_symlink(std::string(80, 'x') + "/target", src / "slow-link");
  ::mkfifo((src / "fifo").c_str(), 0644);
}

// Reads the whole tree below inode `dir` into a map: path -> content, link
// text ("-> target") or "<dir>".
void walk(const FS& f, std::uint32_t dir, const std::string& rel, std::map<std::string, std::string>& out) {
  auto in = f.Inode(dir);
  ASSERT_TRUE(in) << in.error().text();
  auto entries = in->ReadDir();
  ASSERT_TRUE(entries) << rel << ": " << entries.error().text();
  for (const auto& e : *entries) {
    if (rel.empty() && e.Name == "lost+found") continue;
    std::string path = rel + "/" + e.Name;
    ASSERT_EQ(e.Damage, "") << path;
    auto child = f.Inode(e.Inode);
    ASSERT_TRUE(child) << child.error().text();
    if (child->IsDir()) {
      out[path] = "<dir>";
      walk(f, e.Inode, path, out);
    } else if (child->IsSymlink()) {
      auto t = child->ReadLink();
      ASSERT_TRUE(t) << path << ": " << t.error().text();
      out[path] = "-> " + *t;
    } else if (child->IsRegular()) {
      auto rd = child->Open();
      ASSERT_TRUE(rd) << path << ": " << rd.error().text();
      std::string data(static_cast<std::size_t>(rd->Size()) + 10, '\0');
      ReadResult r = rd->ReadAt(data, 0);
      ASSERT_FALSE(r.error) << path;
      EXPECT_TRUE(r.eof) << path;  // the buffer runs past the end
      data.resize(r.n);
      out[path] = data;
    } else {
      out[path] = "<other>";
    }
  }
}

std::map<std::string, std::string> expected(const fs::path& src) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    const std::string path = "/" + p.lexically_relative(src).string();
    const auto st = fs::symlink_status(p);
    if (fs::is_symlink(st)) out[path] = "-> " + fs::read_symlink(p).string();
    else if (fs::is_directory(st)) out[path] = "<dir>";
    else if (fs::is_regular_file(st)) out[path] = readFile(p);
    else out[path] = "<other>";
  }
  return out;
}

class Image : public ::testing::Test {
 protected:
  // mke2fs -d src with the given options; the image stays open as the source.
  bool make(const std::string& opts, std::int64_t size = 64 << 20) {
    img = tmp.path / "fs.img";
    fs::remove(img);
    if (sh("truncate -s " + std::to_string(size) + " " + img.string()) != 0) return false;
    if (sh("mke2fs -q -F " + opts + " -d " + src.string() + " " + img.string()) != 0) return false;
    return reopen();
  }
  bool reopen() {
    fd = sys::Fd(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
    source.emplace(fd.get());
    return fd.valid();
  }
  void SetUp() override {
    if (sh("command -v mke2fs") != 0 || sh("command -v debugfs") != 0) GTEST_SKIP() << "e2fsprogs is not installed";
    src = tmp.path / "src";
    makeSource(src);
  }

  Tmp tmp;
  fs::path src, img;
  sys::Fd fd;
  std::optional<FileSource> source;
};

TEST_F(Image, EveryLayoutReadsBackAsTheSource) {
  const auto want = expected(src);
  for (std::string opts : {"-t ext4 -b 1024 -O 64bit,metadata_csum", "-t ext4 -b 4096", "-t ext4 -b 65536",
                           "-t ext4 -b 4096 -O ^64bit"}) {
    SCOPED_TRACE(opts);
    ASSERT_TRUE(make(opts, opts.find("65536") != std::string::npos ? 256 << 20 : 64 << 20));
    auto f = FS::Open(*source, static_cast<std::int64_t>(fs::file_size(img)));
    ASSERT_TRUE(f) << f.error().text();
    if (opts.find("1024") != std::string::npos) {
      EXPECT_EQ(f->blockSize(), 1024);
      EXPECT_EQ(f->descSize(), 64);
    }
    if (opts.find("^64bit") != std::string::npos) {
      EXPECT_EQ(f->descSize(), 32);
    }
    std::map<std::string, std::string> got;
    walk(*f, kRootInode, "", got);
    for (const auto& [path, content] : got) EXPECT_TRUE(want.contains(path)) << "only in the image: " << path;
    for (const auto& [path, content] : want) {
      auto it = got.find(path);
      ASSERT_NE(it, got.end()) << path;
      EXPECT_TRUE(it->second == content) << path << " differs (" << it->second.size() << " bytes, want " << content.size() << ")";
    }
    // The islands file needed an index level below the inode.
    auto root = f->Inode(kRootInode);
    auto entries = root->ReadDir();
    for (const auto& e : *entries)
      if (e.Name == "islands") {
        auto in = f->Inode(e.Inode);
        EXPECT_NE(in->block[6] | in->block[7], 0) << "expected an extent tree of depth 1 or more";
        EXPECT_GE(in->extents()->size(), 40u);
      }
  }
}

TEST_F(Image, HashedDirectoriesAndUninitialisedExtents) {
  fs::create_directories(src / "many");
  for (int i = 0; i < 600; i++) writeFile(src / "many" / ("file-with-a-long-name-" + std::to_string(i)), std::to_string(i));
  ASSERT_TRUE(make("-t ext4 -b 1024"));
  ASSERT_LE(sh("e2fsck -fyD " + img.string()), 1);  // 1: the folders were optimised
  ASSERT_EQ(sh("debugfs -w -R 'fallocate /sparse 100 300' " + img.string()), 0);
  ASSERT_TRUE(reopen());
  auto f = FS::Open(*source, static_cast<std::int64_t>(fs::file_size(img)));
  ASSERT_TRUE(f) << f.error().text();
  std::map<std::string, std::string> got;
  walk(*f, kRootInode, "", got);
  int many = 0;
  for (const auto& [path, content] : got)
    if (path.starts_with("/many/")) {
      many++;
      EXPECT_EQ(content, path.substr(path.rfind('-') + 1)) << path;
    }
  EXPECT_EQ(many, 600);
  EXPECT_TRUE(got["/sparse"] == readFile(src / "sparse"));
  bool uninit = false;
  auto entries = f->Inode(kRootInode)->ReadDir();
  for (const auto& e : *entries) {
    if (e.Name != "sparse") continue;
    auto ext = f->Inode(e.Inode)->extents();
    for (const auto& x : *ext) uninit = uninit || !x.init;
  }
  EXPECT_TRUE(uninit);
}

TEST_F(Image, UnsupportedFilesystemsAreRefused) {
  struct Case {
    std::string opts, err;
  } cases[] = {
      {"-t ext3", "filesystem does not use extents (not made by ext4's mkfs); not supported"},
      {"-t ext4 -O meta_bg,^resize_inode", "unsupported: meta block groups (meta_bg)"},
      {"-t ext4 -O bigalloc -C 16384", "unsupported: bigalloc (blocks allocated in clusters)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(make(c.opts)) << c.opts;
    auto f = FS::Open(*source, 0);
    ASSERT_FALSE(f) << c.opts;
    EXPECT_EQ(f.error().text(), c.err);
    EXPECT_EQ(f.error().is<Unsupported>(), c.err.starts_with("unsupported")) << c.opts;
  }
}

// Superblock fields patched by hand: what the reader refuses, and how.
TEST_F(Image, DamagedSuperblocks) {
  ASSERT_TRUE(make("-t ext4 -b 4096 -O metadata_csum"));
  const std::string pristine = readFile(img);
  auto patched = [&](std::size_t at, std::string bytes) {
    std::string s = pristine;
    s.replace(1024 + at, bytes.size(), bytes);
    writeFile(img, s);
    reopen();
    return FS::Open(*source, static_cast<std::int64_t>(s.size()));
  };
  struct Case {
    std::size_t at;
    std::string bytes, err;
  } cases[] = {
      {56, std::string("\x53\xee", 2), "not an ext2/3/4 filesystem (bad superblock magic)"},
      {24, std::string("\x07\0\0\0", 4), "unreasonable block size (log 7)"},
      {88, std::string("\x64\0", 2), "unsupported: inode size 100"},
      {40, std::string("\0\0\0\0", 4), "superblock has no inodes"},
      // Any other field changed: the volume's name.
      {120, "X", "the superblock's checksum does not match: the filesystem is damaged"},
  };
  for (const auto& c : cases) {
    auto f = patched(c.at, c.bytes);
    ASSERT_FALSE(f) << c.err;
    EXPECT_EQ(f.error().text(), c.err);
  }
  // Inode numbers: 0 and one past the count are out of range, the count itself is not.
  auto f = patched(0, pristine.substr(1024, 4));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->Inode(0).error().text(), "inode 0 is out of range");
  EXPECT_EQ(f->Inode(f->inodeCount() + 1).error().text(), fmt::format("inode {} is out of range", f->inodeCount() + 1));
  EXPECT_TRUE(f->Inode(f->inodeCount()));
  // A source too short for the superblock.
  writeFile(img, pristine.substr(0, 1500));
  reopen();
  auto cut = FS::Open(*source, 1500);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "reading the superblock: unexpected EOF");
}

// A directory whose size says terabytes but whose one extent holds one
// block: it lists that block's entries at once instead of walking the hole,
// and the hole, which no directory has, as one item of damage.
TEST_F(Image, DirectoryIsReadOverItsExtentsNotItsSize) {
  ASSERT_TRUE(make("-t ext4 -b 4096"));
  ASSERT_EQ(sh("debugfs -w -R 'sif /docs size 0x40000000000' " + img.string()), 0);
  ASSERT_TRUE(reopen());
  auto f = FS::Open(*source, static_cast<std::int64_t>(fs::file_size(img)));
  ASSERT_TRUE(f);
  std::uint32_t docs = 0;
  auto root = f->Inode(kRootInode)->ReadDir();
  for (const auto& e : root.value())
    if (e.Name == "docs") docs = e.Inode;
  auto entries = f->Inode(docs)->ReadDir();
  ASSERT_TRUE(entries) << entries.error().text();
  std::vector<std::string> names, damage;
  for (const auto& e : *entries) (e.Damage.empty() ? names : damage).push_back(e.Damage.empty() ? e.Name : e.Damage);
  EXPECT_THAT(names, ::testing::Contains("readme.txt"));
  EXPECT_EQ(damage, std::vector<std::string>{"directory blocks 1 to 1073741823: not mapped (a hole, which no directory "
                                             "has); no entries can be read there"});
}

// A size is taken only up to what a file of the filesystem can hold (2^32
// blocks); past it (a size with its top bit set reads as negative) the
// inode is refused when read, before anything sizes a buffer by it.
TEST_F(Image, InodeSizesPastWhatAFileCanHoldAreRefused) {
  struct Case {
    std::string size;
    bool ok;
  } cases[] = {{"0x100000000000", true}, {"0x100000000001", false}, {"0x8000000000000006", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(make("-t ext4 -b 4096"));
    ASSERT_EQ(sh("debugfs -w -R 'sif /docs/readme.txt size " + c.size + "' " + img.string()), 0);
    ASSERT_TRUE(reopen());
    auto f = FS::Open(*source, static_cast<std::int64_t>(fs::file_size(img)));
    ASSERT_TRUE(f);
    auto inodeOf = [&](std::uint32_t dir, const std::string& name) -> std::uint32_t {
      auto entries = f->Inode(dir)->ReadDir();
      for (const auto& e : entries.value())
        if (e.Name == name) return e.Inode;
      return 0;
    };
    const std::uint32_t readme = inodeOf(inodeOf(kRootInode, "docs"), "readme.txt");
    auto in = f->Inode(readme);
    EXPECT_EQ(in.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(static_cast<std::uint64_t>(in->Size), std::stoull(c.size, nullptr, 16));
    } else {
      EXPECT_EQ(in.error().text(), fmt::format("inode {}: size {} is out of range (0 to 17592186044416)", readme,
                                               std::stoull(c.size, nullptr, 16)));
    }
  }
}

// CRC-32C as ext4 chains it: the check value of the standard CRC-32C, one
// bit at a time as the definition goes, by the processor's instruction and
// by tables alike, over every length and alignment of a short buffer.
TEST(Crc32c, MatchesTheDefinition) {
  EXPECT_EQ(~crc32c(~0u, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(~crc32cByTables(~0u, "123456789", 9), 0xE3069283u);
  auto byBits = [](std::uint32_t crc, const unsigned char* p, std::size_t n) {
    while (n--) {
      crc ^= *p++;
      for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (crc & 1 ? 0x82F63B78u : 0);
    }
    return crc;
  };
  const std::string data = randomText(300, 9);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (std::size_t at = 0; at < 9; at++)
    for (std::size_t n = 0; n + at <= 200; n++) {
      const std::uint32_t want = byBits(0x12345678u, p + at, n);
      ASSERT_EQ(crc32c(0x12345678u, p + at, n), want) << at << " " << n;
      ASSERT_EQ(crc32cByTables(0x12345678u, p + at, n), want) << at << " " << n;
    }
  // Chained: a piece at a time gives the whole.
  EXPECT_EQ(crc32c(crc32c(~0u, p, 100), p + 100, 200), crc32c(~0u, p, 300));
}

// Bytes in memory as a source.
class Bytes : public Source {
 public:
  explicit Bytes(std::string b) : b_(std::move(b)) {}
  ReadResult ReadAt(std::span<char> buf, std::int64_t off) const override {
    ReadResult r;
    const auto at = static_cast<std::size_t>(off);
    r.n = at >= b_.size() ? 0 : std::min(buf.size(), b_.size() - at);
    if (r.n > 0) std::memcpy(buf.data(), b_.data() + at, r.n);
    r.eof = r.n < buf.size();
    return r;
  }

 private:
  std::string b_;
};

// Every read through a replayed source, at any offset and of any length,
// gives the blocks with a copy as their copy (an escaped one beginning with
// the journal's magic number again) and the rest as they stand.
TEST(ReplaySource, ReadsEachBlockWithACopyFromIt) {
  constexpr std::size_t bs = 1024;
  std::string below = randomText(9 * bs, 5);
  std::string want = below;
  const std::vector<journal::Copy> copies = {{1, 6, true}, {2, 7, false}, {4, 8, true}};
  for (const auto& c : copies) {
    want.replace(c.home * bs, bs, below, c.copy * bs, bs);
    if (c.escaped) want.replace(c.home * bs, 4, "\xC0\x3B\x39\x98");
  }
  Bytes src(below);
  journal::ReplaySource over(src, bs, copies);
  for (std::size_t off = 0; off < want.size(); off += 7) {
    for (std::size_t len : {std::size_t{1}, std::size_t{3}, std::size_t{500}, bs, 3 * bs + 5, want.size()}) {
      std::string got(len, '\0');
      ReadResult r = over.ReadAt(got, static_cast<std::int64_t>(off));
      ASSERT_FALSE(r.error) << off << "+" << len;
      const std::size_t n = std::min(len, want.size() - off);
      ASSERT_EQ(r.n, n) << off << "+" << len;
      EXPECT_EQ(r.eof, n < len) << off << "+" << len;
      ASSERT_EQ(got.substr(0, n), want.substr(off, n)) << off << "+" << len;
    }
  }
}

TEST(Crc32be, MatchesTheDefinition) {
  // CRC-32/MPEG-2 (this polynomial, unreflected, from ~0, not inverted) of "123456789".
  EXPECT_EQ(journal::crc32be(~0u, "123456789", 9), 0x0376E6E7u);
  EXPECT_EQ(journal::crc32be(journal::crc32be(~0u, "1234", 4), "56789", 5), 0x0376E6E7u);
}

}  // namespace
}  // namespace vorn::ext4ro
