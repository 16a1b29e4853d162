#include "cli/internal/cmd/volume/status.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/cmd/display.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/health/health.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/status_cases.hpp"

namespace vorn::cmd {
namespace {

using json = nlohmann::json;
using Rows = std::vector<StatusRow>;

// The local zone is UTC+2 for the tests that convert moments.
class LocalZone : public ::testing::Test {
  testsupport::ScopedTimeZone zone_{"XST-2"};
};

// ---------------------------------------------------------------- rows

const std::string dot = " \xc2\xb7 ";

TEST(StatusRows, EmptyRepliesGiveNoRows) {
  EXPECT_EQ(statusLines(json::object(), true), Rows{});
  EXPECT_EQ(statusLines(json::object(), false), Rows{});
  EXPECT_EQ(statusLines(json::array({1}), true), Rows{});
  EXPECT_EQ(statusLines(json{{"volume", "x"}, {"sync", 3}}, true), Rows{});
  // The volume rows come only with withVolume.
  EXPECT_EQ(statusLines(json{{"volume", {{"name", "v"}, {"compression", "zstd"}}}}, false), Rows{});
}

TEST(StatusRows, VolumeWithOnlyANullCompression) {
  EXPECT_EQ(statusLines(json{{"volume", {{"compression", nullptr}}}}, true),
            (Rows{{"Volume", " (id ), , not measured, created , encryption unknown"},
                  {"Compression", "zstd level 3 (change: vorn volume compression  --set ... --level ...)"}}));
}

TEST_F(LocalZone, ApplianceRow) {
  struct Case {
    json appliance;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"connected", true}, {"appliances", 1}, {"online", false}, {"age_seconds", 300}},
       "connected, OFFLINE, last seen 5 min ago"},
      {{{"connected", false}, {"appliances", 1}, {"online", false}, {"age_seconds", 300}}, "not connected, OFFLINE"},
      {{{"connected", true}, {"appliances", 2}, {"online", true}}, "2 connected, online"},
      {{{"connected", true}, {"appliances", ""}, {"last_seen", "2026-09-20T08:00:00Z"}},
       "connected, last seen 2026-09-20 10:00"},
      {{{"identity", {{"name", "app1"}}}, {"connected", true}, {"online", true}}, "app1:, connected, online"},
      {{{"connected", "yes"}, {"online", 1}}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(statusLines(json{{"appliance", c.appliance}}, false), (Rows{{"Appliance", c.want}}))
        << c.appliance.dump();
}

TEST(StatusRows, SyncPhrases) {
  struct Case {
    json sync;
    std::string want;  // the Sync row; empty: no row
  };
  const std::vector<Case> cases = {
      // Without an appliance online nothing says the volume is synced.
      {{{"pending_bytes", 0}, {"percent", 100}}, "100% uploaded" + dot + "0 bytes waiting to upload"},
      {{{"pending_bytes", 2500000}, {"pending_is_measured", false}}, "3 MB waiting to upload (estimate)"},
      {{{"pending_bytes", 2500000}, {"pending_is_measured", "no"}}, "3 MB waiting to upload"},
      // An estimate of nothing: how much waits is not known (as the app says it).
      {{{"pending_bytes", 0}, {"pending_is_measured", false}}, "waiting to upload unknown"},
      {{{"pending_bytes", "lots"}}, "waiting to upload unknown"},
      {{{"pending_bytes", -1000}, {"percent", 250}}, "upload progress unknown" + dot + "waiting to upload unknown"},
      {{{"never_measured", true}, {"percent", 0}}, "not measured yet" + dot + "0% uploaded"},
      {{{"active", true}, {"upload_bytes_per_sec", 0}}, "uploading at idle"},
      {{{"active", true}, {"eta_seconds", 90}}, "uploading" + dot + "about 1 min left"},
      {{{"active", true}, {"upload_bytes_per_sec", 1500000}, {"eta_seconds", 30}},
       "uploading at 2 MB/s" + dot + "about 30 s left"},
      {{{"active", false}, {"last_upload_bytes_per_sec", 0}}, ""},
      {{{"active", false}, {"last_upload_bytes_per_sec", 4000}}, "last upload 4 KB/s"},
      {{{"last_upload_bytes_per_sec", "fast"}}, ""},
  };
  for (const auto& c : cases) {
    Rows want;
    if (!c.want.empty()) want.emplace_back("Sync", c.want);
    EXPECT_EQ(statusLines(json{{"sync", c.sync}}, false), want) << c.sync.dump();
  }
  // A synced verdict says so.
  const Rows synced = statusLines(testsupport::healthyStatus(), false, testsupport::kStatusNow);
  ASSERT_GE(synced.size(), 3u);
  EXPECT_EQ(synced[1], (StatusRow{"Sync", "100% synced" + dot + "nothing waiting to upload"}));
  EXPECT_EQ(synced[2], (StatusRow{"Write-back", "synced, nothing waiting"}));
}

TEST(StatusRows, BufferJoinsTheSyncRow) {
  EXPECT_EQ(statusLines(json{{"sync", {{"percent", 100}, {"buffer_percent", 5}}}}, false),
            (Rows{{"Sync", "100% uploaded" + dot + "buffer 5% full"}}));
  // Without a sync line of their own, buffer and disk make one.
  EXPECT_EQ(statusLines(json{{"sync", {{"buffer_percent", 5}, {"buffer_bytes", 5000000}, {"disk_low", true}}}}, false),
            (Rows{{"Sync", "buffer 5% full (5 MB)" + dot + "DISK LOW"}}));
  // An empty buffer while online says nothing.
  EXPECT_EQ(statusLines(json{{"sync", {{"percent", 100}, {"buffer_percent", 0}}}}, false),
            (Rows{{"Sync", "100% uploaded"}}));
}

TEST(StatusRows, GoldenSecondSyncRow) {
  // A write-back row between them puts buffer and disk on a second Sync row.
  json reply = {{"sync",
                 {{"percent", 100},
                  {"buffer_percent", 5},
                  {"disk_low", true},
                  {"disk_free_bytes", 2000000000},
                  {"writeback", {{"backlog_blocks", 0}}}}}};
  EXPECT_EQ(statusLines(reply, false), (Rows{{"Sync", "100% uploaded"},
                                             {"Write-back", "no backlog"},
                                             {"Sync", "buffer 5% full" + dot + "DISK LOW (2.0 GB free)"}}));
  // And so does a Reclaimed row.
  json reclaimed = {{"sync",
                     {{"percent", 100},
                      {"buffer_percent", 5},
                      {"reclaim", {{"last_at", "2026-09-20T07:00:00Z"}, {"last_bytes", 3000000000}}}}}};
  EXPECT_EQ(statusLines(reclaimed, false), (Rows{{"Sync", "100% uploaded"},
                                                 {"Reclaimed", "3.0 GB handed back at 2026-09-20T07:00:00Z"},
                                                 {"Sync", "buffer 5% full"}}));
}

TEST(StatusRows, GoldenOffline) {
  json reply = {{"sync", {{"percent", 100}, {"buffer_percent", 5}, {"offline_seconds", 120}}}};
  EXPECT_EQ(statusLines(reply, false),
            (Rows{{"Sync", "100% uploaded"}, {"Offline", "offline for 2 min, buffer 5% full"}}));
  // Offline with an empty buffer still names it; the disk follows.
  json full = {{"sync",
                {{"buffer_percent", 0},
                 {"buffer_bytes", 0},
                 {"offline_seconds", 7200},
                 {"disk_low", true},
                 {"disk_free_bytes", 900000}}}};
  EXPECT_EQ(statusLines(full, false),
            (Rows{{"Offline", "offline for 2.0 h, buffer 0% full (nothing), DISK LOW (900 KB free)"}}));
}

TEST(StatusRows, GoldenErrorsFallback) {
  // Sync errors first; the appliance's when the sync list is empty.
  json reply = {{"sync", {{"errors", json::array()}}}, {"appliance", {{"errors", {"x"}}}}};
  EXPECT_EQ(statusLines(reply, false), (Rows{{"Appliance", ""}, {"Errors", "x"}}));
  reply["sync"]["errors"] = {"a", "b"};
  EXPECT_EQ(statusLines(reply, false), (Rows{{"Appliance", ""}, {"Errors", "a; b"}}));
  // No sync section: no errors at all, the appliance's included.
  json noSync = {{"sync", json::object()}, {"appliance", {{"errors", {"x"}}}}};
  EXPECT_EQ(statusLines(noSync, false), (Rows{{"Appliance", ""}}));
}

TEST(StatusRows, GoldenResizeKeys) {
  EXPECT_EQ(statusLines(json{{"resize", {{"PROGRESS", 40}, {"phase", "copy"}}}}, false),
            (Rows{{"Resize", "phase copy, progress 40"}}));
  EXPECT_EQ(statusLines(json{{"resize", {{"progress", 10}, {"PROGRESS", 40}, {"STATE", "x"}, {"state", "growing"}}}},
                        false),
            (Rows{{"Resize", "state growing, state x, progress 40, progress 10"}}));
  EXPECT_EQ(statusLines(json{{"resize", {{"other", 1}, {"phase", nullptr}}}}, false), Rows{});
}

TEST(StatusRows, Storage) {
  EXPECT_EQ(statusLines(json{{"offsite", {{"STORED_BYTES", 1000000000}, {"stored_bytes", 2000000000}}}}, false),
            (Rows{{"Storage", "stored 1.0 GB" + dot + "stored 2.0 GB"}}));
  EXPECT_EQ(statusLines(json{{"composition", {{"history_bytes", 5000}}}, {"offsite", {{"ARCHIVE_BYTES", 0}}}}, false),
            (Rows{{"Storage", "history 5 KB" + dot + "archive nothing"}}));
}

TEST(StatusRows, WriteBack) {
  struct Case {
    json writeback;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"backlog_blocks", 3}, {"backlog_bytes", 12000}, {"oldest_unuploaded_seconds", 30}, {"state", "busy"}},
       "12 KB waiting, oldest write 30 s old" + dot + "held while the volume is written"},
      {{{"backlog_blocks", 3}, {"state", "quiet"}, {"quiet_seconds", 20}},
       "unknown waiting, oldest write  old" + dot + "starts 20s after writes pause"},
      {{{"backlog_blocks", 1}, {"backlog_bytes", 1}, {"oldest_unuploaded_seconds", 1}, {"state", "uploading"}},
       "1 KB waiting, oldest write 1 s old"},
      {{{"backlog_blocks", -1}, {"consistent_batches", true}, {"last_consistent_at", "now"}},
       "backlog unknown" + dot + "last consistent point now"},
      {{{"backlog_blocks", "9"}, {"consistent_batches", true}}, "unknown waiting, oldest write  old"},
      // Bytes or an oldest write that wait say so whatever the blocks say
      // or lack; a figure that cannot be read is not none.
      {{{"backlog_bytes", 50331648}, {"state", "stalled"}}, "50 MB waiting, oldest write  old" + dot + "stalled"},
      {{{"state", "idle"}, {"backlog_bytes", 524288000}, {"oldest_unuploaded_seconds", 3600}},
       "524 MB waiting, oldest write 1.0 h old"},
      {{{"backlog_blocks", 0}, {"backlog_bytes", 4096}}, "4 KB waiting, oldest write  old"},
      {{{"backlog_blocks", 0}, {"backlog_bytes", 0}, {"oldest_unuploaded_seconds", 120}},
       "unknown waiting, oldest write 2 min old"},
      // A count of blocks that is no whole number is as unknown as a negative one.
      {{{"backlog_blocks", 0.5}, {"backlog_bytes", "lots"}}, "backlog unknown"},
      {{{"backlog_blocks", 0.5}}, "backlog unknown"},
      {{{"backlog_bytes", 10}, {"oldest_unuploaded_seconds", -5}}, "1 KB waiting, oldest write of unknown age"},
      // Nothing waits: none said, or every figure 0.
      {{{"backlog_blocks", 0}, {"backlog_bytes", 0}, {"oldest_unuploaded_seconds", 0}}, "no backlog"},
      {{{"state", "idle"}}, "no backlog"},
      // A state word is read with the white space around it trimmed.
      {{{"state", "idle\n"}}, "no backlog"},
      {{{"backlog_blocks", 3}, {"backlog_bytes", 12000}, {"state", " Busy\r\n"}},
       "12 KB waiting, oldest write  old" + dot + "held while the volume is written"},
      // A state is shown only where the rows name it; one that says uploads
      // fail is said too.
      {{{"backlog_blocks", 2}, {"backlog_bytes", 8000}, {"state", "clean"}}, "8 KB waiting, oldest write  old"},
      {{{"backlog_blocks", 2}, {"backlog_bytes", 8000}, {"state", "error"}},
       "8 KB waiting, oldest write  old" + dot + "error"},
      // A state that is no text is unknown; an oldest write given in digits
      // is read as the number it spells.
      {{{"backlog_blocks", 0}, {"state", {{"name", "stalled"}}}}, "no backlog" + dot + "state unknown"},
      {{{"backlog_blocks", 2}, {"backlog_bytes", 8000}, {"oldest_unuploaded_seconds", "90"}, {"state", 3}},
       "8 KB waiting, oldest write 1 min old" + dot + "state unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(statusLines(json{{"sync", {{"writeback", c.writeback}}}}, false), (Rows{{"Write-back", c.want}}))
        << c.writeback.dump();
}

TEST_F(LocalZone, GoldenFullReply) {
  json reply = json::parse(R"({
    "volume": {"name": "backups", "id": 7, "presentation_type": "nfs", "size_bytes": 107374182400,
               "created_at": "2026-09-20T08:00:00Z", "encryption": "customer", "compression": "zstd",
               "compression_level": 9, "writeback_profile": "files", "reclaim": true},
    "upload_compression": {"ratio": 2.5, "logical_bytes": 5000000000, "stored_bytes": 2000000000,
                           "saved_pct": 60, "blocks": 1200},
    "dedup": {"dedup_ratio": 1.2, "compression_ratio": 2.5, "overall_ratio": 3},
    "appliance": {"connected": true, "appliances": 2, "online": true, "age_seconds": 30,
                  "identity": {"name": "mac-mini"}},
    "sync": {"percent": 97.5, "pending_bytes": 2500000, "pending_is_measured": true, "active": true,
             "upload_bytes_per_sec": 1500000, "eta_seconds": 125,
             "reclaim": {"last_at": "2026-09-20T07:00:00Z", "last_bytes": 3000000000},
             "writeback": {"backlog_blocks": 12, "backlog_bytes": 48000000, "oldest_unuploaded_seconds": 95,
                           "catch_up_seconds": 40, "state": "uploading", "upload_bytes_per_sec": 2000000,
                           "consistent_batches": true, "last_consistent_at": "2026-09-20T07:59:00Z"},
             "buffer_percent": 5, "buffer_bytes": 512000000, "disk_low": true, "disk_free_bytes": 2000000000,
             "errors": ["upload stalled", "retrying"], "local": {"FS_USED_BYTES": 40000000000},
             "measured_at": "2026-09-20T08:00:30Z", "age_seconds": 12},
    "composition": {"data_bytes": 60000000000, "history_bytes": 15000000000, "history_percent": 25},
    "offsite": {"archive_bytes": 1000000000, "stored_bytes": 80000000000},
    "resize": {"state": "growing", "progress": 40}
  })");
  const Rows volumeRows = {
      {"Volume", "backups (id 7), nfs, 107.4 GB, created 2026-09-20 10:00, encryption customer key"},
      {"Compression", "zstd level 9 (change: vorn volume compression backups --set ... --level ...)"},
      {"Upload timing", "files profile (change: vorn volume writeback backups --profile ...)"},
      {"Space reclaim", "on (vorn volume reclaim backups for the limits, --now on SMB/NFS)"},
  };
  const Rows rest = {
      {"Compression saved", "2.5x: 5.0 GB of current blocks stored in 2.0 GB (60% saved, 1200 blocks)"},
      {"History dedup", "1.2x dedup, 2.5x compression, 3x overall"},
      {"Appliance", "mac-mini:, 2 connected, online, last seen 30 s ago"},
      // What waits is the largest count of it: here the offline buffer's 512 MB.
      {"Sync", "97.5% uploaded" + dot + "512 MB waiting to upload" + dot + "uploading at 2 MB/s" + dot + "about 2 min left"},
      {"Reclaimed", "3.0 GB handed back at 2026-09-20T07:00:00Z"},
      {"Write-back", "48 MB waiting, oldest write 1 min old" + dot + "about 40 s to catch up" + dot +
                         "uploading at 2 MB/s" + dot + "last consistent point 2026-09-20 09:59"},
      {"Sync", "buffer 5% full (512 MB)" + dot + "DISK LOW (2.0 GB free)"},
      {"Errors", "upload stalled; retrying"},
      {"Storage", "data 60.0 GB" + dot + "history 15.0 GB (25%)" + dot + "archive 1.0 GB" + dot + "stored 80.0 GB" +
                      dot + "in use on the volume 40.0 GB"},
      {"Resize", "state growing, progress 40"},
      {"Measured", "2026-09-20 10:00 (12 s ago)"},
  };
  Rows all = volumeRows;
  all.insert(all.end(), rest.begin(), rest.end());
  // Judged 42 s after 08:00 UTC: the appliance's report, 30 s old, is the
  // oldest moment and still current.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1789891242));
  EXPECT_EQ(statusLines(reply, true, now), all);
  EXPECT_EQ(statusLines(reply, false, now), rest);

  reply["volume"]["reclaim"] = false;
  reply["volume"]["compression"] = "off";
  reply["volume"].erase("writeback_profile");
  reply["volume"]["encryption"] = nullptr;
  Rows changed = statusLines(reply, true);
  ASSERT_GE(changed.size(), 3u);
  EXPECT_EQ(changed[0].second, "backups (id 7), nfs, 107.4 GB, created 2026-09-20 10:00, encryption unknown");
  EXPECT_EQ(changed[1].second, "off (change: vorn volume compression backups --set ... --level ...)");
  EXPECT_EQ(changed[2], (StatusRow{"Space reclaim", "off (vorn volume reclaim backups for the limits, --now on SMB/NFS)"}));
}

// ---------------------------------------------------------------- the verdict

// A synced verdict speaks the rows' own phrases ("100% synced", "nothing
// waiting to upload", "synced, nothing waiting") wherever its reply carries
// the figure; any other verdict claims neither "synced" nor "nothing
// waiting". A figure the rows cannot read prints as "unknown". Each reply is
// printed as it arrives.
TEST_F(LocalZone, RowsFollowTheVerdict) {
  for (const auto& c : testsupport::statusCases()) {
    const json status = c.status.value_or(json());
    std::string all;
    for (const auto& [label, text] : statusLines(status, false, testsupport::kStatusNow, testsupport::kStatusVolume))
      all += label + ": " + text + "\n";
    const bool synced = c.verdict == "synced";
    if (synced) {
      const json& S = text::objectOf(status, "sync");
      EXPECT_EQ(all.find("100% synced") != std::string::npos, S.contains("percent")) << c.name << "\n" << all;
      EXPECT_EQ(all.find("nothing waiting to upload") != std::string::npos, S.contains("pending_bytes"))
          << c.name << "\n" << all;
      EXPECT_EQ(all.find("Write-back: synced, nothing waiting\n") != std::string::npos, S.contains("writeback"))
          << c.name << "\n" << all;
      // The rows' own words for what is not synced are not used.
      for (const char* own : {"uploaded", "no backlog", "0 bytes", "unknown"})
        EXPECT_EQ(all.find(own), std::string::npos) << c.name << ": " << own << "\n" << all;
    } else {
      EXPECT_EQ(all.find("synced"), std::string::npos) << c.name << "\n" << all;
      EXPECT_EQ(all.find("nothing waiting"), std::string::npos) << c.name << "\n" << all;
    }
    if (c.unreadable) {
      EXPECT_NE(all.find("unknown"), std::string::npos) << c.name << "\n" << all;
    }
    if (!c.shows.empty()) {
      EXPECT_NE(all.find(c.shows), std::string::npos) << c.name << "\n" << all;
    }
    // What waits to upload is the one figure of it that the desktop app
    // shows too (health::waitingBytes): the write-back's backlog counts,
    // whatever the pending bytes say.
    if (const json* pending = text::findMember(text::objectOf(status, "sync"), "pending_bytes");
        pending && !pending->is_null() && !synced) {
      const auto waiting = health::waitingBytes(status);
      const std::string said = !waiting     ? "waiting to upload unknown"
                               : *waiting < 1 ? "0 bytes waiting to upload"
                                              : stored(json(*waiting)) + " waiting to upload";
      EXPECT_NE(all.find(said), std::string::npos) << c.name << ": " << said << "\n" << all;
    }
    // No figure prints as a run of digits longer than any size.
    EXPECT_EQ(all.find("0000000000000"), std::string::npos) << c.name << "\n" << all;
    EXPECT_EQ(all.find(" -"), std::string::npos) << c.name << "\n" << all;  // no "-1 KB waiting"
  }
}

// The cases of a healthy reply that leaves out what the rows read only when
// present, as a user reads them.
TEST_F(LocalZone, AHealthyReplyWithoutMomentsIsSynced) {
  json s = testsupport::healthyStatus();
  s["sync"].erase("measured_at");
  s["sync"].erase("age_seconds");
  s["appliance"]["age_seconds"] = 31;
  s.erase("volume");
  EXPECT_EQ(statusLines(s, false, testsupport::kStatusNow, testsupport::kStatusVolume),
            (Rows{{"Appliance", "connected, online, last seen 31 s ago"},
                  {"Sync", "100% synced" + dot + "nothing waiting to upload"},
                  {"Write-back", "synced, nothing waiting"},
                  {"Storage", "stored 1 MB"}}));
  // Online as 1 is not online: no "online", and no claim.
  s["appliance"]["online"] = 1;
  EXPECT_EQ(statusLines(s, false, testsupport::kStatusNow, testsupport::kStatusVolume),
            (Rows{{"Appliance", "connected, last seen 31 s ago"},
                  {"Sync", "100% uploaded" + dot + "0 bytes waiting to upload"},
                  {"Write-back", "no backlog"},
                  {"Storage", "stored 1 MB"}}));
}

// A healthy reply but for one member that says data waits: no row claims
// "synced" or "nothing waiting", and the rows say what waits.
TEST_F(LocalZone, WhatWaitsIsSaid) {
  struct Case {
    const char* what;
    json status;
    Rows want;  // the rows between "Appliance" and "Storage"
  };
  json none = testsupport::healthyStatus();
  none["appliance"].erase("pending_bytes");
  none["sync"].erase("pending_bytes");
  auto with = [](json s, const char* path, json value) {
    s[json::json_pointer(path)] = std::move(value);
    return s;
  };
  const json idle = {{"state", "idle"}, {"backlog_bytes", 524288000}, {"oldest_unuploaded_seconds", 3600}};
  json uploading = idle;
  uploading["state"] = "uploading";
  uploading["catch_up_seconds"] = 900;
  json estimate = with(testsupport::healthyStatus(), "/sync/pending_is_measured", false);
  estimate["sync"].erase("percent");
  const std::vector<Case> cases = {
      // The write-back's bytes wait to upload: one figure, in every row and client.
      {"write-back idle without blocks",
       with(testsupport::healthyStatus(), "/sync/writeback", idle),
       {{"Sync", "100% uploaded" + dot + "524 MB waiting to upload"},
        {"Write-back", "524 MB waiting, oldest write 1.0 h old"}}},
      {"write-back uploading without blocks",
       with(testsupport::healthyStatus(), "/sync/writeback", uploading),
       {{"Sync", "100% uploaded" + dot + "524 MB waiting to upload"},
        {"Write-back", "524 MB waiting, oldest write 1.0 h old" + dot + "about 15 min to catch up"}}},
      {"uploads running, no pending figure",
       with(with(none, "/sync/active", true), "/sync/eta_seconds", 600),
       {{"Sync", "100% uploaded" + dot + "uploading" + dot + "about 10 min left"}, {"Write-back", "no backlog"}}},
      {"5 GB in the buffer, no pending figure",
       with(with(none, "/sync/buffer_percent", 60), "/sync/buffer_bytes", 5000000000),
       {{"Sync", "100% uploaded"}, {"Write-back", "no backlog"}, {"Sync", "buffer 60% full (5.0 GB)"}}},
      {"nothing pending, as an estimate", estimate,
       {{"Sync", "waiting to upload unknown"}, {"Write-back", "no backlog"}}},
      // The buffer's count is shown, and it is no estimate.
      {"an estimate of nothing beside 512 MB in the buffer",
       with(with(estimate, "/sync/pending_bytes", 0), "/sync/buffer_bytes", 512000000),
       {{"Sync", "512 MB waiting to upload"}, {"Write-back", "no backlog"}}},
      {"an estimate that is the largest count",
       with(with(estimate, "/sync/pending_bytes", 700000000), "/sync/buffer_bytes", 512000000),
       {{"Sync", "700 MB waiting to upload (estimate)"}, {"Write-back", "no backlog"}}},
  };
  for (const auto& c : cases) {
    const Rows rows = statusLines(c.status, false, testsupport::kStatusNow, testsupport::kStatusVolume);
    ASSERT_GE(rows.size(), c.want.size() + 3) << c.what;
    EXPECT_EQ(rows.front(), (StatusRow{"Appliance", "connected, online, last seen 5 s ago"})) << c.what;
    EXPECT_EQ(Rows(rows.begin() + 1, rows.begin() + 1 + static_cast<std::ptrdiff_t>(c.want.size())), c.want) << c.what;
    EXPECT_EQ(rows[c.want.size() + 1], (StatusRow{"Storage", "stored 1 MB"})) << c.what;
  }
}

TEST_F(LocalZone, AnOldReadingSaysWhenItIsFrom) {
  json s = testsupport::healthyStatus();
  s["sync"]["measured_at"] = "2026-12-11T11:02:00Z";
  const Rows rows = statusLines(s, false, testsupport::kStatusNow);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), (StatusRow{"Measured", "as of 2026-12-11 13:02 (3 days ago)"}));
  // An appliance that last reported two hours before the reply arrived.
  s = testsupport::healthyStatus();
  s["appliance"]["age_seconds"] = 7200;
  EXPECT_EQ(statusLines(s, false, testsupport::kStatusNow).back(),
            (StatusRow{"Measured", "as of 2026-12-14 11:02 (2.0 h ago)"}));
  // A current one reads as before.
  s = testsupport::healthyStatus();
  EXPECT_EQ(statusLines(s, false, testsupport::kStatusNow).back(), (StatusRow{"Measured", "2026-12-14 13:01 (10 s ago)"}));
}

// ---------------------------------------------------------------- printStatus

// What printStatus writes in one output format.
std::string printed(output::Format format, const json& reply, bool withVolume) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  app a;
  a.out = f;
  a.printer = std::make_shared<output::Printer>(output::Printer{f, format, false});
  auto st = printStatus(a, reply, withVolume);
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST_F(LocalZone, PrintStatusByFormat) {
  json reply = {{"sync", {{"percent", 100}, {"pending_bytes", 0}, {"measured_at", "2026-09-20T08:00:00Z"}}},
                {"volume", {{"name", "v"}}}};
  // With no appliance online: no claim, and the moment it was measured.
  EXPECT_EQ(printed(output::Format::Table, reply, false),
            "Sync:     100% uploaded" + dot + "0 bytes waiting to upload\nMeasured: 2026-09-20 10:00\n");
  EXPECT_EQ(printed(output::Format::JSON, reply, false),
            "{\n  \"sync\": {\n    \"measured_at\": \"2026-09-20T08:00:00Z\",\n    \"pending_bytes\": 0,\n"
            "    \"percent\": 100\n  },\n  \"volume\": {\n    \"name\": \"v\"\n  }\n}\n");
  EXPECT_EQ(printed(output::Format::Plain, reply, false),
            "sync.measured_at\t2026-09-20T08:00:00Z\nsync.pending_bytes\t0\nsync.percent\t100\nvolume.name\tv\n");
  // Not an object: no rows in a table, the value itself otherwise.
  EXPECT_EQ(printed(output::Format::Table, json::array({1, 2}), false), "");
  EXPECT_EQ(printed(output::Format::Plain, json::array({1, 2}), false), "\t1,2\n");
  EXPECT_EQ(printed(output::Format::JSON, json(), false), "null\n");
}

TEST(PrintStatus, PlainSortsByTheWholeKey) {
  json errors = json::array();
  for (int i = 0; i <= 10; ++i) errors.push_back({{"m", "e" + std::to_string(i)}});
  std::string out = printed(output::Format::Plain, json{{"errors", errors}}, false);
  EXPECT_EQ(out,
            "errors.0.m\te0\nerrors.1.m\te1\nerrors.10.m\te10\nerrors.2.m\te2\nerrors.3.m\te3\nerrors.4.m\te4\n"
            "errors.5.m\te5\nerrors.6.m\te6\nerrors.7.m\te7\nerrors.8.m\te8\nerrors.9.m\te9\n");
}

}  // namespace
}  // namespace vorn::cmd
