// Download from a link: the link answers with a listing of the export's zip
// parts; every part that is not already present and intact is fetched into
// a folder, resuming an interrupted transfer from its ".part" file, and only
// a file whose size and SHA-256 match the listing takes its final name. A
// part is hashed as it arrives and synced once; a few parts travel at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/http/client.hpp"
#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::exports {

inline constexpr std::size_t kListingLimit = 1 << 20;
inline constexpr int kPartAttempts = 3;
inline constexpr std::size_t kPartsAtOnce = 4;
// The file in the folder that one download at a time holds locked.
inline constexpr const char* kDownloadLockFile = ".vorn-download.lock";

// The typed cause of the two "this link is not valid any more" errors.
struct LinkGone : sys::Cause {};

struct ListingPart {
  std::int64_t n = 0;
  std::string file;
  std::int64_t bytes = 0;
  std::string sha256;
  std::string url;
};

struct Listing {
  std::string volume;
  std::string export_id;
  std::string scheme;
  std::string presentation_type;
  std::int64_t size_bytes = 0;
  std::int64_t bytes = 0;
  std::string expires_at;
  std::vector<ListingPart> parts;
};

// A listing document; nothing when it is not one (not JSON, not an object,
// a member of the wrong type).
std::optional<Listing> parseListing(std::string_view body);

struct DownloadReport {
  Listing listing;  // as checked, every part url absolute
  std::string dir;
  std::vector<std::string> files;
  std::int64_t fetched = 0;
  std::int64_t kept = 0;
  std::int64_t bytes = 0;
};

// JSON members in order: listing, dir, files, fetched, kept, bytes.
nlohmann::ordered_json downloadReportJSON(const DownloadReport& r);

// (file name, bytes so far, bytes of the part)
using DownloadProgress = std::function<void(const std::string&, std::int64_t, std::int64_t)>;
using DownloadLog = std::function<void(const std::string&)>;

struct DownloadHooks {
  // Waits before a retry; false when the context ended the wait. Called on
  // the thread of the part that waits, several at once.
  std::function<bool(const sys::Context&, std::chrono::seconds)> pause;
};

// The checked listing of a link (with the slash and listing.json fallbacks).
sys::Result<Listing> Fetch(const sys::Context& ctx, const http::Client& client, const std::string& link);

// Fetches every part into dir, up to kPartsAtOnce at a time, each on a
// thread of its own; a part the listing names twice is fetched once. One
// run at a time holds dir: another is refused ("<dir> is in use by another
// download into it; ..."). progress and log are called one at a time, from those
// threads. A part's failure stops the others (their ".part" files stay);
// report then holds the parts finished, in listing order, and the failed
// part's error is returned.
sys::Status Download(const sys::Context& ctx, const http::Client& client, const std::string& link,
                     const std::string& dir, const DownloadProgress& progress, const DownloadLog& log,
                     DownloadReport& report, const DownloadHooks& hooks = {});

// The lower-case hex SHA-256 of a file and its length (for a part found in
// place, or a ".part" file already complete).
sys::Result<std::pair<std::string, std::int64_t>> sumPath(const std::string& path);

}  // namespace vorn::exports
