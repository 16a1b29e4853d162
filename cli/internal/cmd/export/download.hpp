// What `vorn export download` shares with its tests.
#pragma once

#include <string>

#include "cli/internal/exports/download.hpp"

namespace vorn::cmd {

// The next steps after a download into folder: how the export is protected,
// the verify command, and the extract (or, for an iSCSI disk, open) command;
// three lines, the last without a line break.
std::string downloadNext(const exports::Listing& listing, const std::string& folder);

}  // namespace vorn::cmd
