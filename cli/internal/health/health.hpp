// A volume's health, read once from its status reply: one typed verdict that
// `vorn volume status` and the desktop app both render, so that neither
// claims "synced" or "nothing waiting" by a rule of its own.
//
// Every figure is read strictly: a JSON number (or a run of digits, for the
// figures the desktop reads as text too) within its range. Anything else is
// unknown, never 0, and an unknown figure never reads as synced.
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

// How old a reading may be and still count as current: two refresh periods
// of the desktop app (15 s each), for every screen and the command line.
inline constexpr std::chrono::seconds kCurrentFor{30};

// How far ahead of our clock a reading may be dated and still count: the
// service's clock and ours may differ a little, never by more.
inline constexpr std::chrono::seconds kClockSkew{60};

// The largest byte count a figure may hold (below 2^63).
inline constexpr double kMaxBytes = 9.2e18;

// One figure of a status as read.
struct Figure {
  bool present = false;          // the key holds a value other than null
  std::optional<double> value;   // the figure, when it is readable
  // Missing or null: the status does not carry it.
  bool missing() const { return !present; }
  // Present but not a number within its range.
  bool unknown() const { return present && !value; }
};

// Whether a figure may come as a text of decimal digits.
enum class Digits { no, yes };

// The figure `key` of `obj`: a JSON number (or, with Digits::yes, a text of
// decimal digits alone) that is finite and within [0, max].
Figure figure(const nlohmann::json& obj, std::string_view key, double max, Digits digits = Digits::no);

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
// The status cannot say: none yet, a figure unreadable, or the reading old.
struct Unknown {
  std::string reason;
  bool old = false;  // the reading is older than kCurrentFor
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

// The verdict of one `volumes.status` reply, judged at `now`, for the volume
// `volume` (its id; absent when the caller asks of no one volume). Synced
// only when the status is an object that is of that volume (`volume.id`),
// carries its `appliance` and `sync` sections, was measured (a moment, and
// not `never_measured`), is current (neither older than kCurrentFor nor
// dated past kClockSkew ahead), its appliance online and connected, every
// waiting figure it carries (the appliance's and the sync's pending bytes,
// the write-back backlog's bytes and blocks) readable and 0, every
// percentage it carries readable and 100, no error listed (an empty text is
// one too), and nothing said of being offline, a full buffer, low disk or a
// write-back state other than a healthy one. An appliance that is online
// must say what it holds (`pending_bytes`), and a write-back section its
// backlog (`backlog_blocks`, and `backlog_bytes` while blocks wait).
Verdict read(const nlohmann::json& status, Clock::time_point now, std::optional<std::int64_t> volume = std::nullopt);

// What the status says is wrong beside the figures: its errors, a
// write-back stalled or in a state other than a healthy one, the appliance
// offline, a full buffer, low disk. Empty when it says nothing of the kind.
std::string problemOf(const nlohmann::json& status);

// The bytes the status says wait for upload, the largest of its waiting
// figures; absent when one is unreadable, or when blocks wait and no byte
// count says how much.
std::optional<std::int64_t> waitingBytes(const nlohmann::json& status);

}  // namespace vorn::health
