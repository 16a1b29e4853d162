// Zip archives for tests: written byte by byte (buildZip64, Zip64 sizes and
// offsets, holes), and the small file and tool helpers the zip and export
// tests share. Header only; never part of a library.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/zip/reader.hpp"

namespace vorn::testing {

namespace fs = std::filesystem;

// ---- files and tools ----

inline void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs a shell command; its exit status (-1 when it did not run).
inline int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

inline bool have(const std::string& tool) { return sh("command -v " + tool + " >/dev/null 2>&1") == 0; }

// The output of a shell command.
inline std::string shOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "vorn-exports-XXXXXX").string();
    path_ = ::mkdtemp(t.data()) ? fs::path(t) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

// ---- zip archives built byte by byte: Zip64 sizes and offsets, holes ----

inline void put16(std::string& s, std::uint16_t v) { s += static_cast<char>(v), s += static_cast<char>(v >> 8); }
inline void put32(std::string& s, std::uint32_t v) { put16(s, static_cast<std::uint16_t>(v)), put16(s, static_cast<std::uint16_t>(v >> 16)); }
inline void put64(std::string& s, std::uint64_t v) { put32(s, static_cast<std::uint32_t>(v)), put32(s, static_cast<std::uint32_t>(v >> 32)); }

struct HandEntry {
  std::string name;
  std::uint64_t size;         // declared size
  std::string data;           // bytes written (the rest is a hole)
  std::uint64_t offset = 0;   // filled in
};

// Stored entries with Zip64 extra fields everywhere; holes make large sizes cheap.
inline void buildZip64(const fs::path& p, std::vector<HandEntry>& entries, bool truncateLast = false) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::uint64_t off = 0;
  auto write = [&](const std::string& s) {
    if (::pwrite(fd, s.data(), s.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(s.size())) std::abort();
    off += s.size();
  };
  for (auto& e : entries) {
    e.offset = off;
    std::string h;
    put32(h, zip::zipfmt::kLocalHeaderSig), put16(h, 45), put16(h, 0), put16(h, 0), put32(h, 0), put32(h, 0);
    put32(h, 0xffffffff), put32(h, 0xffffffff), put16(h, static_cast<std::uint16_t>(e.name.size())), put16(h, 20);
    h += e.name;
    put16(h, 1), put16(h, 16), put64(h, e.size), put64(h, e.size);
    write(h);
    write(e.data);
    off += e.size - e.data.size();
  }
  if (truncateLast) off -= entries.back().size / 2;
  std::uint64_t cdStart = off;
  for (const auto& e : entries) {
    std::string h;
    put32(h, zip::zipfmt::kCentralHeaderSig), put16(h, 45), put16(h, 45), put16(h, 0), put16(h, 0), put32(h, 0);
    put32(h, 0), put32(h, 0xffffffff), put32(h, 0xffffffff), put16(h, static_cast<std::uint16_t>(e.name.size()));
    put16(h, 28), put16(h, 0), put16(h, 0), put16(h, 0), put32(h, 0), put32(h, 0xffffffff);
    h += e.name;
    put16(h, 1), put16(h, 24), put64(h, e.size), put64(h, e.size), put64(h, e.offset);
    write(h);
  }
  std::uint64_t cdSize = off - cdStart, z64 = off;
  std::string t;
  put32(t, zip::zipfmt::kZip64EndSig), put64(t, 44), put16(t, 45), put16(t, 45), put32(t, 0), put32(t, 0);
  put64(t, entries.size()), put64(t, entries.size()), put64(t, cdSize), put64(t, cdStart);
  put32(t, zip::zipfmt::kZip64LocatorSig), put32(t, 0), put64(t, z64), put32(t, 1);
  put32(t, zip::zipfmt::kEndSig), put16(t, 0), put16(t, 0), put16(t, 0xffff), put16(t, 0xffff);
  put32(t, 0xffffffff), put32(t, 0xffffffff), put16(t, 0);
  write(t);
  ::close(fd);
}

}  // namespace vorn::testing
