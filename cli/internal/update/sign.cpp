/*
 * Reads minisign public keys and checks signature files against them with libsodium. Key and
 * signature texts are both split into lines, stripped of comments and decoded by the strict base64
 * helper, which also starts libsodium before any other call needs it. ParsePublicKey yields the
 * key id and key bytes that PublicKey::Verify then compares and verifies with. Every refusal comes
 * back as an error text.
 */
#include "cli/internal/update/sign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "cli/internal/text/unicode.hpp"

#ifndef VORN_RELEASE_PUBKEY
#define VORN_RELEASE_PUBKEY ""
#endif

namespace vorn::update {
namespace {

using sys::fail;

// The pieces are views into text, which must outlive them. A final newline yields one more, empty
// piece; the callers skip empty lines.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Standard base64 with padding; nullopt-like failure as an error text.
sys::Result<std::vector<std::uint8_t>> base64(std::string_view s) {
  // Four characters carry three bytes, and the 3 extra cover a remainder: 100 characters get 78
  // bytes of room for a 74-byte signature record.
  std::vector<std::uint8_t> out(s.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_init() < 0) return fail("libsodium cannot start");
  // Given an end pointer, the decoder stops at the first foreign character and still reports
  // success, so end must be compared with the end of the input.
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != s.data() + s.size())
    return fail("illegal base64 data");
  out.resize(len);
  return out;
}

}  // namespace

std::string_view BuiltinPublicKey() { return VORN_RELEASE_PUBKEY; }

std::string lastNonComment(std::string_view text) {
  std::string last;
  for (auto line : splitLines(text)) {
    auto t = text::trimSpace(line);
    if (t.empty() || t.starts_with("untrusted comment:")) continue;
    last = std::string(t);
  }
  return last;
}

sys::Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto raw = base64(lastNonComment(text));
  if (!raw) return fail("minisign public key: " + raw.error().text());
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key.
  if (raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("minisign public key: not an Ed25519 minisign key");
  PublicKey k;
  std::memcpy(k.KeyID.data(), raw->data() + 2, 8);
  std::memcpy(k.Key.data(), raw->data() + 10, 32);
  return k;
}

sys::Status PublicKey::Verify(std::string_view data, std::string_view signature) const {
  std::string trusted;
  std::string sigLine, globalLine;
  bool haveSig = false, haveGlobal = false;
  for (auto line : splitLines(signature)) {
    auto t = text::trimSpace(line);  // a CR before the LF goes with the white space
    if (t.empty() || t.starts_with("untrusted comment:")) continue;
    if (t.starts_with("trusted comment:")) {
      t.remove_prefix(std::strlen("trusted comment:"));
      if (t.starts_with(' ')) t.remove_prefix(1);
      // A later trusted comment line replaces an earlier one, just as a later plain line replaces
      // globalLine below.
      trusted = std::string(t);
    } else if (!haveSig) {
      sigLine = std::string(t);
      haveSig = true;
    } else {
      globalLine = std::string(t);
      haveGlobal = true;
    }
  }
  if (!haveSig || !haveGlobal) return fail("minisign: signature file is incomplete");

  auto sig = base64(sigLine);
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
  if (!sig || sig->size() != 74) return fail("minisign: malformed signature");
  if (std::memcmp(sig->data() + 2, KeyID.data(), 8) != 0)
    return fail("minisign: signature was made with a different key");

  std::vector<std::uint8_t> message;
  const std::uint8_t* msg = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t msgLen = data.size();
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    // msg will point into this buffer, so it is declared outside the branch to live until the
    // check.
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(message.data(), message.size(), msg, msgLen, nullptr, 0);
    msg = message.data();
    msgLen = message.size();
  } else if (!((*sig)[0] == 'E' && (*sig)[1] == 'd')) {
    return fail("minisign: unknown signature algorithm");
  }
  if (crypto_sign_verify_detached(sig->data() + 10, msg, msgLen, Key.data()) != 0)
    return fail("minisign: signature does not match (the file is not what was released)");

  auto global = base64(globalLine);
  if (!global || global->size() != 64) return fail("minisign: malformed global signature");
  // The global signature covers the 64 signature bytes, without algorithm and key id, followed
  // directly by the comment text.
  std::vector<std::uint8_t> signedComment(sig->begin() + 10, sig->end());
  signedComment.insert(signedComment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signedComment.data(), signedComment.size(), Key.data()) != 0)
    return fail("minisign: trusted comment was altered");
  return {};
}

}  // namespace vorn::update
