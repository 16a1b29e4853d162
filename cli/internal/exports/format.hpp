// The export bundle: names, layouts, records and checksum list.
//
// An export is a full copy of one volume in one or more self-describing parts.
// A part is a directory named by PartDirName(...) or a zip file of that name
// plus ".zip" whose Stored entries carry the same relative paths:
//   blocks/<8 hex digits>   one file per stored block, ascending
//   index.jsonl             one IndexEntry per block, compact JSON per line
//   control/keycheck.json   control/manifest.json (when the volume had them)
//   vorn-export.json        the part's Manifest, indented by two spaces
//   README.txt              instructions for the recipient
//   SHA256SUMS              every file above, sorted by path, not itself
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/sys/error.hpp"

namespace vorn::exports {

inline constexpr std::int64_t kFormatVersion = 1;

inline constexpr std::string_view kManifestFile = "vorn-export.json";
inline constexpr std::string_view kIndexFile = "index.jsonl";
inline constexpr std::string_view kSumsFile = "SHA256SUMS";
inline constexpr std::string_view kReadmeFile = "README.txt";
inline constexpr std::string_view kBlocksDir = "blocks/";
inline constexpr std::string_view kControlDir = "control/";

inline constexpr std::string_view kSchemeNone = "none";
inline constexpr std::string_view kSchemeVolumeKey = "volume-key";
inline constexpr std::string_view kSchemeRecipient = "recipient";
// Whether blocks under `scheme` are readable as they lie (neither the
// volume's own key nor a recipient's seals them): then every copy of them,
// prepared or downloaded, is its owner's alone (sys::writeModes(true)).
inline bool readableScheme(std::string_view scheme) {
  return scheme != kSchemeVolumeKey && scheme != kSchemeRecipient;
}
inline constexpr std::string_view kCipherAES128CBC = "AES-128-CBC";
inline constexpr std::string_view kContainerZip = "zip";

// ---- identity and names ----------------------------------------------------

// 8 bytes of the system's cryptographic random source as 16 lower-case hex digits.
sys::Result<std::string> NewExportID();

// "VORN-EXPORT-<volume>-<first 8 of id>-partNNofTT", both numbers at least 2 digits.
std::string PartDirName(std::string_view volume, std::string_view exportID, std::int64_t n, std::int64_t total);

// The block number as 8 lower-case hex digits.
std::string BlockName(std::uint32_t n);
// The number of a name that is exactly 8 lower-case hex digits; nothing otherwise.
std::optional<std::uint32_t> ParseBlockName(std::string_view name);

// Whether a file name matches ^VORN-EXPORT-[A-Za-z0-9_.-]+-part[0-9]{2,}of[0-9]{2,}\.zip$
// (the names a download listing may offer).
bool IsZipPartName(std::string_view fileName);

// The base64 of keys and salts: URL-safe alphabet, no padding.
std::string encodeBase64(std::string_view bytes);
// Refuses padding, the standard alphabet's "+" and "/", and white space.
sys::Result<std::string> decodeBase64(std::string_view text);

// ---- records -----------------------------------------------------------------

// One line of index.jsonl.
struct IndexEntry {
  std::string key;                 // block name (8 hex digits)
  std::uint32_t block = 0;
  std::int64_t size = 0;           // bytes of the block file
  std::string content_encoding;    // omitted when empty
  std::string hmac;                // omitted when empty
  std::string etag;                // omitted when empty
  std::string sha256;              // lower-case hex of the block file
  std::string inner_encoding;      // omitted when empty (recipient scheme)
  std::int64_t s3backer_filesize = 0;   // omitted when 0
  std::int64_t s3backer_blocksize = 0;  // omitted when 0

  // Compact JSON, no line feed.
  std::string json() const;
};
// One index line (unknown members ignored). Does not check key against block.
sys::Result<IndexEntry> ParseIndexEntry(std::string_view line);

struct VolumeInfo {
  std::string name;
  std::string bucket;
  std::string prefix;
  std::string encrypt_salt_prefix;               // omitted when empty
  std::string presentation_type;                 // omitted when empty
  std::int64_t size_bytes = 0;                   // omitted when 0
  std::int64_t device_size_bytes = 0;            // omitted when 0
  std::optional<std::string> volume_manifest;    // raw JSON, omitted when absent
};

struct BlockInfo {
  std::int64_t block_bytes = 0;
  std::int64_t size_bytes = 0;
  std::int64_t num_blocks = 0;
  std::int64_t exported = 0;
  std::int64_t bytes = 0;
};

struct EncryptionInfo {
  std::string scheme;                   // "none", "volume-key", "recipient"
  std::string cipher;                   // omitted when empty
  std::optional<std::string> keycheck;  // raw JSON, omitted when absent
  std::string key_fingerprint;          // omitted when empty
  std::string recipient;                // omitted when empty
  std::string wrapped_key;              // omitted when empty
  std::string salt;                     // omitted when empty
};

struct PartInfo {
  std::int64_t n = 0;
  std::string dir;
  std::string container;  // omitted when empty ("zip")
  std::string file;       // omitted when empty
  std::int64_t blocks = 0;
  std::int64_t bytes = 0;
  std::uint32_t first_block = 0;
  std::uint32_t last_block = 0;
};

// vorn-export.json.
struct Manifest {
  std::int64_t vorn_export = 0;
  std::string export_id;
  std::string created_at;
  std::string tool;
  std::string label;  // omitted when empty
  VolumeInfo volume;
  BlockInfo blocks;
  EncryptionInfo encryption;
  std::vector<PartInfo> parts;
  std::int64_t part = 0;
  std::int64_t skipped_objects = 0;

  // The salt prefix of the volume key: encrypt_salt_prefix, else prefix.
  const std::string& saltPrefix() const {
    return volume.encrypt_salt_prefix.empty() ? volume.prefix : volume.encrypt_salt_prefix;
  }
  // Whether block n would start at or past the end of the volume
  // (n × block_bytes ≥ size_bytes, compared without overflowing): a block no
  // image of this size holds. Any block, for a geometry that is not positive.
  bool pastVolumeEnd(std::uint32_t n) const {
    if (blocks.block_bytes <= 0 || blocks.size_bytes <= 0) return true;
    return static_cast<std::int64_t>(n) > (blocks.size_bytes - 1) / blocks.block_bytes;
  }
};

// Compact JSON (fails only when an embedded raw value is not JSON). Without
// escapeHTML, "<", ">" and "&" stay as they are: the form the printer shows,
// with the embedded raw values' number texts still as written.
sys::Result<std::string> ManifestJSON(const Manifest& m, bool escapeHTML = true);
// The file vorn-export.json: indented by two spaces, one final line feed.
sys::Result<std::string> RenderManifest(const Manifest& m);
// Decodes vorn-export.json (unknown members ignored, nothing checked beyond types).
sys::Result<Manifest> ParseManifest(std::string_view bytes);

// control/keycheck.json and the manifest's encryption.keycheck.
struct KeyCheck {
  std::int64_t v = 0;
  std::string salt;      // hex
  std::string verifier;  // lower-case hex
  std::string json() const;
};
sys::Result<KeyCheck> ParseKeyCheck(std::string_view bytes);

// ---- SHA256SUMS ----------------------------------------------------------------

// Longest line the checksum list and the index reader accept.
inline constexpr std::size_t kSumsLineLimit = 65536;

// The checksum list of one part, path → lower-case hex.
class Sums {
 public:
  void add(std::string path, std::string hex) { sums_[std::move(path)] = std::move(hex); }
  // "%s  %s\n" per path, sorted by path in byte order.
  std::string bytes() const;
  const std::map<std::string, std::string>& entries() const { return sums_; }

 private:
  std::map<std::string, std::string> sums_;
};

// Reads a checksum list: lines trimmed, empty lines skipped, upper-case digits
// lowered, one "*" before the path dropped; the first two-space gap must start
// at position 64 ("SHA256SUMS: malformed line %q"); a later line for the same
// path wins; a line over 65536 bytes fails.
sys::Result<std::map<std::string, std::string>> ParseSums(std::string_view content);

}  // namespace vorn::exports
