// Extracts an ext4 image file into a folder, as the export engine does for
// a volume's copy; every line the run logs goes to `logged` when given.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/internal/exports/extract.hpp"
#include "cli/internal/ext4ro/ext4ro.hpp"
#include "cli/internal/sys/fd.hpp"

namespace vorn::testing {

inline exports::ExtractResult extractImage(const std::filesystem::path& img, const std::filesystem::path& dest,
                                           std::vector<std::string>* logged = nullptr) {
  sys::Fd fd(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
  ext4ro::FileSource s(fd.get());
  return exports::Extract(s, static_cast<std::int64_t>(std::filesystem::file_size(img)), dest.string(), {},
                          [&](const std::string& m) {
                            if (logged) logged->push_back(m);
                          });
}

}  // namespace vorn::testing
