#include "cli/internal/zip/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "tests/support/zip.hpp"

namespace vorn::zip {
namespace {

using namespace testing;

// An archive open for the test's lifetime.
struct Opened {
  int fd = -1;
  std::optional<ZipArchive> zip;
  sys::Error err;
  explicit Opened(const fs::path& p) {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    auto z = ZipArchive::open(fd, static_cast<std::uint64_t>(st.st_size));
    if (z) zip = std::move(*z);
    else err = z.error();
  }
  ~Opened() { ::close(fd); }
  const ZipEntry* entry(const std::string& name) const {
    for (const auto& e : zip->entries())
      if (e.name == name) return &e;
    return nullptr;
  }
  std::string read(const std::string& name) const {
    auto r = zip->read(*entry(name));
    return r ? *r : "ERROR: " + r.error().text();
  }
  std::string streamed(const std::string& name) const {
    auto s = zip->stream(*entry(name));
    if (!s) return "ERROR: " + s.error().text();
    std::string out;
    char buf[7];  // odd size: many short reads
    for (;;) {
      auto n = (*s)->read(buf, sizeof buf);
      if (!n) return "ERROR: " + n.error().text();
      if (*n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
};

class ZipTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("zip")) GTEST_SKIP() << "zip not installed";
    writeFile(tmp / "src/blocks/00000000", std::string(5000, 'a'));
    writeFile(tmp / "src/blocks/00000001", "short block");
    writeFile(tmp / "src/vorn-export.json", "{}\n");
    writeFile(tmp / "src/empty", "");
  }
  TempDir tmp;
};

TEST_F(ZipTools, StoredEntriesFromZipAreReadInPlace) {
  for (std::string flags : {"-0", "-0 -fz"}) {
    fs::path z = tmp / "part.zip";
    fs::remove(z);
    ASSERT_EQ(sh("cd " + (tmp / "src").string() + " && zip -q -r " + flags + " -X " + z.string() + " ."), 0);
    Opened o(z);
    ASSERT_TRUE(o.zip) << flags << ": " << o.err.text();
    ASSERT_TRUE(o.entry("blocks/00000000")) << flags;
    EXPECT_EQ(o.entry("blocks/00000000")->method, 0);
    EXPECT_EQ(o.read("blocks/00000000"), std::string(5000, 'a')) << flags;
    EXPECT_EQ(o.streamed("blocks/00000001"), "short block") << flags;
    EXPECT_EQ(o.read("vorn-export.json"), "{}\n");
    EXPECT_EQ(o.read("empty"), "");
  }
}

TEST_F(ZipTools, DeflatedEntriesAreCheckedAgainstTheirCRC) {
  fs::path z = tmp / "deflated.zip";
  ASSERT_EQ(sh("cd " + (tmp / "src").string() + " && zip -q -r -9 -X " + z.string() + " ."), 0);
  Opened o(z);
  ASSERT_TRUE(o.zip);
  EXPECT_EQ(o.entry("blocks/00000000")->method, 8);
  EXPECT_EQ(o.read("blocks/00000000"), std::string(5000, 'a'));
  EXPECT_EQ(o.streamed("blocks/00000000"), std::string(5000, 'a'));

  // Flip the stored CRC in the central directory: the stream's end says so.
  std::string bytes = readFile(z);
  std::size_t cd = bytes.find("PK\x01\x02");
  while (cd != std::string::npos && bytes.compare(cd + 46, 15, "blocks/00000000") != 0) cd = bytes.find("PK\x01\x02", cd + 4);
  ASSERT_NE(cd, std::string::npos);
  bytes[cd + 16] ^= 1;
  writeFile(tmp / "badcrc.zip", bytes);
  Opened bad(tmp / "badcrc.zip");
  ASSERT_TRUE(bad.zip);
  EXPECT_EQ(bad.read("blocks/00000000"), "ERROR: zip: checksum error");

  // An entry that inflates to more than the directory declares stops at the
  // declared size: nothing past it is handed out or held.
  bytes = readFile(z);
  bytes[cd + 24] = 100, bytes[cd + 25] = 0, bytes[cd + 26] = 0, bytes[cd + 27] = 0;
  writeFile(tmp / "long.zip", bytes);
  Opened lying(tmp / "long.zip");
  ASSERT_TRUE(lying.zip);
  EXPECT_EQ(lying.read("blocks/00000000"), "ERROR: zip: not a valid zip file");
  auto s = lying.zip->stream(*lying.entry("blocks/00000000"));
  ASSERT_TRUE(s);
  std::size_t got = 0;
  char buf[7];
  for (;;) {
    auto n = (*s)->read(buf, sizeof buf);
    if (!n) {
      EXPECT_EQ(n.error().text(), "zip: not a valid zip file");
      break;
    }
    ASSERT_NE(*n, 0u) << "the stream ended without an error";
    got += *n;
  }
  EXPECT_LE(got, 100u);
}

TEST(Zip, PythonStreamedArchive) {
  if (!have("python3")) GTEST_SKIP() << "python3 not installed";
  TempDir tmp;
  // Written to a pipe: no seeking back, so sizes and CRCs follow in data descriptors.
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_STORED)\n"
      "z.writestr('blocks/00000000', b'x' * 3000)\n"
      "with z.open('index.jsonl', 'w', force_zip64=True) as f: f.write(b'line\\n')\n"
      "z.close()\n";
  writeFile(tmp / "mk.py", script);
  ASSERT_EQ(sh("python3 " + (tmp / "mk.py").string() + " | cat > " + (tmp / "s.zip").string()), 0);
  Opened o(tmp / "s.zip");
  ASSERT_TRUE(o.zip) << o.err.text();
  EXPECT_TRUE(o.entry("blocks/00000000")->flags & zipfmt::kFlagDataDescriptor);
  EXPECT_EQ(o.read("blocks/00000000"), std::string(3000, 'x'));
  EXPECT_EQ(o.read("index.jsonl"), "line\n");
}

TEST(Zip, MoreThan65535Entries) {
  if (!have("python3")) GTEST_SKIP() << "python3 not installed";
  TempDir tmp;
  writeFile(tmp / "mk.py",
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
            "    for i in range(70000): z.writestr('blocks/%08x' % i, b'%d' % i)\n");
  ASSERT_EQ(sh("python3 " + (tmp / "mk.py").string() + " " + (tmp / "many.zip").string()), 0);
  Opened o(tmp / "many.zip");
  ASSERT_TRUE(o.zip) << o.err.text();
  ASSERT_EQ(o.zip->entries().size(), 70000u);
  EXPECT_EQ(o.read("blocks/00011169"), "69993");
}

// ---- archives built byte by byte: Zip64 sizes and offsets, damage ---------------
// The end record and its comment end the archive; bytes after them, or
// between the directory and its end record, are damage however they came.
TEST_F(ZipTools, BytesAfterTheEndAreDamage) {
  fs::path z = tmp / "part.zip";
  ASSERT_EQ(sh("cd " + (tmp / "src").string() + " && zip -q -r -0 -X " + z.string() + " . && echo 'a comment' | zip -q -z " +
               z.string()),
            0);
  const std::string whole = readFile(z);
  {
    Opened o(z);
    ASSERT_TRUE(o.zip) << "a commented archive: " << o.err.text();
  }
  const std::size_t end = whole.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  struct Case {
    std::string name, bytes, err;
  } cases[] = {
      {"stray bytes", whole + std::string(3000, 'x'), "zip: 3000 bytes follow the end of the archive"},
      {"a second copy", whole + whole, "zip: " + std::to_string(whole.size()) + " bytes between the central directory and its end record"},
      {"the end again", whole + whole.substr(end), "zip: " + std::to_string(whole.size() - end) + " bytes between the central directory and its end record"},
  };
  for (const auto& c : cases) {
    writeFile(tmp / "bad.zip", c.bytes);
    Opened o(tmp / "bad.zip");
    EXPECT_FALSE(o.zip) << c.name;
    EXPECT_EQ(o.err.text(), c.err) << c.name;
  }
}


TEST(Zip, Zip64SizesAndOffsetsPastFourGiB) {
  TempDir tmp;
  std::vector<HandEntry> es = {{"blocks/00000000", (4ull << 30) + 12345, "head"}, {"index.jsonl", 6, "after\n"}};
  buildZip64(tmp / "big.zip", es);
  Opened o(tmp / "big.zip");
  ASSERT_TRUE(o.zip) << o.err.text();
  EXPECT_EQ(o.entry("blocks/00000000")->uncompressedSize, (4ull << 30) + 12345);
  EXPECT_GT(o.entry("index.jsonl")->localHeaderOffset, 4ull << 30);
  EXPECT_EQ(o.read("index.jsonl"), "after\n");
  EXPECT_EQ(o.streamed("index.jsonl"), "after\n");
}

TEST(Zip, StoredEntryCutShortIsAnErrorNotPadding) {
  TempDir tmp;
  // The entry is declared 1 MiB long, but the archive ends long before that.
  std::vector<HandEntry> past = {{"blocks/00000000", 1 << 20, std::string(100, 'b')}};
  buildZip64(tmp / "past.zip", past, /*truncateLast=*/true);
  Opened p(tmp / "past.zip");
  ASSERT_TRUE(p.zip) << p.err.text();
  std::string r = p.read("blocks/00000000");
  EXPECT_TRUE(r.starts_with("ERROR: unexpected EOF")) << r.substr(0, 80);
  std::string s = p.streamed("blocks/00000000");
  EXPECT_TRUE(s.starts_with("ERROR: unexpected EOF")) << s.substr(0, 80);
}

TEST(Zip, NotAnArchive) {
  TempDir tmp;
  for (std::string content : {std::string(""), std::string("PK"), std::string(100000, 'x')}) {
    writeFile(tmp / "x.zip", content);
    Opened o(tmp / "x.zip");
    EXPECT_FALSE(o.zip);
    EXPECT_EQ(o.err.text(), "zip: not a valid zip file");
  }
}

}  // namespace
}  // namespace vorn::zip
