/*
 * Exercises the file functions against the real file system, checking content, modes, folder
 * listings and the text and errno of errors. Tests that need files work in a TempDir of their own
 * and look at the result through modeOf, slurp and entries, which do not go through the functions
 * under test. Umask and working folder belong to the whole process, so a test that changes one
 * puts it back, mostly before its first ASSERT, since a failed ASSERT returns at once. One test
 * reads the program's sources instead, and one needs root.
 */
#include "cli/internal/sys/file.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace vorn::sys;
namespace fs = std::filesystem;

namespace {

// A fresh folder, removed with all it holds at scope exit, so a test cleans up even when an ASSERT
// returns early.
struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "vorn-file-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the writable buffer of t.
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    // With an error_code remove_all reports a failed removal instead of throwing, which in a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The permission bits of p itself: lstat does not follow a symlink, and the mask drops the file
// type but keeps setuid, setgid and sticky.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file that cannot be opened also gives "", so an empty result alone does not show that p
// exists.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Dot files are listed too, so a leftover ".config.tmp-..." shows up. Sorted, because
// directory_iterator promises no order and the callers compare whole lists.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(WriteFileAtomic, WritesModeAndReplaces) {
  TempDir d;
  // All four go to the same path, so each round after the first replaces a file, and the second
  // moves the mode from 0600 to 0640. The length 7 keeps the bytes after the NUL, where a plain C
  // string would end at "bin".
  struct {
    std::string data;
    mode_t mode;
  } cases[] = {
      {"first\n", 0600},
      {std::string("bin\0ary", 7), 0640},
      {"", 0600},
      {std::string(3 << 20, 'x'), 0600},
  };
  const std::string p = d / "config";
  for (auto& c : cases) {
    ASSERT_TRUE(writeFileAtomic(p, c.data, c.mode)) << c.mode;
    EXPECT_EQ(slurp(p), c.data);
    EXPECT_EQ(modeOf(p), c.mode);
    EXPECT_EQ(entries(d.path), std::vector<std::string>{"config"}) << "no temporary file left behind";
  }
}

TEST(WriteFileAtomic, ModeIsForcedWhateverTheUmask) {
  TempDir d;
  mode_t old = umask(0);
  auto r = writeFileAtomic(d / "f", "x", 0600);
  umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(modeOf(d / "f"), 0600u);
}

TEST(WriteFileAtomic, ReplacesASymlinkInsteadOfFollowingIt) {
  TempDir d;
  ASSERT_TRUE(writeFileAtomic(d / "victim", "keep"));
  ASSERT_EQ(symlink((d / "victim").c_str(), (d / "config").c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(d / "config", "new"));
  EXPECT_EQ(slurp(d / "victim"), "keep");
  EXPECT_EQ(slurp(d / "config"), "new");
  struct stat st {};
  // lstat looks at the name itself; stat would report a regular file even if the link to victim
  // were still there.
  ASSERT_EQ(lstat((d / "config").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(WriteFileAtomic, FailureKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir d;
  // The target is a non-empty folder, so the rename fails after the write.
  ASSERT_EQ(mkdir((d / "config").c_str(), 0700), 0);
  ASSERT_TRUE(writeFileAtomic(d / "config/inner", "old"));
  // The temporary is written and synced beside config, then rename(2) refuses to put a regular
  // file over a folder, and writeFileAtomic unlinks the temporary.
  auto r = writeFileAtomic(d / "config", "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("rename"), std::string::npos) << r.error().text();
  EXPECT_EQ(slurp(d / "config/inner"), "old");
  EXPECT_EQ(entries(d.path), std::vector<std::string>{"config"});

  // A missing folder fails before anything is written.
  auto m = writeFileAtomic(d / "missing/config", "x");
  // The stale clean-up returns quietly when it cannot open the folder, so the ENOENT comes from
  // creating the temporary.
  ASSERT_FALSE(m);
  EXPECT_TRUE(isNotExist(m.error())) << m.error().text();
}

TEST(WriteFileAtomic, BareNameLandsInTheWorkingFolder) {
  TempDir d;
  auto old = fs::current_path();
  fs::current_path(d.path);
  // With no slash in the path nothing precedes the base name, so the temporary is ".plain.tmp-"
  // and six characters in the working folder.
  auto r = writeFileAtomic("plain", "x");
  fs::current_path(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(slurp(d / "plain"), "x");
  EXPECT_EQ(entries(d.path), std::vector<std::string>{"plain"});
}

// A writer killed between creating its temporary and renaming it leaves the
// temporary (a settings file's copy, a token in it). The next write of the
// same file removes those of its own that no writer holds, and nothing else.
TEST(WriteFileAtomic, RemovesStaleTemporariesOfItsOwnFile) {
  TempDir d;
  // Leaves a file without any lock on it, as a writer that died would.
  auto leave = [&](const std::string& name) {
    std::ofstream(d / name) << "token=secret\n";
    chmod((d / name).c_str(), 0600);
  };
  leave(".config.tmp-AbC123");  // a writer that died
  leave(".config.tmp-held01");  // a writer at work (holds its lock)
  leave(".other.tmp-AbC123");   // another file's temporary
  // Stale names are the prefix plus exactly six characters; "toolong1" has eight, so this one is
  // passed over.
  leave(".config.tmp-toolong1");
  // The name fits the pattern, but the clean-up opens with O_NOFOLLOW, which fails on a symlink,
  // so neither link nor victim is touched.
  ASSERT_EQ(symlink((d / "victim").c_str(), (d / ".config.tmp-link01").c_str()), 0);
  std::ofstream(d / "victim") << "keep";
  int held = open((d / ".config.tmp-held01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description, not to the process. The clean-up opens the file
  // anew, so its non-blocking lock fails even though the holder is this same process.
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  // Both writers get their temporary from makeTemp and so share its clean-up. Each round needs the
  // stale file put back and config gone, as writeFileNew would refuse an existing one.
  for (auto write : {&writeFileAtomic, &writeFileNew}) {
    leave(".config.tmp-AbC123");
    fs::remove(d / "config");
    // A call through a function pointer has no default arguments, so the mode is spelled out.
    ASSERT_TRUE(write(d / "config", "new", 0600));
    EXPECT_EQ(entries(d.path), (std::vector<std::string>{".config.tmp-held01", ".config.tmp-link01",
                                                         ".config.tmp-toolong1", ".other.tmp-AbC123", "config",
                                                         "victim"}));
    EXPECT_EQ(slurp(d / "victim"), "keep");
  }
  close(held);
  // Closing the only descriptor dropped the lock, so the same file now counts as stale.
  ASSERT_TRUE(writeFileAtomic(d / "config", "again", 0600));
  EXPECT_FALSE(fs::exists(d / ".config.tmp-held01"));
}

// A file that must not be replaced: of several writers at once exactly one
// succeeds, the others fail saying it exists; what is there (a file, a
// dangling symlink) is never touched.
TEST(WriteFileNew, ExactlyOneOfManyWritersAndNeverReplaces) {
  TempDir d;
  const std::string p = d / "key";
  constexpr int kWriters = 16;
  // A starting gate: each thread counts itself in and spins until all 16 are there, so that the
  // writes overlap.
  std::atomic<int> go{0};
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<Status> got(kWriters);
  {
    // jthread joins in its destructor, so the end of this block guarantees that every slot is
    // filled before got is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWriters; i++)
      threads.emplace_back([&, i] {
        go++;
        while (go < kWriters) std::this_thread::yield();
        got[i] = writeFileNew(p, "key " + std::to_string(i) + "\n", 0600);
      });
  }
  int won = -1;
  for (int i = 0; i < kWriters; i++) {
    if (got[i]) {
      EXPECT_EQ(won, -1) << "two writers succeeded";
      won = i;
    } else {
      EXPECT_EQ(got[i].error().text(), p + " exists");
      EXPECT_EQ(errnoOf(got[i].error()), EEXIST);
    }
  }
  ASSERT_NE(won, -1);
  // The content must be the winner's own, whole line, not that of a writer that was told the name
  // is taken.
  EXPECT_EQ(slurp(p), "key " + std::to_string(won) + "\n");
  EXPECT_EQ(modeOf(p), 0600u);
  // The 15 losers have each unlinked their temporary.
  EXPECT_EQ(entries(d.path), std::vector<std::string>{"key"});

  ASSERT_EQ(symlink((d / "nowhere").c_str(), (d / "dangling").c_str()), 0);
  // The link's name is taken even though it leads nowhere; link(2) fails on it rather than
  // creating the target.
  auto r = writeFileNew(d / "dangling", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(errnoOf(r.error()), EEXIST);
  EXPECT_FALSE(fs::exists(d / "nowhere"));

  auto c = createNew(d / "key", 0600);
  ASSERT_FALSE(c);
  // "/" binds tighter than "+", so this is the path followed by " exists".
  EXPECT_EQ(c.error().text(), d / "key" + " exists");
  auto n = createNew(d / "fresh", 0640);
  ASSERT_TRUE(n) << n.error().text();
  // createNew hands back a plain int, so closing it is up to the caller.
  close(*n);
  EXPECT_EQ(modeOf(d / "fresh"), 0640u);

  // A finished file put in place: never over what is there (a file, a
  // dangling link), the temporary kept then; else it takes the name.
  std::ofstream(d / "tmp") << "part";
  // Unlike writeFileNew, placeNew did not make the temporary and leaves it in place on failure, so
  // the same one serves both rounds and the success below.
  for (const char* taken : {"key", "dangling"}) {
    auto placed = placeNew(d / "tmp", d / taken);
    ASSERT_FALSE(placed) << taken;
    EXPECT_EQ(errnoOf(placed.error()), EEXIST) << taken;
    EXPECT_EQ(slurp(d / "tmp"), "part");
  }
  ASSERT_TRUE(placeNew(d / "tmp", d / "placed"));
  EXPECT_EQ(slurp(d / "placed"), "part");
  EXPECT_FALSE(fs::exists(d / "tmp"));

  // A folder made anew, with its mode whatever the umask; never one that is there.
  const mode_t old = ::umask(077);
  // Under umask 077 mkdir alone would turn 0755 into 0700; the fchmod that follows restores the
  // full mode.
  auto dir = createDirNew(d / "folder", 0755);
  ::umask(old);
  ASSERT_TRUE(dir) << dir.error().text();
  close(*dir);
  EXPECT_EQ(modeOf(d / "folder"), 0755u);
  // mkdir(2) answers EEXIST for whatever holds the name: a folder, a file or a dangling link.
  for (const char* taken : {"folder", "placed", "dangling"}) {
    auto again = createDirNew(d / taken, 0700);
    ASSERT_FALSE(again) << taken;
    EXPECT_EQ(again.error().text(), d / taken + " exists");
  }
}

TEST(SyncWritten, FilesFoldersAndErrors) {
  TempDir d;
  ASSERT_TRUE(makeDirs(d / "part/blocks", 0700));
  std::ofstream(d / "part/blocks/0000") << "x";
  // Following this link would fail with ENOENT. syncBelow opens children with O_NOFOLLOW and skips
  // the ELOOP that a symlink gives, so the sync still succeeds.
  ASSERT_EQ(symlink("/nonexistent", (d / "part/link").c_str()), 0);
  EXPECT_TRUE(syncWritten(d / "part"));
  // The trailing slash is trimmed first, so that the parent synced last is the folder holding
  // "part".
  EXPECT_TRUE(syncWritten(d / "part/"));
  EXPECT_TRUE(syncWritten(d / "part/blocks/0000"));
  auto r = syncWritten(d / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
}

TEST(ReadFile, ContentCapAndErrors) {
  TempDir d;
  ASSERT_TRUE(writeFileAtomic(d / "f", "0123456789"));

  auto all = readFile(d / "f");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "0123456789");

  auto exact = readFile(d / "f", 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "0123456789");

  // The cap is the largest size allowed: ten bytes pass with a cap of 10 and fail with 9.
  auto over = readFile(d / "f", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "read " + (d / "f") + ": more than 9 bytes");

  auto missing = readFile(d / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  // The text begins with "open", not "read", because the failure comes before any read.
  EXPECT_EQ(missing.error().text(), "open " + (d / "nope") + ": No such file or directory");

  // Opening a folder read-only works; it is the read that fails with EISDIR.
  auto dir = readFile(d.path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(errnoOf(dir.error()), EISDIR);
}

TEST(ReadFile, EndlessDeviceAndWriterlessFifoDoNotHang) {
  // The device never reaches its end, so only the cap stops the loop, once the total passes
  // 1048576 bytes.
  auto zero = readFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "read /dev/zero: more than 1048576 bytes");

  TempDir d;
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  // The non-blocking open returns without waiting for a writer, and a read with no writer is at
  // end of file, hence success with no content.
  auto fifo = readFile(d / "fifo", 1024);
  ASSERT_TRUE(fifo) << fifo.error().text();
  EXPECT_EQ(*fifo, "");
}

TEST(ReadAll, ReadsADescriptorToItsEnd) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "abc", 3), 3);
  // readAll stops only at end of file, which a pipe reaches once its write end is closed; left
  // open, the read would block.
  close(p[1]);
  auto r = readAll(p[0]);
  close(p[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "abc");
}

TEST(MakeDirs, MakesMissingFoldersWithTheModeAskedAndKeepsExistingOnes) {
  TempDir d;
  ASSERT_EQ(mkdir((d / "old").c_str(), 0750), 0);
  // mkdir's mode is cut by the umask, so chmod sets the 0750 that is checked at the end.
  ASSERT_EQ(chmod((d / "old").c_str(), 0750), 0);
  ASSERT_EQ(symlink((d / "old").c_str(), (d / "link").c_str()), 0);
  // With no umask the new folders carry exactly the mode asked for.
  const mode_t oldMask = umask(0);
  struct Case {
    std::string path;  // made below d
    mode_t mode;
    std::vector<std::string> made;  // the folders that are new, each with mode
  } cases[] = {
      {"a/b/c", 0700, {"a", "a/b", "a/b/c"}},
      {"pub/lic/", 0755, {"pub", "pub/lic"}},
      {"old//x", 0700, {"old/x"}},    // the existing parent keeps 0750
      {"old", 0700, {}},              // an existing folder is fine
      {"link/y/z", 0755, {"old/y", "old/y/z"}},  // a symlink of ours to a folder is followed
  };
  for (const auto& c : cases) {
    auto r = makeDirs(d / c.path, c.mode);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(r) << c.path << ": " << r.error().text();
    for (const auto& m : c.made) EXPECT_EQ(modeOf(d / m), c.mode) << c.path << " made " << m;
  }
  umask(oldMask);
  EXPECT_EQ(modeOf(d / "old"), 0750u);
  // The umask still applies, as it does to mkdir.
  const mode_t narrow = umask(027);
  auto r = makeDirs(d / "masked", 0777);
  umask(narrow);
  ASSERT_TRUE(r);
  // 0777 less the umask 027 leaves 0750.
  EXPECT_EQ(modeOf(d / "masked"), 0750u);
}

TEST(MakeDirs, ANonFolderInTheWayIsAnError) {
  TempDir d;
  ASSERT_TRUE(writeFileAtomic(d / "file", "x"));
  ASSERT_EQ(symlink((d / "file").c_str(), (d / "filelink").c_str()), 0);
  ASSERT_EQ(symlink((d / "absent").c_str(), (d / "dangling").c_str()), 0);
  struct Case {
    std::string path;
    std::string blocked;  // the element named in the error
    int err;
  } cases[] = {
      {"file", "file", ENOTDIR},
      {"file/", "file", ENOTDIR},
      {"file/sub/deeper", "file", ENOTDIR},
      {"filelink", "filelink", ENOTDIR},
      {"filelink/sub", "filelink", ENOTDIR},
      {"dangling", "dangling", ENOENT},
  };
  // The walk goes parents first and stops at the first bad element, so "file/sub/deeper" is
  // reported as "file". For "dangling", lstat finds the link and the stat through it gives ENOENT.
  for (const auto& c : cases) {
    auto r = makeDirs(d / c.path, 0700);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(errnoOf(r.error()), c.err) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("mkdir " + (d / c.blocked) + ": ")) << r.error().text();
  }
  EXPECT_EQ(slurp(d / "file"), "x");
  auto empty = makeDirs("", 0700);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "mkdir: empty path");
}

// Every program makes its folders through makeDirs: no other source file
// calls mkdir or a library's recursive make-folder.
// openDirs makes what is missing as makeDirs does, asking about each folder
// it makes something in and about the folder it returns, as the
// descriptors they are; a refusal leaves nothing made there.
TEST(OpenDirs, MakesWhatIsMissingAndAsksAboutEachFolderFirst) {
  TempDir d;
  std::vector<ino_t> asked;
  // Notes the inode behind each descriptor, which tells which folder was asked about without
  // relying on its name.
  auto ask = [&](int fd) -> Status {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    asked.push_back(st.st_ino);
    return {};
  };
  auto fd = openDirs(d / "a/b/c/", 0755, ask);
  ASSERT_TRUE(fd) << fd.error().text();
  struct stat top {}, a {}, b {}, c {};
  ASSERT_EQ(::stat(d.path.c_str(), &top), 0);
  ASSERT_EQ(::stat((d / "a").c_str(), &a), 0);
  ASSERT_EQ(::stat((d / "a/b").c_str(), &b), 0);
  ASSERT_EQ(::fstat(fd->get(), &c), 0);
  // Making a asks about the top folder, b about a, c about b, and the last call is about c as it
  // is returned: four calls in this order.
  EXPECT_EQ(asked, (std::vector<ino_t>{top.st_ino, a.st_ino, b.st_ino, c.st_ino}));
  EXPECT_TRUE(S_ISDIR(c.st_mode));

  // There already: asked about once, as it is.
  asked.clear();
  ASSERT_TRUE(openDirs(d / "a/b", 0755, ask));
  EXPECT_EQ(asked, std::vector<ino_t>{b.st_ino});

  // Refused in a/: nothing made below it.
  auto no = openDirs(d / "a/x/y", 0755, [&](int fd) -> Status {
    struct stat st {};
    ::fstat(fd, &st);
    // Folder a exists, so the first one missing is x; its parent a is asked about before mkdirat
    // runs, and the refusal ends the walk there.
    if (st.st_ino == a.st_ino) return fail("not in a");
    return {};
  });
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().text(), "not in a");
  EXPECT_FALSE(fs::exists(d / "a/x"));

  // A file in the way.
  std::ofstream(d / "file") << "x";
  auto in = openDirs(d / "file/sub", 0755);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().text(), "mkdir " + (d / "file") + ": Not a directory");
}

TEST(MakeDirs, IsTheOnlyMkdirInTheProgramsSources) {
  // The name must not follow an identifier character and must be followed by "(", so "::mkdir(" is
  // caught while "mkdirat(" is not.
  const std::regex call(R"((^|[^A-Za-z0-9_])(mkdir|create_directory|create_directories|mkpath)\s*\()");
  const fs::path root = VORN_SOURCE_DIR;
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const char* top : {"cli", "desktop"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      const std::string rel = fs::relative(e.path(), root).string();
      if (!e.is_regular_file() || (e.path().extension() != ".cpp" && e.path().extension() != ".hpp")) continue;
      // Tests and testing folders may make folders as they like, and file.cpp is where the allowed
      // calls live.
      if (rel.ends_with("_test.cpp") || rel.find("/testing/") != std::string::npos ||
          rel == "cli/internal/sys/file.cpp")
        continue;
      files++;
      std::ifstream in(e.path());
      std::string line;
      for (int n = 1; std::getline(in, line); n++) {
        // Without a "//" find gives npos and substr keeps the whole line.
        const std::string code = line.substr(0, line.find("//"));  // comments may say mkdir
        if (std::regex_search(code, call)) found.push_back(rel + ":" + std::to_string(n) + ": " + line);
      }
    }
  }
  // Guards against a pass that means nothing, such as a wrong root where hardly any files are
  // scanned.
  EXPECT_GT(files, 100u);
  EXPECT_EQ(found, std::vector<std::string>{}) << "use vorn::sys::makeDirs";
}

TEST(EnsurePrivateDir, CreatesAndTightensOwnFolders) {
  TempDir d;
  const std::string nested = d / "a/b/c";
  ASSERT_TRUE(ensurePrivateDir(nested));
  EXPECT_EQ(modeOf(nested), 0700u);
  // The parents that were missing are private too, since makeDirs gives each new folder 0700.
  EXPECT_EQ(modeOf(d / "a"), 0700u);

  const std::string wide = d / "wide";
  ASSERT_EQ(mkdir(wide.c_str(), 0700), 0);
  ASSERT_EQ(chmod(wide.c_str(), 0755), 0);
  // The slash is trimmed before the folder is opened for tightening from 0755 to 0700.
  ASSERT_TRUE(ensurePrivateDir(wide + "/"));
  EXPECT_EQ(modeOf(wide), 0700u);

  // Existing and already private: nothing to do.
  ASSERT_TRUE(ensurePrivateDir(wide));
  EXPECT_EQ(modeOf(wide), 0700u);
}

TEST(EnsurePrivateDir, SymlinkOfOursIsUsedButItsTargetIsNotTouched) {
  TempDir d;
  const std::string target = d / "target";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(chmod(target.c_str(), 0755), 0);
  ASSERT_EQ(symlink(target.c_str(), (d / "link").c_str()), 0);
  // makeDirs accepts our own link to a folder; the later open with O_NOFOLLOW then fails, and
  // ensurePrivateDir returns success without any fchmod.
  ASSERT_TRUE(ensurePrivateDir(d / "link"));
  EXPECT_EQ(modeOf(target), 0755u);

  ASSERT_TRUE(writeFileAtomic(d / "file", "x"));
  ASSERT_EQ(symlink((d / "file").c_str(), (d / "filelink").c_str()), 0);
  // Both are turned down by the makeDirs step, the link because what it leads to is no folder.
  for (std::string p : {d / "file", d / "filelink"}) {
    auto r = ensurePrivateDir(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(errnoOf(r.error()), ENOTDIR) << r.error().text();
  }
}

TEST(EnsurePrivateDir, ForeignFoldersAndSymlinks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  TempDir d;
  // Any uid but root's will do; chown(2) takes a number whether or not an account has it.
  const uid_t other = 54321;

  // A folder of another user is used as it is, never re-moded.
  const std::string theirs = d / "theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), other, other), 0);
  // An existing real folder passes makeDirs whoever owns it; the owner check before the fchmod is
  // what leaves its mode alone.
  ASSERT_TRUE(ensurePrivateDir(theirs));
  EXPECT_EQ(modeOf(theirs), 0755u);

  // A symlink planted by another user is not followed.
  const std::string target = d / "target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), (d / "planted").c_str()), 0);
  // lchown changes the owner of the link itself, which is what the walk compares; the target stays
  // ours, so only the link can cause the refusal.
  ASSERT_EQ(lchown((d / "planted").c_str(), other, other), 0);
  auto r = ensurePrivateDir(d / "planted");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("symbolic link owned by another user"), std::string::npos) << r.error().text();
  // Nor is it along the way to a folder made below it.
  for (auto made : {makeDirs(d / "planted/sub", 0755), ensurePrivateDir(d / "planted/sub")}) {
    // The walk meets "planted" before "sub", so the error names the link and nothing is made
    // behind it.
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "mkdir " + (d / "planted") + ": refusing a symbolic link owned by another user");
  }
  EXPECT_FALSE(fs::exists(target + "/sub"));
}

namespace {

TEST(OpenBeneath, OpensRealFilesBelowTheFolderOnly) {
  TempDir t;
  fs::create_directories(t.path + "/d/sub");
  std::ofstream(t.path + "/d/sub/f") << "x";
  std::ofstream(t.path + "/outside") << "secret";
  fs::create_symlink(t.path + "/outside", t.path + "/d/abs");
  // Links that stay inside d are refused just like the one leading out.
  fs::create_symlink("sub/f", t.path + "/d/rel");
  fs::create_symlink("sub", t.path + "/d/dirlink");
  int dir = ::open((t.path + "/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  int fd = openBeneath(dir, "sub/f", O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  struct Case {
    const char* rel;
    int err;
  } refused[] = {{"abs", ELOOP}, {"rel", ELOOP}, {"dirlink/f", ELOOP}, {"../outside", EXDEV},
                 {"/etc/passwd", EXDEV}, {"absent", ENOENT}};
  for (const auto& c : refused) {
    // Cleared so that a value left by an earlier call cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(openBeneath(dir, c.rel, O_RDONLY), -1) << c.rel;
    // For a link the header allows either errno, so both are accepted here.
    if (c.err == ELOOP) EXPECT_TRUE(errno == ELOOP || errno == EXDEV) << c.rel << " " << errno;
    else EXPECT_EQ(errno, c.err) << c.rel;
  }
  // Created files land below the folder, and never through a link.
  fd = openBeneath(dir, "sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(fs::exists(t.path + "/d/sub/new"));
  EXPECT_EQ(openBeneath(dir, "abs", O_WRONLY | O_TRUNC), -1);
  // Had O_TRUNC reached the file through the link, get() would return end of file instead of the
  // first letter of "secret".
  EXPECT_EQ(std::ifstream(t.path + "/outside").get(), 's');
  ::close(dir);
}

}  // namespace
