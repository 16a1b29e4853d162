// The fuzz target of the ext4 reader and of extraction (extract_fuzz.cpp),
// run over a seed corpus: small filesystems that mke2fs makes from a folder,
// the same with crafted inodes that debugfs writes (a size with its top bit
// set, a directory of an absurd size, a fifo, a deep chain of folders, an
// inode of no file type or whose checksum does not match), with a hashed
// directory (its index checksummed or not), and each of them with bytes of
// its metadata changed, and the copies of mounted volumes with their
// journal's blocks changed. Nothing may crash, hang
// or (in the sanitizer pass) touch memory it should not.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/bundle.hpp"
#include "tests/support/journal_fixtures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vorn::exports {
namespace {

using namespace testing;

std::vector<std::string> seeds(const TempDir& tmp) {
  const fs::path src = tmp / "src";
  fs::create_directories(src / "d");
  writeFile(src / "d/f", "hello\n");
  writeFile(src / "d/big", std::string(100000, 'b'));
  fs::create_symlink("d/f", src / "l");
  // A folder of long names over several blocks, indexed by e2fsck -D.
  const fs::path hashed = tmp / "hashed";
  for (int i = 0; i < 40; i++) writeFile(hashed / "h" / (std::string(100, 'n') + std::to_string(i)), "x");
  std::vector<std::string> out;
  int n = 0;
  auto make = [&](const std::string& opts, const std::string& debugfs, const fs::path& from) {
    const fs::path img = tmp / ("seed" + std::to_string(n++));
    int rc = sh("truncate -s 256K '" + img.string() + "' && mke2fs -q -F -t ext4 -N 64 " + opts + " -d '" +
                from.string() + "' '" + img.string() + "' >/dev/null 2>&1");
    ASSERT_EQ(rc, 0) << opts;
    if (from == hashed) {
      ASSERT_LE(sh("e2fsck -fyD '" + img.string() + "' >/dev/null 2>&1"), 1);
    }
    if (!debugfs.empty()) {
      ASSERT_EQ(sh("debugfs -w -f - '" + img.string() + "' >/dev/null 2>&1 <<'EOF'\n" + debugfs + "EOF"), 0);
    }
    out.push_back(readFile(img));
  };
  std::string chain;
  for (int i = 0; i < 40; i++) chain += "mkdir c\ncd c\n";
  for (const std::string opts : {"-b 1024", "-b 4096 -O ^64bit", "-b 1024 -O 64bit,metadata_csum"}) {
    make(opts, "", src);
    make(opts, "sif /d/f size 0x8000000000000006\nsif /d/big size 0xffffffffffffffff\nmknod pipe p\n", src);
    make(opts, "sif /d size 0x7fffffffffffffff\n" + chain, src);
  }
  for (const std::string opts : {"-b 1024 -O ^metadata_csum", "-b 1024 -O metadata_csum"}) {
    make(opts, "", hashed);
    make(opts, "sif /h/" + std::string(100, 'n') + "7 mode 0x3000\nsif /h/" + std::string(100, 'n') + "8 checksum 0x1\n",
         hashed);
  }
  return out;
}

TEST(ExtractFuzz, SeedCorpusAndItsMutants) {
  if (!have("mke2fs") || !have("debugfs")) GTEST_SKIP() << "e2fsprogs is not installed";
  TempDir tmp;
  const std::vector<std::string> corpus = seeds(tmp);
  ASSERT_EQ(corpus.size(), 13u);
  std::mt19937 r(53);
  for (const auto& seed : corpus) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    // Metadata lies in the first blocks: the superblock, the group
    // descriptors, the inode table, the first directories.
    for (int m = 0; m < 24; m++) {
      std::string mutant = seed;
      for (int k = 0; k < 4; k++) mutant[r() % std::min<std::size_t>(mutant.size(), 64 << 10)] ^= static_cast<char>(1 + r() % 255);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(mutant.data()), mutant.size());
    }
  }
}

// The copies with a journal to replay, each with bytes of its journal's
// blocks changed: its superblock, descriptor, revoke and commit blocks (the
// blocks that begin with the journal's magic number) and the blocks after
// them. A hostile journal is refused or read within bounds, never followed
// for ever.
TEST(ExtractFuzz, JournalsAndTheirMutants) {
  std::mt19937 r(101);
  for (const std::string& name : journalFixtureNames()) {
    SCOPED_TRACE(name);
    const std::string seed = journalFixture(name);
    ASSERT_GT(seed.size(), 2048u);
    const std::size_t bs = std::size_t{1024} << static_cast<std::uint8_t>(seed[1024 + 24]);
    std::vector<std::size_t> journal;
    for (std::size_t at = 0; at + bs <= seed.size(); at += bs)
      if (seed.compare(at, 4, "\xC0\x3B\x39\x98") == 0) journal.push_back(at);
    if (journal.empty()) continue;  // an external journal
    for (int m = 0; m < 16; m++) {
      std::string mutant = seed;
      for (int k = 0; k < 3; k++) {
        // Mostly the headers and tags at a block's start; now and then the
        // block after it (a data block, or the next in the log).
        const std::size_t at = journal[r() % journal.size()] + (r() % 4 == 0 ? bs : 0);
        mutant[at + r() % (r() % 2 ? 64 : bs)] ^= static_cast<char>(1 + r() % 255);
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(mutant.data()), mutant.size());
    }
  }
}

}  // namespace
}  // namespace vorn::exports
