#include "cli/internal/exports/seal.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cctype>
#include <cstring>
#include <vector>
#include <mutex>
#include <stdexcept>

#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::exports {

using sys::Result;

namespace {

void sodiumInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  });
}

std::string blockAD(std::uint32_t n) { return BlockName(n); }

}  // namespace

sys::Error wrongExportKeyError() {
  return sys::Error::typed("this export key does not open this export (it was sealed to a different public key)",
                           WrongExportKey{});
}

std::string PublicString(const Key32& pub) {
  return std::string(kPublicKeyPrefix) + encodeBase64({reinterpret_cast<const char*>(pub.data()), pub.size()});
}

Result<GeneratedKey> GenerateKeypair() {
  sodiumInit();
  Key32 pub{}, priv{};
  if (crypto_box_keypair(pub.data(), priv.data()) != 0) return sys::fail("cannot make a key pair");
  GeneratedKey g;
  g.publicText = PublicString(pub);
  g.keyFile = fmt::format("{} {}\n", kKeyFileTag, encodeBase64({reinterpret_cast<const char*>(priv.data()), priv.size()}));
  g.keyFile += fmt::format("# public key (send this with an export request): {}\n", g.publicText);
  g.keyFile += "# keep this file: an export sealed to the public key opens only with it\n";
  sodium_memzero(priv.data(), priv.size());
  return g;
}

Result<Key32> ParsePublic(std::string_view text) {
  text = text::trimSpace(text);
  if (!text.starts_with(kPublicKeyPrefix))
    return sys::fail(fmt::format("not an export public key (expected it to start with {})", kPublicKeyPrefix));
  auto raw = decodeBase64(text.substr(kPublicKeyPrefix.size()));
  if (!raw || raw->size() != 32) return sys::fail("not an export public key (bad encoding)");
  Key32 k;
  std::memcpy(k.data(), raw->data(), 32);
  return k;
}

Result<KeyPair> ParsePrivate(std::string_view file) {
  sodiumInit();
  while (!file.empty()) {
    std::size_t nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    file = nl == std::string_view::npos ? std::string_view{} : file.substr(nl + 1);
    if (line.size() > 65536) break;  // not a line of a key file: no key line
    line = text::trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    // Fields split at runs of white space.
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      std::size_t i = 0;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
      fields.push_back(line.substr(0, i));
      line = text::trimSpace(line.substr(i));
    }
    if (fields.size() != 2 || fields[0] != kKeyFileTag)
      return sys::fail(fmt::format("not an export key file (expected a {} line)", text::quote(kKeyFileTag)));
    auto raw = decodeBase64(fields[1]);
    if (!raw || raw->size() != 32) return sys::fail("not an export key file (bad encoding)");
    KeyPair kp;
    std::memcpy(kp.priv.data(), raw->data(), 32);
    sodium_memzero(raw->data(), raw->size());
    if (crypto_scalarmult_base(kp.pub.data(), kp.priv.data()) != 0)
      return sys::fail("not an export key file (the key is not usable)");
    return kp;
  }
  return sys::fail("not an export key file (no key line)");
}

std::array<std::uint8_t, 24> wrapNonce(const Salt16& salt, std::uint32_t n) {
  std::array<std::uint8_t, 24> nonce{};
  std::memcpy(nonce.data(), salt.data(), 16);
  nonce[20] = static_cast<std::uint8_t>(n >> 24);
  nonce[21] = static_cast<std::uint8_t>(n >> 16);
  nonce[22] = static_cast<std::uint8_t>(n >> 8);
  nonce[23] = static_cast<std::uint8_t>(n);
  return nonce;
}

// ---- Sealer --------------------------------------------------------------------

Sealer::~Sealer() { sodium_memzero(dataKey_.data(), dataKey_.size()); }

Result<Sealer> NewSealer(const Key32& pub) {
  sodiumInit();
  Sealer s;
  randombytes_buf(s.dataKey_.data(), s.dataKey_.size());
  randombytes_buf(s.salt_.data(), s.salt_.size());
  std::array<std::uint8_t, 32 + crypto_box_SEALBYTES> wrapped{};
  if (crypto_box_seal(wrapped.data(), s.dataKey_.data(), s.dataKey_.size(), pub.data()) != 0)
    return sys::fail("cannot seal the data key to the export public key");
  s.wrap_ = encodeBase64({reinterpret_cast<const char*>(wrapped.data()), wrapped.size()});
  s.recip_ = PublicString(pub);
  return s;
}

void Sealer::SealTo(std::uint32_t n, std::string_view plain, std::uint8_t* out) const {
  auto nonce = wrapNonce(salt_, n);
  std::string ad = blockAD(n);
  unsigned long long outLen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &outLen, reinterpret_cast<const unsigned char*>(plain.data()),
                                             plain.size(), reinterpret_cast<const unsigned char*>(ad.data()),
                                             ad.size(), nullptr, nonce.data(), dataKey_.data());
}

std::string Sealer::Seal(std::uint32_t n, std::string_view plain) const {
  std::string out(plain.size() + kSealOverhead, '\0');
  SealTo(n, plain, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

std::string Sealer::saltText() const {
  return encodeBase64({reinterpret_cast<const char*>(salt_.data()), salt_.size()});
}

// ---- Opener --------------------------------------------------------------------

Opener::~Opener() { sodium_memzero(dataKey_.data(), dataKey_.size()); }

Result<Opener> NewOpener(std::string_view keyFile, const EncryptionInfo& enc) {
  auto kp = ParsePrivate(keyFile);
  if (!kp) return std::unexpected(kp.error());
  if (!enc.recipient.empty() && enc.recipient != PublicString(kp->pub)) return std::unexpected(wrongExportKeyError());
  auto wrapped = decodeBase64(enc.wrapped_key);
  if (!wrapped) return sys::fail("the export's wrapped key is malformed");
  auto salt = decodeBase64(enc.salt);
  if (!salt || salt->size() != 16) return sys::fail("the export's salt is malformed");
  if (wrapped->size() != 32 + crypto_box_SEALBYTES) return std::unexpected(wrongExportKeyError());
  Opener o;
  if (crypto_box_seal_open(o.dataKey_.data(), reinterpret_cast<const unsigned char*>(wrapped->data()),
                           wrapped->size(), kp->pub.data(), kp->priv.data()) != 0) {
    sodium_memzero(kp->priv.data(), kp->priv.size());
    return std::unexpected(wrongExportKeyError());
  }
  sodium_memzero(kp->priv.data(), kp->priv.size());
  std::memcpy(o.salt_.data(), salt->data(), 16);
  return o;
}

Result<std::string> Opener::Open(std::uint32_t n, std::string_view sealed) const {
  std::string out(sealed.size() >= kSealOverhead ? sealed.size() - kSealOverhead : 0, '\0');
  auto len = OpenTo(n, sealed, out.data());
  if (!len) return std::unexpected(len.error());
  out.resize(*len);
  return out;
}

Result<std::size_t> Opener::OpenTo(std::uint32_t n, std::string_view sealed, char* out) const {
  if (sealed.size() < kSealOverhead)
    return sys::fail(fmt::format("block {}: sealed data does not open (damaged, or not this export's key)", BlockName(n)));
  auto nonce = wrapNonce(salt_, n);
  std::string ad = blockAD(n);
  unsigned long long outLen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out), &outLen, nullptr,
          reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
          reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nonce.data(), dataKey_.data()) != 0)
    return sys::fail(fmt::format("block {}: sealed data does not open (damaged, or not this export's key)", BlockName(n)));
  return static_cast<std::size_t>(outLen);
}

}  // namespace vorn::exports
