// The price of a copy of a volume: GET /v1/volumes/{volume_id}/export/media
// (?region=US|EU|other) answers the retrieval charge of a link copy (the
// first kFreeExportBytes are free, then $0.02 per GB) and the media that
// hold the volume, each with its price. Live and deleted volumes alike.
// A volume's one export job: GET, POST (a link copy, or media when the body
// names a medium; "volume-key" when the customer's key encrypts the volume)
// and DELETE /v1/volumes/{volume_id}/export. Part of the built-in routes.
//
// Ready copies (ExportDownloads, for a sandbox and its tests): the service's
// download endpoint over HTTPS on 127.0.0.1, with a test CA of its own made
// by openssl, and the control endpoint that plays the hub which has packed a
// copy:
//
//   POST /_fake/exports/ready {"volume_id": 7, "dir": "/path/to/bundle"}
//
// marks the volume's export job "ready" with a link to the zip parts in that
// folder ("https://127.0.0.1:<port>/dl/<job id>/"), their names, their bytes and
// a next step. The link answers the listing a download reads (volume,
// export_id and scheme from the first part's vorn-export.json, each part's
// size and SHA-256) and serves the parts, ranges included, until the job is
// removed.
//
//   FakeControlPlane fake;
//   ExportDownloads downloads(fake);
//   downloads.start();          // then trust downloads.caFile()
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

inline constexpr std::int64_t kFreeExportBytes = 100'000'000'000;

void addExportRoutes(FakeControlPlane& fake);

class ExportDownloads {
 public:
  explicit ExportDownloads(FakeControlPlane& fake);
  ~ExportDownloads();
  ExportDownloads(const ExportDownloads&) = delete;
  ExportDownloads& operator=(const ExportDownloads&) = delete;

  sys::Status start();
  void stop();

  std::string url() const;     // "https://127.0.0.1:<port>"
  std::string caFile() const;  // the PEM of the CA that signed its certificate

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::fakes
