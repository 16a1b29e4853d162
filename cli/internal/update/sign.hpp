// Release signatures in the minisign format: Ed25519 with an 8-byte key id,
// a trusted comment and a global signature binding the comment to the
// signature. Text and bytes in, a key or a verdict out.
//
//   auto key = update::ParsePublicKey(keyText);
//   if (auto st = key->Verify(sumsBytes, sigText); !st) ...   // st.error().text() says why
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/internal/sys/error.hpp"

namespace vorn::update {

struct PublicKey {
  std::array<std::uint8_t, 8> KeyID{};
  std::array<std::uint8_t, 32> Key{};

  // Checks, in this order: both signature lines present ("minisign: signature
  // file is incomplete"), the signature line's form ("minisign: malformed
  // signature"), its key id ("... made with a different key"), its
  // algorithm ("Ed": the data itself, "ED": its BLAKE2b-512; else "minisign:
  // unknown signature algorithm"), the signature ("minisign: signature does
  // not match (the file is not what was released)"), the global signature's
  // form and its check over signature and trusted comment ("minisign: trusted
  // comment was altered"). CR LF line ends read as LF.
  sys::Status Verify(std::string_view data, std::string_view signature) const;
};

// The last line of `text`, trimmed, that is neither empty nor an
// "untrusted comment:" line; empty when there is none.
std::string lastNonComment(std::string_view text);

// A key text: the whole public-key file or its key line alone.
// "minisign public key: <decoder error>" or "minisign public key: not an
// Ed25519 minisign key".
sys::Result<PublicKey> ParsePublicKey(std::string_view text);

// The public key this build trusts when the profile names none (a build
// setting; may be empty).
std::string_view BuiltinPublicKey();

}  // namespace vorn::update
