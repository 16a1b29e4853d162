// One table of volume status replies, each with the health verdict it must
// give, arrived at kStatusNow. The reader's tests, the command line's rows
// and the desktop app's views and menu-bar panel all run through it, so that
// the same reply says the same thing everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/text/moment.hpp"

namespace vorn::testsupport {

// 2026-12-14T11:02:00Z.
inline const std::chrono::system_clock::time_point kStatusNow =
    std::chrono::system_clock::time_point(std::chrono::seconds(1797246120));

// The volume every reply of the table is asked about.
inline constexpr std::int64_t kStatusVolume = 1012;

struct StatusCase {
  std::string name;
  std::optional<nlohmann::json> status;  // absent: the status request failed
  std::string verdict;                   // as health::Verdict::name() says it
  // A figure the command line cannot read and so prints as "unknown".
  bool unreadable = false;
  // How long after this reply another volume's status answers, in the same
  // refresh of the desktop app: the verdict is given once that one has.
  std::chrono::seconds neighbourTakes{0};
  // Words every client shows for this reply (a write-back's state and its
  // last error); empty when none are asked for.
  std::string shows = {};
};

// A healthy reply of volume kStatusVolume: online, nothing waiting
// anywhere, measured 10 s ago.
inline nlohmann::json healthyStatus() {
  return nlohmann::json::parse(R"({
    "volume": {"id": 1012, "name": "alpha"},
    "appliance": {"connected": true, "online": true, "appliances": 1, "pending_bytes": 0,
                  "cache_bytes": 5368709120, "age_seconds": 5, "errors": []},
    "offsite": {"percent": 100, "stored_bytes": 1000000},
    "sync": {"percent": 100, "pending_bytes": 0, "pending_is_measured": true, "errors": [],
             "measured_at": "2026-12-14T11:01:50Z", "age_seconds": 10,
             "writeback": {"backlog_blocks": 0, "backlog_bytes": 0, "state": "idle"}}
  })");
}

// A healthy reply of volume `id` that is current by any clock: its moments
// are given as ages (0 s), none as a date.
inline nlohmann::json syncedStatus(std::int64_t id) {
  nlohmann::json s = healthyStatus();
  s["volume"]["id"] = id;
  s["sync"].erase("measured_at");
  s["sync"]["age_seconds"] = 0;
  s["appliance"]["age_seconds"] = 0;
  return s;
}

// The healthy reply of whichever volume a `volumes.status` call asks about.
inline nlohmann::json syncedStatusAsked(const nlohmann::json& params) {
  const auto id = params.find("volume_id");
  return syncedStatus(id != params.end() && id->is_number_integer() ? id->get<std::int64_t>() : 0);
}

// `status` as the service would send it at `now` about volume `id`, for a
// run against the real clock: each dated moment the verdict reads moves by
// as much as `now` is past kStatusNow, spelled as before, and the table's
// volume id becomes `id`.
inline nlohmann::json servedAt(nlohmann::json status, std::chrono::system_clock::time_point now, std::int64_t id) {
  if (!status.is_object()) return status;
  auto member = [&](const char* section, const char* key) -> nlohmann::json* {
    const auto s = status.find(section);
    if (s == status.end() || !s->is_object()) return nullptr;
    const auto k = s->find(key);
    return k == s->end() ? nullptr : &*k;
  };
  auto move = [&](nlohmann::json* v) {
    if (!v || !v->is_string()) return;
    const std::string was = v->get<std::string>();
    // Only "YYYY-MM-DDTHH:MM:SSZ", in either case, and the same with "+0000".
    const bool compact = was.size() == 24 && was.ends_with("+0000");
    const auto m = text::parseMoment(was, {.compactOffset = true});
    if (!m || (was.size() != 20 && !compact)) return;
    const std::time_t t = std::chrono::system_clock::to_time_t(m->timePoint() + (now - kStatusNow));
    std::tm tm{};
    char buf[32];
    if (!::gmtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) != 20) return;
    buf[10] = was[10];
    buf[19] = was[19];
    *v = compact ? std::string(buf, 19) + "+0000" : std::string(buf);
  };
  move(member("sync", "measured_at"));
  move(member("appliance", "last_seen"));
  if (nlohmann::json* v = member("volume", "id"); v && *v == kStatusVolume) *v = id;
  return status;
}

inline std::vector<StatusCase> statusCases() {
  using json = nlohmann::json;
  std::vector<StatusCase> cases;
  auto with = [](const char* path, json value) {
    json s = healthyStatus();
    json::json_pointer p(path);
    if (value.is_discarded())
      s[p.parent_pointer()].erase(p.back());
    else
      s[p] = std::move(value);
    return s;
  };
  const json missing(json::value_t::discarded);
  cases.push_back({"healthy", healthyStatus(), "synced"});

  // Each figure that decides "synced": missing, text, negative, huge.
  struct Figure {
    const char* path;
    const char* missingVerdict;  // the reply without it
    const char* digitsVerdict;   // the reply with it as a text of digits
    bool digitsUnreadable;       // the command line prints those digits as "unknown"
    bool printed;                // the command line prints the figure
  };
  const Figure figures[] = {
      // A figure the status leaves out counts as 0.
      {"/appliance/pending_bytes", "synced", "uploading", false, false},
      {"/sync/pending_bytes", "synced", "uploading", false, true},
      // None said is none waiting; blocks wait and no byte count says how much.
      {"/sync/writeback/backlog_blocks", "synced", "unknown", true, true},
      {"/sync/percent", "synced", "uploading", false, true},
      {"/offsite/percent", "synced", "uploading", false, false},
  };
  for (const Figure& f : figures) {
    const std::string at = std::string(f.path) + " ";
    const bool percent = std::string_view(f.path).ends_with("percent");
    cases.push_back({at + "missing", with(f.path, missing), f.missingVerdict});
    cases.push_back({at + "digits", with(f.path, percent ? "60" : "734003200"), f.digitsVerdict, f.digitsUnreadable});
    cases.push_back({at + "text", with(f.path, "lots"), "unknown", f.printed});
    cases.push_back({at + "negative", with(f.path, -1), "unknown", f.printed});
    cases.push_back({at + "huge", with(f.path, percent ? 1e308 : 1e300), "unknown", f.printed});
  }
  // The backlog's bytes are read whatever the blocks say: bytes waiting are
  // bytes waiting, and a count that cannot be read is not none.
  {
    const std::pair<const char*, json> bytes[] = {
        {"missing", missing}, {"digits", "734003200"}, {"text", "lots"}, {"negative", -1}, {"huge", 1e300}};
    for (const auto& [what, value] : bytes) {
      const std::string at = std::string("/sync/writeback/backlog_bytes ") + what;
      const bool read = std::string_view(what) == "digits";
      const bool none = std::string_view(what) == "missing";
      cases.push_back({at + ", no block waiting", with("/sync/writeback/backlog_bytes", value),
                       none ? "synced" : read ? "uploading" : "unknown", !none && !read});
      json s = with("/sync/writeback/backlog_bytes", value);
      s["sync"]["writeback"]["backlog_blocks"] = 12;
      cases.push_back({at + ", blocks waiting", s, read ? "uploading" : "unknown", !read});
    }
  }
  cases.push_back({"percent past 100", with("/sync/percent", 250), "unknown", true});
  cases.push_back({"bytes pending", with("/appliance/pending_bytes", 5368709120), "uploading"});
  cases.push_back({"write-back backlog", with("/sync/writeback", json{{"backlog_blocks", 12}, {"backlog_bytes", 50331648},
                                                                     {"state", "uploading"}}),
                   "uploading"});
  {
    json s = with("/sync/percent", 60);
    s["offsite"]["percent"] = 60;
    cases.push_back({"below 100 percent", s, "uploading"});
    s["sync"]["errors"] = {"403 Forbidden from the store"};
    cases.push_back({"store refuses uploads", s, "stalled"});
  }
  cases.push_back({"appliance errors", with("/appliance/errors", json{"disk full"}), "stalled"});
  cases.push_back({"write-back stalled",
                   with("/sync/writeback", json{{"backlog_bytes", 50331648}, {"state", "stalled"}}), "stalled"});
  cases.push_back({"measured three days ago", with("/sync/measured_at", "2026-12-11T11:02:00Z"), "unknown"});
  {
    json s = with("/sync/measured_at", "2019-03-01T08:00:00Z");
    s["sync"].erase("age_seconds");
    cases.push_back({"measured in 2019", s, "unknown"});
  }
  cases.push_back({"appliance last seen long ago", with("/appliance/age_seconds", 86400), "unknown"});
  // Appliances report at their own pace: minutes are normal, hours are not.
  cases.push_back({"appliance reports 31 s old", with("/appliance/age_seconds", 31), "synced"});
  cases.push_back({"appliance reports 5 min old", with("/appliance/age_seconds", 300), "synced"});
  cases.push_back({"appliance reports 2 h old", with("/appliance/age_seconds", 7200), "unknown"});
  {
    json s = with("/sync/age_seconds", 7200);
    s["sync"]["measured_at"] = "2026-12-14T09:02:00Z";
    cases.push_back({"measured 2 h ago", s, "unknown"});
  }
  // A moment the rows only show decides nothing when it cannot be read.
  cases.push_back({"measured_at unreadable", with("/sync/measured_at", "yesterday"), "synced"});
  {
    json s = healthyStatus();
    s["appliance"] = {{"connected", false}, {"online", false}, {"pending_bytes", 5368709120}, {"cache_bytes", 5368709120}};
    cases.push_back({"stopped, holding data", s, "not running"});
    s["appliance"]["pending_bytes"] = 0;
    s["sync"]["writeback"]["backlog_bytes"] = 0;
    cases.push_back({"stopped, nothing held", s, "not running"});
    s["appliance"] = {{"connected", true}, {"online", false}, {"pending_bytes", 0}};
    cases.push_back({"connecting", s, "not running"});
  }
  cases.push_back({"fresh volume, no appliance",
                   json::parse(R"({"appliance": {"connected": false, "appliances": 0, "pending_bytes": 0, "errors": []},
                                   "sync": {"pending_bytes": 0, "errors": [], "measured_at": "2026-12-14T11:02:00Z",
                                            "age_seconds": 0}})"),
                   "not running"});
  cases.push_back({"online as text", with("/appliance/online", "true"), "not running"});
  // Online and connected are the JSON value true, never a 1.
  cases.push_back({"online as 1", with("/appliance/online", 1), "not running"});
  {
    json s = with("/appliance/online", 1);
    s["appliance"]["connected"] = 1;
    cases.push_back({"online and connected as 1", s, "not running"});
  }

  // What a healthy reply may leave out: its moments, its volume and sync
  // sections. The appliance online with nothing pending is the evidence.
  {
    json s = healthyStatus();
    s["sync"].erase("measured_at");
    s["sync"].erase("age_seconds");
    s["appliance"].erase("age_seconds");
    cases.push_back({"no moment", s, "synced"});
  }
  cases.push_back({"no volume section", with("/volume", missing), "synced"});
  cases.push_back({"no sync section", with("/sync", missing), "synced"});
  cases.push_back({"the appliance alone",
                   json::parse(R"({"appliance": {"online": true, "pending_bytes": 0}})"), "synced"});
  cases.push_back({"online, nothing else said", json::parse(R"({"appliance": {"online": true}})"), "synced"});

  // Healthy readings as the service may spell them: a write-back section
  // without its block count, a state word that is not shown, bytes counted while
  // no block waits, no pending figure, a moment in lower case.
  cases.push_back({"write-back without backlog_blocks", with("/sync/writeback", json{{"state", "idle"}}), "synced"});
  for (const char* state : {"clean", "synced"})
    cases.push_back({std::string("write-back ") + state + ", nothing waiting",
                     with("/sync/writeback/state", state), "synced"});
  // A state that is no text cannot be read: unknown, never synced.
  for (const json& state : {json(3), json{{"name", "stalled"}}, json(true), json::array({"idle"})})
    cases.push_back({"write-back state " + state.dump(), with("/sync/writeback/state", state), "unknown", true});
  // A state that says the write-back works, or that nothing waits, in any
  // letter case: what waits is read from the figures.
  for (const char* state : {"busy", "Quiet", "UPLOADING", "IDLE", "Synced", "", " idle "})
    cases.push_back({std::string("write-back \"") + state + "\", nothing waiting", with("/sync/writeback/state", state),
                     "synced"});
  cases.push_back({"write-back without a state", with("/sync/writeback/state", missing), "synced"});
  // Any other state is trouble, said in its own words with its last error.
  {
    struct Trouble {
      const char* state;
      json lastError;
      const char* shows;
    };
    const Trouble troubles[] = {
        {"failed", missing, "failed"},
        {"refused", "403 AccessDenied", "refused: 403 AccessDenied"},
        {"Error", "store unreachable", "Error: store unreachable"},
        {"STALLED", missing, "STALLED"},
        {"wobbly", "", "wobbly"},
    };
    for (const Trouble& t : troubles) {
      json s = with("/sync/writeback/state", t.state);
      if (!t.lastError.is_discarded()) s["sync"]["writeback"]["last_error"] = t.lastError;
      StatusCase c{std::string("write-back \"") + t.state + "\"", s, "stalled"};
      c.shows = t.shows;
      cases.push_back(c);
    }
    json offline = with("/sync/writeback/state", "refused");
    offline["sync"]["writeback"]["last_error"] = "403 AccessDenied";
    offline["appliance"]["online"] = false;
    StatusCase c{"write-back refused, appliance not online", offline, "not running"};
    c.shows = "refused: 403 AccessDenied";
    cases.push_back(c);
  }
  cases.push_back({"no appliance.pending_bytes, every other figure 0", with("/appliance/pending_bytes", missing),
                   "synced"});
  {
    // Every member that could say data waits, at rest.
    json s = healthyStatus();
    s["sync"]["active"] = false;
    s["sync"]["buffer_percent"] = 0;
    s["sync"]["buffer_bytes"] = 0;
    s["sync"]["writeback"]["oldest_unuploaded_seconds"] = 0;
    cases.push_back({"nothing running, buffer empty, no write waiting", s, "synced"});
  }
  cases.push_back({"measured_at in lower case", with("/sync/measured_at", "2026-12-14t11:01:50z"), "synced"});
  cases.push_back({"measured_at with the offset +0000", with("/sync/measured_at", "2026-12-14T11:01:50+0000"), "synced"});
  {
    json s = with("/sync/measured_at", "2026-12-11T11:02:00+0000");
    s["sync"].erase("age_seconds");
    cases.push_back({"measured three days ago, offset +0000", s, "unknown"});
  }
  // Numbers written as text read as the numbers they write.
  {
    const std::pair<const char*, const char*> texts[] = {
        {"/sync/buffer_percent", "0.0"}, {"/sync/buffer_percent", "0"}, {"/sync/pending_bytes", "0"},
        {"/sync/percent", "100"},        {"/sync/buffer_bytes", "0"},   {"/appliance/pending_bytes", "0.0"},
        {"/sync/age_seconds", "10"},     {"/offsite/percent", "100.0"},
    };
    for (const auto& [path, value] : texts)
      cases.push_back({std::string(path) + " \"" + value + "\" as text", with(path, value), "synced"});
    json all = healthyStatus();
    all["sync"]["buffer_percent"] = "0.0";
    all["sync"]["buffer_bytes"] = "0";
    all["sync"]["pending_bytes"] = "0";
    all["sync"]["percent"] = "100";
    all["sync"]["measured_at"] = "2026-12-14T11:01:50+0000";
    cases.push_back({"every figure as text, offset +0000", all, "synced"});
    cases.push_back({"buffer 5% full, as text", with("/sync/buffer_percent", "5"), "uploading"});
    cases.push_back({"percent 60, as text with a fraction", with("/sync/percent", "60.5"), "uploading"});
    cases.push_back({"buffer full, as text", with("/sync/buffer_percent", "100"), "stalled"});
    cases.push_back({"offline for an hour, as text", with("/sync/offline_seconds", "3600"), "stalled"});
    cases.push_back({"a number with a trailing point", with("/sync/pending_bytes", "0."), "unknown", true});
  }
  {
    json s = with("/sync/measured_at", "2026-12-11t11:02:00z");
    s["sync"].erase("age_seconds");
    cases.push_back({"measured three days ago, in lower case", s, "unknown"});
  }
  // A neighbour's status that answers 25 s later leaves this one current.
  {
    StatusCase slow{"one slow neighbour", healthyStatus(), "synced"};
    slow.neighbourTakes = std::chrono::seconds(25);
    cases.push_back(slow);
  }

  // Healthy in every figure, and yet something present says otherwise: it
  // is not current, not of this volume, or says something is wrong.
  cases.push_back({"never measured", with("/sync/never_measured", true), "unknown"});
  {
    json s = with("/sync/measured_at", "2099-01-01T00:00:00Z");
    s["sync"].erase("age_seconds");
    s["appliance"].erase("age_seconds");
    s["appliance"]["last_seen"] = "2099-01-01T00:00:00Z";
    cases.push_back({"dated in 2099", s, "unknown"});
    json late = with("/appliance/last_seen", "2099-01-01T00:00:00Z");
    late["appliance"].erase("age_seconds");
    cases.push_back({"appliance last seen in 2099", late, "unknown"});
    json skew = with("/sync/measured_at", "2026-12-14T11:02:30Z");
    skew["sync"]["age_seconds"] = 0;
    cases.push_back({"dated within the clock skew", skew, "synced"});
  }
  cases.push_back({"an empty error text", with("/sync/errors", json{""}), "stalled"});
  cases.push_back({"an error with an empty message", with("/appliance/errors", json::parse(R"([{"message": ""}])")),
                   "stalled"});
  cases.push_back({"offline for an hour", with("/sync/offline_seconds", 3600), "stalled"});
  cases.push_back({"buffer full", with("/sync/buffer_percent", 100), "stalled"});
  cases.push_back({"disk low", with("/sync/disk_low", true), "stalled"});
  cases.push_back({"write-back in error", with("/sync/writeback/state", "error"), "stalled"});
  {
    json s = healthyStatus();
    s["sync"]["offline_seconds"] = 3600;
    s["sync"]["buffer_percent"] = 100;
    s["sync"]["disk_low"] = true;
    s["sync"]["writeback"]["state"] = "error";
    cases.push_back({"offline, buffer full, disk low", s, "stalled"});
  }
  cases.push_back({"online, not connected", with("/appliance/connected", false), "unknown"});
  cases.push_back({"online, no appliance", with("/appliance/appliances", 0), "unknown"});
  cases.push_back({"another volume's status", with("/volume/id", 1010), "unknown"});
  {
    // Named by "volume_id" alone, as the agent's own results name a volume.
    json s = healthyStatus();
    s["volume"] = {{"volume_id", 1010}};
    cases.push_back({"another volume's status, by volume_id", s, "unknown"});
  }
  {
    json s = healthyStatus();
    s["appliance"] = {{"connected", true}, {"online", false}, {"appliances", 1}, {"pending_bytes", 40000000000}};
    s["sync"]["writeback"] = {{"backlog_blocks", 9000}, {"backlog_bytes", 40000000000}, {"state", "stalled"}};
    s["sync"]["errors"] = {"store refused: 403"};
    cases.push_back({"connecting, refused by the store", s, "not running"});
  }
  // A figure left out counts as 0 only while nothing present says data
  // waits: the write-back's bytes or oldest write (whatever its block count
  // says or lacks), uploads running, bytes in the buffer, or a pending
  // figure that is only an estimate.
  {
    const json idle = {{"state", "idle"}, {"backlog_bytes", 524288000}, {"oldest_unuploaded_seconds", 3600}};
    cases.push_back({"write-back idle, 500 MiB an hour old, no backlog_blocks", with("/sync/writeback", idle),
                     "uploading"});
    json uploading = idle;
    uploading["state"] = "uploading";
    uploading["catch_up_seconds"] = 900;
    cases.push_back({"write-back uploading 500 MiB, no backlog_blocks", with("/sync/writeback", uploading),
                     "uploading"});
    cases.push_back({"backlog_blocks 0, backlog_bytes 4096", with("/sync/writeback/backlog_bytes", 4096), "uploading"});
    cases.push_back({"backlog_blocks 0, oldest write an hour old",
                     with("/sync/writeback/oldest_unuploaded_seconds", 3600), "uploading"});
    cases.push_back({"oldest write unreadable", with("/sync/writeback/oldest_unuploaded_seconds", "lots"), "unknown",
                     true});

    json none = healthyStatus();
    none["appliance"].erase("pending_bytes");
    none["sync"].erase("pending_bytes");
    json active = none;
    active["sync"]["active"] = true;
    active["sync"]["eta_seconds"] = 600;
    cases.push_back({"no pending figure, uploads running", active, "uploading"});
    json buffered = none;
    buffered["sync"]["buffer_percent"] = 60;
    buffered["sync"]["buffer_bytes"] = 5000000000;
    cases.push_back({"no pending figure, 5 GB in the buffer", buffered, "uploading"});
    cases.push_back({"buffer 5% full", with("/sync/buffer_percent", 5), "uploading"});

    json estimate = with("/sync/pending_is_measured", false);
    estimate["sync"].erase("percent");
    cases.push_back({"nothing pending, as an estimate", estimate, "uploading"});
  }
  cases.push_back({"no status", json::object(), "unknown"});
  cases.push_back({"not an object", json::array({1}), "unknown"});
  cases.push_back({"status request failed", std::nullopt, "unknown"});
  return cases;
}

}  // namespace vorn::testsupport
