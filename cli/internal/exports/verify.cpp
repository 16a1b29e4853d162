// Bundle::Verify: every file of every part against its part's checksum list,
// hashed on a few threads, the results reported in the lists' order.
#include <algorithm>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/internal/exports/bundle.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/sha256.hpp"

namespace vorn::exports {

using sys::Error;
using sys::Result;

nlohmann::ordered_json toJSON(const VerifyReport& r) {
  nlohmann::ordered_json j;
  j["parts"] = r.parts;
  if (!r.missing_parts.empty()) j["missing_parts"] = r.missing_parts;
  j["files"] = r.files;
  j["bytes"] = r.bytes;
  if (!r.bad.empty()) j["bad"] = r.bad;
  return j;
}

namespace {

// Whether hex is the lower-case hex form of d (as the checksum lists write
// digests), without spelling d out.
bool digestIs(const text::Digest& d, std::string_view hex) {
  static constexpr char digits[] = "0123456789abcdef";
  if (hex.size() != d.size() * 2) return false;
  for (std::size_t i = 0; i < d.size(); i++)
    if (hex[2 * i] != digits[d[i] >> 4] || hex[2 * i + 1] != digits[d[i] & 15]) return false;
  return true;
}

// One file's outcome in Verify.
struct HashResult {
  enum State : std::uint8_t { Unread, Matches, Differs } state = Unread;
  std::uint64_t bytes = 0;
  std::string err;  // when Unread
};

// Files are handed to the hashing threads in batches of about this many
// bytes, each file counting its size (the index's, for blocks) plus a share
// for opening it, so thousands of small files make one batch and a large
// file one of its own.
constexpr std::uint64_t kBatchBytes = 4 << 20;
constexpr std::uint64_t kPerFileCost = 16 << 10;
constexpr std::size_t kBatchFiles = 2048;

}  // namespace

Result<VerifyReport> Bundle::Verify(const VerifyProgress& progress, VerifyOptions opt) const {
  VerifyReport r;
  r.parts = static_cast<std::int64_t>(Parts.size());
  r.missing_parts = Missing;

  auto parts = sortedParts();
  std::vector<SumList> sums(parts.size());
  std::vector<const SumList*> lists(parts.size());
  for (std::size_t i = 0; i < parts.size(); i++) {
    auto parsed = readSums(*parts[i]->source);
    if (!parsed) return sys::fail(parsed.error().wrap(fmt::format("part {}", parts[i]->N)));
    sums[i] = std::move(*parsed);
    lists[i] = &sums[i];
  }
  // What the parts say about themselves; the hashing below finds the rest.
  const std::vector<PartProblem> found = checkWith(lists, std::vector<std::string>(parts.size()), true);
  auto nextFound = found.begin();

  // Every file of every part, in the order problems are reported, cut into batches.
  struct Task {
    const Part* part;
    const std::string* path;
    const std::string* want;
    std::optional<std::uint64_t> size;  // a block file's, as the index gives it
  };
  std::vector<Task> tasks;
  std::vector<std::size_t> firstTask(parts.size() + 1, 0);
  std::vector<std::size_t> batchStart{0};
  std::uint64_t cost = 0;
  for (std::size_t i = 0; i < parts.size(); i++) {
    firstTask[i] = tasks.size();
    for (const auto& [path, hex] : sums[i]) {
      // A block file is held against the index's size before it is hashed:
      // one of another size (a huge sparse file in its place) is refused
      // at once, not read whole.
      std::optional<std::uint64_t> size;
      if (path.starts_with(kBlocksDir))
        if (auto n = ParseBlockName(std::string_view(path).substr(kBlocksDir.size())))
          if (auto loc = find(*n); loc.part == parts[i] && loc.entry->size >= 0 &&
                                   path == std::string(kBlocksDir) + loc.entry->key)
            size = static_cast<std::uint64_t>(loc.entry->size);
      tasks.push_back({parts[i], &path, &hex, size});
      cost += std::min<std::uint64_t>(size.value_or(0), kBatchBytes) + kPerFileCost;
      if (cost >= kBatchBytes || tasks.size() - batchStart.back() >= kBatchFiles) {
        batchStart.push_back(tasks.size());
        cost = 0;
      }
    }
  }
  firstTask[parts.size()] = tasks.size();
  if (batchStart.back() != tasks.size()) batchStart.push_back(tasks.size());
  const std::size_t batches = batchStart.size() - 1;

  int threads = opt.threads > 0 ? opt.threads : static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  threads = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), std::max<std::size_t>(batches, 1)));

  // Results of a window of batches at a time, so memory stays bounded.
  const std::size_t window = static_cast<std::size_t>(threads) * 4;
  std::vector<std::vector<HashResult>> ring(window);
  std::vector<char> done(window, 0);
  auto hashBatch = [&](std::size_t bi, std::vector<HashResult>& out, std::vector<char>& buf, text::Sha256& h) {
    out.assign(batchStart[bi + 1] - batchStart[bi], HashResult{});
    for (std::size_t i = batchStart[bi]; i < batchStart[bi + 1]; i++) {
      const Task& t = tasks[i];
      HashResult& res = out[i - batchStart[bi]];
      auto sum = t.part->source->Sum(*t.path, buf, h, t.size);
      if (!sum) {
        res.err = sum.error().text();
        continue;
      }
      res.state = digestIs(sum->first, *t.want) ? HashResult::Matches : HashResult::Differs;
      res.bytes = sum->second;
    }
  };

  std::mutex mu;
  std::condition_variable cvWork, cvDone;
  std::size_t next = 0, consumed = 0;
  std::vector<std::jthread> pool;
  if (threads > 1) {
    for (int t = 0; t < threads; t++) {
      pool.emplace_back([&] {
        std::vector<char> buf;
        text::Sha256 h;
        std::vector<HashResult> out;
        for (;;) {
          std::size_t bi;
          {
            std::unique_lock lk(mu);
            cvWork.wait(lk, [&] { return next >= batches || next < consumed + window; });
            if (next >= batches) return;
            bi = next++;
          }
          hashBatch(bi, out, buf, h);
          {
            std::lock_guard lk(mu);
            ring[bi % window].swap(out);
            done[bi % window] = 1;
          }
          cvDone.notify_all();
        }
      });
    }
  }

  // The main thread takes the batches in order.
  std::vector<char> buf;
  text::Sha256 h;
  std::vector<HashResult> current;
  std::size_t curBatch = SIZE_MAX;
  auto resultOf = [&](std::size_t i) -> HashResult& {
    std::size_t bi = static_cast<std::size_t>(std::upper_bound(batchStart.begin(), batchStart.end(), i) - batchStart.begin()) - 1;
    if (bi != curBatch) {
      if (threads > 1) {
        std::unique_lock lk(mu);
        cvDone.wait(lk, [&] { return done[bi % window] != 0; });
        current.swap(ring[bi % window]);
        done[bi % window] = 0;
        consumed = bi + 1;
        lk.unlock();
        cvWork.notify_all();
      } else {
        hashBatch(bi, current, buf, h);
      }
      curBatch = bi;
    }
    return current[i - batchStart[bi]];
  };

  for (std::size_t pi = 0; pi < parts.size(); pi++) {
    const Part& p = *parts[pi];
    for (; nextFound != found.end() && nextFound->part == &p; ++nextFound) r.bad.push_back(nextFound->line());
    for (std::size_t i = firstTask[pi]; i < firstTask[pi + 1]; i++) {
      const HashResult& res = resultOf(i);
      const Task& t = tasks[i];
      if (res.state == HashResult::Unread) {
        r.bad.push_back(fmt::format("part {}: {}: {}", p.N, *t.path, res.err));
        continue;
      }
      if (res.state == HashResult::Differs)
        r.bad.push_back(fmt::format("part {}: {}: checksum mismatch (damaged or altered)", p.N, *t.path));
      r.files++;
      r.bytes += static_cast<std::int64_t>(res.bytes);
      if (progress) progress(r.files, r.bytes);
    }
  }
  return r;
}

}  // namespace vorn::exports
