// Export keys for a volume that was never encrypted: an X25519 key pair of the
// customer's, a random data key sealed to its public key (NaCl anonymous sealed
// box), and every block sealed with XChaCha20-Poly1305 under that data key.
//
//   public key text   "vorn-export-pub-v1." + base64url(pub)       (62 characters)
//   key file          "vorn-export-key-v1 <base64url(priv)>\n" and two comment lines
//   block nonce       salt(16) ‖ 0(4) ‖ big-endian block number(4)
//   associated data   the block name (8 lower-case hex digits)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/internal/exports/format.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::exports {

inline constexpr std::string_view kPublicKeyPrefix = "vorn-export-pub-v1.";
inline constexpr std::string_view kKeyFileTag = "vorn-export-key-v1";
inline constexpr std::size_t kSealOverhead = 16;  // the Poly1305 tag

using Key32 = std::array<std::uint8_t, 32>;
using Salt16 = std::array<std::uint8_t, 16>;

// The typed cause of the fixed error "this export key does not open this export
// (it was sealed to a different public key)"; survives wrapping.
struct WrongExportKey : sys::Cause {};
sys::Error wrongExportKeyError();

struct GeneratedKey {
  std::string publicText;  // the public key text
  std::string keyFile;     // the bytes of the private key file (writing it is the caller's)
};
sys::Result<GeneratedKey> GenerateKeypair();

std::string PublicString(const Key32& pub);
sys::Result<Key32> ParsePublic(std::string_view text);

struct KeyPair {
  Key32 priv{};
  Key32 pub{};
};
sys::Result<KeyPair> ParsePrivate(std::string_view keyFile);

std::array<std::uint8_t, 24> wrapNonce(const Salt16& salt, std::uint32_t n);

// Seals blocks to one public key. Read-only after construction: one sealer
// serves any number of threads.
class Sealer {
 public:
  ~Sealer();
  Sealer(Sealer&&) noexcept = default;
  Sealer& operator=(Sealer&&) noexcept = default;

  // plain.size() + 16 bytes.
  std::string Seal(std::uint32_t n, std::string_view plain) const;
  // Seals into out (which must hold plain.size() + 16 bytes).
  void SealTo(std::uint32_t n, std::string_view plain, std::uint8_t* out) const;

  const Salt16& salt() const { return salt_; }
  std::string saltText() const;                   // base64url, 22 characters
  const std::string& wrap() const { return wrap_; }  // base64url of the sealed data key
  const std::string& recipient() const { return recip_; }

 private:
  friend sys::Result<Sealer> NewSealer(const Key32& pub);
  Sealer() = default;
  Salt16 salt_{};
  std::string wrap_;
  std::string recip_;
  Key32 dataKey_{};
};
sys::Result<Sealer> NewSealer(const Key32& pub);

// Opens the blocks of one export. Read-only after construction; thread-safe.
class Opener {
 public:
  ~Opener();
  Opener(Opener&&) noexcept = default;
  Opener& operator=(Opener&&) noexcept = default;
  Opener(const Opener&) = default;
  Opener& operator=(const Opener&) = default;

  sys::Result<std::string> Open(std::uint32_t n, std::string_view sealed) const;
  // Opens into out (which must hold sealed.size() - 16 bytes); the plain length.
  sys::Result<std::size_t> OpenTo(std::uint32_t n, std::string_view sealed, char* out) const;

 private:
  friend sys::Result<Opener> NewOpener(std::string_view keyFile, const EncryptionInfo& enc);
  Opener() = default;
  Key32 dataKey_{};
  Salt16 salt_{};
};
sys::Result<Opener> NewOpener(std::string_view keyFile, const EncryptionInfo& enc);

}  // namespace vorn::exports
