#include "cli/internal/exports/seal.hpp"
#include "cli/internal/text/hex.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/bundle.hpp"

namespace vorn::exports {
namespace {

using testing::shOut;
using testing::TempDir;
using testing::writeFile;

const std::string kPeer = std::string(VORN_SOURCE_DIR) + "/cli/internal/exports/testdata/nacl_peer.py";

TEST(ExportKeys, GeneratedKeyFileParsesBack) {
  auto g = GenerateKeypair();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->publicText.size(), 62u);
  EXPECT_TRUE(g->publicText.starts_with("vorn-export-pub-v1."));
  auto kp = ParsePrivate(g->keyFile);
  ASSERT_TRUE(kp) << kp.error().text();
  EXPECT_EQ(PublicString(kp->pub), g->publicText);
  // The second line names the same public key.
  std::istringstream lines(g->keyFile);
  std::string l1, l2, l3;
  std::getline(lines, l1), std::getline(lines, l2), std::getline(lines, l3);
  EXPECT_EQ(l2, "# public key (send this with an export request): " + g->publicText);
  EXPECT_EQ(l3, "# keep this file: an export sealed to the public key opens only with it");
  auto pub = ParsePublic(g->publicText);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, kp->pub);
}

TEST(ExportKeys, KeyFileForms) {
  auto g = GenerateKeypair();
  ASSERT_TRUE(g);
  std::string line = g->keyFile.substr(0, g->keyFile.find('\n'));
  std::string b64 = line.substr(line.find(' ') + 1);
  for (std::string ok : {"  " + line + "\n", line + "\r\n", "# comment\n\n   \n#x\n" + line + "\n", line,
                         "vorn-export-key-v1 \t  " + b64 + "\n"}) {
    auto kp = ParsePrivate(ok);
    ASSERT_TRUE(kp) << ok;
    EXPECT_EQ(PublicString(kp->pub), g->publicText);
  }
  struct Bad {
    std::string file, message;
  } bad[] = {
      {line + " extra\n", "not an export key file (expected a \"vorn-export-key-v1\" line)"},
      {"vorn-export-key-v2 " + b64, "not an export key file (expected a \"vorn-export-key-v1\" line)"},
      {"vorn-export-key-v1 " + b64 + "=", "not an export key file (bad encoding)"},
      {"vorn-export-key-v1 " + b64.substr(1), "not an export key file (bad encoding)"},
      {"# only comments\n\n", "not an export key file (no key line)"},
      {"", "not an export key file (no key line)"},
      {std::string(70000, 'x') + "\n" + line, "not an export key file (no key line)"},
  };
  for (const auto& b : bad) {
    auto kp = ParsePrivate(b.file);
    ASSERT_FALSE(kp) << b.file.substr(0, 80);
    EXPECT_EQ(kp.error().text(), b.message);
  }
}

TEST(ExportKeys, PublicKeyForms) {
  auto g = GenerateKeypair();
  ASSERT_TRUE(g);
  for (std::string ok : {g->publicText + "\n", "  " + g->publicText + "  "}) EXPECT_TRUE(ParsePublic(ok)) << ok;
  std::string body = g->publicText.substr(19);
  std::string std64 = body;
  for (auto& c : std64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  struct Bad {
    std::string text, message;
  } bad[] = {
      {"vorn-export-pub-v2." + body, "not an export public key (expected it to start with vorn-export-pub-v1.)"},
      {body, "not an export public key (expected it to start with vorn-export-pub-v1.)"},
      {g->publicText + "=", "not an export public key (bad encoding)"},
      {"vorn-export-pub-v1." + body.substr(0, 42), "not an export public key (bad encoding)"},
      {"vorn-export-pub-v1.+/" + body.substr(2), "not an export public key (bad encoding)"},
  };
  for (const auto& b : bad) {
    auto r = ParsePublic(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text(), b.message);
  }
}

TEST(ExportKeys, NonceLayout) {
  Salt16 salt;
  for (int i = 0; i < 16; i++) salt[i] = static_cast<std::uint8_t>(i + 1);
  auto n = wrapNonce(salt, 0x01020304);
  EXPECT_EQ(text::hexLower(n), "0102030405060708090a0b0c0d0e0f100000000001020304");
}

struct Sealed {
  EncryptionInfo enc;
  std::string keyFile;
  Sealer sealer;
};

Sealed makeSealed() {
  auto g = GenerateKeypair().value();
  auto pub = ParsePublic(g.publicText).value();
  auto s = NewSealer(pub).value();
  EncryptionInfo enc;
  enc.scheme = "recipient";
  enc.recipient = s.recipient();
  enc.wrapped_key = s.wrap();
  enc.salt = s.saltText();
  return {enc, g.keyFile, std::move(s)};
}

TEST(Sealing, RoundTripAndBlockBinding) {
  auto s = makeSealed();
  EXPECT_EQ(s.enc.wrapped_key.size(), 107u);
  EXPECT_EQ(s.enc.salt.size(), 22u);
  auto op = NewOpener(s.keyFile, s.enc);
  ASSERT_TRUE(op) << op.error().text();
  std::string plain = "block one's bytes";
  std::string sealed = s.sealer.Seal(1, plain);
  EXPECT_EQ(sealed.size(), plain.size() + 16);
  auto back = op->Open(1, sealed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
  // Moved to another block number, or altered: refused.
  auto moved = op->Open(2, sealed);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "block 00000002: sealed data does not open (damaged, or not this export's key)");
  sealed[3] ^= 1;
  EXPECT_FALSE(op->Open(1, sealed));
  EXPECT_FALSE(op->Open(1, "short"));
  EXPECT_EQ(*op->Open(7, s.sealer.Seal(7, "")), "");
}

TEST(Sealing, OpenerChecks) {
  auto s = makeSealed();
  auto other = GenerateKeypair().value();

  auto wrong = NewOpener(other.keyFile, s.enc);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is<WrongExportKey>());
  EXPECT_EQ(wrong.error().text(), "this export key does not open this export (it was sealed to a different public key)");

  // Without a recipient the sealed box decides.
  EncryptionInfo noRecip = s.enc;
  noRecip.recipient.clear();
  EXPECT_TRUE(NewOpener(s.keyFile, noRecip));
  auto boxRefuses = NewOpener(other.keyFile, noRecip);
  ASSERT_FALSE(boxRefuses);
  EXPECT_TRUE(boxRefuses.error().is<WrongExportKey>());

  struct Case {
    std::string what;
    EncryptionInfo enc;
    std::string message;
  };
  EncryptionInfo badWrap = s.enc, badSalt = s.enc, shortSalt = s.enc;
  badWrap.wrapped_key = "###";
  badSalt.salt = "a=b";
  shortSalt.salt = encodeBase64(std::string(15, 'x'));
  Case cases[] = {
      {"wrapped key", badWrap, "the export's wrapped key is malformed"},
      {"salt", badSalt, "the export's salt is malformed"},
      {"15-byte salt", shortSalt, "the export's salt is malformed"},
  };
  for (const auto& c : cases) {
    auto r = NewOpener(s.keyFile, c.enc);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.message) << c.what;
  }
  auto notKey = NewOpener("hello\n", s.enc);
  ASSERT_FALSE(notKey);
  EXPECT_EQ(notKey.error().text(), "not an export key file (expected a \"vorn-export-key-v1\" line)");
}

// PyNaCl is a second, independent implementation of the same constructions.
std::string naclPython() {
  for (std::string py : {"/usr/bin/python3", "python3"})
    if (testing::sh(py + " -c 'import nacl.bindings' >/dev/null 2>&1") == 0) return py;
  return "";
}

TEST(Sealing, CrossCheckWithPyNaCl) {
  std::string py = naclPython();
  if (py.empty()) GTEST_SKIP() << "python3 with PyNaCl not found";
  TempDir tmp;

  // Ours open there.
  auto s = makeSealed();
  writeFile(tmp / "key", s.keyFile);
  std::string plain = "sealed by vorn <&> " + std::string(300, 'z');
  std::string sealed = s.sealer.Seal(0xdeadbeef, plain);
  std::string out = shOut(py + " " + kPeer + " open " + (tmp / "key").string() + " " + s.enc.wrapped_key + " " +
                          s.enc.salt + " " + std::to_string(0xdeadbeefu) + " " + text::hexLower(sealed));
  EXPECT_EQ(out, text::hexLower(plain) + "\n");

  // Theirs open here.
  std::string theirPlain = "sealed by PyNaCl";
  std::istringstream lines(shOut(py + " " + kPeer + " make " + text::hexLower(theirPlain) + " 77"));
  std::string keyLine, pubText, wrapped, salt, sealedHex;
  std::getline(lines, keyLine), std::getline(lines, pubText), std::getline(lines, wrapped), std::getline(lines, salt),
      std::getline(lines, sealedHex);
  ASSERT_FALSE(sealedHex.empty());
  auto kp = ParsePrivate(keyLine + "\n");
  ASSERT_TRUE(kp);
  EXPECT_EQ(PublicString(kp->pub), pubText);
  EncryptionInfo enc{"recipient", "", std::nullopt, "", pubText, wrapped, salt};
  auto op = NewOpener(keyLine + "\n", enc);
  ASSERT_TRUE(op) << op.error().text();
  std::string raw;
  ASSERT_TRUE(text::hexDecode(sealedHex, raw));
  auto back = op->Open(77, raw);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, theirPlain);
}

}  // namespace
}  // namespace vorn::exports
