/*
 * Opens the parts of an export, each a folder or a zip file, checks that they belong together, and
 * reads single blocks out of them. OpenBundle turns the given paths into parts, reads the manifest
 * and index of each through a PartSource, and maps every block number to its part and index entry.
 * A block read then looks the number up, fetches the stored bytes from that part's source, checks
 * size and checksum, decodes them and pads the result with zeros to the block size. Both kinds of
 * source borrow their open file from one process-wide pool, which may close it between reads and
 * open it again on the next. Callers supply the scratch buffers, so a block handed back as a span
 * lasts until its scratch is used again.
 */
#include "cli/internal/exports/bundle.hpp"
#include "cli/internal/text/hex.hpp"
#include "cli/internal/text/sha256.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <stdexcept>
#include <list>
#include <thread>
#include <unordered_map>

#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/sys/size.hpp"
#include "cli/internal/text/ascii.hpp"

namespace vorn::exports {

using sys::Error;
using sys::Result;

namespace {

// Gives a name that a zip does not hold the same ENOENT error that a missing file of a folder gets
// from the system, so callers can treat both kinds of part alike.
Error notExist(const std::string& op, const std::string& name) { return sys::errnoError(op + " " + name, ENOENT); }

// A block file whose size is not the index's, told before it is read.
std::string sizeDiffers(std::uint64_t got, std::uint64_t want) {
  return fmt::format("{} bytes on media, index says {}", got, want);
}

// A relative path that stays inside the part: no leading "/", no empty, "." or
// ".." element. Names come from the part's own lists, which are outside input.
bool insidePart(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // Takes one element per round. For "a/../b" the first round accepts "a" and cuts the name to
  // "../b", and the second finds ".." and refuses it. A dot inside a longer element, as in "a..b",
  // is fine because whole elements are compared.
  while (!name.empty()) {
    std::size_t s = name.find('/');
    std::string_view el = name.substr(0, s);
    if (el.empty() || el == "." || el == "..") return false;
    if (s == std::string_view::npos) break;
    name.remove_prefix(s + 1);
  }
  return true;
}

// Part files (a part's folder, or its zip file) held open at once, at most,
// whatever the number of parts: a part's file is opened when the part is
// read and kept while it is among the most recently used; a file still in
// use stays open until its user is done, whatever the pool drops. So a
// bundle of hundreds of parts fits under a low descriptor limit (macOS
// gives a process 256).
constexpr std::size_t kOpenParts = 32;

using Lease = std::shared_ptr<const sys::Fd>;

// The key is the address of the source that owns the file. A source must therefore drop its entry
// before it dies, or a later source built at the same address would be handed the old file.
class OpenParts {
 public:
  static OpenParts& get() {
    // One pool for the whole process, built at its first use, so the limit covers the parts of
    // every bundle open at the same time.
    static OpenParts pool;
    return pool;
  }

  // The open file of `owner`: the one held, or one `open` makes now, which
  // the pool then holds (dropping the least recently used one past kOpenParts).
  Result<Lease> lease(const void* owner, const std::function<Result<sys::Fd>()>& open) {
    // The lock stays held while `open` runs, so two threads that want the same part open it once.
    // For the same reason `open` must not call back into the pool: the mutex is not recursive.
    std::lock_guard lock(mu_);
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (it->first == owner) {
        // Moves the entry to the front without copying it, which marks it as the most recently
        // used.
        held_.splice(held_.begin(), held_, it);
        return it->second;
      }
    auto fd = open();
    if (!fd) return std::unexpected(fd.error());
    return holdLocked(owner, std::move(*fd));
  }

  // Holds fd, just opened, as the file of `owner`.
  Lease hold(const void* owner, sys::Fd fd) {
    std::lock_guard lock(mu_);
    return holdLocked(owner, std::move(fd));
  }

  // Gives up the pool's own reference. The descriptor closes when the last Lease still out is
  // gone, so a read under way in another thread keeps its file.
  void drop(const void* owner) {
    std::lock_guard lock(mu_);
    held_.remove_if([&](const auto& h) { return h.first == owner; });
  }

 private:
  // The caller holds mu_ and has made sure that `owner` has no entry yet, since none is looked for
  // here.
  Lease holdLocked(const void* owner, sys::Fd fd) {
    Lease l = std::make_shared<const sys::Fd>(std::move(fd));
    // The new entry goes in front and the surplus leaves at the back, so the file just opened is
    // not the one dropped. With 32 files held, opening another makes 33, and the one unused for
    // longest goes.
    held_.emplace_front(owner, l);
    while (held_.size() > kOpenParts) held_.pop_back();
    return l;
  }

  std::mutex mu_;
  std::list<std::pair<const void*, Lease>> held_;  // most recently used first
};

// Opens path again for a part read before: it must be the very file it was.
Result<sys::Fd> reopen(const std::string& path, int flags, dev_t dev, ino_t ino) {
  sys::Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) return sys::fail(sys::errnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys::fail(sys::errnoError("stat " + path, errno));
  // A path can name another file by now, even one with the same name and size. The index and the
  // zip entries were read from the first file and would not fit a different one, so device and
  // inode must both match.
  if (st.st_dev != dev || st.st_ino != ino) return sys::fail(fmt::format("{}: the part was replaced while it was read", path));
  return fd;
}

// A stream that keeps the part's file open while it is read.
class LeasedStream : public ByteStream {
 public:
  LeasedStream(Lease l, std::unique_ptr<ByteStream> s) : lease_(std::move(l)), s_(std::move(s)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override { return s_->read(buf, n); }

 private:
  // Declared before s_ so that it is destroyed after it: the stream works on the bare descriptor
  // number and must be gone before the file can close.
  Lease lease_;
  std::unique_ptr<ByteStream> s_;
};

// Owns the descriptor it is given and closes it at the end, so the caller must have released it
// from any other owner.
class FdStream : public ByteStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override { ::close(fd_); }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // A signal that interrupts the read before any data arrives is no error, so the read is tried
    // again. A return of 0 means the end of the file, and fewer than n bytes is normal.
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return sys::fail(sys::errnoError("read", errno));
    }
  }

 private:
  int fd_;
};

// A part directory, held open: its files are opened below it without
// following any symbolic link, so a link planted in a part can neither lead
// a read out of the part nor pass for a file of it.
class DirSource : public PartSource {
 public:
  DirSource(std::string dir, sys::Fd fd) : dir_(std::move(dir)) {
    struct stat st {};
    // The identity is noted while the descriptor is still at hand, since the pool takes it in the
    // next step. reopen compares against these two values later.
    if (::fstat(fd.get(), &st) == 0) dev_ = st.st_dev, ino_ = st.st_ino;
    OpenParts::get().hold(this, std::move(fd));
  }
  ~DirSource() override { Close(); }
  void Close() override {
    // From here on, opening anything in this part fails with EBADF instead of quietly reopening
    // the folder. Streams handed out earlier go on, as each owns its own descriptor. Calling this
    // twice does no harm, and the destructor relies on that.
    closed_ = true;
    OpenParts::get().drop(this);
  }

  Result<std::unique_ptr<ByteStream>> Open(const std::string& name) const override {
    auto fd = openFile(name);
    if (!fd) return std::unexpected(fd.error());
    // The descriptor is released into the stream, which then has the sole duty to close it.
    return std::make_unique<FdStream>(fd->first.release());
  }

  Result<std::string> ReadFile(const std::string& name) const override {
    auto fd = openFile(name);
    if (!fd) return std::unexpected(fd.error());
    const std::uint64_t size = fd->second;
    // Checked before the string is allocated, so the size of a file in the part cannot ask for
    // more memory than the limit.
    if (size > kMaxWholeFile)
      return sys::fail(fmt::format("{}: {} bytes is too large for one file of an export", name, size));
    std::string out(static_cast<std::size_t>(size), '\0');
    auto got = preadFull(fd->first.get(), out.data(), out.size(), 0);
    if (!got) return std::unexpected(got.error().wrap(path(name)));
    out.resize(*got);  // a file that shrank reads short; the callers check sizes
    return out;
  }

  // A file of another size is not an error here: its real size is returned, nothing is read and
  // buf is left alone, so the caller must compare the result with `want`. The same comparison
  // catches a file that shrank after it was opened, because the count of bytes actually read is
  // returned.
  Result<std::uint64_t> ReadSized(const std::string& name, std::uint64_t want, ByteBuf& buf,
                                  std::size_t room) const override {
    auto fd = openFile(name);
    if (!fd) return std::unexpected(fd.error());
    if (fd->second != want) return fd->second;
    auto n = sys::checkedSize(want, kMaxWholeFile, name + ": size");
    if (!n) return std::unexpected(n.error());
    // Room beyond the file's own bytes lets the caller pad the data in place up to the block size.
    // The 1 keeps the request above zero for an empty file with no room asked for.
    char* p = buf.reserve(std::max<std::size_t>({*n, room, 1}));
    auto got = preadFull(fd->first.get(), p, *n, 0);
    if (!got) return std::unexpected(got.error().wrap(path(name)));
    return *got;
  }

  Result<std::uint64_t> Size(const std::string& name) const override {
    auto fd = openFile(name);
    if (!fd) return std::unexpected(fd.error());
    return fd->second;
  }

  // Names come in the order the system gives them, unlike the sorted list of a zip part. A folder
  // that does not exist gives an empty list, not an error.
  Result<std::vector<std::string>> List(const std::string& name) const override {
    if (!insidePart(name)) return sys::fail(fmt::format("open {}: not a path inside the part", text::quote(name)));
    if (closed_) return sys::fail(sys::errnoError("open " + path(name), EBADF));
    auto dir = OpenParts::get().lease(this, [&] { return reopen(dir_, O_RDONLY | O_DIRECTORY, dev_, ino_); });
    if (!dir) return std::unexpected(dir.error());
    const int fd = sys::openBeneath((*dir)->get(), name, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
      if (errno == ENOENT) return std::vector<std::string>{};
      return sys::fail(sys::errnoError("open " + path(name), errno));
    }
    DIR* list = ::fdopendir(fd);
    if (!list) {
      // close may overwrite errno, so the reason for the failure is saved first. fdopendir takes
      // over the descriptor only when it succeeds, which is why it is closed by hand here and by
      // closedir further down.
      const int e = errno;
      ::close(fd);
      return sys::fail(sys::errnoError("open " + path(name), e));
    }
    std::vector<std::string> out;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before every call so that a value left by something else is not taken for a read
    // error.
    errno = 0;
    while (dirent* e = ::readdir(list)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") out.emplace_back(n);
      errno = 0;
    }
    // Saved before closedir, which can change errno.
    const int e = errno;
    ::closedir(list);
    if (e != 0) return sys::fail(sys::errnoError("read " + path(name), e));
    return out;
  }

  // Does what PartSource::Sum does, but on one descriptor: the size compared and the bytes hashed
  // belong to the same open file, and no stream object is made.
  Result<std::pair<text::Digest, std::uint64_t>> Sum(const std::string& name, std::vector<char>& buf,
                                                     text::Sha256& h,
                                                     std::optional<std::uint64_t> wantSize) const override {
    auto fd = openFile(name);
    if (!fd) return std::unexpected(fd.error());
    if (wantSize && fd->second != *wantSize) return sys::fail(sizeDiffers(fd->second, *wantSize));
    if (fd->second >= (std::uint64_t{1} << 20)) ::posix_fadvise(fd->first.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The extra 1 keeps the wanted size above zero, so an empty file still gets a buffer; a read
    // of zero bytes would look like the end of the file. A file of 100 bytes wants 101 and a fresh
    // buffer grows to 65536, while a file of 5 MiB wants the cap of 1 MiB. A buffer that is
    // already large enough is reused as it is.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(fd->second + 1, 1 << 20));
    if (buf.size() < want) buf.resize(std::max<std::size_t>(want, 1 << 16));
    std::uint64_t total = 0;
    for (;;) {
      ssize_t r = ::read(fd->first.get(), buf.data(), buf.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return sys::fail(sys::errnoError("read", errno));
      }
      if (r == 0) break;
      h.update(buf.data(), static_cast<std::size_t>(r));
      total += static_cast<std::uint64_t>(r);
    }
    // The total counts the bytes hashed, which can differ from the size checked above if the file
    // changed in the meantime.
    return std::pair{h.finish(), total};
  }

 private:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // An open regular file of the part and its size.
  Result<std::pair<sys::Fd, std::uint64_t>> openFile(const std::string& name) const {
    if (!insidePart(name)) return sys::fail(fmt::format("open {}: not a path inside the part", text::quote(name)));
    // The full path is spelled out only for an error: most files open fine.
    if (closed_) return sys::fail(sys::errnoError("open " + path(name), EBADF));
    // The folder's descriptor is needed just for the open below it. Once that has succeeded, the
    // pool may drop the folder without touching the file.
    auto dir = OpenParts::get().lease(this, [&] { return reopen(dir_, O_RDONLY | O_DIRECTORY, dev_, ino_); });
    if (!dir) return std::unexpected(dir.error());
    // O_NONBLOCK: a FIFO planted in a part must not hang the open (regular
    // files ignore the flag).
    sys::Fd fd(sys::openBeneath((*dir)->get(), name, O_RDONLY | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
      if (errno == ELOOP || errno == EXDEV)
        return sys::fail(fmt::format("open {}: a symbolic link (the files of a part are read as they are, never "
                                     "through a link)",
                                     path(name)));
      return sys::fail(sys::errnoError("open " + path(name), errno));
    }
    struct stat st {};
    // Type and size are asked of the open descriptor, not of the path, so they describe the very
    // file that will be read even if the name is given to another one.
    if (::fstat(fd.get(), &st) != 0) return sys::fail(sys::errnoError("stat " + path(name), errno));
    if (!S_ISREG(st.st_mode)) return sys::fail(fmt::format("open {}: not a regular file", path(name)));
    return std::pair{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
  }

  std::string dir_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool closed_ = false;
};

// Names are looked up as keys in byName_ and not opened as paths, so there is no path check here
// as there is for folders.
class ZipSource : public PartSource {
 public:
  ZipSource(std::string path, sys::Fd fd, ZipArchive z) : path_(std::move(path)), zip_(std::move(z)) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) dev_ = st.st_dev, ino_ = st.st_ino;
    OpenParts::get().hold(this, std::move(fd));
    // Taken from the member, because the parameter z has already been moved from.
    const auto& es = zip_.entries();
    byName_.reserve(es.size());
    for (std::size_t i = 0; i < es.size(); i++) {
      std::string_view n = es[i].name;
      // Some zip tools store names with a leading "./". Without this, "./a/b" would not be found
      // when "a/b" is asked for.
      if (n.starts_with("./")) n.remove_prefix(2);
      byName_[std::string(n)] = i;  // a later entry of the same name wins
    }
  }
  ~ZipSource() override { Close(); }
  void Close() override {
    // Later reads fail with EBADF, while a LeasedStream already handed out keeps the file open
    // until it is destroyed.
    closed_ = true;
    OpenParts::get().drop(this);
  }

  Result<std::unique_ptr<ByteStream>> Open(const std::string& name) const override {
    auto e = entry(name);
    if (!e) return std::unexpected(notExist("open", name));
    auto fd = file();
    if (!fd) return std::unexpected(fd.error());
    auto s = zip_.stream((*fd)->get(), *e);
    if (!s) return std::unexpected(s.error());
    // The stream reads from the shared descriptor of the zip, so the lease travels with it.
    // Otherwise the pool could close the file, and its number could be given to another one, in
    // the middle of a read.
    return std::unique_ptr<ByteStream>(std::make_unique<LeasedStream>(std::move(*fd), std::move(*s)));
  }

  Result<std::string> ReadFile(const std::string& name) const override {
    auto e = entry(name);
    if (!e) return std::unexpected(notExist("open", name));
    if (e->uncompressedSize > kMaxWholeFile)
      return sys::fail(fmt::format("{}: {} bytes is too large for one file of an export", name, e->uncompressedSize));
    auto fd = file();
    if (!fd) return std::unexpected(fd.error());
    auto data = zip_.read((*fd)->get(), *e);
    if (!data) return std::unexpected(data.error().wrap(name));
    return data;
  }

  // Answered from the entry list alone, so it neither opens the zip nor depends on the source
  // being open.
  Result<std::uint64_t> Size(const std::string& name) const override {
    auto e = entry(name);
    if (!e) return std::unexpected(notExist("open", name));
    return e->uncompressedSize;
  }

  // A zip has no real folders, so they are worked out from the names. With "a/x/1", "a/x/2" and
  // "a/y", listing "a" collects x, x and y in some order, and sorting and removing repeats leaves
  // x and y. If nothing lies below the name, the list is empty.
  Result<std::vector<std::string>> List(const std::string& name) const override {
    const std::string below = name + "/";
    std::vector<std::string> out;
    for (const auto& [n, i] : byName_) {
      if (!n.starts_with(below)) continue;
      std::string_view rest = std::string_view(n).substr(below.size());
      rest = rest.substr(0, rest.find('/'));
      if (!rest.empty()) out.emplace_back(rest);  // the folder's own entry names nothing below it
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  Result<std::uint64_t> ReadSized(const std::string& name, std::uint64_t want, ByteBuf& buf,
                                  std::size_t room) const override {
    auto e = entry(name);
    if (!e) return std::unexpected(notExist("open", name));
    // Same contract as in DirSource: a size other than `want` is returned as the result, before
    // any memory is reserved or the file opened.
    if (e->uncompressedSize != want) return e->uncompressedSize;
    auto n = sys::checkedSize(want, kMaxWholeFile, name + ": size");
    if (!n) return std::unexpected(n.error());
    auto fd = file();
    if (!fd) return std::unexpected(fd.error());
    char* p = buf.reserve(std::max<std::size_t>({*n, room, 1}));
    auto got = zip_.readInto((*fd)->get(), *e, p);
    if (!got) return std::unexpected(got.error().wrap(name));
    return want;
  }

 private:
  // Null when the name is absent. Otherwise the pointer leads into the list zip_ owns, so it is
  // good for as long as this source lives.
  const ZipEntry* entry(const std::string& name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &zip_.entries()[it->second];
  }

  // The zip file, open while it is used.
  Result<Lease> file() const {
    if (closed_) return sys::fail(sys::errnoError("read " + path_, EBADF));
    return OpenParts::get().lease(this, [&] { return reopen(path_, O_RDONLY, dev_, ino_); });
  }

  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool closed_ = false;
  // Holds the entry list but not the file: each read passes the descriptor in, which is what lets
  // the pool close and reopen the zip between reads.
  ZipArchive zip_;
  std::unordered_map<std::string, std::size_t> byName_;
};

// stat follows symbolic links, so a link to a folder counts as a folder.
bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// False whenever stat fails, so a path that may not be looked at counts as absent too.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Reads the index of a part into p.Entries.
sys::Status readIndex(const PartSource& src, const std::string& path, Part& p) {
  auto s = src.Open(std::string(kIndexFile));
  if (!s) return std::unexpected(s.error());
  constexpr std::size_t kMaxLine = 1 << 20;
  std::string buf, chunk(1 << 16, '\0');
  std::int64_t lineNo = 0;
  // Counts blank lines as well, so the number in an error is the one an editor shows. Block number
  // and key must agree, because the number is used to find the block and the key to open its file.
  auto handle = [&](std::string_view line) -> sys::Status {
    lineNo++;
    line = text::trimSpace(line);
    if (line.empty()) return {};
    auto e = ParseIndexEntry(line);
    if (!e) return sys::fail(e.error().wrap(fmt::format("{}: {} line {}", path, kIndexFile, lineNo)));
    auto n = ParseBlockName(e->key);
    if (!n || *n != e->block)
      return sys::fail(fmt::format("{}: {} line {}: key {} and block {} disagree", path, kIndexFile, lineNo,
                                   text::quote(e->key), e->block));
    p.Entries.push_back(std::move(*e));
    return {};
  };
  // How many bytes at the start of buf are known to hold no newline. If a chunk ends in an
  // unfinished line of 300 bytes, the next search starts at 300 and does not go over them again,
  // so a long line spread over many chunks is searched once.
  std::size_t scanned = 0;
  text::Sha256 sum;
  for (;;) {
    auto got = (*s)->read(chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    sum.update(chunk.data(), *got);
    buf.append(chunk.data(), *got);
    std::size_t start = 0;
    // `start` is where the current line begins, and `scanned` only matters for the first line of a
    // round, since every later one starts beyond it.
    for (std::size_t nl; (nl = buf.find('\n', std::max(start, scanned))) != std::string::npos;) {
      if (auto st = handle(std::string_view(buf).substr(start, nl - start)); !st) return st;
      start = nl + 1;
    }
    // Removes the finished lines in one go after the loop, not one by one, which would shift the
    // rest of the buffer for each line.
    buf.erase(0, start);
    scanned = buf.size();
    // What is left is one unfinished line. Testing it after each chunk keeps the buffer within 1
    // MiB plus one chunk of 64 KiB, even for an index with no newline at all. That line has not
    // been counted yet, hence lineNo + 1.
    if (buf.size() > kMaxLine)
      return sys::fail(fmt::format("{}: {} line {}: longer than {} bytes", path, kIndexFile, lineNo + 1, kMaxLine));
  }
  // The last line may lack its newline.
  if (!buf.empty())
    if (auto st = handle(buf); !st) return st;
  // Covers the bytes of the index as read, blank lines and spacing included.
  p.indexSum = sum.finishHex();
  return {};
}

Result<Part> readPart(std::unique_ptr<PartSource> src, const std::string& path) {
  auto raw = src->ReadFile(std::string(kManifestFile));
  if (!raw) return std::unexpected(raw.error());
  auto m = ParseManifest(*raw);
  if (!m) return std::unexpected(m.error().wrap(fmt::format("{}: {} is not readable", path, kManifestFile)));
  // Tested before the other fields are judged, so a part in another format gets advice on versions
  // and not a complaint about an incomplete manifest.
  if (m->vorn_export != kFormatVersion)
    return sys::fail(fmt::format("{} was written as export format {}; this vorn reads format {} -- run `vorn update`", path,
                                 m->vorn_export, kFormatVersion));
  if (m->blocks.block_bytes <= 0 || m->blocks.size_bytes <= 0 || m->export_id.empty())
    return sys::fail(fmt::format("{}: {} is incomplete", path, kManifestFile));
  // A block is read whole into memory, as no file of an export is larger.
  if (auto bs = sys::checkedSize(m->blocks.block_bytes, kMaxWholeFile, "block size"); !bs)
    return sys::fail(bs.error().wrap(fmt::format("{}: {}", path, kManifestFile)));
  Part p;
  p.N = m->part;
  p.Dir = path;
  p.manifest = std::move(*m);
  // Taken over the raw text, not over the parsed values, so any change to the file changes the
  // sum.
  p.manifestSum = text::sha256Hex(*raw);
  // Saves regrowing the list. The count is just what the manifest says, so it is capped: a claimed
  // 10 billion blocks reserves 4194304 entries, and the list grows normally beyond that.
  for (const auto& rec : p.manifest.parts)
    if (rec.n == p.N && rec.blocks > 0) p.Entries.reserve(static_cast<std::size_t>(std::min<std::int64_t>(rec.blocks, 1 << 22)));
  if (auto st = readIndex(*src, path, p); !st) return std::unexpected(st.error());
  // Moved in last, because readIndex still reads through src.
  p.source = std::move(src);
  return p;
}

Result<Part> openPart(const std::string& path) {
  std::unique_ptr<PartSource> src;
  if (IsZipPart(path)) {
    auto z = openZipSource(path);
    if (!z) return std::unexpected(z.error());
    // A zip can be any archive, so the manifest is looked for first, to give a plain message where
    // a bare "not found" would come from readPart.
    auto probe = (*z)->Open(std::string(kManifestFile));
    if (!probe) {
      (*z)->Close();
      return sys::fail(fmt::format("{} is not an export part (no {} inside)", path, kManifestFile));
    }
    src = std::move(*z);
  } else {
    auto d = openDirSource(path);
    if (!d) return std::unexpected(d.error());
    src = std::move(*d);
  }
  return readPart(std::move(src), path);
}

}  // namespace

// The checksum list of a part.
Result<SumList> readSums(const PartSource& src) {
  auto s = src.Open(std::string(kSumsFile));
  if (!s) return std::unexpected(s.error());
  std::string content;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    auto n = (*s)->read(chunk.data(), chunk.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    content.append(chunk.data(), *n);
  }
  return ParseSums(content);
}

// The general way, through Size and Open; ZipSource inherits it. The size is compared before
// anything is read, so a mismatch costs no hashing. h must arrive with nothing fed to it yet, as
// the digest covers all it has taken in.
sys::Result<std::pair<text::Digest, std::uint64_t>> PartSource::Sum(const std::string& name, std::vector<char>& buf,
                                                                    text::Sha256& h,
                                                                    std::optional<std::uint64_t> want) const {
  if (want) {
    auto size = Size(name);
    if (!size) return std::unexpected(size.error());
    if (*size != *want) return sys::fail(sizeDiffers(*size, *want));
  }
  auto s = Open(name);
  if (!s) return std::unexpected(s.error());
  if (buf.size() < (1 << 20)) buf.resize(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    auto n = (*s)->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    h.update(buf.data(), *n);
    total += *n;
  }
  return std::pair{h.finish(), total};
}

Result<std::unique_ptr<PartSource>> openDirSource(const std::string& dir) {
  sys::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sys::fail(sys::errnoError("open " + dir, errno));
  return std::unique_ptr<PartSource>(std::make_unique<DirSource>(dir, std::move(fd)));
}

Result<std::unique_ptr<PartSource>> openZipSource(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys::fail(sys::errnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys::fail(sys::errnoError("stat " + path, errno));
  // Needs the open descriptor to read the entry list, so it runs before the descriptor is handed
  // to the source.
  auto z = ZipArchive::open(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!z) return sys::fail(z.error().wrap(fmt::format("{} is not a readable zip file", path)));
  return std::unique_ptr<PartSource>(std::make_unique<ZipSource>(path, std::move(fd), std::move(*z)));
}

// {1, 2, 5} gives "[1 2 5]" and an empty list gives "[]".
std::string partList(const std::vector<std::int64_t>& parts) {
  std::string s = "[";
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (i) s += ' ';
    s += std::to_string(parts[i]);
  }
  return s + "]";
}

bool IsZipPart(const std::string& path) {
  struct stat st {};
  // Goes by the name and not the content, but only for regular files: a folder called "x.zip" is
  // handled as a folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A shorter path would make size() - 4 wrap round to a huge offset, and substr would throw.
  if (path.size() < 4) return false;
  return text::iequalsASCII(std::string_view(path).substr(path.size() - 4), ".zip");
}

Result<Bundle> OpenBundle(const std::vector<std::string>& paths) {
  if (paths.empty()) return sys::fail("no export directory or zip file given");
  std::vector<std::string> partPaths;
  for (const auto& p : paths) {
    // A path that is itself a part is taken as it is. Any other is treated as a folder and
    // searched one level deep for parts.
    if (IsZipPart(p) || exists(sys::joinPath({p, kManifestFile}))) {
      partPaths.push_back(p);
      continue;
    }
    DIR* d = ::opendir(p.c_str());
    if (!d) return sys::fail(sys::errnoError("open " + p, errno));
    std::vector<std::string> names;
    while (auto* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    // readdir gives no fixed order. Sorting makes the order of opening, and so which part an error
    // names, the same on every run.
    std::sort(names.begin(), names.end());
    std::size_t before = partPaths.size();
    for (const auto& n : names) {
      std::string child = sys::joinPath({p, n});
      if ((isDir(child) && exists(sys::joinPath({child, kManifestFile}))) || IsZipPart(child)) partPaths.push_back(child);
    }
    // Judged for each given path, so a folder without parts is reported even when other paths did
    // supply some.
    if (partPaths.size() == before)
      return sys::fail(fmt::format("{} is not an export part and holds none (no {})", p, kManifestFile));
  }

  Bundle b;
  for (const auto& path : partPaths) {
    auto part = openPart(path);
    if (!part) return std::unexpected(part.error());  // b's sources close with it
    // The first part opened sets the manifest of the whole bundle, and each later one must carry
    // the same export id. Its list of parts is also the one used to find what is missing.
    if (b.Parts.empty()) {
      b.manifest = part->manifest;
    } else {
      if (part->manifest.export_id != b.manifest.export_id) {
        const Part& first = b.Parts.begin()->second;
        return sys::fail(fmt::format("{} belongs to a different export ({} of volume {}) than {} ({} of {})", path,
                                     part->manifest.export_id, part->manifest.volume.name, first.Dir,
                                     b.manifest.export_id, b.manifest.volume.name));
      }
      if (auto it = b.Parts.find(part->N); it != b.Parts.end())
        return sys::fail(fmt::format("part {} given twice: {} and {}", part->N, it->second.Dir, path));
    }
    std::int64_t n = part->N;
    // The part must be in its final place before its blocks are recorded, because blocks_ keeps
    // pointers to it and to its entries. Nothing may add to or reorder Entries afterwards.
    Part& placed = b.Parts.emplace(n, std::move(*part)).first->second;
    for (const auto& e : placed.Entries) {
      // emplace does not replace an existing entry, so a repeated block number shows as fresh ==
      // false and stops the opening.
      auto [it, fresh] = b.blocks_.emplace(e.block, Bundle::Located{&placed, &e});
      if (!fresh) return sys::fail(fmt::format("block {} appears in two parts", e.key));
    }
  }
  // Absent parts are noted, not refused: if the manifest lists 1, 2 and 3 and only 1 and 3 were
  // given, Missing is [2] and the caller decides. The list is then sorted and freed of repeats, in
  // case the manifest names a part twice.
  for (const auto& pi : b.manifest.parts)
    if (!b.Parts.contains(pi.n)) b.Missing.push_back(pi.n);
  std::sort(b.Missing.begin(), b.Missing.end());
  b.Missing.erase(std::unique(b.Missing.begin(), b.Missing.end()), b.Missing.end());
  return b;
}

// Manifest, index entries and block list stay usable. What ends is reading from the parts.
void Bundle::Close() {
  for (auto& [n, p] : Parts)
    if (p.source) p.source->Close();
}

std::vector<std::uint32_t> Bundle::Blocks() const {
  std::vector<std::uint32_t> out;
  out.reserve(blocks_.size());
  for (const auto& [n, loc] : blocks_) out.push_back(n);
  return out;
}

std::vector<const Part*> Bundle::sortedParts() const {
  std::vector<const Part*> out;
  for (const auto& [n, p] : Parts) out.push_back(&p);
  return out;
}

sys::Status Bundle::CheckKey(const Decoder& d) const {
  // Tries the key on one real block, and only when the scheme uses a volume key and the manifest
  // carries no keycheck. With no blocks at hand there is nothing to try, and the key passes.
  if (manifest.encryption.scheme != kSchemeVolumeKey || manifest.encryption.keycheck) return {};
  if (blocks_.empty()) return {};
  // Only a signature that does not match says the key is wrong; any other
  // failure of this block is damage, reported where the block is used.
  auto r = ReadBlock(blocks_.begin()->first, d);
  if (!r && r.error().is<BadSignature>()) return std::unexpected(r.error());
  return {};
}

// An unknown block gives a Located with a null part, which ReadBlockInto tests for.
Bundle::Located Bundle::find(std::uint32_t n) const {
  auto it = blocks_.find(n);
  return it == blocks_.end() ? Located{} : it->second;
}

Result<std::optional<std::string>> Bundle::ReadBlock(std::uint32_t n, const Decoder& d) const {
  // One scratch per thread, so calls from several threads do not overwrite each other and repeated
  // calls reuse the memory. The block is copied into a string of its own before returning, as the
  // next call on this thread reuses the scratch.
  thread_local BlockScratch scratch;
  auto r = ReadBlockInto(n, d, scratch);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>(std::in_place, (*r)->data(), (*r)->size());
}

Result<std::optional<std::span<const char>>> Bundle::ReadBlockInto(std::uint32_t n, const Decoder& d,
                                                                   BlockScratch& s) const {
  auto loc = find(n);
  // An empty optional means that no opened part holds this block, which is kept apart from a block
  // that is there but cannot be read.
  if (!loc.part) return std::optional<std::span<const char>>();
  const IndexEntry& e = *loc.entry;
  // The block size comes from the manifest: a size no memory can hold is this
  // block's error, not the end of the program.
  try {
    return readLocated(e, *loc.part, d, s);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return sys::fail(fmt::format("block {}: not enough memory for a block of {} bytes", e.key, manifest.blocks.block_bytes));
}

Result<std::optional<std::span<const char>>> Bundle::readLocated(const IndexEntry& e, const Part& part,
                                                                  const Decoder& d, BlockScratch& s) const {
  const std::int64_t bs = manifest.blocks.block_bytes;
  const std::size_t room = bs > 0 ? static_cast<std::size_t>(bs) : 0;
  // Must come before the cast: -1 would turn into 18446744073709551615.
  if (e.size < 0) return sys::fail(fmt::format("block {}: the index gives a negative size {}", e.key, e.size));
  const auto want = static_cast<std::uint64_t>(e.size);
  auto got = part.source->ReadSized(std::string(kBlocksDir) + e.key, want, s.file, room);
  if (!got) return std::unexpected(got.error());
  if (*got != want) return sys::fail(fmt::format("block {}: {}", e.key, sizeDiffers(*got, want)));
  std::span<char> data(s.file.data(), static_cast<std::size_t>(want));
  // The checksum covers the bytes as stored, so it is tested before DecodeInto, which is given the
  // same buffer to write to. The index may spell its sum in capitals, hence the lowering.
  if (!text::constantTimeEqual(text::hexLower(text::sha256({data.data(), data.size()})), text::asciiLower(e.sha256)))
    return sys::fail(fmt::format("block {}: checksum mismatch with the index (damaged or altered)", e.key));
  auto plain = d.DecodeInto(data, e, s.decode);
  if (!plain) return std::unexpected(plain.error());
  std::span<char> out = *plain;
  // Every buffer the block may lie in has room for the block size.
  if (out.size() < room) {
    // The stored form may leave out the tail of a block. With a block size of 4096 and 1000 bytes
    // decoded, the 3096 bytes after them are cleared, which also wipes what an earlier block left
    // in the reused buffer.
    std::memset(out.data() + out.size(), 0, room - out.size());
    out = std::span<char>(out.data(), room);
  }
  return std::optional<std::span<const char>>(out);
}

}  // namespace vorn::exports
