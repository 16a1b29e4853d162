/*
 * Runs export preparation end to end against a fake object store reached through the real client,
 * then reads the written parts back. Volume fills the store and builds a baseline set of options;
 * a test changes the objects, the options or single HTTP answers before it calls Prepare.
 * Successful exports are checked through the manifest, file modes, index text and, in places, the
 * bundle reader, while failures are compared with their message. The planner and the part writers
 * are also called directly. Output goes to a temporary folder per test, and what remains there
 * after a failed run is part of what some tests check.
 */
#include "cli/internal/exports/prepare.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "cli/internal/exports/bundle.hpp"
#include "cli/internal/exports/decode.hpp"
#include "cli/internal/exports/readme.hpp"
#include "cli/internal/exports/seal.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/files.hpp"

namespace vorn::exports {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::FakeStore;
using testsupport::TempDir;

constexpr int kBlock = 4096;

// Fills a block with one letter chosen by its number, so a block stored or read back under the
// wrong number shows up: 0, 1, 3, 7 and 15 give a, b, d, h and p. Numbers 26 apart share a letter.
std::string blockData(std::uint32_t n) { return std::string(kBlock, static_cast<char>('a' + n % 26)); }

// A store holding an s3backer volume of 16 blocks of 4 KiB, some never written.
struct Volume {
  // Declared before the client, so it is destroyed after it and the endpoint outlives this
  // struct's own use of it.
  FakeStore store;
  std::shared_ptr<const S3> s3;
  // The gaps matter: the export has to carry block numbers, not positions, and has to keep 5
  // stored blocks apart from the 16 the volume can hold.
  std::vector<std::uint32_t> blocks{0, 1, 3, 7, 15};

  // The encoding is only a header put on each block; the bytes stay the plain letters of
  // blockData. Passing withMeta as false leaves the blocks without geometry, so it has to come
  // from somewhere else.
  explicit Volume(const std::string& encoding = "", bool withMeta = true) {
    for (auto n : blocks) {
      // The ETag is stored with its quotes, as HTTP sends it; the index is later expected to hold
      // it without them.
      FakeStore::Obj o{blockData(n), {{"ETag", "\"etag" + std::to_string(n) + "\""}}};
      if (withMeta) {
        o.headers.emplace_back("x-amz-meta-s3backer-blocksize", std::to_string(kBlock));
        o.headers.emplace_back("x-amz-meta-s3backer-filesize", std::to_string(16 * kBlock));
      }
      if (!encoding.empty()) o.headers.emplace_back("Content-Encoding", encoding);
      store.put("bkt", "vol1/" + BlockName(n), std::move(o));
    }
    auto s = NewS3(store.endpoint(), "", "ak", "sk", nullptr);
    s3 = std::make_shared<const S3>(*s);
  }

  // Plain is set because the default volume is unencrypted and Prepare refuses such a volume
  // without a choice. Tests of sealing or encryption turn it off again.
  PrepareOptions options(const std::string& out) const {
    PrepareOptions o;
    o.S3 = s3;
    o.Bucket = "bkt";
    o.Volume = "vol1";
    o.Out = out;
    o.Plain = true;
    o.Tool = "vorn test";
    return o;
  }
};

TEST(PlanParts, CapacityAndOrder) {
  const std::int64_t part = kMinPartSize;  // capacity 62914560 = 64 MiB - 4 MiB
  // The reserve comes off first: 67108864 - 4194304 = 62914560 bytes. A directory block also costs
  // 256, so the largest block that fits is 62914304 bytes, and one byte more is refused.
  const std::int64_t cap = part - kPartReserve;
  std::vector<PlannedBlock> exact{{0, cap - kDirBlockCost}};
  EXPECT_EQ(*planParts(exact, part, false), std::vector<std::size_t>{1});
  std::vector<PlannedBlock> over{{0, cap - kDirBlockCost + 1}};
  auto r = planParts(over, part, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "block 00000000 (62914305 bytes) does not fit in a part of 67108864 bytes");
  // Two that together exceed the capacity go apart; the next fills the second while it fits.
  std::vector<PlannedBlock> three{{0, 40 << 20}, {1, 30 << 20}, {5, 20 << 20}, {9, 30 << 20}};
  // The capacity is 60 MiB. 40 + 30 is too much, so block 0 stays alone; 30 + 20 fits; adding the
  // last 30 would make 80, so block 9 opens a third part. Blocks are never reordered to fill a
  // gap.
  EXPECT_EQ(*planParts(three, part, true), (std::vector<std::size_t>{1, 2, 1}));
  EXPECT_EQ(*planParts(three, 0, true), std::vector<std::size_t>{4});
}

TEST(Prepare, DirectoryPartsVerifyAndReadBack) {
  Volume v;
  TempDir tmp;
  std::vector<std::string> logs;
  // The callbacks append to plain vectors without a lock, although the default of 4 parallel
  // fetches applies here. The test therefore relies on Prepare not making these calls
  // concurrently.
  std::vector<std::int64_t> progress;
  auto o = v.options(tmp / "out");
  o.Label = "job <1>";
  o.Log = [&](const std::string& s) { logs.push_back(s); };
  o.Progress = [&](std::int64_t done, std::int64_t total, std::int64_t bytes) {
    EXPECT_EQ(total, 5);
    EXPECT_EQ(bytes, 5 * kBlock);
    progress.push_back(done);
  };
  // Three keys that must be counted as skipped rather than exported: a name that is no block
  // number, a block number in upper-case hex, and a control object other than the key check and
  // the manifest.
  v.store.put("bkt", "vol1/notes.txt", {"x", {}});
  v.store.put("bkt", "vol1/000000A1", {"x", {}});
  v.store.put("bkt", "vol1/.vorn-control/other.json", {"x", {}});
  auto r = Prepare({}, o);
  ASSERT_TRUE(r) << r.error().text();
  // Done counts rise one at a time even though blocks are fetched in parallel.
  EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(r->Dirs.size(), 1u);
  const Manifest& m = r->manifest;
  EXPECT_THAT(r->Dirs[0], ::testing::EndsWith("part01of01"));
  EXPECT_EQ(m.encryption.scheme, "none");
  EXPECT_EQ(m.skipped_objects, 3);
  EXPECT_EQ(m.blocks.block_bytes, kBlock);
  EXPECT_EQ(m.blocks.size_bytes, 16 * kBlock);
  EXPECT_EQ(m.blocks.num_blocks, 16);
  EXPECT_EQ(m.blocks.exported, 5);
  EXPECT_EQ(m.volume.prefix, "vol1/");
  EXPECT_EQ(m.created_at.size(), 20u);
  EXPECT_EQ(logs.back(), "part 1 of 1 written: " + r->Dirs[0] + " (5 blocks)");
  EXPECT_EQ(logs.front(), "vol1: 5 blocks of 4096 bytes (16 in the volume), 20480 bytes, 1 part(s), scheme none");

  // Readable data: the part is private.
  EXPECT_EQ(testsupport::modeOf(r->Dirs[0]), 0700u);
  EXPECT_EQ(testsupport::modeOf(r->Dirs[0] + "/blocks/00000003"), 0600u);
  EXPECT_EQ(testsupport::modeOf(r->Dirs[0] + "/blocks"), 0700u);

  auto b = OpenBundle({r->Dirs[0]});
  ASSERT_TRUE(b) << b.error().text();
  auto rep = b->Verify();
  ASSERT_TRUE(rep);
  EXPECT_TRUE(rep->bad.empty());
  // The checksum list itself is not in the count: 5 blocks and 3 other files make 8.
  EXPECT_EQ(rep->files, 5 + 3);  // blocks, index, manifest, README
  auto d = b->NewDecoder(nullptr);
  ASSERT_TRUE(d);
  // A null key is enough for the decoder because the scheme is "none". The first dereference opens
  // the result, the second the block it holds.
  for (auto n : v.blocks) EXPECT_EQ(**b->ReadBlock(n, *d), blockData(n));
  std::string index = testsupport::readFile(r->Dirs[0] + "/index.jsonl");
  // Matched as raw text, so the order of the fields and the compact spacing are fixed along with
  // the values.
  EXPECT_THAT(index, HasSubstr("{\"key\":\"00000007\",\"block\":7,\"size\":4096,\"etag\":\"etag7\",\"sha256\":"));
  EXPECT_THAT(index, HasSubstr("\"s3backer_filesize\":65536,\"s3backer_blocksize\":4096}\n"));
  // Rendering the README again from the manifest read back must give the same text, so the README
  // may depend on nothing that the manifest does not record.
  EXPECT_EQ(testsupport::readFile(r->Dirs[0] + "/README.txt"), Readme(b->manifest));
  EXPECT_THAT(testsupport::readFile(r->Dirs[0] + "/vorn-export.json"), HasSubstr("\"label\": \"job \\u003c1\\u003e\""));
}

TEST(Prepare, ZipPartsAcrossSeveralParts) {
  Volume v;
  // Blocks of 20 MiB: three parts of 64 MiB hold two, two and one.
  v.store.put("bkt", "vol1/00000000", {std::string(20 << 20, 'z'), {{"x-amz-meta-s3backer-blocksize", std::to_string(20 << 20)}, {"x-amz-meta-s3backer-filesize", std::to_string(16ll * (20 << 20))}}});
  // These replacements carry no metadata, so the geometry can come only from block 0.
  for (auto n : {1u, 3u, 7u, 15u}) v.store.put("bkt", "vol1/" + BlockName(n), {std::string(20 << 20, static_cast<char>('0' + n)), {}});
  TempDir tmp;
  auto o = v.options(tmp / "out");
  o.Archive = true;
  o.PartSize = kMinPartSize;
  o.Parallel = 3;
  auto r = Prepare({}, o);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Dirs.size(), 3u);
  EXPECT_THAT(r->Dirs[2], ::testing::EndsWith("part03of03.zip"));
  EXPECT_EQ(r->manifest.parts[0].blocks, 2);
  // The cut is {0, 1}, {3, 7}, {15}: the third part starts at block number 15, not at position 4.
  EXPECT_EQ(r->manifest.parts[2].first_block, 15u);
  EXPECT_EQ(testsupport::modeOf(r->Dirs[0]), 0600u);
  for (const auto& z : r->Dirs) {
    // Has the system's unzip test each archive, so the format is checked by a reader other than
    // our own. The tool must be installed where the tests run.
    int rc = std::system(("unzip -tq '" + z + "' >/dev/null").c_str());
    EXPECT_EQ(rc, 0) << z;
  }
  // Opens the output folder instead of naming the parts, so the reader has to find all three zip
  // files and match them up itself.
  auto b = OpenBundle({tmp / "out"});
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(b->Missing.empty());
  auto rep = b->Verify();
  ASSERT_TRUE(rep);
  EXPECT_TRUE(rep->bad.empty());
  auto d = b->NewDecoder(nullptr);
  EXPECT_EQ(**b->ReadBlock(7, *d), std::string(20 << 20, '7'));
}

TEST(Prepare, RecipientSealsAndVolumeKeyKeepsCiphertext) {
  {
    // The blocks are labelled deflate but hold plain letters. Sealing takes the stored bytes as
    // they are, without inflating them, so each grows from 4096 to 4112 bytes.
    Volume v("deflate");
    TempDir tmp;
    auto key = GenerateKeypair();
    auto o = v.options(tmp / "out");
    o.Plain = false;
    o.Recipient = key->publicText;
    auto r = Prepare({}, o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->manifest.encryption.scheme, "recipient");
    EXPECT_EQ(r->manifest.blocks.bytes, 5 * (kBlock + 16));
    // Sealed blocks are not readable data, so the part gets the ordinary folder mode instead of
    // 0700.
    EXPECT_EQ(testsupport::modeOf(r->Dirs[0]), 0755u);
    std::string index = testsupport::readFile(r->Dirs[0] + "/index.jsonl");
    EXPECT_THAT(index, HasSubstr("\"size\":4112,"));
    // The header described the bytes before sealing, so it is recorded as the inner encoding;
    // content_encoding would wrongly describe the sealed bytes.
    EXPECT_THAT(index, HasSubstr("\"inner_encoding\":\"deflate\""));
    EXPECT_THAT(index, ::testing::Not(HasSubstr("content_encoding")));
  }
  {
    // A key check marks the volume encrypted even without an encrypt- layer on block 0.
    Volume v("encrypt-AES-128-CBC");
    v.store.put("bkt", "vol1/.vorn-control/keycheck.json", {R"({"v":1,"salt":"00ff","verifier":"0a0b0c0d"})", {}});
    v.store.put("bkt", "vol1/.vorn-control/manifest.json",
                {R"({"vorn_volume_manifest":1,"presentation_type":"iscsi","size_bytes":65536,"device_size_bytes":65536,"encryption_salt_prefix":"old/"})", {}});
    TempDir tmp;
    auto o = v.options(tmp / "out");
    // Neither Plain nor a recipient is given, and the export still succeeds: an encrypted volume
    // needs no such choice.
    o.Plain = false;
    auto r = Prepare({}, o);
    ASSERT_TRUE(r) << r.error().text();
    const Manifest& m = r->manifest;
    EXPECT_EQ(m.encryption.scheme, "volume-key");
    // The key check names no cipher; this one comes from the Content-Encoding of the blocks.
    EXPECT_EQ(m.encryption.cipher, "AES-128-CBC");
    EXPECT_EQ(m.encryption.key_fingerprint, KeyFingerprint("0a0b0c0d"));
    EXPECT_EQ(m.volume.presentation_type, "iscsi");
    // The options leave SaltPrefix empty, so this value can come only from the volume's control
    // manifest.
    EXPECT_EQ(m.volume.encrypt_salt_prefix, "old/");
    EXPECT_TRUE(fs::exists(r->Dirs[0] + "/control/keycheck.json"));
    EXPECT_TRUE(fs::exists(r->Dirs[0] + "/control/manifest.json"));
    auto sums = testsupport::readFile(r->Dirs[0] + "/SHA256SUMS");
    EXPECT_LT(sums.find("control/keycheck.json"), sums.find("control/manifest.json"));
    o.Recipient = GenerateKeypair()->publicText;
    auto refused = Prepare({}, o);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text(), HasSubstr("--recipient is for a volume that was never encrypted"));
  }
}

TEST(Prepare, Refusals) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(Volume&, PrepareOptions&)> setup;
    const char* err;
  };
  // Each setup breaks one thing in an otherwise good volume or its options. Block names are hex,
  // so 00000010 is block 16, the first past the valid 0 to 15. Removing block 0 loses the geometry
  // even though the other blocks carry the same headers.
  const Case cases[] = {
      {"not encrypted, no choice", [](Volume&, PrepareOptions& o) { o.Plain = false; },
       "this volume is not encrypted: whoever holds the media could read it. Give --recipient <public key> (the "
       "customer runs `vorn export keygen` and sends the public key), or --plain to export it readable as it is"},
      {"no blocks", [](Volume&, PrepareOptions& o) { o.Prefix = "nothing/"; },
       "no blocks under bkt/nothing/: not a volume, or an empty one"},
      {"no geometry", [](Volume& v, PrepareOptions&) { v.store.remove("bkt", "vol1/00000000"); },
       "cannot tell the volume's geometry: block 0 carries no s3backer metadata and there is no volume manifest"},
      {"beyond", [](Volume& v, PrepareOptions&) { v.store.put("bkt", "vol1/00000010", {blockData(16), {}}); },
       "block 00000010 lies beyond the volume's 16 blocks; the geometry is wrong"},
      {"short read",
       [](Volume& v, PrepareOptions&) {
         // Returning false lets the fake store answer as usual. Only the fetch of block 7 is
         // replaced, so the listing still says 4096 bytes and disagrees with the body.
         v.store.intercept([](const httplib::Request& req, httplib::Response& res) {
           if (req.path != "/bkt/vol1/00000007") return false;
           res.set_content("short", "application/octet-stream");
           return true;
         });
       },
       "block 00000007: listed as 4096 bytes, read 5"},
      // What a store claims never sizes an allocation: its listing does.
      {"claims 200 GB",
       [](Volume& v, PrepareOptions&) {
         v.store.intercept([](const httplib::Request& req, httplib::Response& res) {
           if (req.path != "/bkt/vol1/00000007") return false;
           // Announces a huge length but sends 4 bytes and then stops, so the test moves almost no
           // data. The refusal has to come from comparing the announced length with the listing.
           res.set_content_provider(std::size_t{200000000000}, "application/octet-stream",
                                    [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      sink.write("abcd", 4);
                                      return false;
                                    });
           return true;
         });
       },
       "bkt/vol1/00000007: the store answered with 200000000000 bytes, more than the 4096 bytes listed"},
      // An encrypted block in a volume that looked unencrypted would leave unopenable.
      {"stray encrypted block",
       [](Volume& v, PrepareOptions&) {
         v.store.put("bkt", "vol1/00000003", {blockData(3), {{"Content-Encoding", "deflate, encrypt-AES-128-CBC"}}});
       },
       "block 00000003 is encrypted (deflate, encrypt-AES-128-CBC), but block 0 and the control files say the volume "
       "is not; refusing to write an export nobody could open"},
      {"part size", [](Volume&, PrepareOptions& o) { o.PartSize = kMinPartSize - 1; }, "part size must be at least 64 MiB"},
  };
  // Every case gets a fresh store and its own output folder, so no case sees the changes of
  // another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    auto o = v.options(tmp / c.name);
    c.setup(v, o);
    auto r = Prepare({}, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(PartWriters, RefuseWhatIsThere) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  // An existing folder is accepted while it is empty. The writer is a temporary, gone by the end
  // of this statement, before the file that makes the folder busy is added.
  EXPECT_TRUE(newDirPartWriter(tmp / "empty", false));
  testsupport::writeFile(tmp / "empty/x", "");
  auto busy = newDirPartWriter(tmp / "empty", false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), tmp / "empty" + " exists and is not empty");
  auto zip = newZipPartWriter(tmp / "empty/x", false);
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().text(), tmp / "empty/x" + " exists");
}

// Only this volume's partial parts that no run holds are removed, and
// never through a link; another volume's, a link under a partial name and a
// file of the user's stay as they are. The line names what was removed.
TEST(Prepare, ClearsOnlyItsOwnLeftovers) {
  Volume v;
  TempDir tmp;
  const fs::path out = tmp / "out", elsewhere = tmp / "elsewhere";
  const std::string ours = "VORN-EXPORT-vol1-0123abcd-part02of03.partial-AbCdEfGhIjKl";
  const std::string oursZip = "VORN-EXPORT-vol1-0123abcd-part01of03.zip.partial-mNoPqRsTuVwX";
  const std::vector<std::string> kept = {
      "VORN-EXPORT-vol10-0123abcd-part01of01.partial-AbCdEfGhIjKl",  // another volume's
      "VORN-EXPORT-vol1-0123abcd-part03of03.partial-short",          // not a name of ours
      "VORN-EXPORT-vol1-0123abcd-part01of03.partial-ZyXwVuTsRqPo",   // a link
      "notes.txt",
  };
  // Both subfolders hold a file, so the removal has to go down into the part rather than drop an
  // empty folder.
  fs::create_directories(out / ours / "blocks");
  fs::create_directories(out / ours / "control");
  testsupport::writeFile(out / ours / "blocks/00000003", "x");
  testsupport::writeFile(out / ours / "control/keycheck.json", "{}");
  testsupport::writeFile(out / oursZip, "PK");
  fs::create_directories(out / kept[0] / "blocks");
  fs::create_directories(out / kept[1]);
  fs::create_directories(elsewhere / "blocks");
  // Stands behind the link planted below; if the cleanup followed the link, this file would be
  // lost.
  testsupport::writeFile(elsewhere / "blocks/00000001", "theirs");
  fs::create_directory_symlink(elsewhere, out / kept[2]);
  testsupport::writeFile(out / kept[3], "mine");

  std::vector<std::string> found;
  auto o = v.options(out);
  o.Found = [&](const std::string& s) { found.push_back(s); };
  auto r = Prepare({}, o);
  ASSERT_TRUE(r) << r.error().text();
  // The zip was created after the directory but is named first, as part 1 sorts before part 2; the
  // message does not depend on creation order.
  EXPECT_EQ(found, std::vector<std::string>{"found in " + out.string() + ": removed 2 unfinished parts that stopped "
                                            "runs left (" + oursZip + ", " + ours + ")"});
  EXPECT_FALSE(fs::exists(out / ours));
  EXPECT_FALSE(fs::exists(out / oursZip));
  // Looks at the entry itself without following it, so the link counts as kept only if the link is
  // still there.
  for (const auto& k : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(out / k))) << k;
  EXPECT_EQ(testsupport::readFile(elsewhere / "blocks/00000001"), "theirs");

  // A second run finds the first one's export, and says only that.
  found.clear();
  // Uses the same options and folder again. The earlier export does not block the new one, and the
  // entries left alone in the first run are not reported.
  r = Prepare({}, o);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(found[0], ::testing::MatchesRegex(".*: kept part\\(s\\) \\[1\\] of 1 of another export, [0-9a-f]{8}"));
}

TEST(Prepare, ControlManifestGivesGeometryWhenBlockZeroIsAbsent) {
  Volume v("", false);
  v.store.remove("bkt", "vol1/00000000");
  // Not a volume manifest (no marker), but its geometry and "customer" encryption still count.
  v.store.put("bkt", "vol1/.vorn-control/manifest.json",
              {R"({"block_bytes":4096.9,"device_size_bytes":65536,"encryption":"customer"})", {}});
  TempDir tmp;
  std::vector<std::string> logs;
  auto o = v.options(tmp / "out");
  o.Log = [&](const std::string& s) { logs.push_back(s); };
  auto r = Prepare({}, o);
  ASSERT_FALSE(r);  // geometry: device_size_bytes is only taken from a valid manifest
  // Adds only the vorn_volume_manifest marker to the same fields. Now the size is accepted, and
  // the fractional block size is cut to 4096 rather than refused.
  v.store.put("bkt", "vol1/.vorn-control/manifest.json",
              {R"({"vorn_volume_manifest":1,"block_bytes":4096.9,"device_size_bytes":65536,"encryption":"customer"})", {}});
  logs.clear();
  r = Prepare({}, o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->manifest.blocks.block_bytes, 4096);
  EXPECT_EQ(r->manifest.blocks.size_bytes, 65536);
  // The manifest's "customer" encryption decides the scheme even though the options still set
  // Plain and no block has an encrypt- layer.
  EXPECT_EQ(r->manifest.encryption.scheme, "volume-key");
}

// A store whose listing pages go round: the preparation ends at the first
// repeat, with nothing written.
TEST(Prepare, LoopingListingEndsAndWritesNothing) {
  Volume v;
  // Atomic because the handler may run on a thread of the fake server while the test waits in
  // Prepare.
  std::atomic<int> lists{0};
  v.store.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/bkt" && req.path != "/bkt/") return false;
    // Pages 1 to 49 claim that more follow and page 50 ends the listing, so a missing repeat check
    // fails the test instead of hanging it.
    bool more = ++lists < 50;  // a listing that does not stop still ends this test
    res.set_content("<ListBucketResult><IsTruncated>" + std::string(more ? "true" : "false") +
                        "</IsTruncated><NextContinuationToken>again</NextContinuationToken><Contents><Key>vol1/00000000"
                        "</Key><Size>4096</Size></Contents></ListBucketResult>",
                    "application/xml");
    return true;
  });
  TempDir tmp;
  auto r = Prepare({}, v.options(tmp / "out"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "listing bkt/vol1/: the store listed \"vol1/00000000\" twice; its listing goes round in circles");
  // The first page lists the key and the second repeats it, so two requests are enough to notice
  // the loop.
  EXPECT_EQ(lists.load(), 2);
  // The output folder must not even be created before the listing is known to be good.
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

// A listing page that says it goes on but gives no token: the preparation
// fails with nothing written, rather than export the blocks listed so far.
TEST(Prepare, ListingCutShortWithoutATokenWritesNothing) {
  Volume v;
  v.store.pageSize(2);
  v.store.intercept([&](const httplib::Request& req, httplib::Response& res) {
    // Only requests without a token get the broken page, which lists 2 of the 5 blocks. Requests
    // with a token still go to the fake store.
    if ((req.path != "/bkt" && req.path != "/bkt/") || req.has_param("continuation-token")) return false;
    res.set_content("<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>vol1/00000000</Key><Size>4096"
                    "</Size></Contents><Contents><Key>vol1/00000001</Key><Size>4096</Size></Contents>"
                    "</ListBucketResult>",
                    "application/xml");
    return true;
  });
  TempDir tmp;
  auto r = Prepare({}, v.options(tmp / "out"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "listing bkt/vol1/: the store said the listing goes on but gave no continuation token");
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

TEST(Prepare, FailedFetchRemovesTheZipPart) {
  Volume v;
  v.store.intercept([](const httplib::Request& req, httplib::Response& res) {
    // Block 15 is the last of the five, and zip members are written in order, so the failure falls
    // at the end of the part. Every fetch of it gets the 503, so trying again would not help.
    if (req.path != "/bkt/vol1/0000000f") return false;
    res.status = 503;
    res.set_content("<Error><Message>Slow Down</Message></Error>", "application/xml");
    return true;
  });
  TempDir tmp;
  auto o = v.options(tmp / "out");
  o.Archive = true;
  auto r = Prepare({}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GET /bkt/vol1/0000000f: HTTP 503 Slow Down");
  // The folder exists but holds nothing: neither the final zip name nor a partial one may remain.
  EXPECT_TRUE(fs::is_empty(tmp / "out"));
}

}  // namespace
}  // namespace vorn::exports
