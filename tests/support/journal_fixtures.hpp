// The ext4 images of cli/internal/exports/testdata/journal: each copied
// while the kernel had it mounted (its last changes in its journal), with
// what the kernel's mount of that copy holds (NAME.sums) and the log's
// committed transactions (NAME.log). See the README there. Header only.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/internal/text/sha256.hpp"

namespace vorn::testing {

inline std::string journalFixtureDir() { return std::string(VORN_SOURCE_DIR) + "/cli/internal/exports/testdata/journal/"; }
// The images of cli/internal/exports/testdata/orphans, made the same way
// while a file was caught half-way (see the README there).
inline std::string orphanFixtureDir() { return std::string(VORN_SOURCE_DIR) + "/cli/internal/exports/testdata/orphans/"; }

inline std::string fixtureText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The names of the fixtures (NAME.img.zst) in dir, sorted.
inline std::vector<std::string> journalFixtureNames(const std::string& dir = journalFixtureDir()) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.ends_with(".img.zst")) out.push_back(n.substr(0, n.size() - 8));
  }
  std::ranges::sort(out);
  return out;
}

// The image NAME of dir, decompressed.
inline std::string journalFixture(const std::string& name, const std::string& dir = journalFixtureDir()) {
  const std::string z = fixtureText(dir + name + ".img.zst");
  const unsigned long long n = ZSTD_getFrameContentSize(z.data(), z.size());
  if (n == ZSTD_CONTENTSIZE_ERROR || n == ZSTD_CONTENTSIZE_UNKNOWN || n > (64u << 20))
    throw std::runtime_error(name + ": not a zstd frame of a known size");
  std::string out(n, '\0');
  if (ZSTD_isError(ZSTD_decompress(out.data(), out.size(), z.data(), z.size())))
    throw std::runtime_error(name + ": cannot decompress");
  return out;
}

// The transactions the log of NAME commits, as NAME.log lists them.
inline int journalFixtureTransactions(const std::string& name) {
  const std::string log = fixtureText(journalFixtureDir() + name + ".log");
  int n = 0;
  for (std::size_t at = 0; (at = log.find("transaction ", at)) != std::string::npos; at++) n++;
  return n;
}

// What the tree below top holds, one line per entry as make.sh writes it:
// "d - /path", "f <sha256> /path", "l <target> /path", in order of path;
// lost+found left out.
inline std::string treeManifest(const std::filesystem::path& top) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (auto it = std::filesystem::recursive_directory_iterator(top); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string rel = "/" + it->path().lexically_relative(top).string();
    if (rel == "/lost+found") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink())
      lines.emplace_back(rel, "l " + std::filesystem::read_symlink(it->path()).string() + " " + rel);
    else if (it->is_directory())
      lines.emplace_back(rel, "d - " + rel);
    else
      lines.emplace_back(rel, "f " + text::sha256Hex(fixtureText(it->path().string())) + " " + rel);
  }
  std::ranges::sort(lines);
  std::string out;
  for (const auto& [rel, line] : lines) out += line + "\n";
  return out;
}

}  // namespace vorn::testing
