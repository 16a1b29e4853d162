/*
 * Finds, downloads, checks and installs a new build of the program. Client::Latest turns the
 * release index into a Manifest; Client::Fetch uses that to get the signed checksum list, then the
 * archive, and returns the program's bytes from memory. Replace writes those bytes to a locked
 * copy beside the installed program, lets a check such as CheckCandidate run the copy, and renames
 * it into place. While it works, the copy's path sits in the global gPending for the signal
 * handler, so one process can have one Replace under way at a time. The rest finds the installed
 * path, tells how it was installed and orders versions.
 */
#include "cli/internal/update/update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/http/client.hpp"
#include "cli/internal/sys/library.hpp"
#include "cli/internal/sys/process.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/sha256.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/update/sign.hpp"

#ifndef VORN_HOSTED_WEB_BASE
#define VORN_HOSTED_WEB_BASE "https://vornvale.io"
#endif

namespace vorn::update {
namespace {

using sys::fail;

// "vorn" gives ".", "/vorn" gives "/", and "/usr/bin/vorn" gives "/usr/bin".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Trailing slashes are dropped first, so "a/vorn/" and "a/vorn" both give "vorn".
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// ---------------------------------------------------------------- JSON

sys::Result<std::string> stringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(fmt::format("{} is not a text", key));
  return it->get<std::string>();
}

sys::Result<Manifest> decodeManifest(std::string_view body) {
  auto j = text::parseJSON(body);
  if (!j) return fail("not valid JSON");
  if (!j->is_object()) return fail("not a JSON object");
  Manifest m;
  auto version = stringMember(*j, "version");
  auto released = stringMember(*j, "released");
  // Both members have been read by now; when both are wrong, the version's error is the one
  // reported.
  if (!version) return fail(version.error());
  if (!released) return fail(released.error());
  m.Version = *version;
  m.Released = *released;
  if (auto it = j->find("notes_url"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return fail("notes_url is not a text");
    // Unlike the version and date, Notes keeps "not given" (nullopt) apart from an empty text.
    m.Notes = it->get<std::string>();
  }
  if (auto it = j->find("files"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return fail("files is not an object");
    for (const auto& [platform, f] : it->items()) {
      if (f.is_null()) {
        // The key stays with empty fields, so a null platform still counts as listed.
        m.Files[platform] = {};
        continue;
      }
      if (!f.is_object()) return fail(fmt::format("files.{} is not an object", platform));
      ManifestFile mf;
      for (auto [key, field] : {std::pair{"url", &mf.URL}, {"sha256", &mf.SHA256}, {"sums_url", &mf.Sums},
                                {"sig_url", &mf.Sig}}) {
        auto v = stringMember(f, key);
        // The inner text already names the member, so the result reads like "files.linux.url is
        // not a text".
        if (!v) return fail(fmt::format("files.{}.{}", platform, v.error().text()));
        *field = *v;
      }
      m.Files[platform] = std::move(mf);
    }
  }
  return m;
}

// ---------------------------------------------------------------- archives

// libarchive is loaded when a release is unpacked: linking it made every start
// of vorn, `vorn --help` too, load it and the eight libraries it needs.
#if defined(__APPLE__)
constexpr const char* kLibarchive[] = {"libarchive.13.dylib", "libarchive.dylib"};
#else
// The name without a number often comes only with development packages; the numbered one is what a
// plain runtime install has.
constexpr const char* kLibarchive[] = {"libarchive.so.13", "libarchive.so"};
#endif

// decltype takes the exact function types from libarchive's header without using the functions, so
// the compiler checks each call and the linker needs no libarchive.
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
    const char* e = error_string(a);
    return e ? e : fallback;
  }
};

// The resolved entry points, or null when libarchive is missing or incomplete.
const Libarchive* libarchive() {
  // Runs once, on first use. A failure is remembered as well, so later calls return null without
  // trying again.
  static const Libarchive* loaded = []() -> const Libarchive* {
    void* lib = sys::openLibrary(kLibarchive);
    if (!lib) return nullptr;
    // Static, because the pointer returned below must stay valid after the lambda ends.
    static Libarchive l;
    auto bind = [lib](const char* name, auto& fn) { return sys::bindSymbol(lib, name, fn); };
    // The chain stops at the first missing symbol, and the half-filled table is then never handed
    // out.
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

// Reads the entry that next_header last stopped at; it has to finish before the next header is
// read. At most kProgramLimit bytes are kept.
sys::Result<std::string> readEntry(const Libarchive& la, archive* a, std::string_view name) {
  std::string out;
  char buf[64 << 10];
  while (true) {
    la_ssize_t n = la.read_data(a, buf, sizeof buf);
    if (n < 0) return fail(fmt::format("{}: {}", name, la.errorOf(a, "read error")));
    if (n == 0) break;
    // out is below the limit whenever this line runs, since the loop ends on reaching it, so the
    // subtraction cannot wrap.
    std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), kProgramLimit - out.size());
    out.append(buf, take);
    if (out.size() >= kProgramLimit) break;
  }
  return out;
}

}  // namespace

std::string DesktopInstallerURL() {
  return std::string(VORN_HOSTED_WEB_BASE) + "/dl/desktop/macos/latest/Vornvale-arm64.pkg";
}

// ---------------------------------------------------------------- client

sys::Result<std::string> Client::get(const std::string& url, std::size_t limit) const {
  // Refused before any connection is made, with the URL quoted so that stray blanks in it show.
  if (!http::splitURL(url)) return fail(fmt::format("parse {}: not a valid URL", text::quote(url)));
  // Timeout is how long a fetch may make no progress, not its whole time: a
  // large archive over a slow but steady line still arrives.
  http::Options opts;
  opts.headerTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(Timeout);
  opts.lowSpeedBytes = 1;
  opts.lowSpeedTime = Timeout;
  http::Client client(std::move(opts), 1);
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", UserAgent}};
  req.bodyLimit = limit;
  std::string body;
  auto resp = client.perform({}, req, nullptr, [&](std::string_view piece) -> sys::Status {
    body.append(piece);
    return {};
  });
  // Everything after the URL parsed, a refused redirect or scheme included,
  // is a failure to fetch.
  if (!resp) {
    // An http::Failure carries a reason that is used alone; for another kind of error its whole
    // text stands in.
    const auto* f = resp.error().as<http::Failure>();
    return fail(fmt::format("cannot fetch {}: {}", url, f ? f->reason : resp.error().text()));
  }
  // Only 200 counts: a 204 or 206 is refused too, since its body would not be the whole file.
  if (resp->status != 200) return fail(fmt::format("{}: HTTP {}", url, resp->status));
  return body;
}

// Slashes at the end of the base are dropped, so the joined address has just one before "cli".
// Errors about the content start with "latest.json:", while fetch errors already name the address.
sys::Result<Manifest> Client::Latest() const {
  std::string base = DownloadBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto body = get(base + "/cli/latest.json", kIndexLimit);
  if (!body) return fail(body.error());
  auto m = decodeManifest(*body);
  if (!m) return fail("latest.json: " + m.error().text());
  // An index that decodes but offers nothing to install is an error here, not later in Fetch.
  if (m->Version.empty() || m->Files.empty()) return fail("latest.json: no version or files");
  return m;
}

// The order matters: the signature is checked before any digest is read from the list, and the
// large archive is fetched only after the name and digest have passed. Unpacking comes last, on
// bytes whose hash already matched.
sys::Result<std::string> Client::Fetch(const Manifest& m) const {
  auto it = m.Files.find(std::string(kPlatform));
  if (it == m.Files.end()) return fail(fmt::format("no build of {} for {}", m.Version, kPlatform));
  const ManifestFile& f = it->second;
  // For a URL ending in "/1.4.0/vorn.tar.gz" the folder ends in "/1.4.0/", the list is SHA256SUMS
  // in it and the signature SHA256SUMS.minisig. Without a slash, npos + 1 wraps to 0 and the
  // folder is empty.
  std::string folder = f.URL.substr(0, f.URL.rfind('/') + 1);
  std::string sumsURL = f.Sums.empty() ? folder + "SHA256SUMS" : f.Sums;
  std::string sigURL = f.Sig.empty() ? sumsURL + ".minisig" : f.Sig;

  auto sums = get(sumsURL, kSumsLimit);
  if (!sums) return fail(sums.error());
  auto sig = get(sigURL, kSigLimit);
  if (!sig) return fail(sig.error());
  // A key set on the client replaces the built-in one; they are not tried one after the other.
  auto key = ParsePublicKey(PubKey.empty() ? BuiltinPublicKey() : std::string_view(PubKey));
  if (!key) return fail(key.error());
  if (auto st = key->Verify(*sums, *sig); !st) return fail(st.error());

  std::string name = f.URL.substr(f.URL.rfind('/') + 1);
  // The digest that counts comes from the verified list. The index's own sha256 can only cause a
  // refusal below.
  std::string want = sumEntry(*sums, name);
  if (want.empty()) return fail(fmt::format("SHA256SUMS has no entry for {}", name));
  // The index is not signed: it must not be able to hand out another
  // platform's build from the same signed list.
  if (std::string other = otherPlatform(name); !other.empty())
    return fail(fmt::format("SHA256SUMS gives {} to another platform ({}), not {}; not installing it", name, other,
                            kPlatform));
  // Hex digits may be written in either case, so both sides are lowered before comparing.
  if (!f.SHA256.empty() && text::asciiLower(f.SHA256) != text::asciiLower(want))
    return fail("latest.json and the signed SHA256SUMS disagree about the archive checksum");

  auto archiveBytes = get(f.URL, kArchiveLimit);
  if (!archiveBytes) return fail(archiveBytes.error());
  if (text::sha256Hex(*archiveBytes) != text::asciiLower(want))
    return fail("downloaded archive does not match its signed checksum; not installing it");
  return extractBinary(*archiveBytes, name);
}

std::string sumEntry(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    auto nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    // After a last line without a newline the list becomes empty, which ends the loop once that
    // line has been looked at.
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    std::vector<std::string_view> fields;
    while (true) {
      line = text::trimSpace(line);
      if (line.empty()) break;
      std::size_t end = 0;
      while (end < line.size()) {
        auto r = text::decodeRune(line.substr(end));
        if (text::isSpace(r.rune)) break;
        end += r.size;
      }
      fields.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    // Blank lines, and lines with more or fewer than two fields, are passed over and not reported.
    if (fields.size() != 2) continue;
    std::string_view file = fields[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file == name) return std::string(fields[0]);
  }
  return {};
}

// Returns the first regular file named "vorn", at whatever depth it lies. It is read into memory
// and nothing is written to disk, so the paths inside the archive decide only which entry is
// picked.
sys::Result<std::string> extractBinary(std::string_view data, std::string_view name) {
  const Libarchive* la = libarchive();
  if (!la) return fail(fmt::format("{}: cannot unpack it: libarchive is not available", name));
  // The deleter is the function bound at run time, so the archive is freed on each return below.
  // unique_ptr does not call it for null.
  std::unique_ptr<archive, decltype(la->read_free)> a(la->read_new(), la->read_free);
  bool zip = name.ends_with(".zip");
  if (zip) {
    la->support_zip(a.get());
  } else {
    // 1f 8b opens a gzip stream. libarchive would also read a bare tar here, so without this test
    // an uncompressed archive would be accepted.
    if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b)
      return fail(fmt::format("{}: gzip: invalid header", name));
    la->support_gzip(a.get());
    la->support_tar(a.get());
  }
  // libarchive reads straight from data without copying it, so data must stay alive until a is
  // freed.
  if (la->open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return fail(fmt::format("{}: {}", name, la->errorOf(a.get(), "unreadable")));
  archive_entry* e = nullptr;
  while (true) {
    int rc = la->next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN means that the header is still usable, so only worse results stop the search.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return fail(fmt::format("{}: {}", name, la->errorOf(a.get(), "unreadable")));
    const char* path = la->entry_pathname(e);
    // A directory or a link called "vorn" does not count, and the search goes on behind it.
    if (!path || lastElement(path) != "vorn" || la->entry_filetype(e) != AE_IFREG) continue;
    auto content = readEntry(*la, a.get(), name);
    if (!content) return fail(content.error());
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
  // Compared with whole words only, so "arm" here does not catch "arm64".
  static constexpr std::string_view kMachines[] = {
      "x86",   "x64",    "amd64",  "x8664", "i386",    "i486",   "i586",  "i686",    "ia32",   "386",    "686",
      "arm",   "armv5",  "armv6",  "armv6l", "armv7",  "armv7l", "armhf", "armel",   "arm32",  "armv8l", "riscv",
      "riscv64", "ppc",  "ppc64",  "ppc64le", "powerpc", "powerpc64", "powerpc64le", "s390x", "mips", "mipsle",
      "mips64", "mips64le", "loong64", "loongarch64", "sparc", "sparc64", "wasm", "wasm32", "intel"};
  auto in = [](const auto& list, std::string_view w) {
    for (std::string_view x : list)
      if (x == w) return true;
    return false;
  };
  // Starts with one empty word to append to. A run of separators adds just one new word, and a
  // separator at the end leaves an empty one, which the loop below skips.
  std::vector<std::string> words(1);
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    words.back() += text::asciiLower(c);
  }
  // "vorn_Linux_x86_64.zip" becomes vorn, linux, x86, 64, zip and returns "linux", the first
  // match. "vorn-x86_64.zip" returns "x86_64" through the pair rule, which must come before the
  // machine list because "x86" alone is in it.
  for (std::size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w.empty()) continue;
    // x86_64 and x86-64 are one word written as two.
    if (w == "x86" && i + 1 < words.size() && words[i + 1] == "64") return "x86_64";
    if (in(kMachines, w)) return w;
    // "win64", "linux32": a system's name with a width after it.
    std::string_view letters(w);
    while (!letters.empty() && letters.back() >= '0' && letters.back() <= '9') letters.remove_suffix(1);
    // At most two digits may follow: "win64" leaves "win" and matches, while "win2019" has four
    // and does not.
    if (in(kSystems, letters) && (letters.size() == w.size() || w.size() - letters.size() <= 2)) return w;
  }
  return {};
}

// Runs the candidate itself, so a file that is damaged or built for another machine is refused
// while the installed one is still in place.
sys::Status CheckCandidate(const std::string& program, std::string_view version) {
  // A candidate that hangs is given up after a minute.
  auto r = sys::run(sys::Context{}.withTimeout(std::chrono::seconds(60)),
                    {.argv = {program, "version", "-o", "json"}});
  auto refuse = [&](std::string why) {
    return fail(fmt::format("the downloaded vorn {}; not installing it", why));
  };
  if (!r) return refuse("cannot be run: " + r.error().text());
  if (!r->ok()) return refuse(fmt::format("does not tell its version ({})", r->status()));
  std::string reported;
  // Output that is not JSON, or has no text under "version", leaves reported empty and meets the
  // same refusal below.
  if (auto j = text::parseJSON(r->out); j && j->is_object())
    if (auto it = j->find("version"); it != j->end() && it->is_string()) reported = it->get<std::string>();
  if (reported.empty()) return refuse("does not tell its version");
  auto got = ParseVersion(reported);
  auto want = ParseVersion(version);
  // When both parse, they are compared as versions, so "cli-v1.4.0" equals "1.4.0+b7". Otherwise
  // the trimmed texts must be the same.
  bool same = got && want ? got->Compare(*want) == 0 : text::trimSpace(reported) == text::trimSpace(version);
  if (!same)
    return refuse(fmt::format("is version {}, not {} as the release index says", text::quote(reported),
                              text::quote(version)));
  return {};
}

namespace {

// The program copy of the Replace in progress: SIGINT or SIGTERM removes it
// before the run ends as the signal asks. A handler may only unlink, so the
// path waits in a fixed buffer.
char gPending[PATH_MAX];

// An empty gPending means there is nothing to remove. The signal is blocked while its handler
// runs, so the raise takes effect on return, with the default action back in place, and the parent
// sees a death by that signal.
extern "C" void removePendingAndRaise(int sig) {
  if (gPending[0]) ::unlink(gPending);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Arms the handler for as long as the object lives. The global buffer and the process-wide
// handlers hold one path, so two of these must not overlap.
class pendingCopy {
 public:
  explicit pendingCopy(const std::string& path) {
    // A path that does not fit leaves the object unarmed: no handler is set, and the destructor
    // has nothing to undo.
    if (path.size() >= sizeof gPending) return;
    // The path, with its NUL, is in place before the first handler can run.
    std::memcpy(gPending, path.c_str(), path.size() + 1);
    struct sigaction sa {};
    sa.sa_handler = removePendingAndRaise;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); i++) {
      ::sigaction(kSignals[i], nullptr, &saved_[i]);
      // A signal the program was started to ignore stays ignored.
      if (saved_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &sa, nullptr);
    }
    armed_ = true;
  }
  ~pendingCopy() {
    if (!armed_) return;
    // The old handlers return before the buffer is emptied, so ours does not run on a cleared
    // path.
    for (std::size_t i = 0; i < std::size(kSignals); i++) ::sigaction(kSignals[i], &saved_[i], nullptr);
    gPending[0] = 0;
  }
  pendingCopy(const pendingCopy&) = delete;
  pendingCopy& operator=(const pendingCopy&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};
  // Entry i belongs to kSignals[i]; the constructor fills it and the destructor puts it back.
  struct sigaction saved_[std::size(kSignals)] {};
  bool armed_ = false;
};

// Shared by Replace, which makes the copies, and removeStaleCopies, which finds them by it; the
// two must agree.
constexpr std::string_view kCopyPrefix = ".vorn.new.";

// Removes the program copies earlier runs left in `dir` when they were
// killed: each that no live run holds locked, and each older than an hour
// whoever holds it. Nothing is reported; a copy that cannot be removed stays.
void removeStaleCopies(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  const auto now = std::time(nullptr);
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    // The bare prefix is not one of the copies, whose names have six more characters.
    if (!name.starts_with(kCopyPrefix) || name.size() == kCopyPrefix.size()) continue;
    const std::string path = dir + "/" + std::string(name);
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO of
    // that name.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held {}, now_at {};
    // Getting the lock without waiting proves that no live run holds it. The age is asked only
    // when the lock is taken: at 3601 seconds the copy goes anyway. Closing fd gives up the lock.
    bool stale = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                 (::flock(fd, LOCK_EX | LOCK_NB) == 0 || now - held.st_mtime > 3600);
    // Still the file that was looked at, not one another run made since.
    if (stale && ::lstat(path.c_str(), &now_at) == 0 && now_at.st_dev == held.st_dev && now_at.st_ino == held.st_ino)
      ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace

// The copy lies in exe's own directory because rename replaces a file in one step only within one
// file system. Until that rename, exe is untouched, and each failure before it removes the copy.
sys::Status Replace(const std::string& exe, std::string_view data,
                    const std::function<sys::Status(const std::string& candidate)>& check) {
  std::string dir = dirOf(exe);
  removeStaleCopies(dir);
  auto cannotWrite = [&](int err) {
    return fail(sys::errnoError(
        fmt::format("cannot write into {} (try with sudo, or see `vorn update --help` for the package-manager path)", dir),
        err));
  };
  // A file of this run's own: another update running at the same time
  // writes its own, and whichever renames last wins, whole. It is held
  // locked (a read-only descriptor, so that it can still be run) while this
  // run lives, which tells a later run's clean-up that it is not stale.
  std::string tmp;
  int fd = -1, lock = -1;
  for (int attempt = 0;; attempt++) {
    // mkostemp overwrites the X's with the name it chose, so every attempt needs a fresh template.
    tmp = dir + "/" + std::string(kCopyPrefix) + "XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return cannotWrite(errno);
    lock = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat mine {}, there {};
    // Compares the open file with whatever the path names now. They differ, or the path is gone,
    // if a clean-up removed the copy before the lock was taken; the copy is then made anew.
    if (lock >= 0 && ::flock(lock, LOCK_EX) == 0 && ::fstat(fd, &mine) == 0 && ::lstat(tmp.c_str(), &there) == 0 &&
        mine.st_ino == there.st_ino && mine.st_dev == there.st_dev)
      break;
    // Another run's clean-up took it between its making and its locking.
    int err = lock < 0 ? errno : ENOENT;
    ::close(fd);
    if (lock >= 0) ::close(lock);
    // Attempts count from 0, so the fourth failure is the last.
    if (attempt == 3) return cannotWrite(err);
  }
  // Declared after the loop, once the name is final. It stays armed through the check and the
  // rename.
  pendingCopy pending(tmp);
  // err arrives by value, read from errno before the close and unlink here can change it.
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    ::close(lock);
    return cannotWrite(err);
  };
  std::size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from off; an interrupted call is
  // simply repeated.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file as 0600, so it has to be made executable. fsync comes before the
  // rename, so that a crash does not leave exe naming a file whose data never reached the disk.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) return give_up(errno);
  ::close(fd);
  // fd is closed by now, because Linux refuses to run a file that is open for writing. The lock's
  // read-only descriptor does not stand in the way.
  if (check) {
    if (auto st = check(tmp); !st) {
      ::unlink(tmp.c_str());
      ::close(lock);
      return st;
    }
  }
  // A process still running the old program keeps its old file; only the name moves to the new
  // one.
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    ::close(lock);
    return fail(sys::errnoError(fmt::format("cannot replace {} (try with sudo)", exe), err));
  }
  ::close(lock);
  return {};
}

// Linux adds " (deleted)" to the link text once the running file has been replaced, so "/opt/vorn
// (deleted)" becomes "/opt/vorn". The lstat keeps the name of a file that is really called that.
std::string InstalledPath(std::string linkText) {
  constexpr std::string_view deleted = " (deleted)";
  struct stat st;
  if (linkText.ends_with(deleted) && ::lstat(linkText.c_str(), &st) != 0)
    linkText.resize(linkText.size() - deleted.size());
  return linkText;
}

sys::Result<std::string> ExePath() {
  std::string path;
#if defined(__APPLE__)
  uint32_t size = 0;
  // With size 0 the call only stores the length needed, NUL included; the second call fills the
  // text.
  _NSGetExecutablePath(nullptr, &size);
  path.resize(size);
  if (_NSGetExecutablePath(path.data(), &size) != 0) return fail("cannot find the running executable");
  path.resize(std::strlen(path.c_str()));
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(sys::errnoError("readlink /proc/self/exe", errno));
  path = InstalledPath(std::string(buf, static_cast<std::size_t>(n)));
#endif
  char resolved[PATH_MAX];
  // With links resolved, a rename onto the result replaces the program and not a link to it. If
  // realpath fails, the path is returned as found.
  if (::realpath(path.c_str(), resolved)) return std::string(resolved);
  return path;
}

// Judges by the path's text alone and does not look at the disk, so exe should have its links
// resolved: a Homebrew link in a bin directory has no "Cellar" in it.
std::string DetectChannel(const std::string& exe) {
  if (exe.find("/Vornvale.app/Contents/") != std::string::npos) return "Vornvale app";
  if (exe.find("/Cellar/vorn/") != std::string::npos || exe.find("/homebrew/Cellar/") != std::string::npos)
    return "homebrew";
  return "standalone";
}

// Tests the directory, not the file: renaming over exe needs the right to write into its
// directory, whatever exe's own mode is. Creating a file there is the test.
sys::Status CheckWritable(const std::string& exe) {
  std::string dir = dirOf(exe);
  std::string probe = dir + "/.vorn.probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    // Only a lack of rights gets the sudo hint. Others, such as a read-only file system or a probe
    // file that already exists, show the system's own error.
    if (err == EACCES || err == EPERM)
      return fail(fmt::format("cannot replace {}: {} is not writable by you (run: sudo vorn update)", exe, dir));
    return fail(fmt::format("cannot replace {}: {}", exe, sys::errnoError("open " + probe, err).text()));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::vector<std::string> OthersOnPath(const std::string& exe) {
  std::vector<std::string> out;
  // Starting with exe keeps the program itself out of the result; that works when exe is a
  // resolved path, as the entries compared with it are.
  std::set<std::string> seen{exe};
  const char* path = std::getenv("PATH");
  if (!path) return out;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // An empty PATH entry stands for the current directory and is passed over.
    if (!entry.empty()) {
      std::string candidate = std::string(entry) + "/vorn";
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        char resolved[PATH_MAX];
        std::string real = ::realpath(candidate.c_str(), resolved) ? std::string(resolved) : candidate;
        // Two entries that lead to the same file, such as /bin linked to /usr/bin, are listed
        // once, in PATH order.
        if (seen.insert(real).second) out.push_back(real);
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// ---------------------------------------------------------------- versions

sys::Result<Version> ParseVersion(std::string_view s) {
  s = text::trimSpace(s);
  // "cli-v1.4.0-rc.1+b7" loses "cli-", "v" and "+b7", then splits at the first dash into the core
  // 1.4.0 and Pre "rc.1".
  if (s.starts_with("cli-")) s.remove_prefix(4);
  if (s.starts_with('v')) s.remove_prefix(1);
  // The build part goes before the dash is looked for, so a dash inside it cannot start a Pre.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    v.Pre = std::string(s.substr(dash + 1));
  }
  auto bad = [&] { return fail(fmt::format("not a version: {}", text::quote(core))); };
  std::int64_t* parts[] = {&v.Major, &v.Minor, &v.Patch};
  std::string_view rest = core;
  for (int i = 0; i < 3; i++) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    std::string_view part = rest.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return bad();
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    // A number too large for 64 bits is reported through ec and refused, not cut short.
    if (ec != std::errc() || p != part.data() + part.size()) return bad();
    if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
  }
  return v;
}

// Returns -1, 0 or 1. The numbers decide first, so Pre matters only between versions with the same
// three.
int Version::Compare(const Version& o) const {
  auto cmp = [](std::int64_t a, std::int64_t b) { return a < b ? -1 : a > b ? 1 : 0; };
  if (int c = cmp(Major, o.Major)) return c;
  if (int c = cmp(Minor, o.Minor)) return c;
  if (int c = cmp(Patch, o.Patch)) return c;
  if (Pre == o.Pre) return 0;
  // A release comes after its own pre-releases: 1.4.0 is greater than 1.4.0-rc.1.
  if (Pre.empty()) return 1;
  if (o.Pre.empty()) return -1;
  return Pre < o.Pre ? -1 : 1;
}

bool Newer(std::string_view current, std::string_view latest) {
  auto l = ParseVersion(latest);
  // An unreadable latest is never newer, so a bad index offers no update. An unreadable current,
  // such as a development build's name, is older than any readable latest.
  if (!l) return false;
  auto c = ParseVersion(current);
  if (!c) return true;
  return l->Compare(*c) > 0;
}

}  // namespace vorn::update
