// Bundle::Check: whether the parts of an export hold together, from what they
// list about themselves; the same check for `verify`, `open` and `extract`.
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "cli/internal/exports/bundle.hpp"
#include "cli/internal/text/sha256.hpp"
#include "cli/internal/sys/file.hpp"

namespace vorn::exports {

std::string PartProblem::line() const { return fmt::format("part {}: {}", part->N, what); }

namespace {

// The folder of the block files, and its name in a part's lists.
constexpr std::string_view kBlocksFolder = "blocks";

// Everything but the part number, as the writer renders it.
std::optional<std::string> sharedDescription(const Manifest& m) {
  Manifest c = m;
  c.part = 0;
  auto j = ManifestJSON(c);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// The part's own record in its manifest's list of parts.
const PartInfo* ownRecord(const Part& p) {
  for (const auto& rec : p.manifest.parts)
    if (rec.n == p.N) return &rec;
  return nullptr;
}

}  // namespace

std::vector<PartProblem> Bundle::checkWith(const std::vector<const SumList*>& sums,
                                           const std::vector<std::string>& unread, bool filesHashed) const {
  std::vector<PartProblem> out;
  const auto parts = sortedParts();
  const Part* lowest = parts.empty() ? nullptr : parts.front();
  const auto lowestShared = lowest ? sharedDescription(lowest->manifest) : std::nullopt;
  for (std::size_t i = 0; i < parts.size(); i++) {
    const Part& p = *parts[i];
    auto problem = [&](std::string what) { out.push_back(PartProblem{&p, std::move(what)}); };
    const SumList* listed = sums[i];

    // What the part says about itself, against its checksum list.
    if (!listed) {
      problem(unread[i]);
    } else {
      for (const auto& [file, held] : {std::pair{kManifestFile, &p.manifestSum}, std::pair{kIndexFile, &p.indexSum}}) {
        auto it = listed->find(std::string(file));
        if (it == listed->end())
          problem(fmt::format("{} is not in {}", file, kSumsFile));
        else if (!filesHashed && !text::constantTimeEqual(it->second, *held))
          problem(fmt::format("{}: checksum mismatch (damaged or altered)", file));
      }
    }

    // One export, one description: only the part number may differ.
    if (&p != lowest) {
      auto shared = sharedDescription(p.manifest);
      if (!shared || !lowestShared || *shared != *lowestShared)
        problem(fmt::format("{} disagrees with part {}'s on more than the part number; one of them is damaged or "
                            "altered",
                            kManifestFile, lowest->N));
    }

    // The index against the checksum list and the volume.
    std::unordered_set<std::string_view> indexed;
    indexed.reserve(p.Entries.size());
    std::int64_t indexBytes = 0;
    bool tooMany = false;  // more than any count holds
    for (const auto& e : p.Entries) {
      indexed.insert(e.key);
      tooMany |= __builtin_add_overflow(indexBytes, e.size, &indexBytes);
      const std::string path = std::string(kBlocksDir) + e.key;
      if (listed) {
        auto it = listed->find(path);
        if (it == listed->end())
          problem(fmt::format("{} is not in {}", path, kSumsFile));
        else if (it->second != e.sha256)
          problem(fmt::format("{}: index and {} disagree", path, kSumsFile));
      }
      // A block no image of the volume's size holds: the index or the
      // manifest's size is wrong, and either way data would be lost.
      if (p.manifest.pastVolumeEnd(e.block))
        problem(fmt::format("{} lies past the end of the volume ({} bytes in {}-byte blocks)", path,
                            p.manifest.blocks.size_bytes, p.manifest.blocks.block_bytes));
    }

    // Block files the index does not name, in the part or in its list: a
    // block dropped from the index would read as zeros.
    std::unordered_set<std::string> inFolder;
    if (auto names = p.source->List(std::string(kBlocksFolder)); !names) {
      problem(fmt::format("{}: {}", kBlocksFolder, names.error().text()));
    } else {
      inFolder.reserve(names->size());
      for (auto& n : *names) inFolder.insert(std::move(n));
    }
    std::set<std::string> unindexed;
    for (const auto& n : inFolder)  // a file no reader takes for a block (.DS_Store) is nothing
      if (!indexed.contains(n) && ParseBlockName(n)) unindexed.insert(n);
    if (listed)
      for (auto it = listed->lower_bound(std::string(kBlocksDir)); it != listed->end() && it->first.starts_with(kBlocksDir);
           ++it) {
        const std::string_view n = std::string_view(it->first).substr(kBlocksDir.size());
        if (!indexed.contains(n)) unindexed.emplace(n);
      }
    for (const auto& n : unindexed) problem(fmt::format("{}{} is not in {}", kBlocksDir, n, kIndexFile));

    // Every file the list names is there (hashing each tells as much).
    if (listed && !filesHashed)
      for (const auto& [path, digest] : *listed) {
        bool there;
        if (path.starts_with(kBlocksDir) && path.find('/', kBlocksDir.size()) == std::string::npos)
          there = inFolder.contains(path.substr(kBlocksDir.size()));
        else
          there = static_cast<bool>(p.source->Size(path));
        if (!there) problem(fmt::format("{} is listed in {} but not in the part", path, kSumsFile));
      }

    // The index against the manifest's record of the part.
    if (const PartInfo* rec = ownRecord(p); !rec) {
      problem(fmt::format("{} does not list part {} among the export's parts", kManifestFile, p.N));
    } else {
      const auto count = static_cast<std::int64_t>(p.Entries.size());
      if (count != rec->blocks)
        problem(fmt::format("{} lists {} blocks but the manifest says {}", kIndexFile, count, rec->blocks));
      if (tooMany)
        problem(fmt::format("{}'s block sizes add up to more than any size; the manifest says {} bytes", kIndexFile,
                            rec->bytes));
      else if (indexBytes != rec->bytes)
        problem(fmt::format("{}'s blocks hold {} bytes but the manifest says {}", kIndexFile, indexBytes, rec->bytes));
    }

  }
  return out;
}

std::vector<PartProblem> Bundle::Check() const {
  const auto parts = sortedParts();
  std::vector<SumList> read(parts.size());
  std::vector<const SumList*> sums(parts.size(), nullptr);
  std::vector<std::string> unread(parts.size());
  for (std::size_t i = 0; i < parts.size(); i++) {
    auto s = readSums(*parts[i]->source);
    if (s) {
      read[i] = std::move(*s);
      sums[i] = &read[i];
    } else if (sys::isNotExist(s.error())) {
      // Every part is written with its list: one without it has lost it.
      unread[i] = fmt::format("{} is missing", kSumsFile);
    } else {
      unread[i] = fmt::format("{}: {}", kSumsFile, s.error().text());
    }
  }
  return checkWith(sums, unread, false);
}

sys::Status Bundle::CheckParts() const {
  const auto found = Check();
  if (found.empty()) return {};
  const PartProblem& first = found.front();
  std::string more;
  if (found.size() == 2) more = "1 more problem; ";
  if (found.size() > 2) more = fmt::format("{} more problems; ", found.size() - 1);
  return sys::fail(fmt::format("{}: {}; the part is damaged or altered ({}`vorn export verify` shows the rest)",
                               first.part->Dir, first.what, more));
}

}  // namespace vorn::exports
