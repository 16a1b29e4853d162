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
  // The names directly below the folder dir of the part, in no particular
  // order; a folder that is not there holds none.
  virtual sys::Result<std::vector<std::string>> List(const std::string& dir) const = 0;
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

// A part's checksum list (SHA256SUMS): file name to hex digest.
using SumList = std::map<std::string, std::string>;

// One thing found wrong with a part by Bundle::Check: the part, and what
// ("index.jsonl is not in SHA256SUMS").
struct PartProblem {
  const Part* part = nullptr;
  std::string what;
  // As `verify` lists it: "part 1: index.jsonl is not in SHA256SUMS".
  std::string line() const;
};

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

  // Whether the parts hold together: one check, the same for `verify`,
  // `open` and `extract`, made from what the parts list about themselves
  // (no block is read). For each part, in ascending part number:
  //  - its SHA256SUMS can be read ("SHA256SUMS is missing"), and lists its
  //    manifest and its index ("index.jsonl is not in SHA256SUMS") with the
  //    digests of the bytes that were read ("index.jsonl: checksum mismatch
  //    (damaged or altered)");
  //  - its manifest agrees with the lowest part's on everything but the part
  //    number ("vorn-export.json disagrees with part 1's on more than the
  //    part number; one of them is damaged or altered");
  //  - every block of its index is listed there with the same digest
  //    ("blocks/0000002a is not in SHA256SUMS", "blocks/0000002a: index and
  //    SHA256SUMS disagree") and lies inside the volume ("blocks/0000002a
  //    lies past the end of the volume (...)");
  //  - every file in its blocks/ folder named as a block, and every block
  //    file SHA256SUMS lists, is in its index ("blocks/0000002b is not in
  //    index.jsonl");
  //  - every file SHA256SUMS lists is there ("README.txt is listed in
  //    SHA256SUMS but not in the part");
  //  - its index lists as many blocks, of as many bytes, as the manifest's
  //    record of the part says ("index.jsonl lists 2 blocks but the manifest
  //    says 3", "index.jsonl's blocks hold 8192 bytes but the manifest says
  //    12288"): a block dropped from an index would otherwise read as never
  //    stored (zeros), a damaged part taken for a sparse volume.
  // Nothing found: an empty list.
  std::vector<PartProblem> Check() const;

  // Check, as what must hold before a block of the bundle is trusted (the
  // image writer and extraction call it before anything is written): the
  // first problem, with its part's path, and how many more there are:
  // "<part>: index.jsonl is not in SHA256SUMS; the part is damaged or
  // altered (`vorn export verify` shows the rest)".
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

  // Hashes every file listed in each part's SHA256SUMS, after Check's
  // problems (each part's in its place, before its files). Fails only when a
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
  // Check over the parts' checksum lists as read (sortedParts' order; null:
  // the list could not be read, its error in unread). With filesHashed (by
  // Verify, which reports each file it cannot read or whose digest differs)
  // what that hashing finds is not looked for again: the listed files'
  // presence, and the digests of the manifest and index bytes read.
  std::vector<PartProblem> checkWith(const std::vector<const SumList*>& sums, const std::vector<std::string>& unread,
                                     bool filesHashed) const;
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

// A part's checksum list (SHA256SUMS).
sys::Result<SumList> readSums(const PartSource& src);

}  // namespace vorn::exports
