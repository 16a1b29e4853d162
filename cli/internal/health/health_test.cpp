#include "cli/internal/health/health.hpp"

#include <gtest/gtest.h>

#include "tests/support/status_cases.hpp"

namespace vorn::health {
namespace {

using json = nlohmann::json;
using testsupport::healthyStatus;
using testsupport::kStatusNow;

// Each reply arrives at kStatusNow and is judged once the refresh that
// brought it has ended (a slow neighbour's answer included).
TEST(Health, EveryReplyOfTheTable) {
  for (const auto& c : testsupport::statusCases()) {
    EXPECT_FALSE(stale(kStatusNow, kStatusNow + c.neighbourTakes)) << c.name;
    const Verdict v = read(c.status.value_or(json()), kStatusNow, testsupport::kStatusVolume);
    EXPECT_EQ(v.name(), c.verdict) << c.name;
    EXPECT_EQ(v.synced(), c.verdict == "synced") << c.name;
    if (!c.shows.empty()) {
      const auto* stalled = std::get_if<Stalled>(&v.state);
      const auto* stopped = std::get_if<NotRunning>(&v.state);
      const std::string said = stalled ? stalled->reason : stopped ? stopped->problem : std::string();
      EXPECT_NE(said.find(c.shows), std::string::npos) << c.name << ": " << said;
    }
  }
}

// A write-back state is trouble unless it says the write-back works or that
// nothing waits, in any letter case; trouble is told in its own words.
TEST(Health, WritebackStates) {
  for (const char* fine : {"busy", "quiet", "uploading", "idle", "synced", "clean", "", "BUSY", "Idle", " quiet ",
                           "idle\n", "\tquiet\r\n", "\n", "synced\v\f"})
    EXPECT_EQ(writebackState(json(fine)), WritebackState::working) << fine;
  EXPECT_EQ(writebackState(json()), WritebackState::unsaid);
  // A state that is no text is unknown, neither fine nor trouble in words.
  for (const json& unreadable : {json(5), json(true), json::array({"failed"}), json{{"name", "stalled"}}}) {
    EXPECT_EQ(writebackState(unreadable), WritebackState::unreadable) << unreadable.dump();
    EXPECT_EQ(writebackTrouble({{"state", unreadable}}), "") << unreadable.dump();
  }
  for (const char* bad : {"failed", "refused", "error", "stalled", "Stalled", "ERROR", "paused-by-operator"})
    EXPECT_EQ(writebackState(json(bad)), WritebackState::troubled) << bad;
  EXPECT_EQ(writebackTrouble({{"state", "refused"}, {"last_error", "403 AccessDenied"}}),
            "write-back refused: 403 AccessDenied");
  EXPECT_EQ(writebackTrouble({{"state", "failed"}, {"last_error", ""}}), "write-back failed");
  EXPECT_EQ(writebackTrouble({{"state", "failed"}, {"last_error", json::object({{"code", 7}})}}),
            "write-back failed: {\"code\":7}");
  EXPECT_EQ(writebackTrouble({{"state", "busy"}, {"last_error", "an old one"}}), "");
  EXPECT_EQ(writebackTrouble(json::object()), "");
}

TEST(Health, StaleTwoRefreshesAfterArrival) {
  using std::chrono::seconds;
  EXPECT_FALSE(stale(kStatusNow, kStatusNow));
  EXPECT_FALSE(stale(kStatusNow, kStatusNow + seconds(25)));
  EXPECT_FALSE(stale(kStatusNow, kStatusNow + 2 * kRefreshEvery));
  EXPECT_TRUE(stale(kStatusNow, kStatusNow + 2 * kRefreshEvery + std::chrono::milliseconds(1)));
  EXPECT_TRUE(stale(kStatusNow, kStatusNow + seconds(21), seconds(10)));
}

// The reply's ages count back from when it arrived, not from when it is
// looked at: a reply that waited for a slow neighbour keeps its age.
TEST(Health, AgesCountFromArrival) {
  json s = healthyStatus();
  s["sync"].erase("measured_at");
  s["appliance"]["age_seconds"] = 3599;
  const Verdict v = read(s, kStatusNow);
  EXPECT_TRUE(v.synced());
  EXPECT_EQ(v.at, kStatusNow - std::chrono::seconds(3599));
  s["appliance"]["age_seconds"] = 3601;
  EXPECT_EQ(read(s, kStatusNow).state, State(Unknown{"the reading is old", true}));
}

TEST(Health, FiguresReadStrictly) {
  struct Case {
    json value;
    Digits digits;
    std::optional<double> want;
    bool present;
  };
  const Case cases[] = {
      {json(), Digits::no, std::nullopt, false},
      {12, Digits::no, 12, true},
      {12.5, Digits::no, 12.5, true},
      {0, Digits::no, 0, true},
      {-1, Digits::no, std::nullopt, true},
      {1e300, Digits::no, std::nullopt, true},
      {101, Digits::no, std::nullopt, true},  // past the range of 100
      {"12", Digits::no, std::nullopt, true},
      {"12", Digits::yes, 12, true},
      {"", Digits::yes, std::nullopt, true},
      {"-12", Digits::yes, std::nullopt, true},
      {"1e3", Digits::yes, std::nullopt, true},
      {" 12", Digits::yes, std::nullopt, true},
      {"99999999999999999999", Digits::yes, std::nullopt, true},
      {"0.0", Digits::yes, 0, true},
      {"12.5", Digits::yes, 12.5, true},
      {"12.5", Digits::no, std::nullopt, true},
      {"12.", Digits::yes, std::nullopt, true},
      {".5", Digits::yes, std::nullopt, true},
      {"1.2.3", Digits::yes, std::nullopt, true},
      {"100.0", Digits::yes, 100, true},
      {"100.5", Digits::yes, std::nullopt, true},  // past the range of 100
      {true, Digits::yes, std::nullopt, true},
      {json::array({1}), Digits::yes, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const Figure f = figure(json{{"k", c.value}}, "k", 100, c.digits);
    EXPECT_EQ(f.value, c.want) << c.value.dump();
    EXPECT_EQ(f.present, c.present) << c.value.dump();
    EXPECT_EQ(f.unknown(), c.present && !c.want) << c.value.dump();
  }
  EXPECT_TRUE(figure(json(5), "k", 100).missing());
}

TEST(Health, WhatAVerdictCarries) {
  json s = healthyStatus();
  Verdict v = read(s, kStatusNow);
  // The reading's moment is the oldest the status gives: the measurement
  // 10 s ago, before the appliance's report 5 s ago.
  EXPECT_EQ(v.at, kStatusNow - std::chrono::seconds(10));

  s["appliance"]["pending_bytes"] = 5000;
  s["sync"]["writeback"] = {{"backlog_blocks", 2}, {"backlog_bytes", 7000}};
  s["offsite"]["percent"] = 100;
  s["sync"]["percent"] = 97.5;
  EXPECT_EQ(read(s, kStatusNow).state, State(Uploading{97.5, 7000}));
  // Something waits, so the share uploaded is below 100% whatever it says.
  s["sync"].erase("percent");
  EXPECT_EQ(read(s, kStatusNow).state, State(Uploading{99, 7000}));
  s["offsite"].erase("percent");
  EXPECT_EQ(read(s, kStatusNow).state, State(Uploading{std::nullopt, 7000}));

  s = healthyStatus();
  s["appliance"] = {{"connected", false}, {"pending_bytes", 5368709120}};
  EXPECT_EQ(read(s, kStatusNow).state, State(NotRunning{5368709120, false, ""}));
  s["appliance"]["pending_bytes"] = -4;
  EXPECT_EQ(read(s, kStatusNow).state, State(NotRunning{std::nullopt, false, ""}));
  s["appliance"] = {{"connected", true}, {"online", 0}};
  EXPECT_EQ(read(s, kStatusNow).state, State(NotRunning{0, true, ""}));
  // Connected is the JSON value true, never a 1.
  s["appliance"] = {{"connected", 1}, {"online", false}};
  EXPECT_EQ(read(s, kStatusNow).state, State(NotRunning{0, false, ""}));

  // Not running keeps what else is wrong: its errors and a stalled write-back.
  s = healthyStatus();
  s["appliance"] = {{"connected", true}, {"online", false}, {"pending_bytes", 40000000000}};
  s["sync"]["writeback"] = {{"backlog_blocks", 9000}, {"backlog_bytes", 40000000000}, {"state", "stalled"}};
  s["sync"]["errors"] = {"store refused: 403"};
  EXPECT_EQ(read(s, kStatusNow).state, State(NotRunning{40000000000, true, "store refused: 403; write-back stalled"}));

  s = healthyStatus();
  s["sync"]["errors"] = {"403 Forbidden from the store", {{"message", "retrying"}}, ""};
  EXPECT_EQ(read(s, kStatusNow).state,
            State(Stalled{"403 Forbidden from the store; retrying; an error without a message"}));
  s = healthyStatus();
  s["sync"]["offline_seconds"] = 3600;
  s["sync"]["buffer_percent"] = 100;
  s["sync"]["disk_low"] = true;
  s["sync"]["writeback"]["state"] = "error";
  EXPECT_EQ(read(s, kStatusNow).state,
            State(Stalled{"write-back error; appliance offline; offline buffer full; disk low"}));

  // A reply that names no volume is taken as the one asked about; one that
  // names a volume must name that one.
  s = healthyStatus();
  s.erase("volume");
  EXPECT_TRUE(read(s, kStatusNow).synced());
  EXPECT_TRUE(read(s, kStatusNow, testsupport::kStatusVolume).synced());
  s["volume"] = {{"id", "1012"}};
  EXPECT_TRUE(read(s, kStatusNow, testsupport::kStatusVolume).synced());
  EXPECT_EQ(read(s, kStatusNow, 1010).state, State(Unknown{"the status is of another volume"}));
  // Whose it is by the one rule: the id, and the name only where it gives
  // no id (text::ofAnotherVolume).
  const struct {
    json volume;
    std::string name;
    bool ours;
  } whose[] = {
      {{{"id", 1012}, {"name", "papers"}}, "docs", true},  // renamed: the id decides
      {{{"id", "01012"}}, "docs", true},
      {{{"id", 1012.0}}, "docs", true},
      {{{"id", 1010}, {"name", "docs"}}, "docs", false},
      {{{"name", "docs"}}, "docs", true},
      {{{"name", "vault"}}, "docs", false},
      {{{"id", "x"}, {"name", "vault"}}, "docs", false},
      {{{"name", "vault"}}, "", true},  // no name to judge it by
  };
  for (const auto& c : whose) {
    s["volume"] = c.volume;
    EXPECT_EQ(read(s, kStatusNow, testsupport::kStatusVolume, c.name).synced(), c.ours) << c.volume.dump();
    if (!c.ours)
      EXPECT_EQ(read(s, kStatusNow, testsupport::kStatusVolume, c.name).state,
                State(Unknown{"the status is of another volume"}));
  }

  s = healthyStatus();
  s["sync"]["measured_at"] = "2026-12-14T10:01:00Z";
  s["sync"].erase("age_seconds");
  const Verdict old = read(s, kStatusNow);
  EXPECT_EQ(old.state, State(Unknown{"the reading is old", true}));
  EXPECT_EQ(old.at, kStatusNow - std::chrono::seconds(3660));
  // Exactly as old as the bound allows still counts.
  s["sync"]["measured_at"] = "2026-12-14T10:02:00Z";
  EXPECT_TRUE(read(s, kStatusNow).synced());
}

TEST(Health, WaitingBytes) {
  json s = healthyStatus();
  EXPECT_EQ(waitingBytes(s), 0);
  s["appliance"]["pending_bytes"] = "300";
  s["sync"]["pending_bytes"] = 200;
  s["sync"]["writeback"]["backlog_bytes"] = 100;
  EXPECT_EQ(waitingBytes(s), 300);
  s["sync"]["pending_bytes"] = "400";  // a number written as text is that number
  EXPECT_EQ(waitingBytes(s), 400);
  s["sync"]["pending_bytes"] = "400 B";
  EXPECT_EQ(waitingBytes(s), std::nullopt);
  EXPECT_EQ(waitingBytes(json::object()), 0);

  // The backlog's bytes count whatever the blocks say; missing is none.
  s = healthyStatus();
  s["sync"]["writeback"] = {{"backlog_blocks", 0}, {"backlog_bytes", 4096}};
  EXPECT_EQ(waitingBytes(s), 4096);
  s["sync"]["writeback"] = {{"backlog_bytes", "lots"}};
  EXPECT_EQ(waitingBytes(s), std::nullopt);
  s["sync"]["writeback"] = {{"backlog_blocks", 1}, {"backlog_bytes", 4096}};
  EXPECT_EQ(waitingBytes(s), 4096);
  s["sync"]["writeback"] = {{"backlog_blocks", 1}};
  EXPECT_EQ(waitingBytes(s), std::nullopt);
  // The offline buffer's bytes wait too.
  s["sync"]["writeback"] = {{"backlog_bytes", 4096}};
  s["sync"]["buffer_bytes"] = 5000000000;
  EXPECT_EQ(waitingBytes(s), 5000000000);
  s["sync"]["buffer_bytes"] = -1;
  EXPECT_EQ(waitingBytes(s), std::nullopt);
  // Data said to wait with no byte count of it: how much is unknown.
  s = healthyStatus();
  s["sync"]["active"] = true;
  EXPECT_EQ(waitingBytes(s), std::nullopt);
  s["appliance"]["pending_bytes"] = 300;
  EXPECT_EQ(waitingBytes(s), 300);
  s = healthyStatus();
  s["appliance"].erase("pending_bytes");
  s["sync"].erase("pending_bytes");
  s["sync"]["writeback"] = {{"state", "idle"}};
  EXPECT_EQ(waitingBytes(s), 0);
}

// Each member that says data waits beside the pending figures, whatever
// the others say or leave out; at rest, missing or unreadable, none does.
TEST(Health, WhatSaysDataWaits) {
  struct Case {
    const char* path;
    json value;
    std::optional<std::string_view> says;
  };
  const Case cases[] = {
      {"/sync/writeback/backlog_blocks", 3, "sync.writeback.backlog_blocks"},
      {"/sync/writeback/backlog_blocks", "3", "sync.writeback.backlog_blocks"},
      {"/sync/writeback/backlog_blocks", 0.5, std::nullopt},
      {"/sync/writeback/backlog_bytes", 4096, "sync.writeback.backlog_bytes"},
      {"/sync/writeback/backlog_bytes", "lots", std::nullopt},
      {"/sync/writeback/oldest_unuploaded_seconds", 3600, "sync.writeback.oldest_unuploaded_seconds"},
      {"/sync/writeback/oldest_unuploaded_seconds", 0, std::nullopt},
      {"/sync/active", true, "sync.active"},
      {"/sync/active", 1, "sync.active"},  // never healthier than it is said
      {"/sync/active", false, std::nullopt},
      {"/sync/active", "no", std::nullopt},
      {"/sync/buffer_bytes", 5000000000, "sync.buffer_bytes"},
      {"/sync/buffer_bytes", 0, std::nullopt},
      {"/sync/buffer_percent", 60, "sync.buffer_percent"},
      {"/sync/buffer_percent", 0, std::nullopt},
      {"/sync/pending_is_measured", false, "sync.pending_is_measured"},
      {"/sync/pending_is_measured", 0, "sync.pending_is_measured"},
      {"/sync/pending_is_measured", true, std::nullopt},
      {"/sync/pending_is_measured", "maybe", std::nullopt},
  };
  EXPECT_EQ(dataWaits(healthyStatus()), std::nullopt);
  EXPECT_EQ(dataWaits(json::object()), std::nullopt);
  for (const Case& c : cases) {
    json s = healthyStatus();
    s["sync"]["writeback"].erase("backlog_blocks");  // whatever it says or lacks
    s[json::json_pointer(c.path)] = c.value;
    EXPECT_EQ(dataWaits(s), c.says) << c.path << " " << c.value.dump();
  }
}

TEST(Health, WritebackWaits) {
  struct Case {
    json writeback;
    std::optional<bool> waits;
  };
  const Case cases[] = {
      {json::object(), false},
      {{{"state", "idle"}}, false},
      {{{"backlog_blocks", 0}, {"backlog_bytes", 0}, {"oldest_unuploaded_seconds", 0}}, false},
      {{{"backlog_blocks", 12}}, true},
      {{{"backlog_bytes", 524288000}, {"oldest_unuploaded_seconds", 3600}}, true},
      {{{"backlog_blocks", 0}, {"backlog_bytes", 4096}}, true},
      {{{"backlog_blocks", 0}, {"oldest_unuploaded_seconds", 1}}, true},
      {{{"backlog_blocks", -1}}, std::nullopt},
      {{{"backlog_blocks", 0.5}}, std::nullopt},  // not a whole count of blocks
      {{{"backlog_blocks", "0.5"}}, std::nullopt},
      {{{"backlog_blocks", 2.0}}, true},
      {{{"backlog_bytes", "lots"}}, std::nullopt},
      {{{"backlog_blocks", 12}, {"oldest_unuploaded_seconds", -5}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(writebackWaits(c.writeback), c.waits) << c.writeback.dump();
}

// A reply that says data waits reads as uploading with what its figures say
// of it: the bytes where a count says how many, the share below 100%.
TEST(Health, DataThatWaitsIsUploading) {
  json s = healthyStatus();
  s["sync"]["writeback"] = {{"state", "idle"}, {"backlog_bytes", 524288000}, {"oldest_unuploaded_seconds", 3600}};
  EXPECT_EQ(read(s, kStatusNow).state, State(Uploading{99, 524288000}));

  s = healthyStatus();
  s["appliance"].erase("pending_bytes");
  s["sync"].erase("pending_bytes");
  s["sync"]["active"] = true;
  EXPECT_EQ(read(s, kStatusNow).state, State(Uploading{99, std::nullopt}));
  s["sync"]["active"] = false;
  s["sync"]["buffer_bytes"] = 5000000000;
  s["sync"]["buffer_percent"] = 60;
  EXPECT_EQ(read(s, kStatusNow).state, State(Uploading{99, 5000000000}));

  s = healthyStatus();
  s["sync"]["pending_is_measured"] = false;
  s["sync"].erase("percent");
  s["offsite"].erase("percent");
  EXPECT_EQ(read(s, kStatusNow).state, State(Uploading{std::nullopt, std::nullopt}));

  // A figure of what waits that cannot be read is said, never taken as none.
  s = healthyStatus();
  s["sync"]["writeback"]["oldest_unuploaded_seconds"] = -5;
  EXPECT_EQ(read(s, kStatusNow).state, State(Unknown{"sync.writeback.oldest_unuploaded_seconds unreadable"}));
  s = healthyStatus();
  s["sync"]["writeback"]["backlog_blocks"] = 0.5;  // not a whole count of blocks
  EXPECT_EQ(read(s, kStatusNow).state, State(Unknown{"sync.writeback.backlog_blocks unreadable"}));
  s = healthyStatus();
  s["sync"]["buffer_bytes"] = "5 GB";
  EXPECT_EQ(read(s, kStatusNow).state, State(Unknown{"sync.buffer_bytes unreadable"}));

  // Not running keeps what waits in the buffer.
  s = healthyStatus();
  s["appliance"] = {{"connected", false}, {"online", false}};
  s["sync"]["buffer_bytes"] = 5000000000;
  EXPECT_EQ(read(s, kStatusNow).state, State(NotRunning{5000000000, false, ""}));
}

}  // namespace
}  // namespace vorn::health
