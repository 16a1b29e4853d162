/*
 * Covers version order, checksum lookup, archive extraction, platform names, install paths and
 * replacement of the program, each through the public functions and with no network. Archives are
 * built in memory with libarchive or by the system's own tar and zip, and small shell scripts play
 * the downloaded program. Whatever touches the disk does so inside a TempDir, and the replacement
 * tests also look for temporary files left beside the target, after failures as well as after
 * successes.
 */
#include "cli/internal/update/archive.hpp"
#include "cli/internal/update/install.hpp"
#include "cli/internal/update/release.hpp"
#include "cli/internal/update/version.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped.hpp"

namespace vorn::update {
namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// The four spellings differ in prefix, build suffix and surrounding spaces, none of which may
// reach the parsed numbers or the pre-release text.
TEST(Versions, ParseAndOrder) {
  for (auto text : {"cli-v1.0.60", "v1.0.60", "1.0.60+abc", " 1.0.60 "}) {
    auto v = ParseVersion(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->Major, 1);
    EXPECT_EQ(v->Minor, 0);
    EXPECT_EQ(v->Patch, 60);
    EXPECT_EQ(v->Pre, "");
  }
  EXPECT_EQ(ParseVersion("1.0.60-rc.2")->Pre, "rc.2");
  // Exactly three numeric parts are accepted: two, four or a letter in place of a number are
  // refused, and the message quotes the text at fault.
  EXPECT_EQ(ParseVersion("1.0").error().text(), "not a version: \"1.0\"");
  EXPECT_EQ(ParseVersion("1.0.x").error().text(), "not a version: \"1.0.x\"");
  EXPECT_EQ(ParseVersion("1.0.0.1").error().text(), "not a version: \"1.0.0.1\"");
  EXPECT_FALSE(ParseVersion("nightly"));

  struct Case {
    const char *a, *b;
    int want;
  };
  // The sign is that of a compared with b. 1.0.9 below 1.0.10 shows that parts compare as numbers,
  // while rc10 below rc9 shows that pre-release texts compare by bytes, '1' coming before '9'. The
  // last row shows that prefixes and build text carry no weight.
  const Case order[] = {
      {"1.0.60", "1.0.60-rc.2", 1}, {"1.0.9", "1.0.10", -1}, {"2.0.0", "1.99.99", 1},
      {"1.0.0-rc10", "1.0.0-rc9", -1}, {"1.0.0-a", "1.0.0-a", 0}, {"v1.2.3", "cli-1.2.3+x", 0},
  };
  for (const auto& c : order) EXPECT_EQ(ParseVersion(c.a)->Compare(*ParseVersion(c.b)), c.want) << c.a << " " << c.b;

  // The two sides treat unparsable text differently: an unknown current version accepts any real
  // release, but an unknown latest one is never offered. Equal versions are not newer.
  EXPECT_TRUE(Newer("dev", "1.0.60"));
  EXPECT_FALSE(Newer("1.0.59", "nightly"));
  EXPECT_FALSE(Newer("1.0.60", "1.0.60"));
  EXPECT_TRUE(Newer("1.0.59", "1.0.60"));
  EXPECT_FALSE(Newer("1.0.61", "1.0.60"));
}

TEST(SumEntry, FindsTheNamedArchive) {
  std::string list =
      "aaa  vorn-linux.tar.gz\n"
      "bbb *vorn.tar.gz\n"
      "ccc  vorn.tar.gz extra\n"
      "ddd  vorn.tar.gz\n";
  // The first matching line wins, so bbb comes back and not the later ddd, and the star before the
  // name is not part of it. The name must match whole: vorn-linux.tar.gz on the first line does
  // not count.
  EXPECT_EQ(sumEntry(list, "vorn.tar.gz"), "bbb");
  EXPECT_EQ(sumEntry(list, "vorn-linux.tar.gz"), "aaa");
  EXPECT_EQ(sumEntry(list, "vorn.zip"), "");
  // A tab separates as well as spaces do, and a carriage return at the end of the line is not
  // taken into the name.
  EXPECT_EQ(sumEntry("eee\tvorn.zip\r\n", "vorn.zip"), "eee");
}

// An archive built with libarchive: entries of name, type and content.
struct Entry {
  // The defaults let a test write {"README"} for an empty regular file and {"dist/", AE_IFDIR} for
  // a folder.
  Entry(std::string p, mode_t t = AE_IFREG, std::string c = "") : path(std::move(p)), type(t), content(std::move(c)) {}
  std::string path;
  mode_t type;
  std::string content;
};

// Returns the bytes of a finished archive, a zip or a gzipped tar, so that one list of entries can
// be tried in both formats.
std::string build(const std::vector<Entry>& entries, bool zip) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // libarchive hands over its output in pieces; each is appended to out, and returning n tells it
  // that the whole piece was taken. out has to outlive the close below, which still writes through
  // this callback.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, 0755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, "elsewhere");
    // The size goes into the header, so it must be set before the header is written. Folders and
    // links have no body and declare 0.
    archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, en);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing writes what is still buffered and the archive's trailer; out is complete only after
  // it.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST(ExtractBinary, TakesOnlyANonEmptyRegularFileNamedVorn) {
  for (bool zip : {false, true}) {
    std::string name = zip ? "vorn.zip" : "vorn.tar.gz";
    // The program sits in a subfolder behind two other entries: it is found by the last part of
    // its path, wherever it stands in the archive.
    auto got = extractBinary(build({{"README"}, {"dist/", AE_IFDIR}, {"dist/vorn", AE_IFREG, "#!prog"}}, zip), name);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "#!prog");
    // A folder or a link named vorn is not the program.
    for (mode_t type : {AE_IFDIR, AE_IFLNK}) {
      got = extractBinary(build({{"vorn", type}, {"other", AE_IFREG, "x"}}, zip), name);
      ASSERT_FALSE(got) << zip;
      EXPECT_EQ(got.error().text(), name + " has no vorn inside");
    }
    // A link with the right name does not end the search; the regular file after it is still
    // found.
    got = extractBinary(build({{"vorn", AE_IFLNK}, {"bin/vorn", AE_IFREG, "real"}}, zip), name);
    EXPECT_EQ(got.value_or("?"), "real");
    // An empty program gets its own message, distinct from the one for an archive without any
    // vorn.
    got = extractBinary(build({{"bin/vorn", AE_IFREG, ""}}, zip), name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), name + ": the vorn inside is empty");
  }
  // The tar case must name gzip in its message, while for the damaged zip it is enough that
  // extraction fails.
  EXPECT_THAT(extractBinary("plain text", "vorn.tar.gz").error().text(), ::testing::HasSubstr("gzip"));
  EXPECT_FALSE(extractBinary("PK\3\4 broken", "vorn.zip"));
}

// Guards against extraction that works only on what libarchive itself writes, by reading what the
// command-line tools produce.
TEST(ExtractBinary, ReadsArchivesMadeByTarAndZip) {
  TempDir dir{"vorn-archives"};
  std::filesystem::create_directories(dir / "pkg/vorn-1.0.60");
  writeFile(dir / "pkg/vorn-1.0.60/vorn", "program bytes", 0755);
  auto tar = testsupport::run({"/bin/tar", "-C", dir / "pkg", "-czf", dir / "vorn.tar.gz", "vorn-1.0.60"});
  ASSERT_EQ(tar.code, 0) << tar.err;
  EXPECT_EQ(extractBinary(readFile(dir / "vorn.tar.gz"), "vorn.tar.gz").value_or(""), "program bytes");
  // Unlike tar, zip may be missing on a machine; its half of the test is then skipped without
  // failing.
  if (exists("/usr/bin/zip")) {
    // The cd makes entry names start at vorn-1.0.60, and "../vorn.zip" puts the archive beside
    // pkg, where the next check reads it.
    auto zip = testsupport::run({"/bin/sh", "-c", "cd '" + (dir / "pkg") + "' && zip -qr ../vorn.zip vorn-1.0.60"});
    ASSERT_EQ(zip.code, 0) << zip.err;
    EXPECT_EQ(extractBinary(readFile(dir / "vorn.zip"), "vorn.zip").value_or(""), "program bytes");
  }
}

// The temporary files of Replace left in a folder.
std::vector<std::string> leftovers(const std::string& folder) {
  // Collects by the prefix ".vorn.new", so whatever follows it in a temporary file's name does not
  // matter to the callers.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".vorn.new")) out.push_back(e.path().filename());
  return out;
}

// An archive name that names any other system or processor is another
// platform's; one that names none, or only this build's, is this one's.
TEST(Platform, OtherPlatformsInArchiveNames) {
  // Each pair holds an archive name and the word that rules it out, empty when the archive fits.
  // The expectations are those of an arm64 macOS build. Case is ignored, and the first foreign
  // word in the name is the one reported: "linux-x86_64" gives linux, "x86_64-unknown-linux-gnu"
  // gives x86_64. The spelling x86-64 is reported as x86_64.
  const std::pair<const char*, const char*> cases[] = {
      // This build's, or no platform named.
      {"vorn.tar.gz", ""},
      {"vorn-1.0.60.zip", ""},
      {"vorn-1.0.60-darwin-arm64.tar.gz", ""},
      {"vorn_1.0.60_macOS_aarch64.zip", ""},
      {"vorn-darwin-universal.tar.gz", ""},
      {"vorn-2.0.0-aarch64-apple-darwin.tar.gz", ""},
      {"vorn-2.0.0-osx-arm64.zip", ""},
      {"VORN-2.0.0-MACOS.TAR.GZ", ""},
      {"vorn-winner-edition.tar.gz", ""},   // word boundaries: no "win" here
      {"vorn-armadillo.tar.gz", ""},        // nor "arm"
      {"vorn-2.0.0-linuxish.tar.gz", ""},   // nor "linux"
      // Another system or processor, whatever else the name says.
      {"vorn-1.0.60-darwin-amd64.tar.gz", "amd64"},
      {"vorn-1.0.60-linux-x86_64.tar.gz", "linux"},
      {"vorn_Linux_arm64.tar.gz", "linux"},
      {"vorn-windows-amd64.zip", "windows"},
      {"vorn-linux.tar.gz", "linux"},
      {"vorn-2.0.0-x86_64-apple-darwin.tar.gz", "x86_64"},
      {"vorn-2.0.0-x86-64-apple-darwin.tar.gz", "x86_64"},
      {"vorn-2.0.0-osx-x64.tar.gz", "x64"},
      {"vorn-2.0.0-x86_64-unknown-linux-gnu.tar.gz", "x86_64"},
      {"vorn-2.0.0-aarch64-unknown-linux-gnu.tar.gz", "linux"},
      {"vorn-2.0.0-aarch64-unknown-linux-musl.tar.gz", "linux"},
      {"vorn-2.0.0-darwin-gnu.tar.gz", "gnu"},
      {"vorn-2.0.0-win64.zip", "win64"},
      {"vorn-2.0.0-win-arm64.zip", "win"},
      {"vorn-2.0.0-darwin-i386.tar.gz", "i386"},
      {"vorn-2.0.0-macos-intel.tar.gz", "intel"},
      {"vorn-2.0.0-freebsd-arm64.tar.gz", "freebsd"},
      {"vorn-2.0.0-darwin-armv7.tar.gz", "armv7"},
      {"vorn-2.0.0-darwin-ppc64le.tar.gz", "ppc64le"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(otherPlatform(name), want) << name;
}

// A run whose program another run has replaced still installs at its own
// path, never at "vorn (deleted)".
TEST(Files, InstalledPathOfAReplacedProgram) {
  TempDir tmp;
  const std::string vorn = tmp / "vorn";
  writeFile(vorn, "new");
  // Only vorn itself exists at this point. The order of the steps matters, since the same argument
  // gives another answer once a file with the suffix has been written below.
  EXPECT_EQ(InstalledPath(vorn + " (deleted)"), vorn);
  EXPECT_EQ(InstalledPath(vorn), vorn);
  // A file that really has that name keeps it.
  writeFile(vorn + " (deleted)", "odd");
  EXPECT_EQ(InstalledPath(vorn + " (deleted)"), vorn + " (deleted)");
}

TEST(Files, ReplaceChecksTheCandidateBeforeItTakesItsPlace) {
  TempDir dir{"vorn-files"};
  std::string exe = dir / "vorn";
  writeFile(exe, "old", 0755);
  std::string seen;
  // The check sees a complete, executable file under a temporary name while the old program is
  // still in place. Its refusal must come back word for word, leave the old program as it was and
  // take the temporary file away.
  auto st = Replace(exe, "new", [&](const std::string& candidate) -> sys::Status {
    seen = readFile(candidate);
    EXPECT_EQ(testsupport::modeOf(candidate), 0755u);
    return sys::fail("not this one");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not this one");
  // Also proves that the callback ran, since seen starts out empty.
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(readFile(exe), "old");
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // The candidate tells its version as vorn does.
  auto stub = [&](const std::string& out) {
    // The script answers only when called with exactly "version -o json"; with other arguments the
    // test in brackets fails and nothing is printed. Each call overwrites the same file, so a stub
    // is good only until the next one is made.
    writeFile(dir / "cand", "#!/bin/sh\n[ \"$*\" = \"version -o json\" ] && echo '" + out + "'\n", 0755);
    return dir / "cand";
  };
  // The index may write the version with a leading v; the two are still the same version.
  EXPECT_TRUE(CheckCandidate(stub(R"({"version": "1.0.60", "commit": "x"})"), "v1.0.60"));
  EXPECT_EQ(CheckCandidate(stub(R"({"version": "1.0.1"})"), "99.0.0").error().text(),
            "the downloaded vorn is version \"1.0.1\", not \"99.0.0\" as the release index says; not installing it");
  // Here the program succeeds but prints no JSON. The next case exits with 3 instead, and only
  // then does the message carry an exit status.
  EXPECT_EQ(CheckCandidate(stub("vorn 1.0.60"), "1.0.60").error().text(),
            "the downloaded vorn does not tell its version; not installing it");
  writeFile(dir / "cand", "#!/bin/sh\nexit 3\n", 0755);
  EXPECT_EQ(CheckCandidate(dir / "cand", "1.0.60").error().text(),
            "the downloaded vorn does not tell its version (exit status 3); not installing it");
  EXPECT_THAT(CheckCandidate(dir / "missing", "1.0.60").error().text(),
              ::testing::StartsWith("the downloaded vorn cannot be run: "));
}

TEST(Files, ReplacementsAtTheSameTimeEachInstallAWholeProgram) {
  TempDir dir{"vorn-files"};
  std::string exe = dir / "vorn";
  writeFile(exe, "old", 0755);
  constexpr int kRuns = 8;
  std::vector<std::string> programs;
  // Every program is 4 MiB of a single letter of its own, so a file mixed from two of them, or cut
  // short, would equal none of the eight.
  for (int i = 0; i < kRuns; i++) programs.push_back(std::string(4 << 20, static_cast<char>('a' + i)));
  // Sized before the threads start, so each writes only its own slot and no lock is needed.
  std::vector<std::string> errors(kRuns);
  {
    // The threads join when this vector is destroyed at the end of the inner scope, so the checks
    // below run after all replacements are over.
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; i++)
      runs.emplace_back([&, i] {
        if (auto st = Replace(exe, programs[i]); !st) errors[i] = st.error().text();
      });
  }
  for (int i = 0; i < kRuns; i++) EXPECT_EQ(errors[i], "") << i;
  // Which run comes last is not fixed; the file only has to be one of the programs, whole.
  EXPECT_THAT(programs, ::testing::Contains(readFile(exe)));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(Files, ReplaceWritableProbeChannelAndOthersOnPath) {
  TempDir dir{"vorn-files"};
  std::string exe = dir / "bin/vorn";
  std::filesystem::create_directories(dir / "bin");
  writeFile(exe, "old", 0755);
  // CheckWritable tries the folder with a probe file, which must be gone again afterwards.
  ASSERT_TRUE(CheckWritable(exe));
  EXPECT_FALSE(exists(dir / "bin/.vorn.probe"));
  ASSERT_TRUE(Replace(exe, "new program"));
  EXPECT_EQ(readFile(exe), "new program");
  EXPECT_EQ(testsupport::modeOf(exe), 0755u);
  EXPECT_TRUE(leftovers(dir / "bin").empty());

  // A probe left behind is another failure, named as it is.
  writeFile(dir / "bin/.vorn.probe", "");
  // The probe has to be a newly created file, so one already there makes the open fail. The
  // message then lacks the "try with sudo" hint that the blocked rename below does carry.
  EXPECT_THAT(CheckWritable(exe).error().text(), ::testing::StartsWith("cannot replace " + exe + ": open "));
  // A rename that cannot happen (a folder in the way) leaves no temporary file.
  std::filesystem::create_directories(dir / "bin/blocked/x");
  // The target is a folder with something in it, which a rename of a file cannot replace, so the
  // failure comes after the temporary file was written.
  auto st = Replace(dir / "bin/blocked", "x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("cannot replace " + (dir / "bin/blocked") + " (try with sudo): "));
  EXPECT_TRUE(leftovers(dir / "bin").empty());

  // The test creates none of these paths: the channel has to follow from the path's text, and a
  // path that matches no known layout is standalone.
  EXPECT_EQ(DetectChannel("/Applications/Vornvale.app/Contents/Resources/vorn"), "Vornvale app");
  EXPECT_EQ(DetectChannel("/opt/homebrew/Cellar/vorn/1.0/bin/vorn"), "homebrew");
  EXPECT_EQ(DetectChannel("/usr/local/Cellar/vorn/1.0/bin/vorn"), "homebrew");
  EXPECT_EQ(DetectChannel("/usr/local/bin/vorn"), "standalone");

  // Other copies: once each, in PATH order, never the running one.
  std::filesystem::create_directories(dir / "other");
  std::filesystem::create_directories(dir / "links");
  std::filesystem::create_directories(dir / "folder/vorn");
  writeFile(dir / "other/vorn", "x", 0755);
  std::filesystem::create_symlink(exe, dir / "links/vorn");
  // Traced in order: links/vorn leads back to exe, other/vorn counts, the empty element gives
  // nothing, folder/vorn is a folder, bin/vorn is exe itself, the second other is a repeat, and
  // the last folder does not exist. One copy remains.
  std::string path = (dir / "links") + ":" + (dir / "other") + "::" + (dir / "folder") + ":" + (dir / "bin") + ":" +
                     (dir / "other") + ":/nonexistent";
  testsupport::ScopedEnv env("PATH", path.c_str());
  EXPECT_EQ(OthersOnPath(exe), std::vector<std::string>{dir / "other/vorn"});
}

}  // namespace
}  // namespace vorn::update
