// What an extraction reports: its counts, and what it could not extract.
#include "cli/internal/exports/extract.hpp"

#include <fmt/format.h>

namespace vorn::exports {

nlohmann::ordered_json toJSON(const ExtractReport& r) {
  nlohmann::ordered_json j;
  j["dest"] = r.Dest;
  j["files"] = r.Files;
  j["dirs"] = r.Dirs;
  j["symlinks"] = r.Symlinks;
  j["bytes"] = r.Bytes;
  if (!r.Skipped.empty()) j["skipped"] = r.Skipped;
  if (r.Journal.needed) {
    nlohmann::ordered_json jr;
    jr["replayed"] = r.Journal.replayed;
    jr["transactions"] = r.Journal.transactions;
    if (!r.Journal.problem.empty()) jr["problem"] = r.Journal.problem;
    j["journal"] = std::move(jr);
  }
  if (r.Orphans.any()) {
    nlohmann::ordered_json o;
    o["truncated"] = r.Orphans.truncated;
    o["deleted"] = r.Orphans.deleted;
    if (!r.Orphans.damage.empty()) o["damage"] = r.Orphans.damage;
    if (!r.Orphans.notFinished.empty()) o["problem"] = r.Orphans.notFinished;
    j["orphans"] = std::move(o);
  }
  return j;
}

std::string JournalNotReplayed(const std::string& problem) {
  return fmt::format("the journal was not replayed: {}; the volume's last changes may be missing or mixed with older data",
                     problem);
}

std::string OrphansDamaged(const ext4ro::OrphanCleanup& o) {
  const std::string first = o.damage.empty() ? std::string() : o.damage.front();
  return fmt::format("the orphan list is damaged ({} {}, first: {}); files it did not reach may be listed as damaged or "
                     "hold blocks a crash left",
                     o.damage.size(), o.damage.size() == 1 ? "finding" : "findings", first);
}

sys::Status Incomplete(const ExtractReport& r) {
  // What holds for the whole volume: its journal, its orphan list.
  std::string whole;
  if (r.Journal.needed && !r.Journal.replayed)
    whole = fmt::format("{} holds the volume as its home blocks stand: {}", r.Dest, JournalNotReplayed(r.Journal.problem));
  if (!r.Orphans.damage.empty()) {
    const std::string orphans = fmt::format("{}: {}", r.Dest, OrphansDamaged(r.Orphans));
    whole = whole.empty() ? orphans : whole + "; and " + orphans;
  }
  if (r.Failed == 0) {
    if (whole.empty()) return {};
    return sys::fail(whole);
  }
  // Files, while every failure is one; entries as soon as a folder (or what
  // could not be told to be a file) is among them.
  const bool files = r.FailedFiles == r.Failed;
  const std::string what = r.Failed == 1 ? (files ? "1 file" : "1 entry")
                                         : fmt::format("{} {}", r.Failed, files ? "files" : "entries");
  std::string lost = fmt::format("{} could not be extracted: {} is incomplete, first: {}", what, r.Dest, r.FirstFailed);
  return sys::fail(whole.empty() ? lost : whole + "; and " + lost);
}

}  // namespace vorn::exports
