// The release client: fetches the index, the checksum list with its
// signature and this platform's archive from the download base.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "cli/internal/sys/error.hpp"
#include "cli/internal/update/release.hpp"

namespace vorn::update {

// The desktop app's installer on the maker's web site (a build setting).
std::string DesktopInstallerURL();

// A fetch that receives less than this many bytes a second for Timeout
// makes no progress.
inline constexpr long kSlowestRate = 1024;

struct Client {
  std::chrono::seconds Timeout{300};    // how long a fetch may go without progress (headers or body)
  std::chrono::seconds Deadline{1800};  // the most one fetch may take in all
  std::string DownloadBase{};
  std::string PubKey{};     // key text; empty: the built-in key
  std::string UserAgent{};

  // GET url: "cannot fetch <url>: <cause>" for a transport failure, "<url>:
  // HTTP <status>" for anything but 200; the body cut at `limit` bytes.
  sys::Result<std::string> get(const std::string& url, std::size_t limit) const;
  // <download base>/cli/latest.json: "latest.json: <cause>" when it is not
  // JSON of the right shape, "latest.json: no version or files".
  sys::Result<Manifest> Latest() const;
  // The program of this platform's build, after the checksum list's
  // signature, the index's digest, the archive's digest against the signed
  // list, the archive's name (no other platform's, otherPlatform), and the
  // archive's contents have all been checked. Nothing on disk changes.
  sys::Result<std::string> Fetch(const Manifest& m) const;
};

}  // namespace vorn::update
