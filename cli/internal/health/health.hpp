// A volume's health, read once from its status reply: one typed verdict that
// `vorn volume status` and the desktop app both render, so that neither
// claims "synced" or "nothing waiting" by a rule of its own.
//
// Every figure present is read strictly: a JSON number, or the same number
// written as text ("0", "0.0", "100"), within its range. Anything else is
// unknown, never 0, and an unknown figure never reads as synced. A figure
// the status leaves out counts as 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace vorn::health {

using Clock = std::chrono::system_clock;

// How often the desktop app refreshes. A reading is current until it
// arrived more than two refresh periods ago (`stale`), on every screen.
inline constexpr std::chrono::seconds kRefreshEvery{15};

// How old the service's own moments in a reading (its measurement, the
// appliance's last report) may be and still count. The service measures
// again in the background and appliances report at their own pace, so
// minutes are normal; a reading hours old says nothing of now.
inline constexpr std::chrono::hours kMeasuredWithin{1};

// How far ahead of our clock a reading may be dated and still count: the
// service's clock and ours may differ a little, never by more.
inline constexpr std::chrono::seconds kClockSkew{60};

// The largest byte count a figure may hold (below 2^63).
inline constexpr double kMaxBytes = 9.2e18;

// The longest age in seconds a figure may hold.
inline constexpr double kMaxSeconds = 1e12;

// The one rule of freshness: a reading (or any figure the app shows) that
// arrived at `arrived` is stale at `now` once more than two refresh periods
// have passed since.
bool stale(Clock::time_point arrived, Clock::time_point now, Clock::duration refreshEvery = kRefreshEvery);

// One figure of a status as read.
struct Figure {
  bool present = false;          // the key holds a value other than null
  std::optional<double> value;   // the figure, when it is readable
  // Missing or null: the status does not carry it.
  bool missing() const { return !present; }
  // Present but not a number within its range.
  bool unknown() const { return present && !value; }
};

// Whether a figure may come as a number written as text.
enum class Digits { no, yes };

// The figure `key` of `obj`: a JSON number (or, with Digits::yes, a decimal
// written as text: digits, then optionally a point and more digits) that is
// finite and within [0, max].
Figure figure(const nlohmann::json& obj, std::string_view key, double max, Digits digits = Digits::yes);

// ---- the verdict ---------------------------------------------------------

// Every figure says the volume's data is offsite, now.
struct Synced {
  friend bool operator==(const Synced&, const Synced&) = default;
};
// The appliance is online and data still waits to upload.
struct Uploading {
  std::optional<double> percent;      // the share uploaded (below 100); absent: unknown
  std::optional<std::int64_t> bytes;  // what waits; absent: unknown
  friend bool operator==(const Uploading&, const Uploading&) = default;
};
// The appliance is online but uploads are failing or held.
struct Stalled {
  std::string reason;
  friend bool operator==(const Stalled&, const Stalled&) = default;
};
// No appliance is online for the volume.
struct NotRunning {
  std::optional<std::int64_t> waiting;  // what waits in its cache; absent: unknown
  bool connecting = false;              // an appliance is connected, not yet online
  // What else the status says is wrong (errors, a stalled write-back, the
  // appliance offline, a full buffer, low disk); empty when nothing.
  std::string problem;
  friend bool operator==(const NotRunning&, const NotRunning&) = default;
};
// The status cannot say: none yet, a figure unreadable, the reading old, or
// something in it contradicting the rest.
struct Unknown {
  std::string reason;
  bool old = false;  // a moment of the service is older than kMeasuredWithin
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

using State = std::variant<Synced, Uploading, Stalled, NotRunning, Unknown>;

struct Verdict {
  State state = Unknown{"no status"};
  // When the reading was taken: the oldest moment the status gives (its
  // measurement, the appliance's last report); absent when it gives none.
  std::optional<Clock::time_point> at;

  bool synced() const { return std::holds_alternative<Synced>(state); }
  // "synced", "uploading", "stalled", "not running" or "unknown".
  std::string_view name() const;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// The verdict of one `volumes.status` reply that arrived at `arrived`, for
// the volume `volume` (its id; absent when the caller asks of no one
// volume) named `name` ("" when the caller does not know it). Its ages
// (`age_seconds`) count back from its arrival.
//
// Synced stands on the evidence: the appliance online (the JSON value true)
// with nothing pending (`appliance.pending_bytes` 0, or not given: a figure
// the status leaves out counts as 0). It holds while nothing present in the
// reply says otherwise: `never_measured`; a moment dated past kClockSkew
// ahead, or older than kMeasuredWithin; an error (an empty text is one too);
// offline, a full buffer, low disk; a write-back whose state says trouble
// (`writebackTrouble`);
// a byte count above 0 or a percentage below 100; data said to wait in any
// other way (`dataWaits`); a write-back state that is no text; a `volume` that is another's (text::ofAnotherVolume:
// another id, or with no id another name); the appliance said not
// connected, or no appliance; a figure present that cannot be read. What the
// status leaves out never makes a healthy reading unknown: its moments, its
// `volume` and `sync` sections, its pending figures, `backlog_blocks`. Nor
// does a member that decides nothing: a moment that cannot be read (the
// rows only show it) is left aside, and moments are read in any spelling
// RFC 3339 allows, an offset without its colon ("+0000") too.
//
// Data that waits reads as uploading, with what the figures say of it: the
// bytes when a byte count says how many, and a share below 100%.
Verdict read(const nlohmann::json& status, Clock::time_point arrived,
             std::optional<std::int64_t> volume = std::nullopt, std::string_view name = {});

// The appliance of the status is online: its `online` is the JSON value true
// (a 1 or a "true" is not).
bool online(const nlohmann::json& status);

// The write-back's state (`sync.writeback.state`) as read.
enum class WritebackState {
  unsaid,      // missing or null: what waits is read from the figures
  working,     // in any letter case, white space around it aside, a word that
               // says the write-back works ("busy", "quiet", "uploading") or
               // that nothing waits ("idle", "synced", "clean", the empty text)
  troubled,    // any other word ("failed", "refused", "stalled", one never heard of)
  unreadable,  // not a text ({"name": "stalled"}, 3, true): unknown, never synced
};
WritebackState writebackState(const nlohmann::json& state);

// A troubled write-back (`writebackState` of its state) in its own words:
// "write-back " and the state as written, then ": " and its `last_error`
// when that holds something. Empty when its state is no trouble.
std::string writebackTrouble(const nlohmann::json& writeback);

// The write-back section says data waits: `backlog_blocks` 1 or more, or
// `backlog_bytes` or `oldest_unuploaded_seconds` above 0, whatever the
// others say or leave out. Absent when one of the three is there but cannot
// be read.
std::optional<bool> writebackWaits(const nlohmann::json& writeback);

// The member of the status that says data waits for upload beside its
// pending byte counts, the first of: the write-back (`writebackWaits`, by
// the figure that says so), uploads running (`sync.active` true), bytes in
// the offline buffer (`sync.buffer_bytes` or `sync.buffer_percent` above 0),
// a pending figure marked as an estimate (`sync.pending_is_measured`
// false). Absent when none does; a figure missing or unreadable says
// nothing here (the verdict says it is unreadable).
std::optional<std::string_view> dataWaits(const nlohmann::json& status);

// The bytes the status says wait for upload, the largest of its byte counts
// (the pending figures, the write-back's backlog and the offline buffer; a
// missing one is 0). Absent when one is unreadable, or when data waits
// (`dataWaits`) and no byte count says how much.
std::optional<std::int64_t> waitingBytes(const nlohmann::json& status);

// The write-back section read once for the write-back line that `vorn
// volume status` and the desktop app show, each in its own words.
struct WritebackLine {
  // Data waits (`writebackWaits`), or whether it does cannot be read.
  bool waits = false;
  // `backlog_blocks` is there but cannot be read.
  bool blocksUnknown = false;
  // While data waits: the bytes, when `backlog_bytes` says a count above 0;
  // absent: unknown, never nothing.
  std::optional<double> bytes;
  // `oldest_unuploaded_seconds`: missing, a number of seconds, or unknown.
  Figure oldest;
  // The state's word in lower case, white space around it trimmed ("busy",
  // "quiet", "uploading", ...); empty when it is no text.
  std::string word;
  // A troubled state as written, then ": " and its `last_error` when that
  // holds something ("refused: 403 AccessDenied"); empty when the state is
  // no trouble (`writebackTrouble` is the same after "write-back ").
  std::string trouble;
  // The state is there but is no text: said as unknown.
  bool stateUnknown = false;
};
WritebackLine writebackLine(const nlohmann::json& writeback);

}  // namespace vorn::health
