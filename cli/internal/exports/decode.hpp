// Turning a block file back into the volume's plain block.
//
// Blocks are in the block format of s3backer: a comma-separated list of
// content-encoding layers applied first to last ("deflate", "zstd",
// "encrypt-AES-128-CBC"), undone last to first. An encrypted block carries an
// HMAC-SHA1 signature over block name ‖ "AES-128-CBC" ‖ ciphertext, checked
// before anything is decrypted, so a wrong key never yields garbage.
//
// Volume keys (s3backer's derivation), salt = bucket + "/" + prefix:
//   key   = PBKDF2-HMAC-SHA1(password, salt, 5000, keyLen)
//   ivKey = PBKDF2-HMAC-SHA1(key, key, 5000, keyLen)
// keyLen is 16 (AES-128) unless the volume was written with a longer key
// (32). A decoder tries both, and last the older written derivation (32-byte
// key, ivKey salted with the volume salt); the first whose signature verifies
// is kept for the rest of the export.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/exports/format.hpp"
#include "cli/internal/exports/seal.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::exports {

inline constexpr int kKeyIterations = 5000;
inline constexpr std::int64_t kDefaultDecodeLimit = 64 << 20;  // when the block size is unknown
inline constexpr std::uint64_t kMaxZstdWindow = 64 << 20;
// HKDF info label of the key check records (16 ASCII characters).
inline constexpr std::string_view kKeyCheckLabel = "vorn-keycheck/v1";

// Typed causes of the two fixed errors; both survive wrapping.
//   "this export needs a key file"
//   "incorrect block signature: this is not the key the volume was written with"
struct NeedKey : sys::Cause {};
struct BadSignature : sys::Cause {};
sys::Error needKeyError();
sys::Error badSignatureError();

// The bytes before the first line feed, nothing trimmed; "the key file is empty".
sys::Result<std::string> PasswordFromKeyFile(std::string_view keyFile);

struct Keys {
  std::array<std::uint8_t, 32> key{};    // first 16: AES key; first keyLen: HMAC key
  std::array<std::uint8_t, 32> ivKey{};  // first 16: IV key
  std::size_t keyLen = 32;               // 16 or 32

  std::array<std::uint8_t, 16> blockIV(std::uint32_t n) const;
  // 40 lower-case hex digits.
  std::string Signature(std::uint32_t n, std::string_view data) const;
  // Decrypts into out (room for data.size() bytes); the length without padding.
  sys::Result<std::size_t> decryptTo(std::uint32_t n, std::string_view data, char* out) const;
};

// s3backer's derivation with the given key length (16 or 32).
Keys DeriveS3backerKeys(std::string_view password, std::string_view bucket, std::string_view saltPrefix,
                        std::size_t keyLen);
// The older written derivation: 32-byte key; ivKey salted with bucket/prefix.
Keys DeriveKeys(std::string_view password, std::string_view bucket, std::string_view saltPrefix);
// In the order a decoder tries them: s3backer 16, s3backer 32, written.
std::vector<Keys> VolumeKeyCandidates(std::string_view password, std::string_view bucket,
                                      std::string_view saltPrefix);

// A buffer of bytes that are not initialised, grown on demand and reused:
// reading or decoding into it costs neither zero-filling nor fresh pages.
class ByteBuf {
 public:
  char* data() { return p_.get(); }
  std::size_t capacity() const { return cap_; }
  // Room for at least n bytes. What the buffer held is lost when it grows.
  char* reserve(std::size_t n);

 private:
  std::unique_ptr<char[]> p_;
  std::size_t cap_ = 0;
};

// What one thread reuses from block to block while decoding: two buffers
// that the layers alternate between, and the decompressors' contexts. Never
// shared between threads at once.
class DecodeScratch {
 public:
  DecodeScratch();
  ~DecodeScratch();
  DecodeScratch(const DecodeScratch&) = delete;
  DecodeScratch& operator=(const DecodeScratch&) = delete;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Trimmed of white space, then of any number of double quotes at both ends.
std::string StripQuotes(std::string_view s);
// Split at ",", pieces trimmed, empty pieces dropped.
std::vector<std::string> layers(std::string_view contentEncoding);

// One layer each; limit ≤ 0 means 64 MiB. zstd frames with a window over
// 64 MiB are refused; output past max(limit, 64 MiB) is refused as oversize,
// output past limit (and below that) is returned so the caller can name its length.
sys::Result<std::string> zstdDecode(std::string_view data, std::int64_t limit);
// "decompressed block is oversize" past limit.
sys::Result<std::string> zlibDecode(std::string_view data, std::int64_t limit);

// HKDF-SHA256(salt, whole key file, kKeyCheckLabel) → 32 bytes.
std::array<std::uint8_t, 32> keycheckVerifier(std::string_view keyFile, std::string_view saltBytes);
// First 8 hex digits of SHA-256 of the hex-decoded verifier; "" for bad hex.
std::string KeyFingerprint(std::string_view verifierHex);

struct KeyCheckResult {
  bool matches = false;
  std::string fingerprint;
};
sys::Result<KeyCheckResult> VerifyKeyCheck(std::string_view keyFile, std::string_view record);

// The decoder of one export. Read-only after NewDecoder but for the cached
// choice of volume key; serves any number of threads.
class Decoder {
 public:
  sys::Result<std::string> Decode(std::string_view data, const IndexEntry& e) const;
  // The same, without copies: the result lies in `data` (when there is no
  // layer to undo) or in the scratch's buffers, valid until the scratch is
  // used again; each of them has room for the block size, so the caller may
  // pad the result with zeros up to it in place. `data` must have that room.
  sys::Result<std::span<char>> DecodeInto(std::span<char> data, const IndexEntry& e, DecodeScratch& s) const;

  const std::string& scheme() const { return scheme_; }
  std::int64_t blockSize() const { return blockSize_; }
  std::string Fingerprint;  // of the volume key, when a key check was made

 private:
  friend sys::Result<Decoder> NewDecoder(const Manifest& m, const std::string* keyFile);
  sys::Result<std::span<char>> decodeVolumeKey(std::span<char> data, const IndexEntry& e, DecodeScratch& s) const;

  std::string scheme_;
  std::vector<Keys> keys_;                        // volume-key: candidates
  std::shared_ptr<std::atomic<int>> chosen_;      // index into keys_ that verified, -1 unknown
  std::optional<Opener> opener_;                  // recipient
  std::int64_t blockSize_ = 0;
};

// The decoder for the export of manifest m; keyFile may be null (no key given).
// Bundle::NewDecoder calls this with the bundle's manifest.
sys::Result<Decoder> NewDecoder(const Manifest& m, const std::string* keyFile);

}  // namespace vorn::exports
