/*
 * Tests key parsing and signature checking from two sides. The Minisign fixture runs the real
 * minisign program in a temporary directory, then damages its output piece by piece and compares
 * the exact error texts. The Signature test builds its records with libsodium alone, so it also
 * runs where minisign is not installed. Both use b64 and unb64 to get at the bytes inside a line.
 */
#include "cli/internal/update/sign.hpp"

#include <sodium.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace vorn::update {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

std::string b64(const std::vector<unsigned char>& bytes) {
  // The encoded length counts the closing NUL that sodium_bin2base64 writes, so the buffer needs
  // it and the text must lose it afterwards.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the NUL
  return out;
}

std::vector<unsigned char> unb64(const std::string& s) {
  // Decoded bytes are fewer than the characters they came from, so the input's length is room
  // enough.
  std::vector<unsigned char> out(s.size());
  size_t len = 0;
  // The result is not checked: the tests pass lines that minisign or b64 wrote.
  sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

// Keys and signatures made by minisign itself.
class Minisign : public ::testing::Test {
 protected:
  TempDir dir{"vorn-minisign"};
  std::string pub, sec, data = "abc123  vorn.tar.gz\n";

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test meets an empty pub or sec.
    if (!testsupport::exists("/usr/bin/minisign")) GTEST_SKIP() << "minisign is not installed";
    pub = dir / "key.pub";
    sec = dir / "key.sec";
    // -W makes a key pair without a password; otherwise minisign would stop to ask for one.
    auto r = testsupport::run({"/usr/bin/minisign", "-G", "-W", "-p", pub, "-s", sec});
    ASSERT_EQ(r.code, 0) << r.err;
    // The file holds the same bytes as data, so a signature over the file must verify against the
    // string.
    writeFile(dir / "SHA256SUMS", data);
  }

  // The signature file of `file`; legacy: over the data itself ("Ed").
  std::string sign(const std::string& file, const std::string& comment, bool legacy = false,
                   const std::string& key = "") {
    // An empty key means the fixture's own secret key; another path signs as somebody else. The
    // signature file always lands next to the signed file.
    std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", key.empty() ? sec : key, "-m", file,
                                     "-t", comment, "-x", file + ".minisig"};
    if (legacy) argv.push_back("-l");
    auto r = testsupport::run(argv);
    EXPECT_EQ(r.code, 0) << r.err;
    return readFile(file + ".minisig");
  }
};

TEST_F(Minisign, KeysParseFromTheFileOrTheKeyLine) {
  std::string file = readFile(pub);
  auto whole = ParsePublicKey(file);
  ASSERT_TRUE(whole) << whole.error().text();
  auto line = ParsePublicKey(lastNonComment(file));
  ASSERT_TRUE(line);
  EXPECT_EQ(whole->Key, line->Key);
  EXPECT_EQ(whole->KeyID, line->KeyID);
  // Blank lines, several comment lines and indentation around the key line must not change the key
  // that is read.
  auto padded = ParsePublicKey("\n  untrusted comment: one\nuntrusted comment: two\n\n  " + lastNonComment(file) + "  \n\n");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->Key, whole->Key);

  auto raw = unb64(lastNonComment(file));
  // "ED" is a valid algorithm in a signature but not in a key, where only "Ed" is accepted.
  raw[1] = 'D';
  auto refused = ParsePublicKey(b64(raw));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "minisign public key: not an Ed25519 minisign key");
  raw[1] = 'd';
  // With the algorithm put right again, 41 bytes instead of 42 leave the length as the only reason
  // to refuse.
  raw.pop_back();
  EXPECT_EQ(ParsePublicKey(b64(raw)).error().text(), "minisign public key: not an Ed25519 minisign key");
  // An empty text is valid base64 for zero bytes, so it passes the decoder and fails on the
  // length.
  EXPECT_EQ(ParsePublicKey("").error().text(), "minisign public key: not an Ed25519 minisign key");
  EXPECT_THAT(ParsePublicKey("not*base64").error().text(), ::testing::StartsWith("minisign public key: "));
}

TEST_F(Minisign, BothKindsVerifyAndEveryChangeFailsWithItsText) {
  auto key = ParsePublicKey(readFile(pub));
  ASSERT_TRUE(key);
  std::string sums = dir / "SHA256SUMS";
  for (bool legacy : {false, true}) {
    std::string sig = sign(sums, "timestamp:1 file:SHA256SUMS", legacy);
    // The text is cut before the trusted comment because lastNonComment would otherwise return the
    // global signature line. Byte 1 then shows which kind minisign really wrote.
    EXPECT_EQ(unb64(lastNonComment(sig.substr(0, sig.find("\ntrusted comment:"))))[1], legacy ? 'd' : 'D');
    EXPECT_TRUE(key->Verify(data, sig)) << legacy;

    // CR LF line ends read as LF.
    std::string crlf;
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(key->Verify(data, crlf));

    std::string changed = data;
    // One flipped bit is the smallest possible change to the data.
    changed[0] ^= 1;
    EXPECT_EQ(key->Verify(changed, sig).error().text(),
              "minisign: signature does not match (the file is not what was released)");
    std::string comment = sig;
    // Only the comment's text changes, so the signature over the data still holds and the global
    // check has to notice.
    comment.replace(comment.find("timestamp:1"), 11, "timestamp:2");
    EXPECT_EQ(key->Verify(data, comment).error().text(), "minisign: trusted comment was altered");
    // Both changed: the file's mismatch is reported first.
    EXPECT_EQ(key->Verify(changed, comment).error().text(),
              "minisign: signature does not match (the file is not what was released)");
  }

  std::string sig = sign(sums, "c");
  // What is left is the untrusted comment and the signature line, with no global signature.
  std::string firstTwo = sig.substr(0, sig.find("\ntrusted comment:"));
  EXPECT_EQ(key->Verify(data, firstTwo).error().text(), "minisign: signature file is incomplete");

  // Another key, also with an algorithm nobody knows.
  std::string otherPub = dir / "other.pub", otherSec = dir / "other.sec";
  ASSERT_EQ(testsupport::run({"/usr/bin/minisign", "-G", "-W", "-p", otherPub, "-s", otherSec}).code, 0);
  std::string other = sign(sums, "c", false, otherSec);
  EXPECT_EQ(key->Verify(data, other).error().text(), "minisign: signature was made with a different key");
  std::string sigLine = lastNonComment(firstTwo);
  std::string otherLine = lastNonComment(other.substr(0, other.find("\ntrusted comment:")));
  auto raw = unb64(otherLine);
  // The key id is compared before the algorithm, so a foreign key is reported even when the
  // algorithm is unknown too.
  raw[0] = 'X';
  std::string weird = other;
  weird.replace(weird.find(otherLine), otherLine.size(), b64(raw));
  EXPECT_EQ(key->Verify(data, weird).error().text(), "minisign: signature was made with a different key");
  // Our key id with an unknown algorithm.
  raw = unb64(sigLine);
  raw[1] = 'x';
  std::string unknown = sig;
  unknown.replace(unknown.find(sigLine), sigLine.size(), b64(raw));
  EXPECT_EQ(key->Verify(data, unknown).error().text(), "minisign: unknown signature algorithm");
  std::string malformed = sig;
  // Dropping four characters leaves valid base64 but only 71 of the 74 bytes, so the length check
  // is what refuses it.
  malformed.replace(malformed.find(sigLine), sigLine.size(), sigLine.substr(4));
  EXPECT_EQ(key->Verify(data, malformed).error().text(), "minisign: malformed signature");
  std::string globalLine = lastNonComment(sig);
  std::string badGlobal = sig;
  // "AAAA" decodes to 3 bytes, not 64. The data signature is untouched, so Verify gets as far as
  // the global one.
  badGlobal.replace(badGlobal.find(globalLine), globalLine.size(), "AAAA");
  EXPECT_EQ(key->Verify(data, badGlobal).error().text(), "minisign: malformed global signature");
}

// Signatures built by hand, for the shapes minisign does not write.
TEST(Signature, TrustedCommentRulesOfOurOwnMaking) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // The same ten leading bytes open the signature record in make, so the key ids match.
  std::vector<unsigned char> keyRec = {'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
  keyRec.insert(keyRec.end(), pk, pk + 32);
  auto key = ParsePublicKey("untrusted comment: test\n" + b64(keyRec) + "\n");
  ASSERT_TRUE(key);

  std::string data = "payload";
  // Takes the comment line to write and the comment to sign separately, so a test can make the two
  // differ.
  auto make = [&](const std::optional<std::string>& commentLine, const std::string& signedComment) {
    std::vector<unsigned char> rec = {'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char sig[64];
    // "Ed" means that the signature is over the data itself, with no hash in between.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    rec.insert(rec.end(), sig, sig + 64);
    std::vector<unsigned char> global(sig, sig + 64);
    global.insert(global.end(), signedComment.begin(), signedComment.end());
    unsigned char gsig[64];
    crypto_sign_detached(gsig, nullptr, global.data(), global.size(), sk);
    std::string text = "untrusted comment: x\n" + b64(rec) + "\n";
    if (commentLine) text += *commentLine + "\n";
    return text + b64(std::vector<unsigned char>(gsig, gsig + 64)) + "\n";
  };
  // No trusted comment: the global signature covers the signature alone.
  EXPECT_TRUE(key->Verify(data, make(std::nullopt, "")));
  // One blank after the colon is dropped; a second one is part of the comment.
  EXPECT_TRUE(key->Verify(data, make("trusted comment:  two", " two")));
  EXPECT_FALSE(key->Verify(data, make("trusted comment:  two", "two")));
  // The last trusted comment line counts.
  std::string two = make("trusted comment: b", "b");
  // The extra line goes before the signed one; were the first line to count, "a" would not match
  // the signed "b".
  two.insert(two.find("trusted comment: b"), "trusted comment: a\n");
  EXPECT_TRUE(key->Verify(data, two));
}

}  // namespace
}  // namespace vorn::update
