/*
 * Unpacks the program from a release archive held in memory, and finds the word in an archive's
 * name that belongs to another platform. extractBinary gets the table of libarchive functions,
 * sets up a reader according to the name's ending, walks the entries and lets readEntry collect
 * the first one that matches. The table is shared by later calls once it has been built.
 * otherPlatform works on the name alone and needs neither libarchive nor the archive's bytes.
 */
#include "cli/internal/update/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/internal/sys/library.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/update/release.hpp"

namespace vorn::update {
namespace {

using sys::fail;

// Trailing slashes go first, so "bin/vorn/" gives "vorn"; the file type test in extractBinary is
// what keeps such a folder out. A path without a slash comes back whole.
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// libarchive is loaded when a release is unpacked: linking it made every start
// of vorn, `vorn --help` too, load it and the eight libraries it needs.
#if defined(__APPLE__)
constexpr const char* kLibarchive[] = {"libarchive.13.dylib", "libarchive.dylib"};
#else
constexpr const char* kLibarchive[] = {"libarchive.so.13", "libarchive.so"};
#endif

// The operand of decltype is not evaluated, so the pointers take their exact types from
// libarchive's headers without making the program link against it.
struct Libarchive {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_format_zip) support_zip;
  decltype(&::archive_read_support_format_tar) support_tar;
  decltype(&::archive_read_support_filter_gzip) support_gzip;
  decltype(&::archive_read_open_memory) open_memory;
  decltype(&::archive_read_next_header) next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_filetype) entry_filetype;

  // What libarchive says went wrong with a, or fallback.
  std::string errorOf(archive* a, const char* fallback) const {
    // The error text may be null when libarchive recorded none, and a std::string must not be
    // built from null.
    const char* e = error_string(a);
    return e ? e : fallback;
  }
};

// The resolved entry points, or null when libarchive is missing or incomplete.
const Libarchive* libarchive() {
  // A local static is initialised once, even when threads race for it, so the load is tried a
  // single time and its outcome, null included, holds for the rest of the run.
  static const Libarchive* loaded = []() -> const Libarchive* {
    void* lib = sys::openLibrary(kLibarchive);
    if (!lib) return nullptr;
    static Libarchive l;
    auto bind = [lib](const char* name, auto& fn) { return sys::bindSymbol(lib, name, fn); };
    // The chain stops at the first symbol that is missing, and a partly filled table is not handed
    // out. The library stays open because these pointers lead into it.
    bool ok = bind("archive_read_new", l.read_new) && bind("archive_read_free", l.read_free) &&
              bind("archive_read_support_format_zip", l.support_zip) &&
              bind("archive_read_support_format_tar", l.support_tar) &&
              bind("archive_read_support_filter_gzip", l.support_gzip) &&
              bind("archive_read_open_memory", l.open_memory) &&
              bind("archive_read_next_header", l.next_header) && bind("archive_read_data", l.read_data) &&
              bind("archive_error_string", l.error_string) &&
              bind("archive_entry_pathname", l.entry_pathname) &&
              bind("archive_entry_filetype", l.entry_filetype);
    return ok ? &l : nullptr;
  }();
  return loaded;
}

sys::Result<std::string> readEntry(const Libarchive& la, archive* a, std::string_view name) {
  std::string out;
  char buf[64 << 10];
  while (true) {
    la_ssize_t n = la.read_data(a, buf, sizeof buf);
    if (n < 0) return fail(fmt::format("{}: {}", name, la.errorOf(a, "read error")));
    if (n == 0) break;
    // out is still below kProgramLimit here, since the loop ends as soon as it is reached, so the
    // subtraction cannot wrap around.
    std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), kProgramLimit - out.size());
    out.append(buf, take);
    if (out.size() >= kProgramLimit) break;
  }
  return out;
}

}  // namespace

sys::Result<std::string> extractBinary(std::string_view data, std::string_view name) {
  const Libarchive* la = libarchive();
  if (!la) return fail(fmt::format("{}: cannot unpack it: libarchive is not available", name));
  // The deleter is the loaded read_free, so the reader is released on every return below, error
  // returns included.
  std::unique_ptr<archive, decltype(la->read_free)> a(la->read_new(), la->read_free);
  bool zip = name.ends_with(".zip");
  if (zip) {
    la->support_zip(a.get());
  } else {
    // A gzip stream starts with these two bytes. The size is tested first to keep both reads
    // inside data, and the casts matter where char is signed: 0x8b would compare as a negative
    // number.
    if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b)
      return fail(fmt::format("{}: gzip: invalid header", name));
    la->support_gzip(a.get());
    la->support_tar(a.get());
  }
  // Formats and filters have to be enabled before the open. libarchive reads from data in place,
  // so data must outlive the reader.
  if (la->open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return fail(fmt::format("{}: {}", name, la->errorOf(a.get(), "unreadable")));
  archive_entry* e = nullptr;
  while (true) {
    int rc = la->next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so the walk goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return fail(fmt::format("{}: {}", name, la->errorOf(a.get(), "unreadable")));
    const char* path = la->entry_pathname(e);
    // Folders and symbolic links named vorn are passed over too. The next next_header call skips
    // whatever data an entry left unread.
    if (!path || lastElement(path) != "vorn" || la->entry_filetype(e) != AE_IFREG) continue;
    auto content = readEntry(*la, a.get(), name);
    if (!content) return fail(content.error());
    // The first match decides: an empty one is an error, and later entries are not looked at.
    if (content->empty()) return fail(fmt::format("{}: the vorn inside is empty", name));
    return content;
  }
  return fail(fmt::format("{} has no {} inside", name, "vorn"));
}

// ---------------------------------------------------------------- files

std::string otherPlatform(std::string_view name) {
  // This build's own words: darwin, macos, osx, apple, arm64, aarch64 and the
  // universal builds that hold it. Everything below names another platform.
  static constexpr std::string_view kSystems[] = {
      "linux",   "windows", "win",     "freebsd", "openbsd", "netbsd", "dragonfly", "solaris", "illumos",
      "android", "ios",     "gnu",     "musl",    "msvc",    "mingw",  "cygwin",    "gnueabi", "gnueabihf",
      "eabi",    "eabihf",  "ubuntu",  "debian",  "alpine",  "rhel",   "centos",    "fedora",  "wasi"};
  static constexpr std::string_view kMachines[] = {
      "x86",   "x64",    "amd64",  "x8664", "i386",    "i486",   "i586",  "i686",    "ia32",   "386",    "686",
      "arm",   "armv5",  "armv6",  "armv6l", "armv7",  "armv7l", "armhf", "armel",   "arm32",  "armv8l", "riscv",
      "riscv64", "ppc",  "ppc64",  "ppc64le", "powerpc", "powerpc64", "powerpc64le", "s390x", "mips", "mipsle",
      "mips64", "mips64le", "loong64", "loongarch64", "sparc", "sparc64", "wasm", "wasm32", "intel"};
  // Whole words are compared, so "win" is not found in "darwin", nor "arm" in "arm64".
  auto in = [](const auto& list, std::string_view w) {
    for (std::string_view x : list)
      if (x == w) return true;
    return false;
  };
  // Starting with one empty word keeps words.back() valid. A run of separators opens at most one
  // new word: "vorn--linux.zip" gives "vorn", "linux", "zip". A separator at the end leaves an
  // empty word, which the loop below skips.
  std::vector<std::string> words(1);
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    words.back() += text::asciiLower(c);
  }
  for (std::size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w.empty()) continue;
    // x86_64 and x86-64 are one word written as two.
    if (w == "x86" && i + 1 < words.size() && words[i + 1] == "64") return "x86_64";
    if (in(kMachines, w)) return w;
    // "win64", "linux32": a system's name with a width after it.
    std::string_view letters(w);
    while (!letters.empty() && letters.back() >= '0' && letters.back() <= '9') letters.remove_suffix(1);
    // At most two digits may follow: "win64" leaves "win" and counts, while "linux2024" has four
    // digits after the name and does not.
    if (in(kSystems, letters) && (letters.size() == w.size() || w.size() - letters.size() <= 2)) return w;
  }
  return {};
}

}  // namespace vorn::update
