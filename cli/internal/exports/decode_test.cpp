/*
 * Tests the way from a stored block file and a key file back to plain bytes, including the exact
 * error texts. Two sources of blocks feed the same decoder: captured ones, read from disk by
 * loadCaptured, and ones built here with aesEncrypt, deflate and zstd and sent through
 * decodeBlock. Both describe their volume with capturedManifest, whose bucket and prefix salt the
 * keys, so a block only decodes under the manifest it was made for. Single layers, raw keys and
 * key checks are also tested directly, where a decoder would hide which step gave the result.
 */
#include "cli/internal/exports/decode.hpp"
#include "cli/internal/text/hex.hpp"
#include "cli/internal/text/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <fstream>
#include <sstream>

#include "tests/support/bundle.hpp"

namespace vorn::exports {
namespace {

using testing::readFile;
// Ends in a slash, so the tests append a relative name directly. VORN_SOURCE_DIR has to be defined
// by the build.
const std::string kData = std::string(VORN_SOURCE_DIR) + "/cli/internal/exports/testdata/";

// Only a line feed ends the password. A carriage return or a space is kept because it feeds the
// key derivation, where one byte more or less gives other keys. An empty first line is an error
// even when text follows it.
TEST(KeyFile, Password) {
  struct Case {
    std::string file;
    std::optional<std::string> want;
  } cases[] = {
      {"secret\nsecond line\n", "secret"},
      {"secret\r\n", "secret\r"},
      {"  spaced  \n", "  spaced  "},
      {"no newline", "no newline"},
      {"\nsecret\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto pw = PasswordFromKeyFile(c.file);
    if (c.want) {
      ASSERT_TRUE(pw) << c.file;
      EXPECT_EQ(*pw, *c.want);
    } else {
      ASSERT_FALSE(pw) << c.file;
      EXPECT_EQ(pw.error().text(), "the key file is empty");
    }
  }
}

TEST(Layers, Splitting) {
  using V = std::vector<std::string>;
  // Order is kept, because the decoder undoes layers from the last to the first. Dropping empty
  // pieces lets stray commas pass without becoming an unknown layer.
  EXPECT_EQ(layers(" zstd , , deflate "), (V{"zstd", "deflate"}));
  EXPECT_EQ(layers("deflate, encrypt-AES-128-CBC"), (V{"deflate", "encrypt-AES-128-CBC"}));
  EXPECT_EQ(layers(""), V{});
  EXPECT_EQ(layers(" , "), V{});
  // The quotes need not balance: two in front and one behind all go, once the outer white space is
  // off.
  EXPECT_EQ(StripQuotes(" \"\"abc\"  "), "abc");
  EXPECT_EQ(StripQuotes("\"\""), "");
}

// ---- blocks written by s3backer ---------------------------------------------------

struct Captured {
  std::string variant;
  // Both maps are keyed by block number and filled together by loadCaptured. Looking up an absent
  // number with operator[] adds an empty element, so presence is tested with contains.
  std::map<std::uint32_t, IndexEntry> entries;
  std::map<std::uint32_t, std::string> data;
};

// Keeps empty fields, unlike layers(), because the columns of meta.tsv are known by position: "a",
// tab, tab, "b" gives three fields, the middle one empty.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t st = 0;
  for (;;) {
    std::size_t t = line.find('\t', st);
    // For the last field t is npos; npos - st still exceeds what is left, so substr stops at the
    // end of the line.
    out.push_back(line.substr(st, t - st));
    if (t == std::string::npos) break;
    st = t + 1;
  }
  return out;
}

// Reads one captured volume. The columns are object name, content encoding, signature, block size
// and file size. If meta.tsv cannot be opened the loop never runs and the result is empty, which
// the entry count in expectCapturedDecodes catches.
Captured loadCaptured(const std::string& dir, const std::string& variant) {
  Captured c;
  c.variant = variant;
  std::ifstream meta(dir + "/" + variant + "/meta.tsv");
  std::string line;
  while (std::getline(meta, line)) {
    auto f = splitTabs(line);
    // Skips blank and short lines, so the fixed indexes up to f[4] stay in range.
    if (f.size() < 5) continue;
    IndexEntry e;
    e.key = f[0];
    // The name has to parse as a block name, since the result is dereferenced directly.
    e.block = *ParseBlockName(f[0]);
    e.content_encoding = f[1];
    // Stripped here so that tests can compare the field directly with Keys::Signature, which
    // returns bare hex digits.
    e.hmac = StripQuotes(f[2]);
    // An empty column becomes 0, as std::stoll throws on empty text.
    e.s3backer_blocksize = f[3].empty() ? 0 : std::stoll(f[3]);
    e.s3backer_filesize = f[4].empty() ? 0 : std::stoll(f[4]);
    c.data[e.block] = readFile(dir + "/" + variant + "/" + f[0]);
    // Size and hash are computed from the file just read, so they agree with the data by
    // construction.
    e.size = static_cast<std::int64_t>(c.data[e.block].size());
    e.sha256 = text::sha256Hex(c.data[e.block]);
    c.entries[e.block] = e;
  }
  return c;
}

// The variant serves as volume name and, with a slash, as prefix: "enc16" gives the key salt
// "vornbkt/enc16/". Blocks are 4096 bytes, which is also the decode limit the oversize tests go
// just past.
Manifest capturedManifest(const std::string& variant, bool encrypted) {
  Manifest m;
  m.vorn_export = 1;
  m.export_id = "00112233aabbccdd";
  m.volume.name = variant;
  m.volume.bucket = "vornbkt";
  m.volume.prefix = variant + "/";
  m.blocks.block_bytes = 4096;
  m.blocks.size_bytes = 65536;
  m.encryption.scheme = encrypted ? "volume-key" : "none";
  if (encrypted) m.encryption.cipher = "AES-128-CBC";
  return m;
}

}  // namespace

// Shared with the live test: every captured block of `variant` under `dir`
// decodes to its slice of data.bin, block 2 (all zero) was never stored.
void expectCapturedDecodes(const std::string& dir, const std::string& variant, bool encrypted) {
  Captured c = loadCaptured(dir, variant);
  std::string original = readFile(dir + "/data.bin");
  // A directory without its own reference data is compared with the checked-in copy.
  if (original.empty()) original = readFile(kData + "s3backer/data.bin");
  std::string key = readFile(dir + "/password");
  // Has to come before the operator[] lookups below, which would add missing entries and change
  // the count.
  ASSERT_EQ(c.entries.size(), 4u) << variant;
  EXPECT_FALSE(c.entries.contains(2)) << "a zero block is never stored";
  EXPECT_EQ(c.entries[0].s3backer_filesize, 65536);
  EXPECT_EQ(c.entries[0].s3backer_blocksize, 4096);
  // The password is read for each variant but handed over only for encrypted ones; null means no
  // key was given.
  auto d = NewDecoder(capturedManifest(variant, encrypted), encrypted ? &key : nullptr);
  ASSERT_TRUE(d) << d.error().text();
  for (const auto& [n, e] : c.entries) {
    auto plain = d->Decode(c.data[n], e);
    ASSERT_TRUE(plain) << variant << " " << e.key << ": " << plain.error().text();
    // Block n starts at n * 4096, so block 3 covers bytes 12288 to 16383. The reference data has
    // to reach that far, or substr throws.
    std::string want = original.substr(n * 4096, 4096);
    // s3backer stores the block whole; a short block would be padded by the reader.
    EXPECT_EQ(*plain, want) << variant << " block " << e.key;
  }
}

namespace {

TEST(S3backerBlocks, CapturedVariantsDecode) {
  const std::string dir = kData + "s3backer";
  expectCapturedDecodes(dir, "enc16", true);
  expectCapturedDecodes(dir, "enc32", true);
  expectCapturedDecodes(dir, "deflate", false);
  expectCapturedDecodes(dir, "plain", false);
}

// Works on the keys themselves, as a decoder does not show which candidate it settled on.
TEST(S3backerBlocks, KeyLengthIsFoundBySignature) {
  const std::string dir = kData + "s3backer";
  std::string pw = *PasswordFromKeyFile(readFile(dir + "/password"));
  for (auto [variant, len] : {std::pair{"enc16", 16u}, std::pair{"enc32", 32u}}) {
    Captured c = loadCaptured(dir, variant);
    const IndexEntry& e = c.entries[1];
    auto k16 = DeriveS3backerKeys(pw, "vornbkt", std::string(variant) + "/", 16);
    auto k32 = DeriveS3backerKeys(pw, "vornbkt", std::string(variant) + "/", 32);
    auto written = DeriveKeys(pw, "vornbkt", std::string(variant) + "/");
    // Comparing with the expected length checks both directions: the right keys must match the
    // stored signature and the wrong ones must not.
    EXPECT_EQ(k16.Signature(1, c.data[1]) == e.hmac, len == 16) << variant;
    EXPECT_EQ(k32.Signature(1, c.data[1]) == e.hmac, len == 32) << variant;
    // The written derivation shares the 32-byte block key; only its IV key differs.
    EXPECT_EQ(written.Signature(1, c.data[1]) == e.hmac, len == 32) << variant;
    // So only the layer beneath tells them apart: under the written IV key
    // the first 16 bytes come out wrong, and the deflate stream with them.
    auto decrypted = [&](const Keys& k) {
      // decryptTo needs room for the whole ciphertext, padding included; the result is then cut to
      // the length it returns.
      std::string out(c.data[1].size(), '\0');
      auto n = k.decryptTo(1, c.data[1], out.data());
      // ASSERT_TRUE returns without a value, which a lambda returning a string cannot do. So a
      // failure is recorded here and an empty string goes on to the next check.
      EXPECT_TRUE(n) << variant;
      out.resize(n ? *n : 0);
      return out;
    };
    // For enc16 the signature already rules out the written keys, so only enc32 needs a look at
    // the layer beneath.
    if (len == 32) {
      // In CBC the IV affects only the first 16 bytes of plaintext. The padding at the end
      // therefore still checks out and decryptTo succeeds; the damage shows first in the zlib
      // header.
      auto wrongIV = zlibDecode(decrypted(written), 4096);
      ASSERT_FALSE(wrongIV);
      EXPECT_EQ(wrongIV.error().text(), "zlib: incorrect header check");
    }
    auto plain = zlibDecode(decrypted(len == 16 ? k16 : k32), 4096);
    ASSERT_TRUE(plain) << plain.error().text();
  }
}

TEST(S3backerBlocks, WrongKeyGivesTheSignatureError) {
  const std::string dir = kData + "s3backer";
  Captured c = loadCaptured(dir, "enc16");
  std::string wrong = "not the password\n";
  auto d = NewDecoder(capturedManifest("enc16", true), &wrong);
  // Without a key check in the manifest, a wrong key goes unnoticed until the first block is
  // decoded.
  ASSERT_TRUE(d);
  auto r = d->Decode(c.data[3], c.entries[3]);
  ASSERT_FALSE(r);
  // The typed cause has to survive the added "block 00000003: " prefix, so that callers can test
  // for it without comparing text.
  EXPECT_TRUE(r.error().is<BadSignature>());
  EXPECT_EQ(r.error().text(), "block 00000003: incorrect block signature: this is not the key the volume was written with");
  // The salt prefix is part of the key: the right password under another prefix fails too.
  std::string key = readFile(dir + "/password");
  Manifest moved = capturedManifest("enc16", true);
  // The salt changes from "vornbkt/enc16/" to "vornbkt/elsewhere/", so every candidate key comes
  // out different.
  moved.volume.prefix = "elsewhere/";
  auto d2 = NewDecoder(moved, &key);
  ASSERT_TRUE(d2);
  EXPECT_TRUE(d2->Decode(c.data[3], c.entries[3]).error().is<BadSignature>());
  moved.volume.encrypt_salt_prefix = "enc16/";  // the export says which prefix salted the key
  auto d3 = NewDecoder(moved, &key);
  ASSERT_TRUE(d3);
  EXPECT_TRUE(d3->Decode(c.data[3], c.entries[3]));
}

// ---- blocks made here -----------------------------------------------------------

std::string aesEncrypt(const Keys& k, std::uint32_t n, std::string plain, bool pad = true) {
  // With pad set to false the caller supplies the final padding bytes itself, which is how the
  // bad-padding cases are made. The text must then already be a multiple of 16 bytes long.
  if (pad) {
    // p runs from 1 to 16: "hello" gets 11 bytes of value 11, and a text of exactly 16 bytes gets
    // a whole further block, so there is always padding to remove.
    std::size_t p = 16 - plain.size() % 16;
    plain.append(p, static_cast<char>(p));
  }
  // The IV depends on the block number, so a block has to be decrypted under the number it was
  // encrypted with.
  auto iv = k.blockIV(n);
  std::string out(plain.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k.key.data(), iv.data());
  // The padding is already in place. Left on, OpenSSL would add another 16 bytes and write past
  // the end of out.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string deflate(std::string_view s) {
  // n goes in as the room available and comes back as the length written, hence the resize
  // afterwards.
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), 6);
  out.resize(n);
  return out;
}

std::string zstd(std::string_view s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  // With ZSTD_compressBound bytes of room the return value can be used as a length. In too small a
  // buffer it would be an error code, which resize would take for a huge size.
  out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
  return out;
}

// One block of an export of volume "v" in bucket "vornbkt" with 4096-byte
// blocks, through the decoder every command uses: encrypted with the volume
// password "pw" (its keys are volumeKeys()), or not encrypted.
Keys volumeKeys() { return DeriveS3backerKeys("pw", "vornbkt", "v/", 16); }
// The block number goes into both the name and the number of the entry, so error texts begin with
// that block. A failure to build the decoder is passed on like a decoding failure.
sys::Result<std::string> decodeBlock(bool encrypted, std::uint32_t n, const std::string& data, std::string encoding,
                                     std::string signature) {
  const std::string keyFile = "pw\n";
  auto d = NewDecoder(capturedManifest("v", encrypted), encrypted ? &keyFile : nullptr);
  if (!d) return std::unexpected(d.error());
  // Members are set by position, so a field added to or moved within IndexEntry shifts the values
  // here.
  IndexEntry e{BlockName(n), n, static_cast<std::int64_t>(data.size()), std::move(encoding), std::move(signature),
               "", "", "", 0, 0};
  return d->Decode(data, e);
}

TEST(Decoding, WrittenDerivationIsTheLastCandidate) {
  std::string keyFile = "old volume password\n";
  Manifest m = capturedManifest("old", true);
  Keys written = DeriveKeys("old volume password", "vornbkt", "old/");
  std::string plain(4096, 'q');
  // Deflate first, then encryption, in the order the encoding below lists them. The 32-byte
  // s3backer keys, tried earlier, give the same signature as the written ones; the deflate stream
  // is what exposes their wrong IV key.
  std::string ct = aesEncrypt(written, 9, deflate(plain));
  IndexEntry e{"00000009", 9, static_cast<std::int64_t>(ct.size()), "deflate, encrypt-AES-128-CBC",
               written.Signature(9, ct), "", "", "", 0, 0};
  auto d = NewDecoder(m, &keyFile);
  ASSERT_TRUE(d);
  for (int i = 0; i < 2; i++) {  // the second read takes the cached choice
    auto got = d->Decode(ct, e);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, plain);
  }
}

TEST(Decoding, ErrorTable) {
  Keys k = volumeKeys();
  const std::string ce = "encrypt-AES-128-CBC";
  std::string good = aesEncrypt(k, 5, "hello");
  // Exactly one cipher block whose last byte claims a padding of 0, below the valid range 1 to 16.
  // The zero is added as a char because a string literal would end at it.
  std::string badPad0 = aesEncrypt(k, 5, std::string(15, 'a') + '\0', false);
  // 0x11 is 17, one more than a cipher block can hold.
  std::string badPad17 = aesEncrypt(k, 5, std::string(15, 'a') + '\x11', false);
  // The last byte asks for three bytes of 3, but they are 2, 3, 3. Checking only the last byte
  // would let this pass.
  std::string badPadMixed = aesEncrypt(k, 5, std::string(13, 'a') + "\x02\x03\x03", false);
  std::string ct17(17, 'c');
  std::string deflateOver = deflate(std::string(4097, 'd'));
  // One byte over the block size, like the deflate case, but reported elsewhere: zlibDecode
  // refuses at the limit itself, while zstdDecode returns all 4097 bytes and the decoder names the
  // length.
  std::string zstdOver = zstd(std::string(4097, 'z'));
  struct Case {
    std::string what;
    // Cases meant to fail beneath the signature check carry a genuine signature; otherwise they
    // would all stop at that check.
    std::string data, encoding, signature;
    // Whether the decoder gets a key, not whether the data is encrypted: the "no key" case passes
    // encrypted data with false.
    bool encrypted;
    std::string message;
  } cases[] = {
      {"bad padding 0", badPad0, ce, k.Signature(5, badPad0), true, "block 00000005: bad padding after decryption"},
      {"bad padding 17", badPad17, ce, k.Signature(5, badPad17), true, "block 00000005: bad padding after decryption"},
      {"bad padding bytes", badPadMixed, ce, k.Signature(5, badPadMixed), true, "block 00000005: bad padding after decryption"},
      {"empty ciphertext", "", ce, k.Signature(5, ""), true,
       "block 00000005: ciphertext length 0 is not a whole number of cipher blocks"},
      {"17-byte ciphertext", ct17, ce, k.Signature(5, ct17), true,
       "block 00000005: ciphertext length 17 is not a whole number of cipher blocks"},
      {"deflate oversize", deflateOver, "deflate", "", false, "block 00000005: deflate: decompressed block is oversize"},
      {"zstd oversize", zstdOver, "zstd", "", false, "block 00000005: decoded to 4097 bytes, more than the block size 4096"},
      {"missing signature", good, ce, "  \"\" ", true, "block 00000005 is encrypted but carries no signature"},
      {"unknown cipher", good, "encrypt-AES-256-CBC", k.Signature(5, good), true,
       "block 00000005 was encrypted with \"AES-256-CBC\"; only AES-128-CBC is supported"},
      {"no key", good, ce, k.Signature(5, good), false, "block 00000005 is encrypted but no key was given"},
      {"unknown layer", good, "gzip", "", false, "block 00000005: unknown content encoding \"gzip\""},
      {"wrong signature", good, ce, std::string(40, '0'), true,
       "block 00000005: incorrect block signature: this is not the key the volume was written with"},
      {"raw oversize", std::string(4097, 'r'), "", "", false,
       "block 00000005: decoded to 4097 bytes, more than the block size 4096"},
      {"corrupt deflate", "xyz", "deflate", "", false, "block 00000005: deflate: zlib: incorrect header check"},
      {"truncated deflate", deflate(std::string(3000, 'e')).substr(0, 8), "deflate", "", false,
       "block 00000005: deflate: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = decodeBlock(c.encrypted, 5, c.data, c.encoding, c.signature);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.message) << c.what;
  }
  // Accepted forms: quoted and upper-case signature, layer names in any case.
  std::string sig = k.Signature(5, good);
  std::string upper = sig;
  // The cast keeps a negative char out of std::toupper, where it would be undefined behaviour.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (auto [enc, s] : {std::pair<std::string, std::string>{ce, "\"" + sig + "\""}, {"ENCRYPT-aes-128-cbc", upper}}) {
    auto r = decodeBlock(true, 5, good, enc, s);
    ASSERT_TRUE(r) << enc << ": " << r.error().text();
    EXPECT_EQ(*r, "hello");
  }
  // Deflate is the inner layer and zstd the outer one, so zstd has to be undone first; the wrong
  // order would fail on the header.
  std::string two = zstd(deflate("layered"));
  auto r = decodeBlock(false, 1, two, "deflate, ZSTD", "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "layered");
}

TEST(Zstd, FixturesFromTheZstdProgram) {
  // Block 3 of the reference data, bytes 12288 to 16383.
  std::string want = readFile(kData + "s3backer/data.bin").substr(3 * 4096, 4096);
  for (std::string f : {"block.zst", "frames.zst"}) {
    auto r = zstdDecode(readFile(kData + "zstd/" + f), 4096);
    ASSERT_TRUE(r) << f << ": " << r.error().text();
    EXPECT_EQ(*r, want) << f;
  }
  auto big = decodeBlock(false, 3, readFile(kData + "zstd/window128m.zst"), "zstd", "");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "block 00000003: zstd: frame window is larger than the 64 MiB this reader accepts");
  auto over = decodeBlock(false, 3, readFile(kData + "zstd/over.zst"), "zstd", "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "block 00000003: decoded to 4097 bytes, more than the block size 4096");
  // Unknown block size: the 64 MiB limit.
  EXPECT_TRUE(zstdDecode(readFile(kData + "zstd/over.zst"), 0));
  // A frame cut off after 100 bytes has to be an error, not a shorter block.
  EXPECT_FALSE(zstdDecode(readFile(kData + "zstd/block.zst").substr(0, 100), 4096));
}

TEST(Zstd, BombStopsAtTheCeiling) {
  // 100 MiB is past the ceiling of max(4096, 64 MiB), so the zstd layer itself refuses. Output
  // between the two limits would be returned and its length named instead.
  std::string bomb = zstd(std::string(100 << 20, '\0'));  // a few KiB that expand to 100 MiB
  auto r = decodeBlock(false, 0, bomb, "zstd", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "block 00000000: zstd: decompressed block is oversize");
  // Deflate has no such wider ceiling: it stops at the 4096-byte block size, with the same message
  // as for 4097 bytes.
  auto z = decodeBlock(false, 0, deflate(std::string(100 << 20, '\0')), "deflate", "");
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().text(), "block 00000000: deflate: decompressed block is oversize");
}

TEST(KeyCheck, VerifyAndFingerprint) {
  std::string keyFile = "the password\nsecond line counts too\n";
  std::string salt = "0123456789abcdef";
  std::string saltBytes;
  // The record holds the salt as hex text, but the verifier is derived from the raw bytes: 16
  // digits make 8 bytes.
  ASSERT_TRUE(text::hexDecode(salt, saltBytes));
  std::string verifier = text::hexLower(keycheckVerifier(keyFile, saltBytes));
  KeyCheck rec{1, salt, verifier};
  auto ok = VerifyKeyCheck(keyFile, rec.json());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->matches);
  EXPECT_EQ(ok->fingerprint, KeyFingerprint(verifier));
  EXPECT_EQ(ok->fingerprint.size(), 8u);

  // The whole file counts: same first line, other second line.
  auto other = VerifyKeyCheck("the password\n", rec.json());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->matches);
  // The fingerprint comes from the record's verifier, not from the key file offered, so a mismatch
  // can still tell the user which key is wanted.
  EXPECT_EQ(other->fingerprint, ok->fingerprint);

  std::string upper = verifier;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The verifier is compared as lower-case text, so the same bytes in upper case do not match.
  EXPECT_FALSE(VerifyKeyCheck(keyFile, KeyCheck{1, salt, upper}.json())->matches);

  auto notHex = VerifyKeyCheck(keyFile, KeyCheck{1, salt, "zz-not-hex"}.json());
  ASSERT_TRUE(notHex);
  // A verifier that is not hex counts as a mismatch without a fingerprint, whereas a salt that is
  // not hex, as in the table below, is an error.
  EXPECT_FALSE(notHex->matches);
  EXPECT_EQ(notHex->fingerprint, "");

  struct Bad {
    std::string record, message;
  } bad[] = {
      {KeyCheck{1, "xyz", verifier}.json(), "key check is malformed"},
      {KeyCheck{1, salt, ""}.json(), "key check is malformed"},
      {R"({"salt":5})", "key check is not readable: member salt holds number 5 where text belongs"},
  };
  for (const auto& b : bad) {
    auto r = VerifyKeyCheck(keyFile, b.record);
    ASSERT_FALSE(r) << b.record;
    EXPECT_EQ(r.error().text(), b.message);
  }
  EXPECT_EQ(KeyFingerprint(""), text::sha256Hex("").substr(0, 8));
}

TEST(NewDecoder, Table) {
  std::string keyFile = "volume password\n";
  std::string saltBytes = "salt";
  // Made from "another key", so keyFile above fails this check and the key named other, further
  // down, passes it.
  KeyCheck rec{1, text::hexLower(saltBytes), text::hexLower(keycheckVerifier("another key\n", saltBytes))};

  Manifest vk = capturedManifest("db1", true);
  Manifest checked = vk;
  checked.encryption.keycheck = rec.json();
  Manifest recip = capturedManifest("db1", false);
  recip.encryption.scheme = "recipient";
  recip.encryption.recipient = "vorn-export-pub-v1.AAAA";
  Manifest aes = vk;
  aes.encryption.scheme = "aes";

  struct Case {
    std::string what;
    Manifest m;
    // Null stands for no key given, which is a different error from a key that does not match.
    const std::string* key;
    std::string message;
  } cases[] = {
      {"recipient without key", recip, nullptr,
       "this export needs a key file: the export key made by `vorn export keygen` whose public key is "
       "vorn-export-pub-v1.AAAA"},
      {"volume key without key", vk, nullptr,
       "this export needs a key file: the volume's key file (the one its appliance ran with, usually "
       "~/.vorn/vorn-db1.key)"},
      {"key check mismatch", checked, &keyFile,
       "this is not the key volume db1 was written with (the volume's key has fingerprint " +
           KeyFingerprint(rec.verifier) + ")"},
      {"unknown scheme", aes, &keyFile, "unknown encryption scheme \"aes\" -- run `vorn update`"},
  };
  for (const auto& c : cases) {
    auto d = NewDecoder(c.m, c.key);
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error().text(), c.message) << c.what;
  }
  EXPECT_TRUE(NewDecoder(recip, nullptr).error().is<NeedKey>());
  std::string empty = "\nrest";
  // The key file is read while the decoder is built, so an empty first line is reported before any
  // block is touched.
  EXPECT_EQ(NewDecoder(vk, &empty).error().text(), "the key file is empty");

  // The none scheme ignores a key; a matching key check records the fingerprint.
  Manifest none = capturedManifest("db1", false);
  // Succeeds although nothing in this export was encrypted, so a caller may pass a key without
  // looking at the scheme first.
  EXPECT_TRUE(NewDecoder(none, &keyFile));
  std::string other = "another key\n";
  auto d = NewDecoder(checked, &other);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Fingerprint, KeyFingerprint(rec.verifier));
}

TEST(NewDecoder, RecipientUndoesTheInnerEncoding) {
  auto g = GenerateKeypair().value();
  auto sealer = NewSealer(ParsePublic(g.publicText).value()).value();
  Manifest m = capturedManifest("db1", false);
  // Wrap and salt have to come from the sealer that seals the block, as they are what lets the key
  // file open it.
  m.encryption = {"recipient", "", std::nullopt, "", sealer.recipient(), sealer.wrap(), sealer.saltText()};
  std::string plain(3000, 'p');
  // Compressed first and sealed around that, so the entry names zstd as its inner encoding and
  // leaves the outer one empty. The 3000 bytes come back as they are, not padded to 4096.
  std::string sealed = sealer.Seal(4, zstd(plain));
  IndexEntry e{"00000004", 4, static_cast<std::int64_t>(sealed.size()), "", "", "", "", "zstd", 0, 0};
  auto d = NewDecoder(m, &g.keyFile);
  ASSERT_TRUE(d) << d.error().text();
  auto got = d->Decode(sealed, e);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, plain);
  // Sealed data is bound to its block number: the same bytes under number 5 must not open, so
  // blocks cannot be swapped unnoticed.
  e.block = 5;
  auto moved = d->Decode(sealed, e);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "block 00000005: sealed data does not open (damaged, or not this export's key)");
}

}  // namespace
}  // namespace vorn::exports
