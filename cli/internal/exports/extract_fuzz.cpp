// Fuzz target: the ext4 reader over arbitrary bytes, walking the whole tree
// (directories, files, symlinks), then extraction itself copying it into a
// scratch folder. As a libFuzzer target it is built only with clang
// (-DVORN_FUZZ=ON, see fuzz.sh); every build runs it over a seed corpus
// (extract_fuzz_test.cpp), the sanitizer pass included.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <filesystem>

#include "cli/internal/exports/extract.hpp"
#include "cli/internal/ext4ro/ext4ro.hpp"

namespace {

using namespace vorn::ext4ro;

class MemSource : public Source {
 public:
  MemSource(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  ReadResult ReadAt(std::span<char> buf, std::int64_t off) const override {
    ReadResult r;
    if (off < 0) {
      r.error = vorn::sys::Error("negative offset");
      return r;
    }
    if (static_cast<std::uint64_t>(off) >= n_) {
      r.eof = !buf.empty();
      return r;
    }
    std::size_t have = std::min<std::size_t>(buf.size(), n_ - static_cast<std::size_t>(off));
    std::memcpy(buf.data(), p_ + off, have);
    r.n = have;
    r.eof = have < buf.size();
    return r;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

void walk(const FS& fs, std::uint32_t dir, std::set<std::uint32_t>& seen, int depth) {
  if (depth > 16 || !seen.insert(dir).second) return;
  auto in = fs.Inode(dir);
  if (!in || !in->IsDir()) return;
  auto entries = in->ReadDir();
  if (!entries) return;
  std::vector<char> buf(1 << 16);
  for (const auto& e : *entries) {
    auto child = fs.Inode(e.Inode);
    if (!child) continue;
    if (child->IsDir()) {
      walk(fs, e.Inode, seen, depth + 1);
    } else if (child->IsSymlink()) {
      (void)child->ReadLink();
    } else if (child->IsRegular()) {
      auto rd = child->Open();
      if (!rd) continue;
      // The first and the last stretch of the file, and one in the middle.
      for (std::int64_t off : {std::int64_t{0}, rd->Size() / 2, rd->Size() - static_cast<std::int64_t>(buf.size())})
        (void)rd->ReadAt(buf, std::max<std::int64_t>(off, 0));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemSource src(data, size);
  auto fs = FS::Open(src, static_cast<std::int64_t>(size));
  if (!fs) return 0;
  std::set<std::uint32_t> seen;
  walk(*fs, kRootInode, seen, 0);

  // Extraction of the same bytes into a scratch folder, removed afterwards.
  const char* tmp = ::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-extract-fuzz-XXXXXX";
  if (!::mkdtemp(dir.data())) return 0;
  (void)vorn::exports::Extract(src, static_cast<std::int64_t>(size), dir + "/out");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
