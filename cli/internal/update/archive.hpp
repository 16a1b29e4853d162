// Release archives: the program inside, and names that belong to another platform.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/sys/error.hpp"

namespace vorn::update {

// The regular file named "vorn" (in any folder) of a zip (name ends in
// ".zip") or gzip-compressed tar archive. "<name> has no vorn inside" when
// there is none; "<name>: the vorn inside is empty" for an empty one.
sys::Result<std::string> extractBinary(std::string_view archive, std::string_view name);

// The first word of an archive name that names an operating system or a
// processor other than this build's ("linux" in "vorn-linux.tar.gz", "x86_64"
// in "vorn-x86_64-apple-darwin.tar.gz", "x64" in "vorn-osx-x64.zip"); empty
// when it names none, so "vorn.tar.gz" and "vorn-darwin-arm64.tar.gz" pass.
// Words are the name's runs of letters and digits, in any letter case; an
// operating system's word counts with a width after it too ("win64").
std::string otherPlatform(std::string_view archiveName);

}  // namespace vorn::update
