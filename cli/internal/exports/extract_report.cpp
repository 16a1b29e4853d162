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
  return j;
}

sys::Status Incomplete(const ExtractReport& r) {
  if (r.Failed == 0) return {};
  // Files, while every failure is one; entries as soon as a folder (or what
  // could not be told to be a file) is among them.
  const bool files = r.FailedFiles == r.Failed;
  const std::string what = r.Failed == 1 ? (files ? "1 file" : "1 entry")
                                         : fmt::format("{} {}", r.Failed, files ? "files" : "entries");
  return sys::fail(fmt::format("{} could not be extracted: {} is incomplete, first: {}", what, r.Dest, r.FirstFailed));
}

}  // namespace vorn::exports
