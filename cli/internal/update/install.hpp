// The installed program: checking a candidate, replacing the running
// executable, where it lives and how it was installed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/sys/error.hpp"

namespace vorn::update {

// Runs `program version -o json` and fails unless the version it reports is
// `version`: "the downloaded vorn is version "1.0.1", not "99.0.0" as the
// release index says; not installing it" (or that it cannot be run, or does
// not tell its version).
sys::Status CheckCandidate(const std::string& program, std::string_view version);

// Writes data to a file of its own beside exe (".vorn.new.XXXXXX", mode
// 0755), passes that file to `check` (when given), and renames it over exe.
// Any failure removes the file and leaves exe as it was, and so does a
// SIGINT or SIGTERM meanwhile (the run then ends as the signal asks). The
// file is held locked while the run lives; the copies that killed runs left
// beside exe (not locked, or older than an hour) are removed first.
sys::Status Replace(const std::string& exe, std::string_view data,
                    const std::function<sys::Status(const std::string& candidate)>& check = nullptr);

// The running executable, symbolic links resolved (unresolved when that fails).
sys::Result<std::string> ExePath();
// The program's path from the text of the /proc/self/exe link: once another
// run has put a new program in its place, the link reads "<path> (deleted)",
// but the path where this program was installed is still <path>.
std::string InstalledPath(std::string linkText);

// "Vornvale app", "homebrew" or "standalone", from the executable's path.
std::string DetectChannel(const std::string& exe);

// Whether this user can create files in the executable's folder (a probe
// file ".vorn.probe", removed again).
sys::Status CheckWritable(const std::string& exe);

// Other "vorn" programs on PATH, in PATH order, links resolved, without
// duplicates or the running executable.
std::vector<std::string> OthersOnPath(const std::string& exe);

}  // namespace vorn::update
