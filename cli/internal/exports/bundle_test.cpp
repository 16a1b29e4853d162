/*
 * Builds small exports on disk, damages them in chosen ways, and checks what opening, checking,
 * verifying and reading a bundle then report, mostly down to the exact message text. The
 * ThreeParts fixture writes three part directories into a temporary folder and keeps the plain
 * block contents, so tests can compare decoded blocks with what went in. Tests alter those
 * directories, or zip them, before or after OpenBundle, and the order matters: a copy or zip holds
 * what the folder held at that moment. Two more tests build their own single-part exports, one of
 * them from stored s3backer blocks, to cover entry names and decryption.
 */
#include "cli/internal/exports/bundle.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <thread>

#include "cli/internal/text/sha256.hpp"
#include "tests/support/bundle.hpp"

namespace vorn::exports {
namespace {

using namespace testing;

// The trailing slash lets callers append a relative file name directly.
const std::string kData = std::string(VORN_SOURCE_DIR) + "/cli/internal/exports/testdata/";

// Counts the entries of /proc/self/fd, so it needs Linux. The total includes "." and ".." and the
// descriptor opendir itself holds, so a single result means little; compare two calls, where these
// extras cancel out.
int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d)) n++;
  ::closedir(d);
  return n;
}

// The buffer starts at ZSTD_compressBound, the worst-case size, so compression cannot run out of
// room; the second resize cuts it to the bytes really written.
std::string zstd(std::string_view s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
  return out;
}

// Repeatable bytes that depend on the block number, so a block returned under the wrong number is
// noticed: block 0 begins 0, 31, 62 and block 1 begins 7, 38, 69. The values stay within 0 to 250
// and repeat every 251 bytes.
std::string pattern(std::uint32_t n, std::size_t len) {
  std::string s(len, '\0');
  for (std::size_t i = 0; i < len; i++) s[i] = static_cast<char>((i * 31 + n * 7) % 251);
  return s;
}

// A 3-part export of a 10-block volume (4096-byte blocks, last block short):
// part 1 blocks 0 and 1, part 2 blocks 3 and 4 (2 never stored), part 3 block 9.
class ThreeParts : public ::testing::Test {
 protected:
  // Fills the manifest completely before any part is written, because each part gets a copy of the
  // whole manifest and the copies must agree on everything but the part number.
  void SetUp() override {
    m.vorn_export = 1;
    m.export_id = "feedfacecafebeef";
    m.created_at = "2026-01-02T03:04:05Z";
    m.tool = "vorn test";
    m.volume = {"db1", "hub", "db1/", "", "", 0, 0, std::nullopt};
    // Ten blocks of 4096 bytes with the last cut to 1000 make a volume of 9 * 4096 + 1000 = 37864
    // bytes; five of the ten are stored.
    m.blocks = {4096, 4096 * 9 + 1000, 10, 5, 0};
    m.encryption.scheme = "none";
    plain[0] = pattern(0, 4096);
    plain[1] = pattern(1, 4096);
    // A block of zeros that is stored nevertheless. It must read back as a value, unlike block 2,
    // which also stands for zeros but has no entry and reads as nothing.
    plain[3] = std::string(4096, '\0');
    plain[4] = pattern(4, 2000);  // stored short: read back padded
    plain[9] = pattern(9, 1000);
    std::map<std::uint32_t, StoredBlock> stored;
    for (auto& [n, p] : plain) {
      // Odd blocks (1, 3, 9) are stored compressed and even ones (0, 4) as they are, so both forms
      // pass through each whole-export test. Block 3's stored size therefore depends on the zstd
      // library, and tests match it with a pattern.
      if (n % 2) stored[n] = {zstd(p), "zstd", "", ""};
      else stored[n] = {p, "", "", ""};
    }
    groups = {{{0, stored[0]}, {1, stored[1]}}, {{3, stored[3]}, {4, stored[4]}}, {{9, stored[9]}}};
    std::uint32_t firsts[] = {0, 3, 9}, lasts[] = {1, 4, 9};
    for (int i = 0; i < 3; i++) {
      PartInfo pi;
      // Part numbers count from 1, while groups, dirs and m.parts are indexed from 0: part 3 is
      // dirs[2].
      pi.n = i + 1;
      pi.dir = PartDirName("db1", m.export_id, i + 1, 3);
      pi.blocks = static_cast<std::int64_t>(groups[i].size());
      pi.bytes = storedBytes(groups[i]);
      pi.first_block = firsts[i];
      pi.last_block = lasts[i];
      m.parts.push_back(pi);
    }
    // A second loop, since writePartDir is handed m with its full list of parts; writing inside
    // the first loop would give part 1 a manifest that names only itself.
    for (int i = 0; i < 3; i++) {
      dirs.push_back(tmp / "media" / m.parts[i].dir);
      // The two control files per part enter the checksum list, and so the file count that the
      // verify test expects.
      writePartDir(dirs.back(), m, i + 1, groups[i], {{"keycheck.json", "{}"}, {"manifest.json", "{\"vorn_volume_manifest\":1}"}});
    }
  }

  // Zips part i (counted from 0) from inside its folder, so entry names are relative to the part.
  // Pass an absolute folder, because the shell changes directory first. The zip tool updates an
  // archive that already exists, so a changed part needs a different folder to get a fresh zip.
  std::string zipPart(int i, const fs::path& where) {
    fs::path z = where / (m.parts[i].dir + ".zip");
    fs::create_directories(where);
    EXPECT_EQ(sh("cd " + dirs[i].string() + " && zip -q -r -0 -X " + z.string() + " ."), 0);
    return z.string();
  }

  // Reads blocks 0 to 11, two past the end of the ten-block volume, and expects a value for
  // exactly the numbers in present and an empty result, not an error, for the others. A failing
  // ASSERT here leaves this helper but not the test that called it.
  void expectBlocks(const Bundle& b, const std::vector<std::uint32_t>& present) {
    auto d = b.NewDecoder(nullptr);
    ASSERT_TRUE(d) << d.error().text();
    for (std::uint32_t n = 0; n < 12; n++) {
      auto r = b.ReadBlock(n, *d);
      ASSERT_TRUE(r) << n << ": " << r.error().text();
      bool want = std::find(present.begin(), present.end(), n) != present.end();
      ASSERT_EQ(r->has_value(), want) << n;
      if (!want) continue;
      std::string expect = plain[n];
      // Decoded blocks come back at full size: block 4 is its 2000 bytes plus 2096 zeros, block 9
      // its 1000 bytes plus 3096.
      expect.resize(4096, '\0');
      EXPECT_EQ(**r, expect) << n;
    }
  }

  TempDir tmp;
  Manifest m;
  // Contents by block number, before compression and padding. Blocks without a key are the ones
  // never stored; looking one up with [] would add it.
  std::map<std::uint32_t, std::string> plain;
  std::vector<std::map<std::uint32_t, StoredBlock>> groups;
  std::vector<fs::path> dirs;
};

TEST_F(ThreeParts, DirectoriesOpenVerifyAndRead) {
  auto b = OpenBundle({dirs[0].string(), dirs[1].string(), dirs[2].string()});
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->Parts.size(), 3u);
  EXPECT_TRUE(b->Missing.empty());
  EXPECT_EQ(b->Blocks(), (std::vector<std::uint32_t>{0, 1, 3, 4, 9}));
  auto r = b->Verify();
  ASSERT_TRUE(r) << r.error().text();
  // The streamed bad[0] is evaluated only when the expectation fails, which is when the list has a
  // first element.
  EXPECT_TRUE(r->bad.empty()) << r->bad[0];
  EXPECT_EQ(r->parts, 3);
  // That makes 20. SHA256SUMS does not list itself, so it is not among the hashed files.
  EXPECT_EQ(r->files, 5 + 3 * 5);  // blocks + index, 2 control files, manifest, README per part
  expectBlocks(*b, {0, 1, 3, 4, 9});
  // The checksum lists agree with sha256sum.
  if (have("sha256sum")) {
    for (const auto& d : dirs) EXPECT_EQ(sh("cd " + d.string() + " && sha256sum --quiet -c SHA256SUMS"), 0) << d;
  }
  // SHA256SUMS: README first, the manifest last, itself never.
  std::string sums = readFile(dirs[0] / "SHA256SUMS");
  EXPECT_NE(sums.find("  README.txt\n"), std::string::npos);
  EXPECT_LT(sums.find("README.txt"), sums.find("blocks/"));
  EXPECT_LT(sums.find("control/"), sums.find("index.jsonl"));
  EXPECT_TRUE(sums.ends_with("  vorn-export.json\n"));
  EXPECT_EQ(sums.find("SHA256SUMS"), std::string::npos);
}

TEST_F(ThreeParts, ZipPartsAndFoldersOfParts) {
  if (!have("zip")) GTEST_SKIP() << "zip not installed";
  // A folder holding two part directories and one zip part opens as three parts.
  fs::path mixed = tmp / "mixed";
  fs::create_directories(mixed);
  fs::copy(dirs[0], mixed / m.parts[0].dir, fs::copy_options::recursive);
  fs::copy(dirs[1], mixed / m.parts[1].dir, fs::copy_options::recursive);
  zipPart(2, mixed);
  // A stray file beside the parts must be passed over, not refused.
  writeFile(mixed / "notes.txt", "not a part");
  auto b = OpenBundle({mixed.string()});
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->Parts.size(), 3u);
  // The map is keyed by part number, so 3 is the part zipped from dirs[2].
  EXPECT_TRUE(b->Parts.at(3).Dir.ends_with(".zip"));
  auto r = b->Verify();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->bad.empty());
  expectBlocks(*b, {0, 1, 3, 4, 9});

  // All three as zip files, read from several threads at once.
  fs::path zips = tmp / "zips";
  std::vector<std::string> paths;
  for (int i = 0; i < 3; i++) paths.push_back(zipPart(i, zips));
  auto z = OpenBundle(paths);
  ASSERT_TRUE(z) << z.error().text();
  auto d = z->NewDecoder(nullptr).value();
  std::vector<std::jthread> ts;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      // Four threads do 50 rounds over five blocks, 1000 reads through one shared bundle and
      // decoder. Mismatches are only counted here and asserted once, after the threads have ended.
      for (int rep = 0; rep < 50; rep++)
        for (std::uint32_t n : {0u, 1u, 3u, 4u, 9u}) {
          auto r = z->ReadBlock(n, d);
          // The numbers looped over must already be keys of plain, since [] would otherwise insert
          // into a map that all four threads share.
          std::string expect = plain[n];
          expect.resize(4096, '\0');
          if (!r || !*r || **r != expect) wrong++;
        }
    });
  // Destroying a jthread joins it, so every read has finished before the counter is examined.
  ts.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(z->Verify()->bad.empty());
}

// Blocks 3 and 4 lie in the part left out. They read as nothing, just like block 2, so a caller
// can tell the cases apart only through Missing. Verify lists the absent part separately and does
// not count it as damage.
TEST_F(ThreeParts, MissingPartsReadAsAbsent) {
  auto b = OpenBundle({dirs[0].string(), dirs[2].string()});
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->Missing, std::vector<std::int64_t>{2});
  auto r = b->Verify();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->missing_parts, std::vector<std::int64_t>{2});
  EXPECT_TRUE(r->bad.empty());
  expectBlocks(*b, {0, 1, 9});
}

TEST_F(ThreeParts, OpeningErrors) {
  fs::path empty = tmp / "empty";
  fs::create_directories(empty);
  // The name alone makes this empty file a candidate zip part; it is refused when the archive is
  // read.
  writeFile(tmp / "nozip/x.zip", "");
  fs::path other = tmp / "other";
  // A different export that also calls its part number 1. The expected message names the differing
  // export, not a part given twice, so the identity of the export has to be compared before the
  // part number.
  Manifest m2 = m;
  m2.export_id = "0000111122223333";
  m2.volume.name = "db2";
  writePartDir(other, m2, 1, groups[0]);

  struct Case {
    std::string what;
    std::vector<std::string> paths;
    std::string message;
  } cases[] = {
      {"nothing", {}, "no export directory or zip file given"},
      {"empty folder", {empty.string()}, empty.string() + " is not an export part and holds none (no vorn-export.json)"},
      {"same part twice", {dirs[0].string(), (tmp / "media").string()},
       "part 1 given twice: " + dirs[0].string() + " and " + dirs[0].string()},
      {"two exports", {dirs[0].string(), other.string()},
       other.string() + " belongs to a different export (0000111122223333 of volume db2) than " + dirs[0].string() +
           " (feedfacecafebeef of db1)"},
  };
  for (const auto& c : cases) {
    // The count is taken again while the failed result is still in scope, so OpenBundle must have
    // released the sources it had opened by the time it returns the error.
    int before = openFds();
    auto b = OpenBundle(c.paths);
    ASSERT_FALSE(b) << c.what;
    EXPECT_EQ(b.error().text(), c.message) << c.what;
    EXPECT_EQ(openFds(), before) << c.what << ": a part source stayed open";
  }
  auto nz = OpenBundle({(tmp / "nozip/x.zip").string()});
  ASSERT_FALSE(nz);
  EXPECT_EQ(nz.error().text(), (tmp / "nozip/x.zip").string() + " is not a readable zip file: zip: not a valid zip file");

  if (have("zip")) {
    writeFile(tmp / "plainzip/a.txt", "hello");
    fs::path z = tmp / "plain.zip";
    ASSERT_EQ(sh("cd " + (tmp / "plainzip").string() + " && zip -q -0 " + z.string() + " a.txt"), 0);
    int before = openFds();
    auto r = OpenBundle({z.string()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), z.string() + " is not an export part (no vorn-export.json inside)");
    // Here the archive itself is readable and only the manifest is absent, so its file has been
    // opened and must be closed again on this path.
    EXPECT_EQ(openFds(), before);
  }
}

TEST_F(ThreeParts, BrokenPartsAreRefused) {
  // Copies part 1, edits one file of the copy and returns the copy's path. SHA256SUMS is left as
  // it was; the refusals below still name the content, because OpenBundle does not get as far as
  // comparing checksums.
  auto mutate = [&](const std::string& name, const std::function<void(std::string&)>& f) {
    fs::path copy = tmp / ("broken-" + std::to_string(rand()));
    fs::copy(dirs[0], copy, fs::copy_options::recursive);
    std::string s = readFile(copy / name);
    f(s);
    writeFile(copy / name, s);
    return copy.string();
  };
  auto index = [](std::string& s) {
    s = "\n  \n" + s;  // two blank lines: the first entry is line 3
  };
  std::string p1 = mutate("index.jsonl", [&](std::string& s) {
    index(s);
    // 2A is 42 in hexadecimal, which contradicts block 0. Old and new text are both 16 characters,
    // so the rest of the line is untouched.
    s.replace(s.find("\"key\":\"00000000\""), 16, "\"key\":\"0000002A\"");
  });
  std::string p2 = mutate("index.jsonl", [&](std::string& s) {
    index(s);
    s.replace(s.find("\"block\":1,"), 10, "\"block\":7,");
  });
  std::string p3 = mutate("vorn-export.json", [](std::string& s) { s.replace(s.find("\"vorn_export\": 1"), 16, "\"vorn_export\": 2"); });
  std::string p4 = mutate("vorn-export.json", [](std::string& s) { s.replace(s.find("\"block_bytes\": 4096"), 19, "\"block_bytes\": 0"); });
  std::string p5 = mutate("vorn-export.json", [](std::string& s) { s = "{not json"; });
  // The added entry's own key and number agree; it clashes only because part 2's index holds block
  // 3 as well.
  std::string p6 = mutate("index.jsonl", [](std::string& s) { s += "{\"key\":\"00000003\",\"block\":3}\n"; });
  struct Case {
    std::vector<std::string> paths;
    std::string message;
  } cases[] = {
      {{p1}, p1 + ": index.jsonl line 3: key \"0000002A\" and block 0 disagree"},
      {{p2}, p2 + ": index.jsonl line 4: key \"00000001\" and block 7 disagree"},
      {{p3}, p3 + " was written as export format 2; this vorn reads format 1 -- run `vorn update`"},
      {{p4}, p4 + ": vorn-export.json is incomplete"},
      {{p5}, p5 + ": vorn-export.json is not readable: invalid character 'n' looking for beginning of object key string"},
      {{p6, dirs[1].string()}, "block 00000003 appears in two parts"},
  };
  for (const auto& c : cases) {
    auto b = OpenBundle(c.paths);
    ASSERT_FALSE(b) << c.message;
    EXPECT_EQ(b.error().text(), c.message);
  }
}

// The writer always leaves a checksum list in a part: one without it has lost
// it (and with it every check of its manifest and index), so it is refused
// before a block is trusted, in a folder and in a zip alike.
TEST_F(ThreeParts, APartWithoutItsChecksumListIsDamaged) {
  fs::path folder = tmp / "nosums" / m.parts[0].dir;
  fs::create_directories(folder);
  fs::copy(dirs[0], folder, fs::copy_options::recursive);
  fs::remove(folder / "SHA256SUMS");
  // Stays empty when zip is not installed. The third case then has no damaged path and is skipped
  // below, before its empty path reaches OpenBundle.
  std::string zipped;
  if (have("zip")) {
    // The zip's entry renamed by one byte.
    fs::path renamed = tmp / "renamed" / m.parts[1].dir;
    fs::create_directories(renamed);
    fs::copy(dirs[1], renamed, fs::copy_options::recursive);
    fs::rename(renamed / "SHA256SUMS", renamed / "SHA256SUMT");
    zipped = (tmp / "zips" / (m.parts[1].dir + ".zip")).string();
    fs::create_directories(tmp / "zips");
    ASSERT_EQ(sh("cd " + renamed.string() + " && zip -q -r -0 -X " + zipped + " ."), 0);
  }
  struct Case {
    std::vector<std::string> paths;
    std::string damaged;
  } cases[] = {
      {{folder.string(), dirs[1].string(), dirs[2].string()}, folder.string()},
      {{folder.string()}, folder.string()},
      {{dirs[0].string(), zipped, dirs[2].string()}, zipped},
  };
  for (const auto& c : cases) {
    if (c.damaged.empty()) continue;
    auto b = OpenBundle(c.paths);
    // Opening succeeds without the list; its absence is reported by CheckParts, which callers must
    // therefore run before they rely on a block.
    ASSERT_TRUE(b) << b.error().text();
    auto st = b->CheckParts();
    ASSERT_FALSE(st) << c.damaged;
    EXPECT_EQ(st.error().text(), c.damaged + ": SHA256SUMS is missing; the part is damaged or altered "
                                             "(`vorn export verify` shows the rest)");
  }
  auto whole = OpenBundle({dirs[0].string(), dirs[1].string(), dirs[2].string()});
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->CheckParts());
}

// The check reads a zip part's entries as a folder's files: its folders'
// own entries are nothing, nor is a file named as no block, a block entry
// no index names is found, and open and extract are told the first problem
// with the zip's path.
TEST_F(ThreeParts, CheckReadsAZipPartAsAFolder) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  // Zipped before the stray files below are added to the same folder, so this archive stays whole.
  const std::string whole = zipPart(1, tmp / "whole");
  // Named like block 10, so it counts as a block file that the index does not know. The .DS_Store
  // file next to it is not a block name and is not listed in SHA256SUMS either, so it is ignored.
  writeFile(dirs[1] / "blocks/0000000a", "not in the index\n");
  writeFile(dirs[1] / "blocks/.DS_Store", "a file browser's, named as no block\n");
  const std::string stray = zipPart(1, tmp / "stray");
  auto sound = OpenBundle({dirs[0].string(), whole, dirs[2].string()});
  ASSERT_TRUE(sound) << sound.error().text();
  EXPECT_TRUE(sound->Check().empty());
  EXPECT_TRUE(sound->CheckParts());
  auto b = OpenBundle({dirs[0].string(), stray, dirs[2].string()});
  ASSERT_TRUE(b) << b.error().text();
  std::vector<std::string> found;
  for (const auto& p : b->Check()) found.push_back(p.line());
  EXPECT_EQ(found, std::vector<std::string>{"part 2: blocks/0000000a is not in index.jsonl"});
  auto st = b->CheckParts();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), stray + ": blocks/0000000a is not in index.jsonl; the part is damaged or altered "
                                       "(`vorn export verify` shows the rest)");
  auto r = b->Verify();
  ASSERT_TRUE(r) << r.error().text();
  // Hashing adds nothing to Check's finding, because the stray file is not in SHA256SUMS and so is
  // not hashed.
  EXPECT_EQ(r->bad, found);
}

TEST_F(ThreeParts, VerifyReportsDamage) {
  // An altered block: the index and SHA256SUMS still agree, so only the file is named.
  std::string blk = readFile(dirs[0] / "blocks/00000000");
  // Flips one bit and keeps the length, so the size comparison passes and only the digest can
  // reveal it.
  blk[10] ^= 0x40;
  writeFile(dirs[0] / "blocks/00000000", blk);
  fs::remove(dirs[1] / "blocks/00000004");
  std::string sums = readFile(dirs[2] / "SHA256SUMS");
  // Upper-case digits and the binary marker are accepted.
  std::string line = sums.substr(0, sums.find('\n'));
  std::string upper = line.substr(0, 64);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A line is 64 digits, two separator characters and the name, so the name starts at offset 66.
  // The rewritten line is README.txt's, and its absence from the problems below shows that it was
  // still understood.
  sums.replace(0, line.size(), upper + "  *" + line.substr(66));
  // A listed name that climbs out of the part must be refused as a name, whatever may exist at
  // that path.
  sums += std::string(64, '0') + "  ../../outside\n";
  writeFile(dirs[2] / "SHA256SUMS", sums);

  auto b = OpenBundle({(tmp / "media").string()});
  ASSERT_TRUE(b) << b.error().text();
  VerifyReport one, many;
  // One thread gives the reference result and eight must reproduce it, problems in the same order
  // included.
  for (int threads : {1, 8}) {
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    // Progress must arrive once per counted file, with the file count rising each time. The vector
    // takes no lock, so this relies on Verify never making two of these calls at once.
    auto r = b->Verify([&](std::int64_t f, std::int64_t n) { seen.emplace_back(f, n); }, {threads});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(r->files));
    for (std::size_t i = 1; i < seen.size(); i++) EXPECT_GT(seen[i].first, seen[i - 1].first);
    (threads == 1 ? one : many) = *r;
  }
  ASSERT_EQ(one.bad.size(), 3u);
  EXPECT_EQ(one.bad[0], "part 1: blocks/00000000: checksum mismatch (damaged or altered)");
  // Only the start is compared, which leaves the system's wording of the error out of the test.
  EXPECT_TRUE(one.bad[1].starts_with("part 2: blocks/00000004: open " + (dirs[1] / "blocks/00000004").string() + ": "))
      << one.bad[1];
  EXPECT_EQ(one.bad[2], "part 3: ../../outside: open \"../../outside\": not a path inside the part");
  EXPECT_EQ(many.bad, one.bad);
  EXPECT_EQ(many.files, one.files);
  EXPECT_EQ(many.bytes, one.bytes);

  // ReadBlock never decodes a damaged block.
  auto d = b->NewDecoder(nullptr).value();
  auto r = b->ReadBlock(0, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "block 00000000: checksum mismatch with the index (damaged or altered)");
  // The bundle remains open while the file shrinks to 4095 bytes, so the size has to be taken at
  // each read. The message is about size, not checksum, because size is compared first.
  writeFile(dirs[0] / "blocks/00000000", blk.substr(1));
  r = b->ReadBlock(0, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "block 00000000: 4095 bytes on media, index says 4096");
}

TEST_F(ThreeParts, VerifyIndexAgainstSums) {
  std::string sums = readFile(dirs[0] / "SHA256SUMS");
  std::size_t at = sums.find("  blocks/00000001\n");
  // Finds the start of block 1's line: one past the previous newline, or 0 if it were the first
  // line. The searched text is 18 characters, newline included, so the join below removes exactly
  // that line.
  std::size_t start = sums.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  std::string withoutBlock1 = sums.substr(0, start) + sums.substr(at + 18);
  writeFile(dirs[0] / "SHA256SUMS", withoutBlock1);
  std::string index = readFile(dirs[1] / "index.jsonl");
  std::size_t h = index.find("\"sha256\":\"") + 10;
  // Swaps the first digit of block 3's digest for another valid digit, so the index still parses.
  // One edit causes two problems: the entry now disagrees with SHA256SUMS, and the index file no
  // longer has its listed digest.
  index[h] = index[h] == '0' ? '1' : '0';
  writeFile(dirs[1] / "index.jsonl", index);
  auto b = OpenBundle({(tmp / "media").string()});
  ASSERT_TRUE(b);
  auto r = b->Verify();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->bad.size(), 3u);
  EXPECT_EQ(r->bad[0], "part 1: blocks/00000001 is not in SHA256SUMS");
  EXPECT_EQ(r->bad[1], "part 2: blocks/00000003: index and SHA256SUMS disagree");
  EXPECT_EQ(r->bad[2], "part 2: index.jsonl: checksum mismatch (damaged or altered)");

  // One space instead of two makes the line malformed. A list that cannot be read makes Verify
  // fail as a whole, even though parts 1 and 2 still have damage it could report.
  writeFile(dirs[2] / "SHA256SUMS", std::string(64, 'a') + " index.jsonl\n");
  auto b2 = OpenBundle({(tmp / "media").string()});
  auto bad = b2->Verify();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "part 3: SHA256SUMS: malformed line \"" + std::string(64, 'a') + " index.jsonl\"");
}

// A block file (or zip entry) whose size is not the index's is refused from
// its size alone: nothing is allocated or read for it.
TEST_F(ThreeParts, BlockSizeIsComparedBeforeTheFileIsRead) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 30;
  // Extends the file with a hole, so it claims 1 GiB while taking up hardly any disk space.
  ASSERT_EQ(::truncate((dirs[0] / "blocks/00000000").c_str(), static_cast<off_t>(kHuge)), 0);
  // Part 2 as a zip whose block 3 entry declares 1 GiB (a hole in the archive).
  std::vector<HandEntry> es;
  for (const auto& e : fs::recursive_directory_iterator(dirs[1])) {
    if (!e.is_regular_file()) continue;
    std::string name = fs::relative(e.path(), dirs[1]).string();
    std::string data = readFile(e.path());
    if (name == "blocks/00000003") es.push_back({name, kHuge, ""});
    else es.push_back({name, data.size(), data});
  }
  fs::path zip = tmp / (m.parts[1].dir + ".zip");
  buildZip64(zip, es);
  auto b = OpenBundle({dirs[0].string(), zip.string(), dirs[2].string()});
  ASSERT_TRUE(b) << b.error().text();
  auto d = b->NewDecoder(nullptr).value();
  struct rusage before {}, after {};
  ::getrusage(RUSAGE_SELF, &before);
  auto r0 = b->ReadBlock(0, d);
  auto r3 = b->ReadBlock(3, d);
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().text(), "block 00000000: 1073741824 bytes on media, index says 4096");
  ASSERT_FALSE(r3);
  EXPECT_THAT(r3.error().text(), ::testing::MatchesRegex("block 00000003: 1073741824 bytes on media, index says [0-9]+"));
  // Linux gives ru_maxrss in KiB, so the limit is 256 MiB, a quarter of one block file: reading
  // either file whole into memory would exceed it. The value is a process-wide peak that does not
  // fall, hence the difference of two samples.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB more at the peak";

  // Verify refuses them by their sizes too, without hashing them: read
  // whole, they would only come out as a checksum mismatch.
  auto v = b->Verify();
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_THAT(v->bad, ::testing::Contains("part 1: blocks/00000000: 1073741824 bytes on media, index says 4096"));
  EXPECT_THAT(v->bad, ::testing::Contains(::testing::MatchesRegex(
                          "part 2: blocks/00000003: 1073741824 bytes on media, index says [0-9]+")));
  EXPECT_LT(v->bytes, static_cast<std::int64_t>(kHuge));
}

// A symbolic link in a part is never followed: listed in SHA256SUMS with the
// hash of what it points to, it is still a problem, and a block replaced by
// one is not read.
TEST_F(ThreeParts, SymlinksInAPartAreNotFollowed) {
  writeFile(tmp / "outside", "root:x:0:0\n");
  fs::create_symlink(tmp / "outside", dirs[0] / "blocks/evil");
  // The listed digest is that of the link's target, so following the link would make the hash
  // match and hide the problem.
  writeFile(dirs[0] / "SHA256SUMS",
            readFile(dirs[0] / "SHA256SUMS") + text::sha256Hex(readFile(tmp / "outside")) + "  blocks/evil\n");
  // Block 1 becomes a link to an identical copy. Its size and digest would both fit the index, so
  // the error can come only from refusing the link itself.
  fs::copy_file(dirs[0] / "blocks/00000001", tmp / "block1");
  fs::remove(dirs[0] / "blocks/00000001");
  fs::create_symlink(tmp / "block1", dirs[0] / "blocks/00000001");
  auto b = OpenBundle({dirs[0].string()});
  ASSERT_TRUE(b) << b.error().text();
  const std::string link = " (the files of a part are read as they are, never through a link)";
  auto r = b->Verify();
  ASSERT_TRUE(r) << r.error().text();
  // The evil entry appears twice: first from the check, because a listed file under blocks/ is
  // missing from the index, then from hashing, because it cannot be opened. The two absent parts
  // add nothing here.
  EXPECT_EQ(r->bad, (std::vector<std::string>{
                        "part 1: blocks/evil is not in index.jsonl",
                        "part 1: blocks/00000001: open " + (dirs[0] / "blocks/00000001").string() + ": a symbolic link" + link,
                        "part 1: blocks/evil: open " + (dirs[0] / "blocks/evil").string() + ": a symbolic link" + link}));
  auto d = b->NewDecoder(nullptr).value();
  auto r1 = b->ReadBlock(1, d);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().text(), "open " + (dirs[0] / "blocks/00000001").string() + ": a symbolic link" + link);
}

TEST(Bundle, DotSlashEntriesAndTheWholeFileCap) {
  TempDir tmp;
  // Python writes the names as given: "./blocks/00000000" is found as blocks/00000000.
  if (have("python3")) {
    Manifest m;
    m.vorn_export = 1;
    m.export_id = "aaaabbbbccccdddd";
    m.blocks = {4096, 4096, 1, 1, 4096};
    m.encryption.scheme = "none";
    PartInfo pi;
    pi.n = 1;
    pi.dir = "VORN-EXPORT-x-aaaabbbb-part01of01";
    pi.blocks = 1;
    pi.bytes = 4096;
    m.parts.push_back(pi);
    writePartDir(tmp / "p", m, 1, {{0, {std::string(4096, 'k'), "", "", ""}}});
    writeFile(tmp / "mk.py",
              "import os, sys, zipfile\n"
              "src, dst = sys.argv[1], sys.argv[2]\n"
              "with zipfile.ZipFile(dst, 'w', zipfile.ZIP_STORED) as z:\n"
              "    for root, _, files in os.walk(src):\n"
              "        for f in files:\n"
              "            p = os.path.join(root, f)\n"
              "            z.write(p, './' + os.path.relpath(p, src))\n");
    fs::path z = tmp / "VORN-EXPORT-x-aaaabbbb-part01of01.zip";
    ASSERT_EQ(sh("python3 " + (tmp / "mk.py").string() + " " + (tmp / "p").string() + " " + z.string()), 0);
    auto b = OpenBundle({z.string()});
    ASSERT_TRUE(b) << b.error().text();
    auto d = b->NewDecoder(nullptr).value();
    auto r = b->ReadBlock(0, d);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, std::string(4096, 'k'));
    EXPECT_TRUE(b->Verify()->bad.empty());
  }

  // Exactly 2 GiB is read whole; one byte more is refused (sparse: cheap on disk).
  std::vector<HandEntry> es = {{"exact", 2147483648ULL, ""}, {"over", 2147483649ULL, ""}};
  buildZip64(tmp / "big.zip", es);
  auto src = openZipSource((tmp / "big.zip").string());
  ASSERT_TRUE(src) << src.error().text();
  auto over = (*src)->ReadFile("over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "over: 2147483649 bytes is too large for one file of an export");
  auto exact = (*src)->ReadFile("exact");
  // Needs 2 GiB of memory for the returned string, although the archive holds almost no data on
  // disk.
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), 2147483648ULL);
  auto missing = (*src)->Open("nope");
  ASSERT_FALSE(missing);
  // The errno must travel with the error, so callers can recognise a missing file without
  // comparing text.
  EXPECT_EQ(sys::errnoOf(missing.error()), ENOENT);
}

// The files hold a single "x" and are not real archives: name and file type decide, not content.
// Case is ignored, links are followed, and a directory ending in .zip does not count.
TEST(Bundle, IsZipPart) {
  TempDir tmp;
  writeFile(tmp / "a.ZIP", "x");
  writeFile(tmp / "b.zip.txt", "x");
  fs::create_directories(tmp / "dir.zip");
  fs::create_symlink(tmp / "a.ZIP", tmp / "link.zip");
  EXPECT_TRUE(IsZipPart((tmp / "a.ZIP").string()));
  EXPECT_TRUE(IsZipPart((tmp / "link.zip").string()));
  EXPECT_FALSE(IsZipPart((tmp / "b.zip.txt").string()));
  EXPECT_FALSE(IsZipPart((tmp / "dir.zip").string()));
  EXPECT_FALSE(IsZipPart((tmp / "missing.zip").string()));
}

// The volume-key scheme end to end, on blocks s3backer wrote.
TEST(Bundle, S3backerBlocksThroughABundle) {
  TempDir tmp;
  const std::string dir = kData + "s3backer/enc16/";
  Manifest m;
  m.vorn_export = 1;
  m.export_id = "5555666677778888";
  m.volume = {"enc16", "vornbkt", "enc16/", "", "", 0, 0, std::nullopt};
  m.blocks = {4096, 65536, 16, 4, 0};
  m.encryption.scheme = "volume-key";
  m.encryption.cipher = "AES-128-CBC";
  std::map<std::uint32_t, StoredBlock> blocks;
  std::ifstream meta(dir + "meta.tsv");
  std::string line;
  while (std::getline(meta, line)) {
    std::string key = line.substr(0, 8);
    // Cuts at the first three tabs. If a line has no third tab, t3 is npos and the third field
    // runs to the end of the line.
    std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
    blocks[*ParseBlockName(key)] = {readFile(dir + key), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1, t3 - t2 - 1), ""};
  }
  // Guards against an unreadable meta.tsv, which would yield no lines and leave the loop below
  // with nothing to decode; the manifest also promises four stored blocks.
  ASSERT_EQ(blocks.size(), 4u);
  writePartDir(tmp / "part", m, 1, blocks);
  auto b = OpenBundle({(tmp / "part").string()});
  ASSERT_TRUE(b) << b.error().text();
  std::string key = readFile(kData + "s3backer/password");
  auto d = b->NewDecoder(&key);
  ASSERT_TRUE(d) << d.error().text();
  std::string original = readFile(kData + "s3backer/data.bin");
  for (std::uint32_t n = 0; n < 16; n++) {
    auto r = b->ReadBlock(n, *d);
    ASSERT_TRUE(r) << n << ": " << r.error().text();
    if (!*r) {
      // An absent block is accepted only where the original data is all zeros; otherwise a lost
      // block would pass as one never stored.
      EXPECT_EQ(original.substr(n * 4096, 4096), std::string(4096, '\0')) << n;
      continue;
    }
    EXPECT_EQ(**r, original.substr(n * 4096, 4096)) << n;
  }
}

}  // namespace
}  // namespace vorn::exports
