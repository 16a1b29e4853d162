// Export preparation: the operator's side of an export. Lists a volume's
// stored blocks in its object store, works out its geometry and protection,
// plans the blocks into parts of a chosen size, and writes every part as a
// directory or as one zip file (Stored entries) under an output folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/exports/format.hpp"
#include "cli/internal/s3/client.hpp"
#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::exports {

// The object-store client preparation reads the volume with.
using s3::GetResult;
using s3::NewS3;
using s3::Object;
using s3::ObjectNotFound;
using s3::S3;

inline constexpr std::int64_t kMinPartSize = 64ll << 20;
inline constexpr std::int64_t kZipBlockCost = 448;  // planning cost of one block's entry and index line
inline constexpr std::int64_t kDirBlockCost = 256;
inline constexpr std::int64_t kPartReserve = 4 << 20;
inline constexpr int kDefaultParallel = 4;

struct PrepareOptions {
  std::shared_ptr<const vorn::exports::S3> S3;
  std::string Bucket;
  std::string Volume;
  std::optional<std::string> Prefix;  // absent: Volume + "/"; present: as it is, even empty
  std::string SaltPrefix;
  std::string Out;
  std::int64_t PartSize = 0;  // 0: one part
  std::string Recipient;
  bool Plain = false;
  bool Archive = false;
  std::string Label;
  std::string Tool;
  int Parallel = 0;  // ≤ 0: 4
  // (blocks written so far, blocks to export, planned bytes of the export)
  std::function<void(std::int64_t, std::int64_t, std::int64_t)> Progress;
  // One message at a time, already formatted.
  std::function<void(const std::string&)> Log;
  // What the output folder held of this volume's exports before any part
  // was written, in one line, when it held anything: "found in <Out>: "
  // and what became of it: an unfinished part a run that stopped left
  // (under a partial name of ours, locked by no one) is removed; one that
  // another run is writing now is left alone; the parts of other exports are
  // kept and named ("kept part(s) [1] of 2 of another export, 0a1b2c3d").
  std::function<void(const std::string&)> Found;
};

struct PrepareResult {
  Manifest manifest;  // shared by all parts; its part left 0
  std::vector<std::string> Dirs;  // every part written, in order: directory or zip file
};

sys::Result<PrepareResult> Prepare(const sys::Context& ctx, const PrepareOptions& opts);

// One part's layout on disk. A part is written under a partial name of our
// own beside its final one ("<name>.partial-" and 12 letters), locked while
// it is written, and renamed to its final name by Close once it is whole
// and on disk; a run that is killed leaves no part under a final name.
class partWriter {
 public:
  virtual ~partWriter() = default;
  // Leaves nothing half written under the part's name (the zip file is
  // removed; a directory keeps what was written under its partial name,
  // for the next run to remove).
  virtual void Abort() = 0;
  virtual sys::Status Close() = 0;
  // Writes one member; its lower-case hex SHA-256.
  sys::Result<std::string> WriteFile(std::string_view name, std::string_view data);
  // Writes one member without hashing it.
  virtual sys::Status Put(std::string_view name, std::string_view data) = 0;
  // Whether Put may be called from several threads at once, the members
  // landing in whatever order the calls come (a directory); otherwise the
  // members lie in the order of the calls (a zip file).
  virtual bool AnyOrder() const = 0;
};

// private: files 0600 and folders 0700 (a part of readable data); otherwise
// 0644 and 0755.
sys::Result<std::unique_ptr<partWriter>> newDirPartWriter(const std::string& dir, bool isPrivate);
sys::Result<std::unique_ptr<partWriter>> newZipPartWriter(const std::string& path, bool isPrivate);

// The parts a list of block sizes is cut into: each part's count of blocks,
// in order; "block %s (%d bytes) does not fit in a part of %d bytes" for one
// that fits nowhere. partSize 0: one part.
struct PlannedBlock {
  std::uint32_t block = 0;
  std::int64_t size = 0;
};
sys::Result<std::vector<std::size_t>> planParts(const std::vector<PlannedBlock>& blocks, std::int64_t partSize,
                                                bool zip);

}  // namespace vorn::exports
