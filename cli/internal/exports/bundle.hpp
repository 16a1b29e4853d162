// An opened export: the parts a user named (part directories, zip parts, or
// folders holding them), checked to belong together, with every block located.
// Reads only; never changes a part.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/exports/decode.hpp"
#include "cli/internal/exports/format.hpp"
#include "cli/internal/sys/error.hpp"
#include "cli/internal/text/sha256.hpp"
#include "cli/internal/zip/reader.hpp"

namespace vorn::exports {

// The zip reader the bundle's zip parts are read with.
using zip::ByteStream;
using zip::preadFull;
using zip::ZipArchive;
using zip::ZipEntry;

// Largest single file of a zip part read whole (exactly 2 GiB is allowed).
inline constexpr std::uint64_t kMaxWholeFile = 2147483648ULL;

// The storage of one part: a directory or a zip file.
class PartSource {
 public:
  virtual ~PartSource() = default;
  virtual void Close() = 0;
  // A stream over the file at a relative path. An unknown name fails with
  // "open <name>: no such file or directory" carrying an ENOENT Errno cause.
  virtual sys::Result<std::unique_ptr<ByteStream>> Open(const std::string& name) const = 0;
  virtual sys::Result<std::string> ReadFile(const std::string& name) const = 0;
  // The size of the file at name as the part records it (the file's own size,
  // or the zip entry's declared size), compared with `want` before anything
  // is read or allocated: when they differ, that size comes back and nothing
  // is read. When they agree, the file's `want` bytes are read into buf and
  // `want` comes back (or fewer, when the file shrank meanwhile).
  virtual sys::Result<std::uint64_t> ReadSized(const std::string& name, std::uint64_t want, ByteBuf& buf,
                                               std::size_t room) const = 0;
  // The size of the file at name as the part records it, nothing read.
  virtual sys::Result<std::uint64_t> Size(const std::string& name) const = 0;
  // Hashes the file at name with SHA-256 through buf (which it may use as scratch):
  // the digest and the length. With `want`, a file of another size is
  // refused by its size before anything is read:
  // "<size> bytes on media, index says <want>".
  virtual sys::Result<std::pair<text::Digest, std::uint64_t>> Sum(
      const std::string& name, std::vector<char>& buf, text::Sha256& h,
      std::optional<std::uint64_t> want = std::nullopt) const;
};

struct Part {
  std::int64_t N = 0;
  std::string Dir;  // the directory or zip file it was found under
  Manifest manifest;
  std::vector<IndexEntry> Entries;
  std::unique_ptr<PartSource> source;
  // SHA-256 (lower-case hex) of the manifest and index bytes that were read,
  // to be held against SHA256SUMS before they are trusted.
  std::string manifestSum;
  std::string indexSum;
};

struct VerifyReport {
  std::int64_t parts = 0;
  std::vector<std::int64_t> missing_parts;  // omitted when empty
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::vector<std::string> bad;  // omitted when empty
};

// {"parts", "missing_parts" (when any), "files", "bytes", "bad" (when any)}.
nlohmann::ordered_json toJSON(const VerifyReport& r);

// Part numbers as messages show them: "[2 3]".
std::string partList(const std::vector<std::int64_t>& parts);

// The problem of a block of part p that lies past the volume's end:
// "part 1: blocks/00000010 lies past the end of the volume (65536 bytes in
// 4096-byte blocks)".
std::string pastEndProblem(const Part& p, const IndexEntry& e);

using VerifyProgress = std::function<void(std::int64_t files, std::int64_t bytes)>;

struct VerifyOptions {
  // Threads hashing at once (0: one per CPU, at most 8). Files are handed out
  // in batches of about the same number of bytes; problems, counts and
  // progress come out in the same order whatever the number.
  int threads = 0;
};

// Buffers and contexts that one reading thread reuses from block to block.
struct BlockScratch {
  ByteBuf file;
  DecodeScratch decode;
};

class Bundle {
 public:
  Bundle() = default;
  Bundle(Bundle&&) noexcept = default;
  Bundle& operator=(Bundle&&) noexcept = default;
  ~Bundle() { Close(); }

  Manifest manifest;                       // of the first part accepted
  std::map<std::int64_t, Part> Parts;      // by part number
  std::vector<std::int64_t> Missing;       // named by the manifest, not given

  // Closes every part's source; errors are ignored. Must not overlap reads.
  void Close();

  // Every block number, ascending.
  std::vector<std::uint32_t> Blocks() const;
  std::vector<const Part*> sortedParts() const;

  // Whether every part's index lists as many blocks as the manifest's record
  // of that part says it holds. A block dropped from an index would otherwise
  // read as never stored (zeros): a damaged part, not a sparse volume.
  sys::Status CheckIndexCounts() const;

  // Whether every block of every part lies inside the volume its manifest
  // describes (Manifest::pastVolumeEnd): a block past the end belongs in no
  // image of that size, so the index or the size is damaged.
  sys::Status CheckBlockRange() const;

  // What must hold before a block of the bundle is trusted (the image writer
  // and extraction call it first): every part's manifest and index are the
  // bytes its SHA256SUMS lists (a part without that list is damaged), the
  // manifests of all parts agree on everything but the part number, and each
  // index lists as many blocks as the manifest says (CheckIndexCounts), and
  // none lies past the volume's end (CheckBlockRange). The
  // error names the part and the file that is damaged.
  sys::Status CheckParts() const;

  // Whether the decoder's key is the one the blocks were written with, as far
  // as the export lets it be told before blocks are used: a volume-key
  // export without a key check record says so only through its blocks'
  // signatures, so the lowest block's signature is checked (its error, the
  // fixed signature error, when it does not match). Other exports were
  // checked when the decoder was made.
  sys::Status CheckKey(const Decoder& d) const;

  // Where a block lies; null when the export does not hold it.
  struct Located {
    const Part* part = nullptr;
    const IndexEntry* entry = nullptr;
  };
  Located find(std::uint32_t n) const;

  // Hashes every file listed in each part's SHA256SUMS. Fails only when a
  // checksum list cannot be read; damage is reported in `bad`.
  sys::Result<VerifyReport> Verify(const VerifyProgress& progress = {}, VerifyOptions opt = {}) const;

  // The decoded block, padded with zeros to the block size; nothing for a block
  // the export does not hold. The block file must have the index's size and
  // SHA-256 before it is decoded. Safe on several threads at once.
  sys::Result<std::optional<std::string>> ReadBlock(std::uint32_t n, const Decoder& d) const;
  // The same without copies: the decoded, padded block as a view into the
  // scratch, valid until the scratch is used again. The block file's size is
  // compared with the index before anything is read.
  sys::Result<std::optional<std::span<const char>>> ReadBlockInto(std::uint32_t n, const Decoder& d,
                                                                  BlockScratch& s) const;

  // keyFile may be null (no key given).
  sys::Result<Decoder> NewDecoder(const std::string* keyFile) const { return exports::NewDecoder(manifest, keyFile); }

 private:
  friend sys::Result<Bundle> OpenBundle(const std::vector<std::string>& paths);
  sys::Result<std::optional<std::span<const char>>> readLocated(const IndexEntry& e, const Part& part, const Decoder& d,
                                                                BlockScratch& s) const;
  std::map<std::uint32_t, Located> blocks_;
};

sys::Result<Bundle> OpenBundle(const std::vector<std::string>& paths);

// An existing regular file (links followed) whose name ends in ".zip", any case.
bool IsZipPart(const std::string& path);

// The part sources, for tools that read a part's files directly.
sys::Result<std::unique_ptr<PartSource>> openDirSource(const std::string& dir);
sys::Result<std::unique_ptr<PartSource>> openZipSource(const std::string& path);

// A part's checksum list (SHA256SUMS): file name to hex digest.
sys::Result<std::map<std::string, std::string>> readSums(const PartSource& src);

}  // namespace vorn::exports
