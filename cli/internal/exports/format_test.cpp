/*
 * Checks the text forms of an export bundle: part and block names, base64, the JSON records and
 * the checksum list. Writers are compared with literals or with golden files under kData, and for
 * several formats the written text is fed back to the matching reader. Tables of malformed input
 * then fix what the readers refuse and, in places, the exact error text. Results are asserted
 * before they are dereferenced, so a failed parse ends the test there instead of reading a value
 * that does not exist.
 */
#include "cli/internal/exports/format.hpp"

#include <gtest/gtest.h>

#include <set>

#include "cli/internal/exports/bundlejson.hpp"
#include "tests/support/bundle.hpp"

namespace vorn::exports {
namespace {

using testing::readFile;
// VORN_SOURCE_DIR must be defined by the build as a string literal. Joining it here keeps the
// golden files reachable from whatever directory the test binary is started in.
const std::string kData = std::string(VORN_SOURCE_DIR) + "/cli/internal/exports/testdata/";

// Padding is a minimum width and does not follow the total: part 7 of 120 is "07", not "007".
// Above 99 parts, byte order therefore stops matching part order, since "part100" sorts before
// "part11".
TEST(Names, PartDirName) {
  struct Case {
    std::string volume, id;
    std::int64_t n, total;
    std::string want;
  } cases[] = {
      {"db1", "0a1b2c3d4e5f6071", 3, 12, "VORN-EXPORT-db1-0a1b2c3d-part03of12"},
      {"db1", "0a1b2c3d4e5f6071", 7, 120, "VORN-EXPORT-db1-0a1b2c3d-part07of120"},
      {"db1", "0a1b2c3d4e5f6071", 100, 120, "VORN-EXPORT-db1-0a1b2c3d-part100of120"},
      {"v", "abc", 1, 1, "VORN-EXPORT-v-abc-part01of01"},  // a short id stands whole
  };
  for (const auto& c : cases) {
    std::string name = PartDirName(c.volume, c.id, c.n, c.total);
    EXPECT_EQ(name, c.want);
    // Ties the two functions together: a generated name plus ".zip" has to pass the filter for
    // download listings, and the bare directory name must not.
    EXPECT_TRUE(IsZipPartName(name + ".zip")) << name;
    EXPECT_FALSE(IsZipPartName(name)) << name;
  }
}

TEST(Names, ZipPattern) {
  for (std::string ok : {"VORN-EXPORT-a.b_c-d-0a1b2c3d-part01of02.zip", "VORN-EXPORT-x-part99of99.zip"})
    EXPECT_TRUE(IsZipPartName(ok)) << ok;
  // Dots are legal in the volume portion, so it is the slash that rejects "../x". The name ending
  // in a line feed guards against a "$" that also matches just before a final newline, and the
  // double hyphen leaves no character for the volume portion.
  for (std::string bad : {"VORN-EXPORT-../x-part01of01.zip", "VORN-EXPORT-a/b-part01of01.zip",
                          "VORN-EXPORT-a-part1of01.zip", "vorn-export-a-part01of01.zip",
                          "VORN-EXPORT-a-part01of01.ZIP", "VORN-EXPORT-a-part01of01.zip\n",
                          "x/VORN-EXPORT-a-part01of01.zip", "VORN-EXPORT--part01of01.zip"})
    EXPECT_FALSE(IsZipPartName(bad)) << bad;
}

TEST(Names, BlockNames) {
  EXPECT_EQ(BlockName(0), "00000000");
  EXPECT_EQ(BlockName(42), "0000002a");
  EXPECT_EQ(BlockName(0xffffffffu), "ffffffff");
  struct Case {
    std::string name;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"00000000", 0u},   {"0000002a", 42u}, {"ffffffff", 0xffffffffu}, {"0000002A", std::nullopt},
      {"2a", std::nullopt}, {"00000002a", std::nullopt}, {"x0000002a", std::nullopt}, {"0000002g", std::nullopt},
      {"", std::nullopt},  {"+000002a", std::nullopt}, {" 000002a", std::nullopt},
  };
  // Each number has exactly one accepted spelling. "+000002a" and " 000002a" have the right length
  // and would pass a lenient number parser, so both length and digit set must be checked.
  for (const auto& c : cases) EXPECT_EQ(ParseBlockName(c.name), c.want) << c.name;
}

TEST(Names, ExportID) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    auto id = NewExportID();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 16u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*id);
  }
  // Twenty draws of 64 random bits collide with a chance of about 1 in 10^17, so a repeat here
  // points to a broken random source rather than bad luck.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Base64, URLAlphabetWithoutPadding) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  for (std::size_t n = 0; n < 40; n++) {
    // The slice starts 3n bytes before the end, so it always fits; n = 0 starts at 256, which
    // substr allows and answers with an empty string. Lengths 0 to 39 cover the three possible
    // tail sizes, and the high bytes reach the letters that differ between alphabets: n = 1
    // encodes 0xfd as "_Q", where the standard form is "/Q==".
    std::string in = all.substr(256 - 3 * n % 256, n);
    auto enc = encodeBase64(in);
    EXPECT_EQ(enc.find_first_of("+/="), std::string::npos);
    auto dec = decodeBase64(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, in);
  }
  // Without padding the length is the bit count divided by 6, rounded up: 256 bits give 43
  // characters and 128 bits give 22, where padded text would have 44 and 24.
  EXPECT_EQ(encodeBase64(std::string(32, '\xff')).size(), 43u);
  EXPECT_EQ(encodeBase64(std::string(16, '\0')).size(), 22u);
  // A lone "A" carries only 6 bits, less than one byte, so it is refused although its letter is
  // valid.
  for (std::string bad : {"AAAA=", "AA+A", "AA/A", "A", "AA AA", "AAAA\n"}) EXPECT_FALSE(decodeBase64(bad)) << bad;
}

// Shared by the golden and the round-trip test. Changing a value here also requires changing
// golden/manifest.json.
Manifest sampleManifest() {
  Manifest m;
  m.vorn_export = 1;
  m.export_id = "0a1b2c3d4e5f6071";
  m.created_at = "2026-03-04T05:06:07Z";
  m.tool = "vorn 1.2.3";
  // Holds the three characters that ManifestJSON's escapeHTML switch affects.
  m.label = "ticket <42> & more";
  m.volume.name = "db1";
  m.volume.bucket = "vorn-hub";
  m.volume.prefix = "db1/";
  m.volume.encrypt_salt_prefix = "db0/";
  m.volume.presentation_type = "nfs";
  m.volume.size_bytes = 10737418240;
  m.volume.device_size_bytes = 10737418240;
  // These number texts would not survive conversion to a double or a 64-bit integer: 1.50 would
  // lose its zero, and the 30-digit value its low digits. They survive only if the value is
  // carried as text.
  m.volume.volume_manifest =
      "{ \"vorn_volume_manifest\" : 1, \"ratio\": 1.50, \"big\": 123456789012345678901234567890,\n"
      "  \"exp\": 1E+3, \"neg\": -0, \"note\": \"a<b & c>d \\u00e9\", \"list\": [ ], \"obj\": {},\n"
      "  \"nested\": {\"x\": [1, {\"y\": null}, true]} }";
  // The figures agree with each other: 10737418240 / 4194304 = 2560 blocks, numbered 0 to 2559.
  // The 3 exported blocks and 12345 bytes are the sums over the two parts below, 2 + 1 and 8000 +
  // 4345.
  m.blocks = {4194304, 10737418240, 2560, 3, 12345};
  m.encryption.scheme = "volume-key";
  m.encryption.cipher = "AES-128-CBC";
  m.encryption.keycheck = "{\"v\":1,\"salt\":\"00ff\",\"verifier\":\"abcd\"}";
  m.encryption.key_fingerprint = "1a2b3c4d";
  m.parts = {{1, "VORN-EXPORT-db1-0a1b2c3d-part01of02", "zip", "VORN-EXPORT-db1-0a1b2c3d-part01of02.zip", 2, 8000, 0, 7},
             {2, "VORN-EXPORT-db1-0a1b2c3d-part02of02", "zip", "VORN-EXPORT-db1-0a1b2c3d-part02of02.zip", 1, 4345,
              2559, 2559}};
  m.part = 2;
  m.skipped_objects = 4;
  return m;
}

TEST(Manifest, GoldenFile) {
  auto got = RenderManifest(sampleManifest());
  ASSERT_TRUE(got) << got.error().text();
  // A byte-for-byte comparison, so member order, indentation and the final line feed are part of
  // the format.
  EXPECT_EQ(*got, readFile(kData + "golden/manifest.json"));
}

TEST(Manifest, NoneSchemeHoldsOnlyTheScheme) {
  Manifest m;
  m.vorn_export = 1;
  m.encryption.scheme = "none";
  auto got = ManifestJSON(m);
  ASSERT_TRUE(got);
  // The closing brace directly after the scheme makes any further encryption member fail the
  // search. An empty parts list, by contrast, is still written as "[]".
  EXPECT_NE(got->find("\"encryption\":{\"scheme\":\"none\"}"), std::string::npos) << *got;
  EXPECT_EQ(got->find("label"), std::string::npos);
  EXPECT_EQ(got->find("volume_manifest"), std::string::npos);
  EXPECT_NE(got->find("\"parts\":[]"), std::string::npos);
}

TEST(Manifest, RoundTripKeepsRawValuesAndTheirNumbers) {
  auto text = RenderManifest(sampleManifest());
  ASSERT_TRUE(text);
  auto back = ParseManifest(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->label, "ticket <42> & more");
  EXPECT_EQ(back->volume.size_bytes, 10737418240);
  EXPECT_EQ(back->parts.size(), 2u);
  EXPECT_EQ(back->parts[1].first_block, 2559u);
  ASSERT_TRUE(back->volume.volume_manifest);
  EXPECT_NE(back->volume.volume_manifest->find("123456789012345678901234567890"), std::string::npos);
  EXPECT_NE(back->volume.volume_manifest->find("1E+3"), std::string::npos);
  EXPECT_NE(back->volume.volume_manifest->find("1.50"), std::string::npos);
  ASSERT_TRUE(back->encryption.keycheck);
  // Rendering what was read gives the same bytes again.
  auto again = RenderManifest(*back);
  ASSERT_TRUE(again);
  // Stronger than the single checks above: a member that ParseManifest dropped or altered would
  // change the second rendering.
  EXPECT_EQ(*again, *text);
}

TEST(Manifest, ReadsUnknownMembersAndRefusesWrongTypes) {
  auto ok = ParseManifest(R"({"vorn_export":1,"future":{"x":[1,2]},"export_id":"ab","part":3,
    "volume":{"name":"v","volume_manifest":null},"encryption":{"scheme":"none","keycheck":null}})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->part, 3);
  // JSON null counts as absent. Were it kept as the raw text "null", the optional would be set and
  // the member would be written out again.
  EXPECT_FALSE(ok->volume.volume_manifest);
  EXPECT_FALSE(ok->encryption.keycheck);

  // 4294967296 is one past the largest 32-bit block number and must fail rather than wrap to 0.
  // The last three entries are a trailing comma, text after the object and empty input.
  for (std::string bad : {R"({"vorn_export":"1"})", R"({"vorn_export":1.5})", R"({"parts":[{"first_block":-1}]})",
                          R"({"parts":[{"first_block":4294967296}]})", R"({"volume":"x"})", R"([1])", R"({"a":1,})",
                          R"({"a":1} x)", ""}) {
    EXPECT_FALSE(ParseManifest(bad)) << bad;
  }
  // A member of the wrong kind is named with what it holds and what belongs there.
  const std::pair<std::string, std::string> worded[] = {
      {R"({"vorn_export":"1"})",
       "member vorn_export holds text where a whole number from -9223372036854775808 to 9223372036854775807 belongs"},
      {R"({"parts":[{"first_block":4294967296}]})",
       "member first_block holds number 4294967296 where a whole number from 0 to 4294967295 belongs"},
      {R"({"volume":"x"})", "member volume holds text where an object belongs"},
      {R"({"parts":{}})", "member parts holds an object where a list belongs"},
      {R"([1])", "the file holds a list where an object belongs"},
  };
  for (const auto& [bad, words] : worded) {
    auto r = ParseManifest(bad);
    ASSERT_FALSE(r) << bad;
    // The whole message is compared. It names the innermost member alone, "first_block" without
    // its path through parts, and calls the top level "the file".
    EXPECT_EQ(r.error().text(), words);
  }
  // Invalid UTF-8 is replaced, not refused.
  auto bytes = ParseManifest("{\"tool\":\"vorn \xff\"}");
  ASSERT_TRUE(bytes);
  // The byte 0xff cannot occur in UTF-8. It becomes U+FFFD, which takes three bytes, so the
  // decoded text is longer than the input.
  EXPECT_EQ(bytes->tool, "vorn \xef\xbf\xbd");
}

TEST(IndexEntry, GoldenLines) {
  // Values are matched to fields by declaration order, so a field inserted into the middle of
  // IndexEntry shifts the ones after it. Here the sixth value is the etag.
  IndexEntry plain{"00000000", 0, 4096, "", "", "9b2cf535f27731c974343645a3985328", std::string(64, 'a'), "", 0, 0};
  IndexEntry full{"0000002a", 42, 4112, "deflate, encrypt-AES-128-CBC", "642bd4679ed92e494582959d0e038d7a2ead5ce0",
                  "e1", std::string(64, 'b'), "", 65536, 4096};
  IndexEntry sealed{"ffffffff", 0xffffffffu, 36, "", "", "", std::string(64, 'c'), "zstd", 0, 0};
  std::string got = plain.json() + "\n" + full.json() + "\n" + sealed.json() + "\n";
  // json() returns no line feed, so whoever writes the index adds one per entry.
  EXPECT_EQ(got, readFile(kData + "golden/index.jsonl"));
  // Only key, block, size, etag and sha256 for an unencrypted block without metadata.
  EXPECT_EQ(plain.json().find("content_encoding"), std::string::npos);
  EXPECT_EQ(plain.json().find("s3backer"), std::string::npos);

  auto back = ParseIndexEntry(full.json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->json(), full.json());
}

// Lines in the writer's own form and lines that only a full JSON reader
// takes apart read the same.
TEST(IndexEntry, EveryFormReadsAlike) {
  const std::string sha(64, 'd');
  // The repeated "block" shows that the later value wins, 42 over 1. A size of -7 is read as it
  // stands, so a caller that needs a non-negative size has to check for it.
  struct Case {
    std::string line;
    std::uint32_t block;
    std::int64_t size;
    std::string key, encoding;
  } cases[] = {
      {R"({"key":"0000002a","block":42,"size":7,"content_encoding":"zstd","sha256":")" + sha + R"("})", 42, 7, "0000002a", "zstd"},
      {R"( { "key" : "0000002a", "block" : 42 , "size" : 7, "sha256" : ")" + sha + R"(" } )", 42, 7, "0000002a", ""},
      {R"({"key":"0000002a","block":42,"size":7,"sha256":")" + sha + R"("})", 42, 7, "0000002a", ""},
      {R"({"key":"0000002a","block":1,"block":42,"size":-7,"sha256":")" + sha + R"("})", 42, -7, "0000002a", ""},
      {R"({"key":"ffffffff","block":4294967295,"size":9223372036854775807,"sha256":")" + sha + R"(","x":null})",
       0xffffffffu, INT64_MAX, "ffffffff", ""},
  };
  for (const auto& c : cases) {
    auto e = ParseIndexEntry(c.line);
    ASSERT_TRUE(e) << c.line << ": " << e.error().text();
    EXPECT_EQ(e->key, c.key) << c.line;
    EXPECT_EQ(e->block, c.block) << c.line;
    EXPECT_EQ(e->size, c.size) << c.line;
    EXPECT_EQ(e->content_encoding, c.encoding) << c.line;
    EXPECT_EQ(e->sha256, sha) << c.line;
  }
  // 1.0 and 1e3 are valid JSON numbers with whole values, yet only plain integer notation is
  // accepted. 9223372036854775808 is one past INT64_MAX.
  for (std::string bad : {R"({"size":01})", R"({"size":1.0})", R"({"size":1e3})", R"({"size":9223372036854775808})",
                          R"({"key":"a"}x)", R"({"key":"a",})"})
    EXPECT_FALSE(ParseIndexEntry(bad)) << bad;
}

TEST(IndexEntry, ParseErrors) {
  // The sha256 "x" passes because the reader checks types, not the shape of the hash.
  EXPECT_TRUE(ParseIndexEntry(R"({"key":"00000001","block":1,"size":3,"sha256":"x","new":[{}]})"));
  for (std::string bad : {R"({"block":-1})", R"({"block":4294967296})", R"({"size":"3"})", R"({"key":1})",
                          R"({"key":"a")", R"(not json)"})
    EXPECT_FALSE(ParseIndexEntry(bad)) << bad;
}

TEST(Sums, GoldenAndOrder) {
  Sums s;
  s.add("vorn-export.json", std::string(64, '4'));
  s.add("blocks/0000002a", std::string(64, '1'));
  s.add("index.jsonl", std::string(64, '3'));
  s.add("README.txt", std::string(64, '0'));
  s.add("control/manifest.json", std::string(64, '2'));
  s.add("blocks/00000000", std::string(64, 'f'));
  // Order comes from the map inside Sums, not from the order of add(). In byte order the
  // upper-case "R" precedes "b", so README.txt is the first line, ahead of the blocks.
  EXPECT_EQ(s.bytes(), readFile(kData + "golden/SHA256SUMS"));
}

TEST(Sums, WhiteSpaceAroundALineIsTheTextLayersWhiteSpace) {
  const std::string h(64, 'a');
  // If only ASCII blanks were trimmed, the leading U+00A0 would leave the gap beyond position 64,
  // and the line holding just U+0085 would count as malformed instead of empty.
  auto got = ParseSums("\u00a0\t" + h + "  index.jsonl\u2003\r\n\u0085\n");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"index.jsonl", h}}));
}

TEST(Sums, Reading) {
  std::string h(64, 'a');
  std::string H(64, 'A');
  // The first entry combines trimming, lowering of digits and removal of the "*". The final one
  // has no line feed and must still be read.
  auto got = ParseSums("\n  " + H + "  *blocks/00000000  \n\n" + h + "  index.jsonl\n" + std::string(64, 'b') +
                       "  index.jsonl\n" + h + "  name with  two spaces");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at("blocks/00000000"), h);
  EXPECT_EQ(got->at("index.jsonl"), std::string(64, 'b'));  // the last line wins
  // Only the first two-space gap separates hash from path; later ones belong to the file name.
  EXPECT_EQ(got->at("name with  two spaces"), h);

  // A gap must exist and start at exactly 64: one space gives none, and 63 digits put it at 63.
  // The quoted line shows a tab as \t. The last line has 64 + 2 + 70000 = 70066 bytes, and its
  // message leaves the content out.
  struct Bad {
    std::string content, message;
  } bad[] = {
      {h + " index.jsonl\n", "SHA256SUMS: malformed line \"" + h + " index.jsonl\""},
      {std::string(63, 'a') + "  index.jsonl\n", "SHA256SUMS: malformed line \"" + std::string(63, 'a') + "  index.jsonl\""},
      {"x\ty\n", "SHA256SUMS: malformed line \"x\\ty\""},
      {h + "  " + std::string(70000, 'p'), "SHA256SUMS: line longer than 65536 bytes"},
  };
  for (const auto& b : bad) {
    auto r = ParseSums(b.content);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.message);
  }
}

TEST(KeyCheck, RecordRoundTrip) {
  KeyCheck k{1, "00ff", std::string(64, 'e')};
  // The literal fixes member order and the absence of spaces as well as the values.
  EXPECT_EQ(k.json(), "{\"v\":1,\"salt\":\"00ff\",\"verifier\":\"" + std::string(64, 'e') + "\"}");
  auto back = ParseKeyCheck(k.json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->verifier, k.verifier);
}

}  // namespace
}  // namespace vorn::exports
