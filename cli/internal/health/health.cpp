#include "cli/internal/health/health.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/moment.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/whose.hpp"

namespace vorn::health {

namespace {

using json = nlohmann::json;
using text::memberOf;
using text::objectOf;

// Evidence of health is the JSON value true alone.
bool isTrue(const json& v) { return text::flag(v, text::Spellings::Boolean).value_or(false); }

// A flag that says something is wrong counts as raised by the number 1 too:
// a reading never looks healthier than it is said.
bool raised(const json& v) { return text::flag(v, text::Spellings::Numbers).value_or(false); }

// A flag that says something is not there: false, or the number 0.
bool lowered(const json& v) { return !text::flag(v, text::Spellings::Numbers).value_or(true); }

// A moment of the status: absent when missing or null; `unreadable` when it
// is there but is no moment.
struct Moment {
  std::optional<Clock::time_point> at;
  bool unreadable = false;
};

Moment momentOf(const json& obj, std::string_view key) {
  const json& v = memberOf(obj, key);
  if (v.is_null()) return {};
  if (!v.is_string()) return {std::nullopt, true};
  const std::string& s = v.get_ref<const std::string&>();
  using F = text::MomentForm;
  auto m = text::parseMoment(s, {.zone = F::Zone::Optional, .compactOffset = true});
  if (!m) m = text::parseMoment(s, {.separator = ' ', .zone = F::Zone::Optional, .compactOffset = true});
  if (!m) return {std::nullopt, true};
  return {m->timePoint(), false};
}

// An age in seconds, counted back from when the reading arrived, turned
// into the moment it names.
Moment ageOf(const json& obj, std::string_view key, Clock::time_point arrived) {
  const Figure f = figure(obj, key, kMaxSeconds);
  if (f.missing()) return {};
  if (!f.value) return {std::nullopt, true};
  return {arrived - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*f.value)), false};
}

// The text of one listed error; an empty one still names an error.
std::string errorText(const json& e) {
  std::string t;
  if (e.is_string()) {
    t = e.get<std::string>();
  } else {
    bool named = false;
    for (const char* key : {"message", "error", "detail"})
      if (const json& m = memberOf(e, key); m.is_string()) {
        t = m.get<std::string>();
        named = true;
        break;
      }
    if (!named) t = e.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return t.empty() ? std::string("an error without a message") : t;
}

// The errors a list holds, joined; empty when none. `unreadable` when the
// member is neither a list, a text nor null.
struct Errors {
  std::string text;
  bool unreadable = false;
};

Errors errorsOf(const json& obj) {
  const json& v = memberOf(obj, "errors");
  if (v.is_null()) return {};
  if (v.is_string()) return {errorText(v)};
  if (!v.is_array()) return {{}, true};
  std::string out;
  for (const json& e : v) {
    if (!out.empty()) out += "; ";
    out += errorText(e);
  }
  return {out};
}

// Blocks wait for upload: `backlog_blocks` is 1 or more. Missing counts as
// none; an unreadable figure is said by the caller.
bool blocksWait(const Figure& blocks) { return blocks.value.value_or(0) >= 1; }

// A figure above 0; missing or unreadable is not.
bool above0(const Figure& f) { return f.value.value_or(0) > 0; }

std::int64_t whole(double v) { return static_cast<std::int64_t>(v); }

// The write-back's three figures of what waits.
struct Backlog {
  Figure blocks;
  Figure bytes;
  Figure oldest;
};

// A count of blocks: a figure that is not a whole number is unreadable.
Figure wholeCount(Figure f) {
  if (f.value && *f.value != std::floor(*f.value)) f.value.reset();
  return f;
}

Backlog backlogOf(const json& W) {
  return {wholeCount(figure(W, "backlog_blocks", kMaxBytes, Digits::yes)), figure(W, "backlog_bytes", kMaxBytes, Digits::yes),
          figure(W, "oldest_unuploaded_seconds", kMaxSeconds, Digits::yes)};
}

// The byte counts of what waits, by name: the pending figures, the
// write-back's backlog and the offline buffer.
struct Named {
  std::string_view key;
  Figure f;
};

std::vector<Named> byteCounts(const json& status, const Backlog& backlog) {
  const json& S = objectOf(status, "sync");
  return {
      {"appliance.pending_bytes", figure(objectOf(status, "appliance"), "pending_bytes", kMaxBytes, Digits::yes)},
      {"sync.pending_bytes", figure(S, "pending_bytes", kMaxBytes)},
      {"sync.writeback.backlog_bytes", backlog.bytes},
      {"sync.buffer_bytes", figure(S, "buffer_bytes", kMaxBytes)},
  };
}

}  // namespace

Figure figure(const json& obj, std::string_view key, double max, Digits digits) {
  const json& v = memberOf(obj, key);
  Figure f;
  if (v.is_null()) return f;
  f.present = true;
  double d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (digits == Digits::yes && v.is_string()) {
    // Digits, then optionally a point and more digits: "0", "0.0", "100".
    const std::string& s = v.get_ref<const std::string&>();
    const std::size_t point = s.find('.');
    const std::string_view whole = std::string_view(s).substr(0, point);
    const std::string_view fraction = point == std::string::npos ? std::string_view() : std::string_view(s).substr(point + 1);
    auto digitsOnly = [](std::string_view t) { return t.find_first_not_of("0123456789") == std::string_view::npos; };
    if (whole.empty() || whole.size() > 19 || !digitsOnly(whole)) return f;
    if (point != std::string::npos && (fraction.empty() || fraction.size() > 30 || !digitsOnly(fraction))) return f;
    d = std::strtod(s.c_str(), nullptr);
  } else {
    return f;
  }
  if (std::isfinite(d) && d >= 0 && d <= max) f.value = d;
  return f;
}

bool stale(Clock::time_point arrived, Clock::time_point now, Clock::duration refreshEvery) {
  return now - arrived > 2 * refreshEvery;
}

namespace {
// The state's word in lower case, white space around it trimmed.
std::string stateWord(const json& state) {
  return state.is_string() ? std::string(text::trimSpace(text::asciiLower(state.get_ref<const std::string&>())))
                           : std::string();
}
}  // namespace

WritebackState writebackState(const json& state) {
  if (state.is_null()) return WritebackState::unsaid;
  if (!state.is_string()) return WritebackState::unreadable;
  const std::string word = stateWord(state);
  for (std::string_view fine : {"", "busy", "quiet", "uploading", "idle", "synced", "clean"})
    if (word == fine) return WritebackState::working;
  return WritebackState::troubled;
}

namespace {
// A troubled state as written, then ": " and the last error when that holds
// something; empty when the state is no trouble.
std::string troubleWords(const json& writeback) {
  const json& state = memberOf(writeback, "state");
  if (writebackState(state) != WritebackState::troubled) return {};
  std::string out = state.get<std::string>();
  const json& last = memberOf(writeback, "last_error");
  std::string error = last.is_string() ? last.get<std::string>()
                      : last.is_null() ? std::string()
                                       : last.dump(-1, ' ', false, json::error_handler_t::replace);
  if (!error.empty()) out += ": " + error;
  return out;
}
}  // namespace

std::string writebackTrouble(const json& writeback) {
  std::string words = troubleWords(writeback);
  return words.empty() ? words : "write-back " + words;
}

WritebackLine writebackLine(const json& writeback) {
  const Backlog b = backlogOf(writeback);
  const json& state = memberOf(writeback, "state");
  WritebackLine line;
  line.waits = writebackWaits(writeback).value_or(true);
  line.blocksUnknown = b.blocks.unknown();
  if (above0(b.bytes)) line.bytes = b.bytes.value;
  line.oldest = b.oldest;
  line.word = stateWord(state);
  line.trouble = troubleWords(writeback);
  line.stateUnknown = writebackState(state) == WritebackState::unreadable;
  return line;
}

bool online(const json& status) { return isTrue(memberOf(objectOf(status, "appliance"), "online")); }

std::string_view Verdict::name() const {
  struct Names {
    std::string_view operator()(const Synced&) const { return "synced"; }
    std::string_view operator()(const Uploading&) const { return "uploading"; }
    std::string_view operator()(const Stalled&) const { return "stalled"; }
    std::string_view operator()(const NotRunning&) const { return "not running"; }
    std::string_view operator()(const Unknown&) const { return "unknown"; }
  };
  return std::visit(Names{}, state);
}

std::optional<bool> writebackWaits(const json& writeback) {
  const Backlog b = backlogOf(writeback);
  if (b.blocks.unknown() || b.bytes.unknown() || b.oldest.unknown()) return std::nullopt;
  return blocksWait(b.blocks) || above0(b.bytes) || above0(b.oldest);
}

std::optional<std::string_view> dataWaits(const json& status) {
  const json& S = objectOf(status, "sync");
  const Backlog b = backlogOf(objectOf(S, "writeback"));
  if (blocksWait(b.blocks)) return "sync.writeback.backlog_blocks";
  if (above0(b.bytes)) return "sync.writeback.backlog_bytes";
  if (above0(b.oldest)) return "sync.writeback.oldest_unuploaded_seconds";
  if (raised(memberOf(S, "active"))) return "sync.active";
  if (above0(figure(S, "buffer_bytes", kMaxBytes))) return "sync.buffer_bytes";
  if (above0(figure(S, "buffer_percent", 100))) return "sync.buffer_percent";
  if (lowered(memberOf(S, "pending_is_measured"))) return "sync.pending_is_measured";
  return std::nullopt;
}

std::optional<std::int64_t> waitingBytes(const json& status) {
  const Backlog backlog = backlogOf(objectOf(objectOf(status, "sync"), "writeback"));
  if (backlog.blocks.unknown() || backlog.oldest.unknown()) return std::nullopt;
  double most = 0;
  for (const Named& n : byteCounts(status, backlog)) {
    if (n.f.unknown()) return std::nullopt;
    most = std::max(most, n.f.value.value_or(0));
  }
  // Data waits while no byte count says how much: unknown, not nothing.
  if (whole(most) < 1 && dataWaits(status)) return std::nullopt;
  return whole(most);
}

namespace {
// What the status says is wrong beside the figures: its errors, a troubled
// write-back (`writebackTrouble`), the appliance offline, a full buffer,
// low disk. Empty when it says nothing of the kind.
std::string problemOf(const json& status) {
  const json& A = objectOf(status, "appliance");
  const json& S = objectOf(status, "sync");
  const json& W = objectOf(S, "writeback");
  std::vector<std::string> problems;
  for (const json* section : {&S, &A})
    if (Errors e = errorsOf(*section); !e.text.empty()) problems.push_back(std::move(e.text));
  if (std::string trouble = writebackTrouble(W); !trouble.empty()) problems.push_back(std::move(trouble));
  // Offline for any time but none at all, by the figure or in words.
  if (const Figure off = figure(S, "offline_seconds", kMaxSeconds); off.present && off.value != 0.0)
    problems.emplace_back("appliance offline");
  if (figure(S, "buffer_percent", 100).value >= 100.0) problems.emplace_back("offline buffer full");
  if (raised(memberOf(S, "disk_low"))) problems.emplace_back("disk low");
  std::string out;
  for (const std::string& p : problems) out += (out.empty() ? "" : "; ") + p;
  return out;
}
}  // namespace

Verdict read(const json& status, Clock::time_point arrived, std::optional<std::int64_t> volume,
             std::string_view name) {
  Verdict v;
  if (!status.is_object() || status.empty()) return v;
  const json& A = objectOf(status, "appliance");
  const json& S = objectOf(status, "sync");
  const json& W = objectOf(S, "writeback");
  const json& O = objectOf(status, "offsite");
  const bool isOnline = online(status);
  auto unknown = [&](std::string reason) {
    v.state = Unknown{std::move(reason)};
    return v;
  };

  // A reading of another volume (text::ofAnotherVolume: by its id, by its
  // name where it gives no id) says nothing of this one; one that names no
  // volume is taken as the one asked about.
  if (volume && !text::ofAnotherVolume(objectOf(status, "volume"), *volume, name).empty())
    return unknown("the status is of another volume");

  // The reading's moment: the oldest the status gives. The appliance's last
  // report counts while it is said to be online.
  std::vector<std::pair<std::string_view, Moment>> moments = {
      {"sync.measured_at", momentOf(S, "measured_at")},
      {"sync.age_seconds", ageOf(S, "age_seconds", arrived)},
  };
  if (isOnline) {
    moments.emplace_back("appliance.last_seen", momentOf(A, "last_seen"));
    moments.emplace_back("appliance.age_seconds", ageOf(A, "age_seconds", arrived));
  }
  // A moment that cannot be read is only shown: it decides nothing.
  std::optional<Clock::time_point> latest;
  for (const auto& [key, m] : moments) {
    if (m.at && (!v.at || *m.at < *v.at)) v.at = m.at;
    if (m.at && (!latest || *m.at > *latest)) latest = m.at;
  }

  std::string problem = problemOf(status);
  if (!isOnline) {
    v.state = NotRunning{waitingBytes(status), isTrue(memberOf(A, "connected")), std::move(problem)};
    return v;
  }
  if (latest && *latest - arrived > kClockSkew) return unknown("dated in the future");
  if (v.at && arrived - *v.at > kMeasuredWithin) {
    v.state = Unknown{"the reading is old", true};
    return v;
  }

  if (!problem.empty()) {
    v.state = Stalled{std::move(problem)};
    return v;
  }
  if (errorsOf(S).unreadable) return unknown("sync.errors unreadable");
  if (errorsOf(A).unreadable) return unknown("appliance.errors unreadable");

  // What the appliance holds is the evidence; a figure the status leaves
  // out counts as 0. Every figure of what waits is read, whatever the
  // others say; while blocks wait the backlog's bytes must say how much.
  const Backlog backlog = backlogOf(W);
  const bool blocks = blocksWait(backlog.blocks);
  const Figure percents[] = {figure(S, "percent", 100), figure(O, "percent", 100, Digits::yes)};
  std::vector<Named> figures = byteCounts(status, backlog);
  figures.push_back({"sync.writeback.backlog_blocks", backlog.blocks});
  figures.push_back({"sync.writeback.oldest_unuploaded_seconds", backlog.oldest});
  figures.push_back({"sync.buffer_percent", figure(S, "buffer_percent", 100)});
  figures.push_back({"sync.percent", percents[0]});
  figures.push_back({"offsite.percent", percents[1]});
  for (const Named& n : figures)
    if (n.f.unknown()) return unknown(std::string(n.key) + " unreadable");
  if (writebackState(memberOf(W, "state")) == WritebackState::unreadable)
    return unknown("sync.writeback.state unreadable");
  if (blocks && backlog.bytes.missing()) return unknown("sync.writeback.backlog_bytes missing");

  double most = 0;
  for (const Named& n : byteCounts(status, backlog)) most = std::max(most, n.f.value.value_or(0));
  const std::int64_t waiting = whole(most);
  if (blocks && waiting < 1) return unknown("blocks wait, bytes unknown");

  std::optional<double> percent;
  for (const Figure& f : percents)
    if (f.value) percent = std::min(percent.value_or(100), *f.value);
  // Data waits by a byte count or by any other member that says so: the
  // share uploaded is below 100% whatever the percentage says, and the
  // bytes are known only where a count says how many.
  if (waiting > 0 || dataWaits(status)) {
    if (percent) percent = std::min(*percent, 99.0);
    v.state = Uploading{percent, waiting > 0 ? std::optional(waiting) : std::nullopt};
    return v;
  }
  if (percent && *percent < 100) {
    v.state = Uploading{percent, 0};
    return v;
  }
  // What the reading says beside the figures that gainsays the appliance
  // being online and up to date.
  if (raised(memberOf(S, "never_measured"))) return unknown("not measured yet");
  if (lowered(memberOf(A, "connected"))) return unknown("online, yet not connected");
  if (const Figure n = figure(A, "appliances", kMaxBytes, Digits::yes); n.present && !(n.value && *n.value >= 1))
    return unknown("online, yet no appliance");
  v.state = Synced{};
  return v;
}

}  // namespace vorn::health
