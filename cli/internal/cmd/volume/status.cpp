// vorn volume status: the live state of one volume and its appliance, once
// or redrawn until Ctrl-C; and the rows every status display shares.
#include "cli/internal/cmd/volume/status.hpp"

#include "cli/internal/text/whose.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "cli/internal/api/listed.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/health/health.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/sys/signals.hpp"
#include "cli/internal/sys/sleep.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/duration.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/number.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

namespace {

using json = nlohmann::json;
using sys::fail;

// ---------------------------------------------------------------- reading values

using text::memberOf;
using text::objectOf;

bool present(const json& obj, std::string_view key) { return !memberOf(obj, key).is_null(); }
bool isTrue(const json& v) { return text::flag(v, text::Spellings::Boolean).value_or(false); }
bool isFalse(const json& v) { return !text::flag(v, text::Spellings::Boolean).value_or(true); }
double number(const json& v) { return v.is_number() ? v.get<double>() : 0; }
using health::Digits;
using health::figure;
using health::kMaxBytes;
// A value as the printer shows it.
std::string shown(const json& v) { return output::Str(v); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// " · ": blank, U+00B7 MIDDLE DOT, blank.
constexpr std::string_view kDot = " \xc2\xb7 ";

// ---------------------------------------------------------------- status rows

std::vector<std::string> appliancePhrases(const json& A) {
  std::vector<std::string> out;
  if (std::string name = shown(memberOf(objectOf(A, "identity"), "name")); !name.empty()) out.push_back(name + ":");
  const json& connected = memberOf(A, "connected");
  if (isTrue(connected)) {
    std::string n = shown(memberOf(A, "appliances"));
    out.push_back(n.empty() || n == "1" ? "connected" : n + " connected");
  } else if (isFalse(connected)) {
    out.push_back("not connected");
  }
  const json& online = memberOf(A, "online");
  if (isTrue(online)) out.push_back("online");
  if (isFalse(online)) out.push_back("OFFLINE");
  if (isTrue(connected)) {
    if (present(A, "age_seconds"))
      out.push_back("last seen " + ago(memberOf(A, "age_seconds")) + " ago");
    else if (present(A, "last_seen"))
      out.push_back("last seen " + localTime(memberOf(A, "last_seen")));
  }
  return out;
}

// "synced" and "nothing waiting" come only from a synced verdict; a figure
// that cannot be read says "unknown". What waits to upload is the status's
// one figure of it (health::waitingBytes, as the desktop app shows it): the
// write-back's backlog and the buffer count too, not the pending bytes alone.
std::vector<std::string> syncPhrases(const json& R, const json& S, const health::Verdict& verdict) {
  std::vector<std::string> out;
  if (isTrue(memberOf(S, "never_measured"))) out.push_back("not measured yet");
  if (const auto percent = figure(S, "percent", 100); percent.present) {
    if (verdict.synced())
      out.push_back(shown(memberOf(S, "percent")) + "% synced");
    else if (percent.value)
      out.push_back(shown(memberOf(S, "percent")) + "% uploaded");
    else
      out.push_back("upload progress unknown");
  }
  if (present(S, "pending_bytes")) {
    const std::optional<std::int64_t> waiting = health::waitingBytes(R);
    if (!waiting) {
      out.push_back("waiting to upload unknown");
    } else if (*waiting == 0 && verdict.synced()) {
      out.push_back("nothing waiting to upload");
    } else {
      // An estimate says it is one, 0 bytes included; the mark belongs to the
      // pending figure, so a larger count (the buffer's, the backlog's) shown
      // in its place is no estimate.
      std::string p = (*waiting == 0 ? std::string("0 bytes") : stored(json(*waiting))) + " waiting to upload";
      const auto pending = figure(S, "pending_bytes", kMaxBytes).value;
      if (isFalse(memberOf(S, "pending_is_measured")) && pending && std::llround(*pending) == *waiting)
        p += " (estimate)";
      out.push_back(std::move(p));
    }
  }
  if (isTrue(memberOf(S, "active"))) {
    std::string r = rate(memberOf(S, "upload_bytes_per_sec"));
    out.push_back(r.empty() ? "uploading" : "uploading at " + r);
    if (present(S, "eta_seconds")) out.push_back("about " + ago(memberOf(S, "eta_seconds")) + " left");
  } else {
    std::string r = rate(memberOf(S, "last_upload_bytes_per_sec"));
    if (!r.empty() && r != "idle") out.push_back("last upload " + r);
  }
  return out;
}

// The write-back row, in its own words, of the section as health reads it
// for every client (health::writebackLine).
std::vector<std::string> writebackPhrases(const json& W, const health::Verdict& verdict) {
  std::vector<std::string> out;
  const health::WritebackLine line = health::writebackLine(W);
  if (line.blocksUnknown) {
    out.push_back("backlog unknown");
  } else if (line.waits) {
    // Data waits by its blocks, its bytes or its oldest write, whatever the
    // others say; no byte count that says how much is "unknown", never
    // "nothing".
    const std::string oldest = line.oldest.unknown()   ? std::string("oldest write of unknown age")
                               : line.oldest.missing() ? std::string("oldest write  old")
                                                       : "oldest write " + ago(json(*line.oldest.value)) + " old";
    out.push_back((line.bytes ? stored(json(*line.bytes)) : std::string("unknown")) + " waiting, " + oldest);
    if (present(W, "catch_up_seconds")) out.push_back("about " + ago(memberOf(W, "catch_up_seconds")) + " to catch up");
    if (line.word == "busy") {
      out.push_back("held while the volume is written");
    } else if (line.word == "quiet") {
      out.push_back("starts " + shown(memberOf(W, "quiet_seconds")) + "s after writes pause");
    } else if (line.word == "uploading") {
      if (std::string r = rate(memberOf(W, "upload_bytes_per_sec")); !r.empty()) out.push_back("uploading at " + r);
    }
  } else {
    // Nothing in the write-back waits (a figure not given says nothing).
    out.push_back(verdict.synced() ? "synced, nothing waiting" : "no backlog");
  }
  // A state that says uploads do not go as they should is said in its own
  // words, with the last error, wherever it stands; one that is no text is
  // unknown; any other is shown only as above.
  if (!line.trouble.empty()) out.push_back(line.trouble);
  if (line.stateUnknown) out.push_back("state unknown");
  if (isTrue(memberOf(W, "consistent_batches")) && present(W, "last_consistent_at"))
    out.push_back("last consistent point " + localTime(memberOf(W, "last_consistent_at")));
  return out;
}

std::vector<std::string> storagePhrases(const json& CP, const json& OF, const json& LO) {
  std::vector<std::string> out;
  if (present(CP, "data_bytes")) out.push_back("data " + stored(memberOf(CP, "data_bytes")));
  if (present(CP, "history_bytes")) {
    std::string p = "history " + stored(memberOf(CP, "history_bytes"));
    if (present(CP, "history_percent")) p += " (" + shown(memberOf(CP, "history_percent")) + "%)";
    out.push_back(std::move(p));
  }
  for (const char* key : {"ARCHIVE_BYTES", "archive_bytes"})
    if (present(OF, key)) out.push_back("archive " + stored(memberOf(OF, key)));
  for (const char* key : {"STORED_BYTES", "stored_bytes"})
    if (present(OF, key)) out.push_back("stored " + stored(memberOf(OF, key)));
  if (present(LO, "FS_USED_BYTES")) out.push_back("in use on the volume " + stored(memberOf(LO, "FS_USED_BYTES")));
  return out;
}

std::vector<std::string> resizePhrases(const json& RS) {
  std::vector<std::string> out;
  for (std::string_view key : {"state", "STATE", "phase", "PROGRESS", "progress"}) {
    if (!present(RS, key)) continue;
    out.push_back(text::asciiLower(key) + " " + shown(memberOf(RS, key)));
  }
  return out;
}

// ---------------------------------------------------------------- --watch

std::string wallClock() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

constexpr std::string_view kStatusLong =
    "Show what the dashboard shows on the volume's page: whether its appliance is\n"
    "online, what is waiting to upload and how fast it goes, the offline buffer\n"
    "and disk state, what the volume occupies, and when that was last measured.\n"
    "\n"
    "The service answers from cached readings and measures again in the\n"
    "background only when they are old, so asking often is cheap.\n"
    "\n"
    "--watch clears the screen and redraws every 2s (or --every) until Ctrl-C, on\n"
    "every platform, so no separate watch tool is needed.";

constexpr std::string_view kStatusExamples =
    "  vorn volume status backups\n"
    "  vorn volume status backups --watch\n"
    "  vorn volume status backups --watch --every 5s\n"
    "  vorn volume status backups -o json | jq .sync.pending_bytes";

}  // namespace

// ---------------------------------------------------------------- rows

std::vector<StatusRow> statusLines(const json& R, bool withVolume, health::Clock::time_point arrived,
                                   std::optional<std::int64_t> volume, std::string_view name) {
  std::vector<StatusRow> rows;
  const health::Verdict verdict = health::read(R, arrived, volume, name);
  const json& V = objectOf(R, "volume");
  const json& U = objectOf(R, "upload_compression");
  const json& D = objectOf(R, "dedup");
  const json& A = objectOf(R, "appliance");
  const json& S = objectOf(R, "sync");
  const json& RC = objectOf(S, "reclaim");
  const json& W = objectOf(S, "writeback");
  const json& CP = objectOf(R, "composition");
  const json& OF = objectOf(R, "offsite");
  const json& LO = objectOf(S, "local");
  const json& RS = objectOf(R, "resize");

  if (withVolume && !V.empty()) {
    const std::string name = shown(memberOf(V, "name"));
    rows.emplace_back("Volume", fmt::format("{} (id {}), {}, {}, created {}, encryption {}", name,
                                            shown(memberOf(V, "id")), shown(memberOf(V, "presentation_type")),
                                            stored(memberOf(V, "size_bytes")), localTime(memberOf(V, "created_at")),
                                            encryptionLabel(memberOf(V, "encryption"), V.contains("encryption"))));
    if (V.contains("compression"))
      rows.emplace_back("Compression", compressionLabel(memberOf(V, "compression"), memberOf(V, "compression_level")) +
                                           " (change: vorn volume compression " + name + " --set ... --level ...)");
    if (std::string profile = shown(memberOf(V, "writeback_profile")); !profile.empty())
      rows.emplace_back("Upload timing",
                        profile + " profile (change: vorn volume writeback " + name + " --profile ...)");
    if (const json& reclaim = memberOf(V, "reclaim"); reclaim.is_boolean())
      rows.emplace_back("Space reclaim", std::string(reclaim.get<bool>() ? "on" : "off") + " (vorn volume reclaim " +
                                             name + " for the limits, --now on SMB/NFS)");
  }

  if (!U.empty())
    rows.emplace_back("Compression saved",
                      fmt::format("{}x: {} of current blocks stored in {} ({}% saved, {} blocks)",
                                  shown(memberOf(U, "ratio")), stored(memberOf(U, "logical_bytes")),
                                  stored(memberOf(U, "stored_bytes")), shown(memberOf(U, "saved_pct")), shown(memberOf(U, "blocks"))));
  if (!D.empty())
    rows.emplace_back("History dedup",
                      fmt::format("{}x dedup, {}x compression, {}x overall", shown(memberOf(D, "dedup_ratio")),
                                  shown(memberOf(D, "compression_ratio")), shown(memberOf(D, "overall_ratio"))));
  if (!A.empty()) rows.emplace_back("Appliance", join(appliancePhrases(A), ", "));

  if (!S.empty()) {
    if (auto phrases = syncPhrases(R, S, verdict); !phrases.empty()) rows.emplace_back("Sync", join(phrases, kDot));
    if (!RC.empty() && !shown(memberOf(RC, "last_at")).empty())
      rows.emplace_back("Reclaimed", stored(memberOf(RC, "last_bytes")) + " handed back at " + shown(memberOf(RC, "last_at")));
    if (!W.empty()) rows.emplace_back("Write-back", join(writebackPhrases(W, verdict), kDot));

    // The offline buffer and disk: a row of their own while offline, else
    // added to the sync line (or a second one after the rows between).
    std::vector<std::string> offline;
    if (present(S, "buffer_percent") &&
        (figure(S, "buffer_percent", 100).value.value_or(number(memberOf(S, "buffer_percent"))) > 0 ||
         present(S, "offline_seconds"))) {
      std::string p = "buffer " + shown(memberOf(S, "buffer_percent")) + "% full";
      if (present(S, "buffer_bytes")) p += " (" + stored(memberOf(S, "buffer_bytes")) + ")";
      offline.push_back(std::move(p));
    }
    if (isTrue(memberOf(S, "disk_low")))
      offline.push_back(present(S, "disk_free_bytes") ? "DISK LOW (" + stored(memberOf(S, "disk_free_bytes")) + " free)"
                                                       : "DISK LOW");
    if (present(S, "offline_seconds")) {
      offline.insert(offline.begin(), "offline for " + ago(memberOf(S, "offline_seconds")));
      rows.emplace_back("Offline", join(offline, ", "));
    } else if (!offline.empty()) {
      if (!rows.empty() && rows.back().first == "Sync")
        rows.back().second += std::string(kDot) + join(offline, kDot);
      else
        rows.emplace_back("Sync", join(offline, kDot));
    }

    const json& syncErrors = memberOf(S, "errors");
    const json& applianceErrors = memberOf(A, "errors");
    if (syncErrors.is_array() && !syncErrors.empty())
      rows.emplace_back("Errors", joinErrors(syncErrors));
    else if (applianceErrors.is_array() && !applianceErrors.empty())
      rows.emplace_back("Errors", joinErrors(applianceErrors));
  }

  if (auto phrases = storagePhrases(CP, OF, LO); !phrases.empty()) rows.emplace_back("Storage", join(phrases, kDot));
  if (!RS.empty())
    if (auto phrases = resizePhrases(RS); !phrases.empty()) rows.emplace_back("Resize", join(phrases, ", "));
  // A reading the verdict finds too old says when it is from and how old.
  const auto* unknown = std::get_if<health::Unknown>(&verdict.state);
  if (unknown && unknown->old && verdict.at) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(arrived - *verdict.at).count();
    rows.emplace_back("Measured", "as of " + localTime(*verdict.at) + " (" + ago(json(age)) + " ago)");
  } else if (present(S, "measured_at")) {
    std::string text = localTime(memberOf(S, "measured_at"));
    if (present(S, "age_seconds")) text += " (" + ago(memberOf(S, "age_seconds")) + " ago)";
    rows.emplace_back("Measured", std::move(text));
  }
  return rows;
}

// ---------------------------------------------------------------- printing

namespace {
// Why a status reply is of another volume than `volume` (`name`), or "".
std::string statusOfAnother(const json& reply, std::int64_t volume, std::string_view name) {
  const std::string other = text::ofAnotherVolume(objectOf(reply, "volume"), volume, name);
  if (other.empty()) return {};
  return fmt::format("the service's status of volume {} ({}) is of {}; it is not shown as this volume's",
                     text::quote(name), volume, other);
}
}  // namespace

// A status of another volume than the one asked about (text::ofAnotherVolume)
// is refused in every form, with nothing printed; any other is printed as the
// output format asks: JSON as it came, plain as flattened pairs sorted by key,
// table as the rows of statusLines.
sys::Status printStatus(app& a, const json& reply, bool withVolume, std::optional<std::int64_t> volume,
                        std::string_view name) {
  if (volume)
    if (std::string other = statusOfAnother(reply, *volume, name); !other.empty()) return fail(other);
  const output::Printer& p = *a.printer;
  switch (p.Format) {
    case output::Format::JSON:
      return p.PrintJSON(reply);
    case output::Format::Plain: {
      std::vector<output::KV> pairs;
      flatten("", reply, pairs);
      std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      return p.PrintKV(pairs);
    }
    case output::Format::Table:
      break;
  }
  return p.PrintKV(statusLines(objectOf(reply), withVolume, health::Clock::now(), volume, name));
}

// ---------------------------------------------------------------- the command

std::unique_ptr<command::Command> newVolumeStatusCmd(app& a) {
  struct Options {
    bool watch = false;
    std::chrono::nanoseconds every{std::chrono::seconds(2)};
  };
  auto opts = std::make_shared<Options>();

  auto c = std::make_unique<command::Command>();
  c->use = "status <volume>";
  c->shortHelp = "Sync, offline, storage and appliance state of a volume; --watch redraws it live";
  c->longHelp = std::string(kStatusLong);
  c->example = std::string(kStatusExamples);
  c->args = command::exactArgs(1);
  c->flags().addBool("watch", "", false, "redraw until Ctrl-C", &opts->watch);
  c->flags().addDuration("every", "", std::chrono::seconds(2), "redraw interval with --watch", &opts->every);

  c->run = [&a, opts](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto v = resolveVolume(**client, args[0]);
    if (!v) return fail(v.error());
    const std::string path = volPath(v->ID, "/status");
    // A status naming the volume by another name alone is judged with the
    // name the list gives it now, when that is the one it names (renamed
    // during the read); by the resolved name otherwise.
    auto nameForStatus = [&](const json& status, const sys::Context& ctx) {
      return api::volumeNameForRead(**client, objectOf(status, "volume"), v->ID, v->Name, ctx);
    };

    // One reading, shown by printStatus: refused when it is of another
    // volume, else JSON as it came, plain as its flattened pairs, table as
    // the rows read from it (a reply that is no object gives none).
    if (!opts->watch) {
      auto reply = (*client)->Get(path, {}, Shape::unread());
      if (!reply) return fail(reply.error());
      const json status = reply->value_or(json());
      return printStatus(a, status, false, v->ID, nameForStatus(status, {}));
    }

    if (a.printer->Format == output::Format::JSON)
      return fail(usage("--watch prints for a terminal; use a loop with -o json for scripts"));
    std::chrono::nanoseconds every = opts->every;
    if (every < std::chrono::seconds(1)) every = std::chrono::seconds(2);
    const std::string header = fmt::format("vorn volume status {}  (every {}, Ctrl-C to stop)  ", v->Name,
                                           text::formatDuration(every));

    // Ctrl-C ends the wait between drawings (exit 0) and cancels a request
    // in flight at once (exit 130): nothing waits for a server that hangs.
    sys::SignalStop interrupt({SIGINT});
    std::stop_source stop;
    interrupt.forward(stop);
    const sys::Context ctx{stop.get_token()};
    // The screen is cleared only on a terminal; a pipe or a file gets the
    // drawings one after the other.
    const std::string clear = isTerminal(a.out) ? "\x1b[2J\x1b[H" : "";
    for (;;) {
      auto reply = (*client)->Get(path, {}, Shape::unread(), ctx);
      if (ctx.cancelled()) {
        if (auto st = output::Write(a.out, "\n"); !st) return st;
        return fail(exitError::make(130, "interrupted"));
      }
      // The screen is cleared by our own escape sequence; everything after
      // it that carries the service's text is escaped.
      if (auto st = output::Write(a.out, clear + output::Escape(header + wallClock()) + "\n\n"); !st)
        return st;
      if (!reply) {
        if (auto st = output::Write(a.out, output::Escape(a.printer->Shown(fmt::format("error: {}", reply.error().text()))) + "\n"); !st)
          return st;
      } else {
        const json status = reply->value_or(json());
        const std::string name = nameForStatus(status, ctx);
        if (std::string other = statusOfAnother(status, v->ID, name); !other.empty()) {
          if (auto st = output::Write(a.out, output::Escape(a.printer->Shown("error: " + other)) + "\n"); !st)
            return st;
        } else if (auto st = printStatus(a, status, false, v->ID, name); !st) {
          return st;
        }
      }
      if (!sys::sleepFor(ctx, every)) return output::Write(a.out, "\n");
    }
  };
  return c;
}

}  // namespace vorn::cmd
