// The mount table as `mount` prints it, read for the file systems mounted
// under one folder.
//
//   auto entries = parseMountTable(out, mountRoot());
//   json j = mountEntriesJSON(entries);   // [{"source","mountpoint","fstype","name"}]
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::agent {

using json = nlohmann::json;

// One mounted file system under the mount root.
struct MountEntry {
  std::string source, mountpoint, fstype, name;
};
// The entries of `mount`'s output whose mount point is inside `root`, in order.
std::vector<MountEntry> parseMountTable(std::string_view out, std::string_view root);
json mountEntriesJSON(const std::vector<MountEntry>& entries);

}  // namespace vorn::agent
