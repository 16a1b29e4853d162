// The self-updater's client side: the release index, the signed checksum
// list, the archive for this platform, the program inside it, and replacing
// the running executable; plus where that executable lives, how it was
// installed, which other copies are on PATH, and how versions are ordered.
//
//   update::Client c{.Timeout = 300s, .DownloadBase = base, .PubKey = key, .UserAgent = ua};
//   auto m = c.Latest();
//   if (update::Newer(current, m->Version)) {
//     auto program = c.Fetch(*m);           // verified, in memory
//     update::Replace(exe, *program, [&](const std::string& candidate) {
//       return update::CheckCandidate(candidate, m->Version);   // it is what the index says
//     });
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/sys/error.hpp"

namespace vorn::update {

// The desktop app's installer on the maker's web site (a build setting).
std::string DesktopInstallerURL();

// The key of this build in the release index.
inline constexpr std::string_view kPlatform = "darwin-arm64";

// Download limits; a longer body is cut there (and then fails its check).
inline constexpr std::size_t kIndexLimit = 1 << 20;
inline constexpr std::size_t kSumsLimit = 1 << 20;
inline constexpr std::size_t kSigLimit = 64 << 10;
inline constexpr std::size_t kArchiveLimit = 256 << 20;
inline constexpr std::size_t kProgramLimit = 256 << 20;

struct ManifestFile {
  std::string URL;     // url
  std::string SHA256;  // sha256 (may be empty)
  std::string Sums;    // sums_url (may be empty)
  std::string Sig;     // sig_url (may be empty)
};

// The release index (cli/latest.json).
struct Manifest {
  std::string Version;                       // version
  std::string Released;                      // released
  std::optional<std::string> Notes;          // notes_url
  std::map<std::string, ManifestFile> Files; // files, by platform
};

struct Client {
  std::chrono::seconds Timeout{300};  // how long a fetch may go without progress (headers or body)
  std::string DownloadBase{};
  std::string PubKey{};     // key text; empty: the built-in key
  std::string UserAgent{};

  // GET url: "cannot fetch <url>: <cause>" for a transport failure, "<url>:
  // HTTP <status>" for anything but 200; the body cut at `limit` bytes.
  sys::Result<std::string> get(const std::string& url, std::size_t limit) const;
  // <download base>/cli/latest.json: "latest.json: <cause>" when it is not
  // JSON of the right shape, "latest.json: no version or files".
  sys::Result<Manifest> Latest() const;
  // The program of this platform's build, after the checksum list's
  // signature, the index's digest, the archive's digest against the signed
  // list, the archive's name (no other platform's, otherPlatform), and the
  // archive's contents have all been checked. Nothing on disk changes.
  sys::Result<std::string> Fetch(const Manifest& m) const;
};

// The digest a checksum list gives for `name` ("*name" too); empty when none.
std::string sumEntry(std::string_view list, std::string_view name);

// The regular file named "vorn" (in any folder) of a zip (name ends in
// ".zip") or gzip-compressed tar archive. "<name> has no vorn inside" when
// there is none; "<name>: the vorn inside is empty" for an empty one.
sys::Result<std::string> extractBinary(std::string_view archive, std::string_view name);

// The first word of an archive name that names an operating system or a
// processor other than this build's ("linux" in "vorn-linux.tar.gz", "x86_64"
// in "vorn-x86_64-apple-darwin.tar.gz", "x64" in "vorn-osx-x64.zip"); empty
// when it names none, so "vorn.tar.gz" and "vorn-darwin-arm64.tar.gz" pass.
// Words are the name's runs of letters and digits, in any letter case; an
// operating system's word counts with a width after it too ("win64").
std::string otherPlatform(std::string_view archiveName);

// Runs `program version -o json` and fails unless the version it reports is
// `version`: "the downloaded vorn is version "1.0.1", not "99.0.0" as the
// release index says; not installing it" (or that it cannot be run, or does
// not tell its version).
sys::Status CheckCandidate(const std::string& program, std::string_view version);

// Writes data to a file of its own beside exe (".vorn.new.XXXXXX", mode
// 0755), passes that file to `check` (when given), and renames it over exe.
// Any failure removes the file and leaves exe as it was, and so does a
// SIGINT or SIGTERM meanwhile (the run then ends as the signal asks). The
// file is held locked while the run lives; the copies that killed runs left
// beside exe (not locked, or older than an hour) are removed first.
sys::Status Replace(const std::string& exe, std::string_view data,
                    const std::function<sys::Status(const std::string& candidate)>& check = nullptr);

// The running executable, symbolic links resolved (unresolved when that fails).
sys::Result<std::string> ExePath();
// The program's path from the text of the /proc/self/exe link: once another
// run has put a new program in its place, the link reads "<path> (deleted)",
// but the path where this program was installed is still <path>.
std::string InstalledPath(std::string linkText);

// "Vornvale app", "homebrew" or "standalone", from the executable's path.
std::string DetectChannel(const std::string& exe);

// Whether this user can create files in the executable's folder (a probe
// file ".vorn.probe", removed again).
sys::Status CheckWritable(const std::string& exe);

// Other "vorn" programs on PATH, in PATH order, links resolved, without
// duplicates or the running executable.
std::vector<std::string> OthersOnPath(const std::string& exe);

struct Version {
  std::int64_t Major = 0, Minor = 0, Patch = 0;
  std::string Pre;

  // -1, 0 or 1. A release ranks above its pre-releases; pre-release texts
  // compare byte by byte.
  int Compare(const Version& o) const;
};

// "cli-v1.2.3", "v1.2.3-rc.1", "1.2.3+build"; else "not a version: <core quoted>".
sys::Result<Version> ParseVersion(std::string_view text);

// Whether latest is a version above current (an unparsable current, such as
// a development build, is below every version).
bool Newer(std::string_view current, std::string_view latest);

}  // namespace vorn::update
