// Export bundles for tests and benchmarks, built as export preparation lays
// them out: from a raw volume image (buildExport: blocks, index, control
// files, manifest, README, SHA256SUMS; folders or zip files; each of the three
// protection schemes; blocks streamed, so a large volume never sits in
// memory), or part by part from given blocks (writePartDir); zip archives by
// hand are in zip.hpp. Header only: the export unit tests, the
// end-to-end tests and bench/ include it; never part of a library.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/exports/decode.hpp"
#include "cli/internal/exports/format.hpp"
#include "cli/internal/exports/seal.hpp"
#include "cli/internal/text/hex.hpp"
#include "cli/internal/text/sha256.hpp"
#include "tests/support/zip.hpp"

namespace vorn::testing {

namespace fs = std::filesystem;

// ---- parts from given blocks ----

// A block as stored in a part.
struct StoredBlock {
  // The bytes as they go to disk, after any compression and encryption; the size and digest in the
  // index are taken over these, not over the plain block.
  std::string data;
  std::string contentEncoding;
  std::string hmac;
  // For blocks whose compression lies inside a seal; buildExport then leaves the content encoding
  // empty and fills this one instead.
  std::string innerEncoding;
};

// The bytes a part's blocks take as stored: its record's `bytes`.
inline std::int64_t storedBytes(const std::map<std::uint32_t, StoredBlock>& blocks) {
  std::int64_t n = 0;
  for (const auto& [k, b] : blocks) n += static_cast<std::int64_t>(b.data.size());
  return n;
}

// Writes one part directory `dir` holding `blocks`; manifest's part records
// (blocks, storedBytes) must already be filled. Returns the SHA256SUMS text.
inline std::string writePartDir(const fs::path& dir, exports::Manifest m, std::int64_t part,
                                const std::map<std::uint32_t, StoredBlock>& blocks,
                                const std::map<std::string, std::string>& control = {}) {
  fs::create_directories(dir / "blocks");
  exports::Sums sums;
  std::string index;
  // The map iterates in ascending block number, so the index lines and the checksum entries come
  // out in block order whatever order the caller inserted them in.
  for (const auto& [n, b] : blocks) {
    exports::IndexEntry e;
    e.key = exports::BlockName(n);
    e.block = n;
    e.size = static_cast<std::int64_t>(b.data.size());
    e.content_encoding = b.contentEncoding;
    e.hmac = b.hmac;
    e.inner_encoding = b.innerEncoding;
    e.sha256 = text::sha256Hex(b.data);
    writeFile(dir / "blocks" / e.key, b.data);
    sums.add("blocks/" + e.key, e.sha256);
    index += e.json() + "\n";
  }
  writeFile(dir / "index.jsonl", index);
  sums.add("index.jsonl", text::sha256Hex(index));
  for (const auto& [name, bytes] : control) {
    writeFile(dir / "control" / name, bytes);
    sums.add("control/" + name, text::sha256Hex(bytes));
  }
  // The manifest was taken by value, so setting the part number here leaves the caller's copy
  // alone and one manifest can serve several calls.
  m.part = part;
  std::string man = exports::RenderManifest(m).value();
  writeFile(dir / "vorn-export.json", man);
  sums.add("vorn-export.json", text::sha256Hex(man));
  std::string readme = "Export " + m.export_id + " of volume " + m.volume.name + ", part " + std::to_string(part) + ".\n";
  writeFile(dir / "README.txt", readme);
  sums.add("README.txt", text::sha256Hex(readme));
  // Rendered last, once each other file has added its digest; SHA256SUMS has no entry for itself.
  std::string s = sums.bytes();
  writeFile(dir / "SHA256SUMS", s);
  return s;
}

// ---- an export from a raw image ----

enum class Scheme { None, Recipient, VolumeKey };
// The order of the first three values matters: Mixed casts the block number modulo 3 to this type.
// Block 7 gives 1, so it is stored as zstd.
enum class Compression { Plain, Zstd, Deflate, Mixed };  // Mixed: plain, zstd, deflate in turn

struct BuildOptions {
  std::string volume = "vol";
  std::string exportID = "0a1b2c3d4e5f6071";
  std::string createdAt = "2026-03-04T05:06:07Z";
  std::string tool = "vorn 1.0.59";
  std::string label;
  std::string presentation;
  std::string bucket = "t-000012";
  std::string prefix;                 // default: volume + "/"
  // Size of a block before compression and encryption; the image's last block may be shorter.
  std::int64_t blockBytes = 65536;
  Scheme scheme = Scheme::None;
  std::string recipientPublic;        // Recipient: the public key text
  std::string volumeKeyFile;          // VolumeKey: the volume's key file bytes
  bool keycheck = true;               // VolumeKey: carry a key check record
  Compression compression = Compression::Mixed;
  int parts = 1;
  // Numbers count from 1, as in the manifest; a number above the part count has no effect.
  std::vector<int> zipParts;          // part numbers written as zip files
  // With 3, the third, sixth and ninth all-zero blocks met in the image are stored and the other
  // all-zero ones are left out.
  int storeZeroEvery = 0;             // store every Nth all-zero block (0: none stored)
  // Changes the sizes and the block count in the manifest only; which blocks are read still
  // follows from the real image.
  std::optional<std::int64_t> sizeOverride;  // manifest size instead of the image's
};

struct BuiltExport {
  std::vector<fs::path> parts;        // each part's folder or zip file, by part number
  exports::Manifest manifest;         // as written (part 1's)
  // Counts the stored all-zero blocks too, which storedZeroBlocks gives separately.
  std::int64_t storedBlocks = 0;
  std::int64_t storedZeroBlocks = 0;
};

namespace detail {

// Throws rather than using assert, so a failed step stops the build of the export in release
// builds as well, where NDEBUG would remove the check.
inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

inline void writeAll(const fs::path& p, std::string_view data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "create " + p.string());
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
  // Empty data skips the loop and leaves an empty file.
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    check(w > 0, "write " + p.string());
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

inline std::string zstdOf(std::string_view s) {
  // The bound is the worst case for this input size, so the one-shot call has room even for data
  // that does not shrink; the string is then cut to the real length.
  std::string out(ZSTD_compressBound(s.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 1);
  check(!ZSTD_isError(n), "zstd");
  out.resize(n);
  return out;
}

inline std::string deflateOf(std::string_view s) {
  // n goes in as the buffer's capacity and comes back as the compressed length, which the resize
  // below depends on.
  uLongf n = compressBound(static_cast<uLong>(s.size()));
  std::string out(n, '\0');
  check(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
                  static_cast<uLong>(s.size()), 1) == Z_OK,
        "deflate");
  out.resize(n);
  return out;
}

// s3backer's block encryption: AES-128-CBC with the block's IV, PKCS#7 padding.
inline std::string encryptBlock(const exports::Keys& k, std::uint32_t n, std::string_view plain) {
  auto iv = k.blockIV(n);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // PKCS#7 adds 1 to 16 bytes, a whole block when the input is already a multiple of 16, so 16
  // spare bytes are enough: 65536 plain bytes become 65552.
  std::string out(plain.size() + 16, '\0');
  int len = 0, fin = 0;
  check(EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, k.key.data(), iv.data()) == 1, "aes init");
  check(EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1,
        "aes");
  check(EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1, "aes final");
  EVP_CIPHER_CTX_free(c);
  // Update holds back what does not fill a cipher block and Final writes the padded rest, so the
  // length is the sum of both.
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

inline bool allZero(std::string_view s) {
  for (char c : s)
    if (c) return false;
  return true;
}

}  // namespace detail

// The volume key file's key check record (HKDF over the whole key file).
inline std::string keycheckRecord(const std::string& keyFile) {
  // The verifier is computed with these 16 raw bytes, while the record carries them as 32 hex
  // digits. A fixed salt keeps the record the same from run to run.
  std::string salt = "0123456789abcdef";
  auto v = exports::keycheckVerifier(keyFile, salt);
  return fmt::format(R"({{"v":1,"salt":"{}","verifier":"{}"}})", text::hexLower(salt), text::hexLower(v));
}

// Builds the export of the raw image `raw` under `outDir`.
inline BuiltExport buildExport(const fs::path& raw, const fs::path& outDir, const BuildOptions& o) {
  using namespace exports;
  using detail::check;
  fs::create_directories(outDir);
  const std::int64_t imageSize = static_cast<std::int64_t>(fs::file_size(raw));
  const std::int64_t size = o.sizeOverride.value_or(imageSize);
  const std::int64_t bs = o.blockBytes;
  const std::string prefix = o.prefix.empty() ? o.volume + "/" : o.prefix;

  int in = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
  check(in >= 0, "open " + raw.string());
  auto readBlock = [&](std::uint32_t n) {
    std::string s(static_cast<std::size_t>(bs), '\0');
    // pread stops at the end of the image, so the last block keeps its short length and is not
    // padded. An image of 150000 bytes with 65536-byte blocks has a third block of 18928 bytes.
    ssize_t got = ::pread(in, s.data(), s.size(), static_cast<off_t>(n) * bs);
    check(got >= 0, "read " + raw.string());
    s.resize(static_cast<std::size_t>(got));
    return s;
  };

  BuiltExport out;
  // Pass 1: which blocks are stored.
  std::vector<std::uint32_t> stored;
  int zeros = 0;
  // Rounds up so that a partial last block counts: 150000 bytes at 65536 per block give 3. An
  // empty image gives 0 and the export has no blocks.
  const auto numBlocks = static_cast<std::uint32_t>((imageSize + bs - 1) / bs);
  for (std::uint32_t n = 0; n < numBlocks; n++) {
    std::string b = readBlock(n);
    if (detail::allZero(b)) {
      // The counter moves only for all-zero blocks and only when the option is on. With a value of
      // 2, the first is skipped, the second falls through and is stored, the third is skipped.
      if (o.storeZeroEvery <= 0 || ++zeros % o.storeZeroEvery != 0) continue;
      out.storedZeroBlocks++;
    }
    // Only the number is kept, not the data, so memory stays small; pass 2 reads the block again,
    // which means the image must not change in between.
    stored.push_back(n);
  }
  out.storedBlocks = static_cast<std::int64_t>(stored.size());

  Manifest m;
  m.vorn_export = 1;
  m.export_id = o.exportID;
  m.created_at = o.createdAt;
  m.tool = o.tool;
  m.label = o.label;
  m.volume.name = o.volume;
  m.volume.bucket = o.bucket;
  m.volume.prefix = prefix;
  m.volume.presentation_type = o.presentation;
  m.volume.size_bytes = size;
  m.blocks.block_bytes = bs;
  m.blocks.size_bytes = size;
  // Derived from the declared size, so with sizeOverride it can differ from the number of blocks
  // scanned above.
  m.blocks.num_blocks = (size + bs - 1) / bs;
  m.blocks.exported = out.storedBlocks;

  std::optional<Sealer> sealer;
  std::optional<Keys> keys;
  std::string keycheck;
  // At most one of sealer and keys gets a value here, and pass 2 picks the protection of each
  // block by which one is set. With None both stay empty and blocks are stored as compressed.
  switch (o.scheme) {
    case Scheme::None:
      m.encryption.scheme = "none";
      break;
    case Scheme::Recipient: {
      auto pub = ParsePublic(o.recipientPublic);
      check(pub.has_value(), "recipient");
      auto s = NewSealer(*pub);
      check(s.has_value(), "sealer");
      // One sealer serves the whole export: the wrapped key and salt put in the manifest come from
      // the same object that later seals the blocks, so they belong together.
      sealer.emplace(std::move(*s));
      m.encryption.scheme = "recipient";
      m.encryption.recipient = sealer->recipient();
      m.encryption.wrapped_key = sealer->wrap();
      m.encryption.salt = sealer->saltText();
      break;
    }
    case Scheme::VolumeKey: {
      auto pw = PasswordFromKeyFile(o.volumeKeyFile);
      check(pw.has_value(), "password");
      // Bucket and prefix go into the derivation, so the values used here have to be the ones the
      // manifest records. The later AES-128 step needs a 16-byte key.
      keys = DeriveS3backerKeys(*pw, o.bucket, prefix, 16);
      m.encryption.scheme = "volume-key";
      m.encryption.cipher = "AES-128-CBC";
      // Without the option the string stays empty, and pass 3 takes that as the sign to write no
      // control file.
      if (o.keycheck) {
        keycheck = keycheckRecord(o.volumeKeyFile);
        m.encryption.keycheck = keycheck;
        m.encryption.key_fingerprint = KeyFingerprint(ParseKeyCheck(keycheck)->verifier);
      }
      break;
    }
  }

  // Parts: consecutive runs of the stored blocks.
  const int total = std::max(o.parts, 1);
  // Block i of the stored list goes to run i * total / count, which keeps the runs in order and
  // nearly equal: 10 blocks in 3 parts split 4, 3, 3. With 2 blocks in 3 parts, the third run is
  // empty and that part still gets written.
  std::vector<std::vector<std::uint32_t>> runs(static_cast<std::size_t>(total));
  for (std::size_t i = 0; i < stored.size(); i++)
    runs[std::min<std::size_t>(i * static_cast<std::size_t>(total) / std::max<std::size_t>(stored.size(), 1),
                               static_cast<std::size_t>(total - 1))]
        .push_back(stored[i]);
  std::vector<fs::path> dirs;
  std::vector<Sums> sums(static_cast<std::size_t>(total));
  // Each part's manifest lists all parts, so their records are set up together here; the byte
  // counts are added in pass 2, before any manifest is rendered.
  for (int i = 0; i < total; i++) {
    PartInfo pi;
    pi.n = i + 1;
    pi.dir = PartDirName(o.volume, o.exportID, pi.n, total);
    bool zip = std::find(o.zipParts.begin(), o.zipParts.end(), pi.n) != o.zipParts.end();
    if (zip) pi.container = "zip", pi.file = pi.dir + ".zip";
    pi.blocks = static_cast<std::int64_t>(runs[static_cast<std::size_t>(i)].size());
    // An empty part has no first or last block, and front and back on an empty vector would be
    // undefined, so both fields keep their defaults.
    if (pi.blocks) pi.first_block = runs[static_cast<std::size_t>(i)].front(), pi.last_block = runs[static_cast<std::size_t>(i)].back();
    m.parts.push_back(pi);
    dirs.push_back(outDir / pi.dir);
  }

  // Pass 2: block files and index lines.
  for (int i = 0; i < total; i++) {
    const fs::path& dir = dirs[static_cast<std::size_t>(i)];
    fs::create_directories(dir / "blocks");
    std::string index;
    for (std::uint32_t n : runs[static_cast<std::size_t>(i)]) {
      std::string plain = readBlock(n);
      Compression c = o.compression;
      if (c == Compression::Mixed) c = static_cast<Compression>(n % 3);
      std::string encoding, data;
      // Compression comes before protection, since encrypted bytes hardly shrink. The plain case
      // leaves the encoding empty, which the code below relies on.
      switch (c) {
        case Compression::Zstd: encoding = "zstd", data = detail::zstdOf(plain); break;
        case Compression::Deflate: encoding = "deflate", data = detail::deflateOf(plain); break;
        default: data = std::move(plain); break;
      }
      IndexEntry e;
      e.key = BlockName(n);
      e.block = n;
      // Made from the block number, so it is distinct for each block and can be predicted: block
      // 26 gets 0000001a.
      e.etag = fmt::format("{:08x}", n);
      if (sealer) {
        // The compression is recorded as the inner encoding because it can be undone only after
        // the seal is opened.
        e.inner_encoding = encoding;
        data = sealer->Seal(n, data);
      } else if (keys) {
        data = detail::encryptBlock(*keys, n, data);
        // Encodings are listed in the order they were applied, so a reader undoes them from the
        // right: "zstd,encrypt-AES-128-CBC" is decrypted first, then decompressed.
        e.content_encoding = encoding.empty() ? "encrypt-AES-128-CBC" : encoding + ",encrypt-AES-128-CBC";
        // Taken over the encrypted bytes, so it has to come after encryptBlock has replaced the
        // data.
        e.hmac = keys->Signature(n, data);
      } else {
        e.content_encoding = encoding;
      }
      // Size and digest describe the final stored bytes, so they must follow the compression and
      // protection steps.
      e.size = static_cast<std::int64_t>(data.size());
      e.sha256 = text::sha256Hex(data);
      detail::writeAll(dir / "blocks" / e.key, data);
      sums[static_cast<std::size_t>(i)].add("blocks/" + e.key, e.sha256);
      index += e.json() + "\n";
      // The totals grow for the part and for the whole export together, so the sum over the parts
      // equals the export's own count.
      m.parts[static_cast<std::size_t>(i)].bytes += e.size;
      m.blocks.bytes += e.size;
    }
    detail::writeAll(dir / "index.jsonl", index);
    sums[static_cast<std::size_t>(i)].add("index.jsonl", text::sha256Hex(index));
  }
  ::close(in);

  // Pass 3: control files, manifest, README, SHA256SUMS; zip where asked.
  for (int i = 0; i < total; i++) {
    const fs::path& dir = dirs[static_cast<std::size_t>(i)];
    Sums& s = sums[static_cast<std::size_t>(i)];
    if (!keycheck.empty()) {
      fs::create_directories(dir / "control");
      detail::writeAll(dir / "control/keycheck.json", keycheck);
      s.add("control/keycheck.json", text::sha256Hex(keycheck));
    }
    // The manifests of the parts differ in this number alone; the part list and totals are
    // complete by now.
    m.part = i + 1;
    std::string man = RenderManifest(m).value();
    detail::writeAll(dir / "vorn-export.json", man);
    s.add("vorn-export.json", text::sha256Hex(man));
    std::string readme = fmt::format("Export {} of volume {}, part {} of {}.\n", m.export_id, m.volume.name, i + 1, total);
    detail::writeAll(dir / "README.txt", readme);
    s.add("README.txt", text::sha256Hex(readme));
    // Written after the other files of the part, and before zipping, so the archive contains it.
    detail::writeAll(dir / "SHA256SUMS", s.bytes());
    const PartInfo& pi = m.parts[static_cast<std::size_t>(i)];
    if (pi.container == "zip") {
      fs::path z = outDir / pi.file;
      // Entering the folder makes the entry names relative to the part's root, and -0 stores them
      // uncompressed. The && chain deletes the folder only once zip has succeeded. Both paths are
      // used after a cd, so outDir must be absolute, and a single quote in either would end the
      // shell quoting.
      std::string cmd = fmt::format("cd '{}' && zip -q -r -0 -X '{}' . && cd / && rm -rf '{}'", dir.string(), z.string(), dir.string());
      check(std::system(cmd.c_str()) == 0, "zip " + z.string());
      out.parts.push_back(z);
    } else {
      out.parts.push_back(dir);
    }
  }
  // The loop left the number of the last part here; it is set back so the returned manifest
  // matches the one written for part 1.
  m.part = 1;
  out.manifest = m;
  return out;
}

}  // namespace vorn::testing
