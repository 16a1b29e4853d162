// exports_bench [--mib N] [--dir D] [--zip]
//
// Builds an export of N MiB of stored blocks (default 1024: a 1 GiB bundle) of
// zstd-compressed 1 MiB blocks in four parts, then measures in one run:
//   Verify (all threads, and one) against `sha256sum` over the same files;
//   ReadBlock + decode of every block (one thread, and four as the image
//   writer runs) against `zstd -d` of the same frames.
// Prints each throughput and the ratios ours / tool (above 1: we are faster).
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <random>
#include <thread>

#include "cli/internal/exports/bundle.hpp"
#include "tests/support/bundle.hpp"

using namespace vorn::exports;
using namespace vorn::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Text-like data that zstd compresses to roughly half.
std::string blockData(std::uint32_t n, std::size_t len) {
  std::mt19937_64 rng(n * 0x9e3779b97f4a7c15ULL + 1);
  std::string s(len, '\0');
  static const char words[][8] = {"vorn ", "block ", "export ", "volume ", "data ", "hub ", "store ", "key "};
  std::size_t i = 0;
  while (i < len) {
    if (rng() % 3 == 0) {
      s[i++] = static_cast<char>(rng());
      continue;
    }
    const char* w = words[rng() % 8];
    for (std::size_t k = 0; w[k] && i < len; k++) s[i++] = w[k];
  }
  return s;
}

double timeShell(const std::string& cmd) {
  auto t = Clock::now();
  int rc = sh(cmd);
  double s = seconds(t);
  if (rc != 0) fmt::print(stderr, "command failed ({}): {}\n", rc, cmd);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t mib = 1024;
  std::string dirArg;
  bool zip = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) mib = std::stoll(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dirArg = argv[++i];
    else if (a == "--zip") zip = true;
    else {
      fmt::print(stderr, "usage: exports_bench [--mib N] [--dir D] [--zip]\n");
      return 2;
    }
  }
  TempDir tmp;
  fs::path root = dirArg.empty() ? tmp.path() : fs::path(dirArg);
  fs::create_directories(root);
  const std::int64_t blockBytes = 1 << 20;

  // ---- build the bundle -----------------------------------------------------------
  fmt::print("building a bundle of about {} MiB in {} ...\n", mib, root.string());
  Manifest m;
  m.vorn_export = 1;
  m.export_id = "b0b0b0b0c0c0c0c0";
  m.created_at = "2026-01-01T00:00:00Z";
  m.tool = "exports_bench";
  m.volume = {"bench", "hub", "bench/", "", "", 0, 0, std::nullopt};
  m.encryption.scheme = "none";
  std::vector<std::map<std::uint32_t, StoredBlock>> parts(4);
  std::string allFrames;
  std::int64_t stored = 0, plainBytes = 0;
  std::uint32_t n = 0;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  while (stored < mib << 20) {
    std::string plain = blockData(n, static_cast<std::size_t>(blockBytes));
    std::string z(ZSTD_compressBound(plain.size()), '\0');
    z.resize(ZSTD_compressCCtx(cctx, z.data(), z.size(), plain.data(), plain.size(), 1));
    stored += static_cast<std::int64_t>(z.size());
    plainBytes += blockBytes;
    allFrames += z;
    parts[n % 4][n] = {std::move(z), "zstd", "", ""};
    n++;
  }
  ZSTD_freeCCtx(cctx);
  m.blocks = {blockBytes, blockBytes * n, n, n, stored};
  for (int i = 0; i < 4; i++) {
    PartInfo pi;
    pi.n = i + 1;
    pi.dir = PartDirName("bench", m.export_id, i + 1, 4);
    pi.blocks = static_cast<std::int64_t>(parts[i].size());
    pi.bytes = storedBytes(parts[i]);
    m.parts.push_back(pi);
  }
  std::vector<std::string> paths;
  for (int i = 0; i < 4; i++) {
    fs::path d = root / m.parts[i].dir;
    writePartDir(d, m, i + 1, parts[i]);
    if (zip) {
      fs::path z = root / (m.parts[i].dir + ".zip");
      sh("cd " + d.string() + " && zip -q -r -0 -X " + z.string() + " . && cd / && rm -rf " + d.string());
      paths.push_back(z.string());
    } else {
      paths.push_back(d.string());
    }
  }
  parts.clear();
  writeFile(root / "all.zst", allFrames);
  allFrames.clear();
  allFrames.shrink_to_fit();
  fmt::print("{} blocks, {:.0f} MiB stored, {:.0f} MiB decoded, {} parts ({})\n", n, stored / 1048576.0,
             plainBytes / 1048576.0, paths.size(), zip ? "zip" : "directories");

  auto b = OpenBundle(paths);
  if (!b) {
    fmt::print(stderr, "open: {}\n", b.error().text());
    return 1;
  }

  // ---- Verify against sha256sum ---------------------------------------------------
  std::string files;
  for (const auto& p : paths) files += " " + p;
  std::string sumCmd = zip ? "sha256sum" + files + " >/dev/null"
                           : "find" + files + " -type f -print0 | xargs -0 sha256sum >/dev/null";
  timeShell(sumCmd);  // warm the page cache for everyone
  double tSum = timeShell(sumCmd);
  auto t = Clock::now();
  auto rep = b->Verify();
  double tVerify = seconds(t);
  t = Clock::now();
  auto rep1 = b->Verify({}, {1});
  double tVerify1 = seconds(t);
  if (!rep || !rep->bad.empty() || !rep1) {
    fmt::print(stderr, "verify failed\n");
    return 1;
  }
  double mbHashed = static_cast<double>(rep->bytes) / 1e6;
  fmt::print("\nverify: {} files, {:.0f} MB\n", rep->files, mbHashed);
  fmt::print("  sha256sum            {:8.0f} MB/s\n", mbHashed / tSum);
  fmt::print("  Verify, all threads  {:8.0f} MB/s   ratio {:.2f}\n", mbHashed / tVerify, tSum / tVerify);
  fmt::print("  Verify, one thread   {:8.0f} MB/s   ratio {:.2f}\n", mbHashed / tVerify1, tSum / tVerify1);

  // ---- ReadBlock + decode against zstd -d -----------------------------------------
  double tZstd = timeShell("zstd -q -d -c " + (root / "all.zst").string() + " >/dev/null");
  auto d = b->NewDecoder(nullptr).value();
  auto blocks = b->Blocks();
  auto readAll = [&](int threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<int> errors{0};
    auto t0 = Clock::now();
    {
      std::vector<std::jthread> pool;
      for (int i = 0; i < threads; i++)
        pool.emplace_back([&] {
          for (std::size_t k; (k = next++) < blocks.size();) {
            auto r = b->ReadBlock(blocks[k], d);
            if (!r || !*r) errors++;
          }
        });
    }
    double s = seconds(t0);
    if (errors) fmt::print(stderr, "{} blocks failed\n", errors.load());
    return s;
  };
  double tRead1 = readAll(1), tRead4 = readAll(4);
  double mbOut = static_cast<double>(plainBytes) / 1e6;
  fmt::print("\nread and decode: {} blocks, {:.0f} MB out\n", blocks.size(), mbOut);
  fmt::print("  zstd -d              {:8.0f} MB/s\n", mbOut / tZstd);
  fmt::print("  ReadBlock, 1 thread  {:8.0f} MB/s   ratio {:.2f}\n", mbOut / tRead1, tZstd / tRead1);
  fmt::print("  ReadBlock, 4 threads {:8.0f} MB/s   ratio {:.2f}\n", mbOut / tRead4, tZstd / tRead4);
  return 0;
}
