/*
 * Reads `mount` output line by line, keeps the mounts inside the root as entries and turns those
 * entries into JSON.
 */
#include "cli/internal/agent/mount_table.hpp"

namespace vorn::agent {

std::vector<MountEntry> parseMountTable(std::string_view out, std::string_view root) {
  std::vector<MountEntry> entries;
  // The closing slash leaves out the root itself and siblings that only begin alike: for the root
  // /r/V, neither /r/V nor /r/VX/a matches.
  const std::string prefix = std::string(root) + "/";
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    auto on = line.find(" on ");
    auto paren = line.find(" (");
    // A " (" ahead of the first " on " means the source text itself has parentheses, so the line
    // cannot be split reliably and is passed over.
    if (on == std::string_view::npos || paren == std::string_view::npos || paren < on) continue;
    std::string_view mp = line.substr(on + 4, paren - on - 4);
    if (!mp.starts_with(prefix)) continue;
    std::string_view after = line.substr(paren + 2);
    auto comma = after.find(',');
    std::string_view fstype = comma == std::string_view::npos ? std::string_view("smbfs") : after.substr(0, comma);
    auto slash = mp.rfind('/');
    entries.push_back({std::string(line.substr(0, on)), std::string(mp), std::string(fstype),
                       std::string(mp.substr(slash + 1))});
  }
  return entries;
}

json mountEntriesJSON(const std::vector<MountEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries)
    out.push_back({{"source", e.source}, {"mountpoint", e.mountpoint}, {"fstype", e.fstype}, {"name", e.name}});
  return out;
}

}  // namespace vorn::agent
