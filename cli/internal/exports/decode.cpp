// The frame header reader that tells a frame's window size before decoding.
#define ZSTD_STATIC_LINKING_ONLY
#include "cli/internal/exports/decode.hpp"
#include "cli/internal/text/hex.hpp"
#include "cli/internal/text/sha256.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/keyfile.hpp"

namespace vorn::exports {

using sys::Error;
using sys::Result;

namespace {

// The data grew past the limit; total is its whole length when counted.
struct Oversize : sys::Cause {
  explicit Oversize(std::int64_t t) : total(t) {}
  // -1 stands for a length that was not counted to the end; callers test for total >= 0 before
  // they print it.
  std::int64_t total = -1;
};

// The typed cause lets decodeLayersInto tell this error from other decoding failures and put the
// real length into its message.
Error oversize(std::int64_t total) {
  return Error::typed("decompressed block is oversize", Oversize(total));
}

// HMAC over several pieces (RFC 2104) with an EVP digest.
template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, std::string_view key, std::initializer_list<std::string_view> parts) {
  // The block length is the digest's own, 64 bytes for the SHA-1 and SHA-256 used here. A longer
  // key is replaced by its digest, a shorter one is filled up with the zeros k starts with. N must
  // be the digest's length, since the final calls write that many bytes into inner and out.
  const std::size_t blockLen = static_cast<std::size_t>(EVP_MD_get_block_size(md));
  std::uint8_t k[128] = {};
  if (key.size() > blockLen) {
    unsigned int len = 0;
    EVP_Digest(key.data(), key.size(), k, &len, md, nullptr);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  std::uint8_t pad[128];
  std::array<std::uint8_t, N> inner{}, out{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (std::size_t i = 0; i < blockLen; i++) pad[i] = k[i] ^ 0x36;
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, pad, blockLen);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, inner.data(), &len);
  // The outer pass starts again from the padded key, so k has to stay intact until here; it is
  // wiped only after both passes.
  for (std::size_t i = 0; i < blockLen; i++) pad[i] = k[i] ^ 0x5c;
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, pad, blockLen);
  EVP_DigestUpdate(ctx, inner.data(), N);
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  return out;
}

std::string_view bytesOf(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// AES-128-CBC without padding over whole cipher blocks.
bool aes128cbc(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in, std::size_t n,
               std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int len = 0, fin = 0;
  // With padding off, the output is exactly as long as the input and n must be a multiple of 16.
  // Only the first 16 bytes of key are read, even where the caller holds a 32-byte key.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1 &&
            EVP_CipherFinal_ex(ctx, out + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// PBKDF2 with SHA-1 makes its output in 20-byte pieces that do not depend on the length asked for.
// The same password and salt therefore give the same first 16 bytes for n = 16 and n = 32, which
// is why the volume key candidates share their AES key.
void pbkdf2(std::string_view pass, std::string_view salt, std::uint8_t* out, std::size_t n) {
  PKCS5_PBKDF2_HMAC_SHA1(pass.data(), static_cast<int>(pass.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                         kKeyIterations, static_cast<int>(n), out);
}

// Fast paths for the two decompressors: straight into the output buffer with
// the thread's reused context. Anything out of the ordinary (an error, output
// past the limit, a frame window over 64 MiB) is handed to the one-shot
// decoder below, which owns every message.
std::optional<std::size_t> zstdFast(ZSTD_DCtx* dctx, std::string_view data, char* out, std::size_t limit) {
  if (!dctx || data.empty()) return std::nullopt;
  // Walks all concatenated frames before any output is written. The one-shot call below does not
  // apply the context's window limit, so the window of each frame is compared here. Skippable
  // frames carry no window and are only stepped over.
  for (std::string_view rest = data; !rest.empty();) {
    ZSTD_frameHeader h{};
    if (ZSTD_getFrameHeader(&h, rest.data(), rest.size()) != 0) return std::nullopt;
    if (h.frameType == ZSTD_frame && h.windowSize > kMaxZstdWindow) return std::nullopt;
    std::size_t len = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(len) || len == 0 || len > rest.size()) return std::nullopt;
    rest.remove_prefix(len);
  }
  // limit is the full capacity of out: a result that does not fit comes back as an error and goes
  // to the slower decoder, which counts the length for the message.
  std::size_t n = ZSTD_decompressDCtx(dctx, out, limit, data.data(), data.size());
  if (ZSTD_isError(n)) return std::nullopt;
  return n;
}

std::optional<std::size_t> zlibFast(z_stream* zs, std::string_view data, char* out, std::size_t limit) {
  // zlib counts in 32-bit fields. limit must stay below UINT32_MAX because one is added to it
  // further down.
  if (!zs || data.size() > UINT32_MAX || limit >= UINT32_MAX) return std::nullopt;
  if (inflateReset(zs) != Z_OK) return std::nullopt;
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs->avail_in = static_cast<uInt>(data.size());
  zs->next_out = reinterpret_cast<Bytef*>(out);
  // out must have room for limit + 1 bytes. With a limit of 4096, a stream of 4097 bytes still
  // ends normally and is then refused by the total_out test.
  zs->avail_out = static_cast<uInt>(limit + 1);  // one byte more tells oversize
  int rc = inflate(zs, Z_FINISH);
  if (rc != Z_STREAM_END || zs->total_out > limit) return std::nullopt;
  return static_cast<std::size_t>(zs->total_out);
}

}  // namespace

// Growing throws the old contents away and moves the buffer, so pointers handed out earlier are
// dead after a larger request. The old block is freed first, which avoids holding both at once,
// and cap_ is zeroed so that a failed allocation leaves an empty buffer, not a wrong capacity.
char* ByteBuf::reserve(std::size_t n) {
  if (n > cap_) {
    p_.reset();
    cap_ = 0;
    p_ = std::make_unique_for_overwrite<char[]>(n);
    cap_ = n;
  }
  return p_.get();
}

// Two buffers are enough for any number of layers, since each step reads one and writes the other.
// The decompressor contexts are made on first use and kept, so a scratch may serve only one decode
// at a time.
struct DecodeScratch::Impl {
  ByteBuf buf[2];
  ZSTD_DCtx* zstd = nullptr;
  z_stream zlib{};
  bool zlibReady = false;
  ~Impl() {
    if (zstd) ZSTD_freeDCtx(zstd);
    if (zlibReady) inflateEnd(&zlib);
  }
  ZSTD_DCtx* zstdCtx() {
    if (!zstd) {
      zstd = ZSTD_createDCtx();
      // 2^26 bytes is 64 MiB, the same window bound the streaming decoder sets.
      if (zstd) ZSTD_DCtx_setParameter(zstd, ZSTD_d_windowLogMax, 26);
    }
    return zstd;
  }
  z_stream* zlibCtx() {
    // A failed init leaves zlibReady false, so the next call tries again and the destructor does
    // not end a stream that never began.
    if (!zlibReady) zlibReady = inflateInit(&zlib) == Z_OK;
    return zlibReady ? &zlib : nullptr;
  }
};

DecodeScratch::DecodeScratch() : impl(std::make_unique<Impl>()) {}
// Defined after Impl, because destroying it needs the complete type.
DecodeScratch::~DecodeScratch() = default;

namespace {

// Undoes the layers last to first. `in` is the stored data; `inBuf` says which
// scratch buffer holds it (-1: neither). Each layer writes into the buffer that
// does not hold its input; every buffer is given room for the block size.
Result<std::span<char>> decodeLayersInto(const Keys* keys, std::uint32_t n, std::span<char> in, int inBuf,
                                         std::string_view contentEncoding, std::string_view signature,
                                         std::int64_t blockSize, DecodeScratch& scratch) {
  // The result is a view, not a copy: it lies in one of the scratch buffers and lasts until the
  // scratch is used again, or, when there are no layers, it is `in` itself. The input bytes are
  // only read, so a caller may try the same data again with another key.
  const std::string name = BlockName(n);
  DecodeScratch::Impl& sc = *scratch.impl;
  const std::size_t room = blockSize > 0 ? static_cast<std::size_t>(blockSize) : 0;
  auto ls = layers(contentEncoding);
  std::span<char> cur = in;
  int curBuf = inBuf;
  // Input in buffer 0 goes to buffer 1; input in buffer 1, or in neither, goes to buffer 0.
  // Writing to the buffer cur points into could free or overwrite the data still being read.
  auto nextOut = [&](std::size_t need) {
    int k = curBuf == 0 ? 1 : 0;
    char* p = sc.buf[k].reserve(std::max(need, room));
    return std::pair{k, p};
  };
  auto take = [&](int k, char* p, std::size_t len) {
    cur = std::span<char>(p, len);
    curBuf = k;
  };
  auto view = [&] { return std::string_view(cur.data(), cur.size()); };
  // Encodings are listed in the order they were applied, so "deflate, encrypt-X" is decrypted
  // first and inflated second.
  for (auto it = ls.rbegin(); it != ls.rend(); ++it) {
    const std::string& layer = *it;
    std::string low = text::asciiLower(layer);
    if (low.starts_with("encrypt-")) {
      std::string cipher = layer.substr(8);
      if (!text::iequalsASCII(cipher, kCipherAES128CBC))
        return sys::fail(fmt::format("block {} was encrypted with {}; only {} is supported", name, text::quote(cipher),
                                     kCipherAES128CBC));
      if (!keys) return sys::fail(fmt::format("block {} is encrypted but no key was given", name));
      std::string sig = text::asciiLower(StripQuotes(signature));
      if (sig.empty()) return sys::fail(fmt::format("block {} is encrypted but carries no signature", name));
      // The signature covers the data as it stands before this layer is undone, so it is checked
      // before decryption. Its typed cause is kept through the wrapping: decodeVolumeKey relies on
      // it to tell a wrong key from a damaged block.
      if (!text::constantTimeEqual(sig, keys->Signature(n, view())))
        return std::unexpected(badSignatureError().wrap(fmt::format("block {}", name)));
      // Decryption writes the padding too, so the buffer needs the ciphertext's full length; the
      // shorter length returned cuts the padding off.
      auto [k, p] = nextOut(cur.size());
      auto len = keys->decryptTo(n, view(), p);
      if (!len) return std::unexpected(len.error());
      take(k, p, *len);
    } else if (low == "zstd") {
      // Without a block size there is no bound to size the buffer by, so the data goes straight to
      // zstdDecode and its default limit.
      if (room) {
        auto [k, p] = nextOut(room);
        if (auto len = zstdFast(sc.zstdCtx(), view(), p, room)) {
          take(k, p, *len);
          continue;
        }
      }
      auto out = zstdDecode(view(), blockSize);
      if (!out) {
        // Only a length that was counted to the end is worth printing; otherwise the general zstd
        // message below is used.
        const auto* o = out.error().as<Oversize>();
        if (o && o->total >= 0 && blockSize > 0)
          return sys::fail(fmt::format("block {}: decoded to {} bytes, more than the block size {}", name, o->total,
                                       blockSize));
        return std::unexpected(out.error().wrap(fmt::format("block {}: zstd", name)));
      }
      // The decoded string dies at the end of this branch, so its bytes move into the scratch
      // before cur points at them.
      auto [k, p] = nextOut(out->size());
      std::memcpy(p, out->data(), out->size());
      take(k, p, out->size());
    } else if (low == "deflate") {
      if (room) {
        // The extra byte is the one zlibFast may write to notice oversize output.
        auto [k, p] = nextOut(room + 1);
        if (auto len = zlibFast(sc.zlibCtx(), view(), p, room)) {
          take(k, p, *len);
          continue;
        }
      }
      auto out = zlibDecode(view(), blockSize);
      if (!out) return std::unexpected(out.error().wrap(fmt::format("block {}: deflate", name)));
      auto [k, p] = nextOut(out->size());
      std::memcpy(p, out->data(), out->size());
      take(k, p, out->size());
    } else {
      return sys::fail(fmt::format("block {}: unknown content encoding {}", name, text::quote(layer)));
    }
  }
  // The decompressors keep to the limit themselves; this catches data that was only encrypted or
  // had no layers. A shorter block passes.
  if (blockSize > 0 && static_cast<std::int64_t>(cur.size()) > blockSize)
    return sys::fail(fmt::format("block {}: decoded to {} bytes, more than the block size {}", name, cur.size(), blockSize));
  return cur;
}

// The copying form, for callers that hold the data in a string: a buffer with
// room for the block size, and a scratch of the calling thread's own.
Result<std::string> decodeCopy(std::string_view data, std::int64_t blockSize,
                               const std::function<Result<std::span<char>>(std::span<char>, DecodeScratch&)>& f) {
  // `in` is kept apart from the scratch's own two buffers, so the callee may treat its input as
  // lying in neither of them. Asking for at least one byte keeps the pointer non-null for empty
  // data. The result is copied out before the thread's next decode can overwrite it.
  thread_local DecodeScratch scratch;
  thread_local ByteBuf in;
  const std::size_t room = std::max<std::size_t>(data.size(), blockSize > 0 ? static_cast<std::size_t>(blockSize) : 0);
  char* p = in.reserve(std::max<std::size_t>(room, 1));
  if (!data.empty()) std::memcpy(p, data.data(), data.size());
  auto r = f(std::span<char>(p, data.size()), scratch);
  if (!r) return std::unexpected(r.error());
  return std::string(r->data(), r->size());
}

}  // namespace

Error needKeyError() { return Error::typed("this export needs a key file", NeedKey{}); }
Error badSignatureError() {
  return Error::typed("incorrect block signature: this is not the key the volume was written with", BadSignature{});
}

// Takes the first line only: "abc\nnote" gives "abc", and a file without a line break is used
// whole. Other white space is kept as part of the password. A file that starts with a line break
// counts as empty.
Result<std::string> PasswordFromKeyFile(std::string_view keyFile) {
  std::string_view pw = keyFile.substr(0, keyFile.find('\n'));
  if (pw.empty()) return sys::fail("the key file is empty");
  return std::string(pw);
}

// The IV depends only on the key and the block number, so it need not be stored. The first 8 bytes
// of the block name, followed by 8 zero bytes, are encrypted as one cipher block, with ivKey
// serving as both key and IV.
std::array<std::uint8_t, 16> Keys::blockIV(std::uint32_t n) const {
  std::array<std::uint8_t, 16> in{}, out{};
  std::string name = BlockName(n);
  std::memcpy(in.data(), name.data(), 8);
  aes128cbc(true, ivKey.data(), ivKey.data(), in.data(), 16, out.data());
  return out;
}

// The block name is part of the signed text, so a block stored under another number does not
// verify. keyLen matters here, unlike in the cipher: 16 and 32 bytes of the same key give
// different signatures. The result is lower-case hex, and callers must lower the other side before
// comparing.
std::string Keys::Signature(std::uint32_t n, std::string_view data) const {
  std::string name = BlockName(n);
  auto mac = hmac<20>(EVP_sha1(), bytesOf(key.data(), keyLen), {name, kCipherAES128CBC, data});
  return text::hexLower(mac);
}

// outp must hold data.size() bytes, as the padding is written before it is checked. The last byte
// gives the padding's length p, and the last p bytes must all equal it: an ending of 3 3 3 cuts
// three bytes. A full block gets a whole extra one, so 4096 bytes of plain text are stored as
// 4112.
Result<std::size_t> Keys::decryptTo(std::uint32_t n, std::string_view data, char* outp) const {
  if (data.empty() || data.size() % 16 != 0)
    return sys::fail(fmt::format("block {}: ciphertext length {} is not a whole number of cipher blocks", BlockName(n),
                                 data.size()));
  auto iv = blockIV(n);
  auto* out = reinterpret_cast<std::uint8_t*>(outp);
  if (!aes128cbc(false, key.data(), iv.data(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), out))
    return sys::fail(fmt::format("block {}: decryption failed", BlockName(n)));
  const std::size_t len = data.size();
  unsigned p = out[len - 1];
  bool ok = p >= 1 && p <= 16 && p <= len;
  for (std::size_t i = len - (ok ? p : 0); ok && i < len; i++) ok = out[i] == p;
  if (!ok) return sys::fail(fmt::format("block {}: bad padding after decryption", BlockName(n)));
  return len - p;
}

Keys DeriveS3backerKeys(std::string_view password, std::string_view bucket, std::string_view saltPrefix,
                        std::size_t keyLen) {
  Keys k;
  // Any length but 32 is taken as 16; the same length then rules both derivations and the
  // signature.
  k.keyLen = keyLen == 32 ? 32 : 16;
  std::string salt = fmt::format("{}/{}", bucket, saltPrefix);
  pbkdf2(password, salt, k.key.data(), k.keyLen);
  // The block key is both password and salt of the second derivation. That salt is the only
  // difference from DeriveKeys at 32 bytes, so the two agree on signatures and part only in the
  // IV.
  pbkdf2(bytesOf(k.key.data(), k.keyLen), bytesOf(k.key.data(), k.keyLen), k.ivKey.data(), k.keyLen);
  return k;
}

Keys DeriveKeys(std::string_view password, std::string_view bucket, std::string_view saltPrefix) {
  Keys k;
  k.keyLen = 32;
  std::string salt = fmt::format("{}/{}", bucket, saltPrefix);
  pbkdf2(password, salt, k.key.data(), 32);
  pbkdf2(bytesOf(k.key.data(), 32), salt, k.ivKey.data(), 32);
  return k;
}

// The position in this list is what the decoder remembers as its chosen candidate. The order also
// decides which error is reported when several signatures verify but no block decodes.
std::vector<Keys> VolumeKeyCandidates(std::string_view password, std::string_view bucket, std::string_view saltPrefix) {
  return {DeriveS3backerKeys(password, bucket, saltPrefix, 16), DeriveS3backerKeys(password, bucket, saltPrefix, 32),
          DeriveKeys(password, bucket, saltPrefix)};
}

// Outer white space goes first, then any run of quotes at either end: ` "ab12" ` becomes ab12.
// White space inside the quotes stays.
std::string StripQuotes(std::string_view s) {
  s = text::trimSpace(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Empty pieces are dropped, so "" gives no layers and "zstd, ,deflate" gives two. Names keep their
// case; callers compare them without regard to it.
std::vector<std::string> layers(std::string_view ce) {
  std::vector<std::string> out;
  while (true) {
    std::size_t c = ce.find(',');
    std::string_view piece = text::trimSpace(ce.substr(0, c));
    if (!piece.empty()) out.emplace_back(piece);
    if (c == std::string_view::npos) break;
    ce.remove_prefix(c + 1);
  }
  return out;
}

Result<std::string> zstdDecode(std::string_view data, std::int64_t limit) {
  const std::uint64_t lim = limit > 0 ? static_cast<std::uint64_t>(limit) : static_cast<std::uint64_t>(kDefaultDecodeLimit);
  // Past the limit the output is only counted, up to this ceiling.
  const std::uint64_t ceiling = std::max<std::uint64_t>(lim, kDefaultDecodeLimit);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) return sys::fail("cannot start a zstd decoder");
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 26);  // 64 MiB
  std::string out;
  // Guesses four times the input, at least 64 KiB, but never more than the limit. The size is
  // never zero, which the doubling below depends on.
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(lim, std::max<std::size_t>(data.size() * 4, 1 << 16))));
  std::uint64_t total = 0;
  std::vector<char> scratch;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t last = 0;
  Result<std::string> result = std::string();
  while (in.pos < in.size) {
    char* dst;
    std::size_t room;
    if (total < lim) {
      if (total == out.size()) out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(lim, out.size() * 2)));
      dst = out.data() + total;
      room = out.size() - total;
    } else {
      // Past the limit the output still needs somewhere to go; this buffer is overwritten on each
      // round and never read.
      if (scratch.empty()) scratch.resize(1 << 17);
      dst = scratch.data();
      room = scratch.size();
    }
    ZSTD_outBuffer ob{dst, room, 0};
    // Zero means a frame was finished and fully flushed. Input left after that starts another
    // frame, so concatenated frames give one output.
    last = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(last)) {
      auto code = ZSTD_getErrorCode(last);
      std::string why = code == ZSTD_error_frameParameter_windowTooLarge
                            ? "frame window is larger than the 64 MiB this reader accepts"
                            : ZSTD_getErrorName(last);
      ZSTD_freeDCtx(dctx);
      return sys::fail(why);
    }
    total += ob.pos;
    if (total > ceiling) {
      ZSTD_freeDCtx(dctx);
      return std::unexpected(oversize(-1));
    }
    if (ob.pos == 0 && in.pos == in.size) break;
  }
  // Flush whatever the decoder still holds for the last frame.
  while (last != 0) {
    char buf[1 << 12];
    ZSTD_outBuffer ob{buf, sizeof buf, 0};
    std::size_t before = total;
    last = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(last)) {
      ZSTD_freeDCtx(dctx);
      return sys::fail(ZSTD_getErrorName(last));
    }
    if (ob.pos == 0) break;
    if (total < lim) {
      // Only what fits under the limit is kept, yet the whole round is counted: with 100 bytes
      // left and 4096 produced, 100 are copied and total grows by 4096.
      std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(ob.pos, lim - total));
      if (out.size() < total + keep) out.resize(static_cast<std::size_t>(total + keep));
      std::memcpy(out.data() + total, buf, keep);
    }
    total = before + ob.pos;
    if (total > ceiling) {
      ZSTD_freeDCtx(dctx);
      return std::unexpected(oversize(-1));
    }
  }
  ZSTD_freeDCtx(dctx);
  if (last != 0) return sys::fail("unexpected EOF");
  if (total > lim) return std::unexpected(oversize(static_cast<std::int64_t>(total)));
  out.resize(static_cast<std::size_t>(total));
  return out;
}

Result<std::string> zlibDecode(std::string_view data, std::int64_t limit) {
  const std::uint64_t lim = limit > 0 ? static_cast<std::uint64_t>(limit) : static_cast<std::uint64_t>(kDefaultDecodeLimit);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return sys::fail("cannot start a zlib reader");
  // The buffer may grow to one byte past the limit. Filling that byte proves the output is
  // oversize without decoding the rest, so the full length stays unknown and -1 is reported.
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(lim + 1, std::max<std::size_t>(data.size() * 4, 1 << 16))), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::uint64_t total = 0;
  int rc = Z_OK;
  for (;;) {
    // A full buffer means either that the extra byte was used or that there is room left to grow.
    // Growing here also makes sure inflate is not called with no output space.
    if (total == out.size()) {
      if (total > lim) break;
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(lim + 1, out.size() * 2)));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + total);
    zs.avail_out = static_cast<uInt>(out.size() - total);
    rc = inflate(&zs, Z_NO_FLUSH);
    total = zs.total_out;
    if (rc == Z_STREAM_END) break;
    // No progress with the input used up means the stream was cut short; Z_BUF_ERROR with input
    // left is not final and goes round again.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended early
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  std::string msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  // Tested before the end of stream, because a stream of exactly lim + 1 bytes also ends normally.
  if (total > lim) return std::unexpected(oversize(-1));
  if (rc == Z_STREAM_END) {
    out.resize(static_cast<std::size_t>(total));
    return out;
  }
  if (rc == Z_OK || rc == Z_BUF_ERROR) return sys::fail("unexpected EOF");
  if (rc == Z_NEED_DICT) return sys::fail("zlib: invalid dictionary");
  if (rc == Z_DATA_ERROR) return sys::fail(fmt::format("zlib: {}", msg.empty() ? "invalid data" : msg));
  return sys::fail(fmt::format("zlib: error {}", rc));
}

// This is HKDF with SHA-256 (RFC 5869): extract with the salt, then a single expand step whose
// counter byte is 1, enough for 32 bytes. The whole file goes in, not just the password line, so a
// changed trailing line break gives another verifier.
std::array<std::uint8_t, 32> keycheckVerifier(std::string_view keyFile, std::string_view salt) {
  auto prk = hmac<32>(EVP_sha256(), salt, {keyFile});
  const char one = 1;
  auto okm = hmac<32>(EVP_sha256(), bytesOf(prk.data(), prk.size()), {kKeyCheckLabel, std::string_view(&one, 1)});
  OPENSSL_cleanse(prk.data(), prk.size());
  return okm;
}

// Hashes the decoded bytes, not the hex text, and keeps 8 hex digits for people to compare. Text
// that is not hex gives an empty fingerprint.
std::string KeyFingerprint(std::string_view verifierHex) {
  std::string raw;
  if (!text::hexDecode(verifierHex, raw)) return "";
  return text::sha256Hex(raw).substr(0, 8);
}

// A key that does not match is a normal result, not an error; errors are for records that cannot
// be read. The fingerprint comes from the record, so on a mismatch it names the key that is
// wanted, not the one given.
Result<KeyCheckResult> VerifyKeyCheck(std::string_view keyFile, std::string_view record) {
  auto kc = ParseKeyCheck(record);
  if (!kc) return std::unexpected(kc.error().wrap("key check is not readable"));
  std::string salt;
  if (!text::hexDecode(kc->salt, salt) || kc->verifier.empty()) return sys::fail("key check is malformed");
  auto mine = text::hexLower(keycheckVerifier(keyFile, salt));
  return KeyCheckResult{text::constantTimeEqual(mine, kc->verifier), KeyFingerprint(kc->verifier)};
}

// ---- Decoder ------------------------------------------------------------------

Result<Decoder> NewDecoder(const Manifest& m, const std::string* keyFile) {
  Decoder d;
  d.scheme_ = m.encryption.scheme;
  d.blockSize_ = m.blocks.block_bytes;
  // Shared, so that copies of a decoder profit from the same finding, and atomic, so that const
  // decodes on several threads may update it. -1 means no candidate has decoded a block yet.
  d.chosen_ = std::make_shared<std::atomic<int>>(-1);
  // With neither opener_ nor keys_ set, DecodeInto takes its plain path; a key file passed along
  // is ignored.
  if (d.scheme_ == kSchemeNone) return d;
  if (d.scheme_ == kSchemeRecipient) {
    if (!keyFile)
      return sys::fail(Error::typed(
          fmt::format("{}: the export key made by `vorn export keygen` whose public key is {}", needKeyError().text(),
                      m.encryption.recipient),
          NeedKey{}));
    auto op = NewOpener(*keyFile, m.encryption);
    if (!op) return std::unexpected(op.error());
    d.opener_ = std::move(*op);
    return d;
  }
  if (d.scheme_ == kSchemeVolumeKey) {
    if (!keyFile)
      return sys::fail(Error::typed(
          fmt::format("{}: the volume's key file (the one its appliance ran with, usually ~/.vorn/{})",
                      needKeyError().text(), text::volumeKeyFileName(m.volume.name)),
          NeedKey{}));
    auto pw = PasswordFromKeyFile(*keyFile);
    if (!pw) return std::unexpected(pw.error());
    // With a key check a wrong key is refused here, before any block is read. Without one it shows
    // only when the first block's signature fails.
    if (m.encryption.keycheck) {
      auto kc = VerifyKeyCheck(*keyFile, *m.encryption.keycheck);
      if (!kc) return std::unexpected(kc.error());
      d.Fingerprint = kc->fingerprint;
      if (!kc->matches)
        return sys::fail(fmt::format("this is not the key volume {} was written with (the volume's key has fingerprint {})",
                                     m.volume.name, kc->fingerprint));
    }
    d.keys_ = VolumeKeyCandidates(*pw, m.volume.bucket, m.saltPrefix());
    OPENSSL_cleanse(pw->data(), pw->size());
    return d;
  }
  return sys::fail(fmt::format("unknown encryption scheme {} -- run `vorn update`", text::quote(d.scheme_)));
}

// The signature tells the 16-byte key from the 32-byte one, but s3backer's
// 32-byte derivation and the written one share their block key and differ only
// in the IV key, which CBC lets through as damage to the first 16 bytes. So a
// candidate counts only when the whole block decodes (the compression layer
// beneath checks its own framing and checksum); the one that did is tried first
// from then on. A block that fails with every candidate reports the error of
// the first candidate whose signature verified, else the signature error.
//
// Every block of an export made with the volume's key is encrypted: one whose
// index line names no encryption layer is damage, never plain data.
Result<std::span<char>> Decoder::decodeVolumeKey(std::span<char> data, const IndexEntry& e, DecodeScratch& s) const {
  bool encrypted = false;
  for (const auto& l : layers(e.content_encoding)) encrypted = encrypted || text::asciiLower(l).starts_with("encrypt-");
  if (!encrypted)
    return sys::fail(fmt::format("block {} carries no encryption layer, yet the export is encrypted with the volume's "
                                 "key: its index line is damaged or altered",
                                 BlockName(e.block)));
  const int first = chosen_->load(std::memory_order_relaxed);
  std::optional<Error> verifiedErr, sigErr;
  // Round -1 stands for the remembered candidate, and the later rounds skip it. With first = 2 the
  // order is 2, 0, 1; with first = -1 it is 0, 1, 2.
  for (int k = -1; k < static_cast<int>(keys_.size()); k++) {
    int i = k < 0 ? first : k;
    if (i < 0 || (k >= 0 && i == first)) continue;
    auto r = decodeLayersInto(&keys_[static_cast<std::size_t>(i)], e.block, data, -1, e.content_encoding, e.hmac,
                              blockSize_, s);
    if (r) {
      // Relaxed order is enough, since the index is only a hint into a list that does not change:
      // a thread that sees an old value merely tries more candidates.
      if (i != first) chosen_->store(i, std::memory_order_relaxed);
      return r;
    }
    if (r.error().is<BadSignature>()) {
      if (!sigErr) sigErr = r.error();
      continue;
    }
    if (!verifiedErr) verifiedErr = r.error();
  }
  // One of the two errors is set, because DecodeInto comes here only with a non-empty key list and
  // each failed try records its kind.
  return std::unexpected(verifiedErr ? *verifiedErr : *sigErr);
}

Result<std::span<char>> Decoder::DecodeInto(std::span<char> data, const IndexEntry& e, DecodeScratch& s) const {
  if (opener_) {
    const std::size_t room = std::max<std::size_t>(data.size(), blockSize_ > 0 ? static_cast<std::size_t>(blockSize_) : 0);
    char* p = s.impl->buf[0].reserve(std::max<std::size_t>(room, 1));
    auto len = opener_->OpenTo(e.block, std::string_view(data.data(), data.size()), p);
    if (!len) return std::unexpected(len.error());
    // The opened data lies in buffer 0, and saying so sends the first layer's output to buffer 1.
    // No keys are passed, so an encryption layer named inside is refused.
    return decodeLayersInto(nullptr, e.block, std::span<char>(p, *len), 0, e.inner_encoding, "", blockSize_, s);
  }
  if (!keys_.empty()) return decodeVolumeKey(data, e, s);
  // For a block with no layers the result is the caller's own data, so that memory must outlive
  // the returned span.
  return decodeLayersInto(nullptr, e.block, data, -1, e.content_encoding, e.hmac, blockSize_, s);
}

Result<std::string> Decoder::Decode(std::string_view data, const IndexEntry& e) const {
  return decodeCopy(data, blockSize_, [&](std::span<char> in, DecodeScratch& s) { return DecodeInto(in, e, s); });
}

}  // namespace vorn::exports
