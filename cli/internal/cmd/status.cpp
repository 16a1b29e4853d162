// vorn volume status: the live state of one volume and its appliance, once
// or redrawn until Ctrl-C; and the formatters and rows every status display
// shares.
#include "cli/internal/cmd/status.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/duration.hpp"
#include "cli/internal/text/number.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

namespace {

using json = nlohmann::json;
using sys::fail;

// ---------------------------------------------------------------- reading values

const json& nullValue() {
  // One shared null that outlives every call, so at() can return a reference even when there is
  // nothing to refer to.
  static const json null;
  return null;
}

// The member `key` of obj, or null when obj is no object or lacks it.
const json& at(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullValue();
  auto it = obj.find(key);
  return it == obj.end() ? nullValue() : *it;
}

// The member as an object; anything else reads as an empty object.
const json& section(const json& obj, std::string_view key) {
  // The shared empty object lets callers chain lookups without checks: a member missing from a
  // missing section simply reads as null.
  static const json empty = json::object();
  const json& v = at(obj, key);
  return v.is_object() ? v : empty;
}

// A member that is there but null counts as absent.
bool present(const json& obj, std::string_view key) { return !at(obj, key).is_null(); }
// isTrue and isFalse are not opposites: a missing, null or non-boolean value is neither, which
// lets the rows say nothing about an unknown state.
bool isTrue(const json& v) { return v.is_boolean() && v.get<bool>(); }
bool isFalse(const json& v) { return v.is_boolean() && !v.get<bool>(); }
// Anything that is not a JSON number reads as 0, numeric strings included.
double number(const json& v) { return v.is_number() ? v.get<double>() : 0; }
std::string textOf(const json& v) { return output::Str(v); }

// A decimal floating-point number as the service's readers write it: an
// optional sign, digits with an optional fraction and exponent, or Inf,
// Infinity, NaN in any letter case. A number beyond the double range is no
// number; one too small for it reads as what it rounds to.
std::optional<double> parseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  // The sign is taken off by hand because from_chars accepts a leading minus but no plus.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Refuses a second sign: after the first is stripped from "+-5", from_chars would still accept
  // "-5".
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The whole text must be consumed, so "12abc" is no number, and neither is "0x1F", where parsing
  // stops after the 0.
  if (p != body.data() + body.size()) return std::nullopt;
  // This code covers both too large and too small, so strtod tells them apart: "1e999" gives
  // infinity and is refused, "1e-999" gives 0 and is kept. It reads the full text, sign included.
  if (ec == std::errc::result_out_of_range) {
    std::string copy(s);
    errno = 0;
    double r = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(r)) return std::nullopt;
    return r;
  }
  if (ec != std::errc()) return std::nullopt;
  return neg ? -v : v;
}

// fmt's "%.Nf" of v, rounded as printf rounds.
std::string fixed(double v, int prec) { return text::formatFloat(v, 'f', prec); }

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

// ---------------------------------------------------------------- moments

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Tests its own bounds, so a caller may ask for digits past the end of a short text. `out` is
  // written on success only.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  // m indexes the table, so it must already be within 1 to 12; parseMoment tests the month first.
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that the leap day comes last and month lengths follow one formula.
  // For 1970-01-01 the year becomes 1969, era 4, year of era 369, day of year 306 and day of era
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down: January of
  // year 0 becomes year -1 and belongs to era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Seconds since the epoch of "YYYY-MM-DD<sep>HH:MM:SS[.frac]" followed by a
// zone (when withZone: "Z" or "+hh:mm"/"-hh:mm") and nothing else. A
// fraction of any length is allowed and ignored (it never changes the minute).
std::optional<std::int64_t> parseMoment(std::string_view s, char sep, bool withZone) {
  int y, mo, d, h, mi, se;
  // The order matters: the length test comes before the direct subscripts, which do not check
  // bounds as digits() does.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != sep || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // The month is tested before daysIn uses it as an index. A leap second (":60") is refused too,
  // so localTime shows such a text as it came.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::size_t pos = 19;
  // A point or comma counts only with a digit after it; otherwise it stays unread and the end test
  // below refuses the text.
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  }
  std::int64_t offset = 0;
  if (withZone) {
    if (pos < s.size() && s[pos] == 'Z') {
      ++pos;
    } else {
      int oh, om;
      if (pos + 6 > s.size() || (s[pos] != '+' && s[pos] != '-') || !digits(s, pos + 1, 2, oh) ||
          s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
        return std::nullopt;
      // Seconds east of UTC, subtracted at the end: 14:00:00+02:00 has an offset of 7200 and gives
      // 12:00:00 UTC.
      offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
      pos += 6;
    }
  }
  // Without withZone a trailing "Z" is left over here and refused, which is why localTime tries
  // the zoned form separately.
  if (pos != s.size()) return std::nullopt;
  return daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se -
         offset;
}

// ---------------------------------------------------------------- status rows

std::vector<std::string> appliancePhrases(const json& A) {
  std::vector<std::string> out;
  if (std::string name = textOf(at(section(A, "identity"), "name")); !name.empty()) out.push_back(name + ":");
  const json& connected = at(A, "connected");
  if (isTrue(connected)) {
    // A count is worth showing only when it is not one: 3 gives "3 connected", while 1 or no count
    // gives plain "connected".
    std::string n = textOf(at(A, "appliances"));
    out.push_back(n.empty() || n == "1" ? "connected" : n + " connected");
  } else if (isFalse(connected)) {
    out.push_back("not connected");
  }
  // Read independently of `connected`, so both phrases may appear, and a value that is no boolean
  // adds neither.
  const json& online = at(A, "online");
  if (isTrue(online)) out.push_back("online");
  if (isFalse(online)) out.push_back("OFFLINE");
  // An age from the service is preferred to a timestamp, which has to be converted to local time.
  if (isTrue(connected)) {
    if (present(A, "age_seconds"))
      out.push_back("last seen " + ago(at(A, "age_seconds")) + " ago");
    else if (present(A, "last_seen"))
      out.push_back("last seen " + localTime(at(A, "last_seen")));
  }
  return out;
}

std::vector<std::string> syncPhrases(const json& S) {
  std::vector<std::string> out;
  if (isTrue(at(S, "never_measured"))) out.push_back("not measured yet");
  if (present(S, "percent")) out.push_back(textOf(at(S, "percent")) + "% synced");
  if (present(S, "pending_bytes")) {
    double pending = number(at(S, "pending_bytes"));
    if (pending == 0) {
      out.push_back("nothing waiting to upload");
    } else {
      // Wrapped in json again because stored() takes a JSON value; the estimate mark needs an
      // explicit false, not just a missing member.
      std::string p = stored(json(pending)) + " waiting to upload";
      if (isFalse(at(S, "pending_is_measured"))) p += " (estimate)";
      out.push_back(std::move(p));
    }
  }
  if (isTrue(at(S, "active"))) {
    // rate() gives an empty text when there is no numeric reading, and the phrase then drops the
    // speed.
    std::string r = rate(at(S, "upload_bytes_per_sec"));
    out.push_back(r.empty() ? "uploading" : "uploading at " + r);
    if (present(S, "eta_seconds")) out.push_back("about " + ago(at(S, "eta_seconds")) + " left");
  } else {
    std::string r = rate(at(S, "last_upload_bytes_per_sec"));
    // An "idle" last upload says nothing useful, so it is left out along with a missing one.
    if (!r.empty() && r != "idle") out.push_back("last upload " + r);
  }
  return out;
}

std::vector<std::string> writebackPhrases(const json& W) {
  std::vector<std::string> out;
  if (number(at(W, "backlog_blocks")) > 0) {
    out.push_back(stored(at(W, "backlog_bytes")) + " waiting, oldest write " +
                  ago(at(W, "oldest_unuploaded_seconds")) + " old");
    if (present(W, "catch_up_seconds")) out.push_back("about " + ago(at(W, "catch_up_seconds")) + " to catch up");
    // A state other than these three adds no phrase, so a new one from the service leaves the row
    // readable.
    std::string state = textOf(at(W, "state"));
    if (state == "busy") {
      out.push_back("held while the volume is written");
    } else if (state == "quiet") {
      out.push_back("starts " + textOf(at(W, "quiet_seconds")) + "s after writes pause");
    } else if (state == "uploading") {
      if (std::string r = rate(at(W, "upload_bytes_per_sec")); !r.empty()) out.push_back("uploading at " + r);
    }
  } else {
    out.push_back("synced, nothing waiting");
  }
  if (isTrue(at(W, "consistent_batches")) && present(W, "last_consistent_at"))
    out.push_back("last consistent point " + localTime(at(W, "last_consistent_at")));
  return out;
}

std::vector<std::string> storagePhrases(const json& CP, const json& OF, const json& LO) {
  std::vector<std::string> out;
  if (present(CP, "data_bytes")) out.push_back("data " + stored(at(CP, "data_bytes")));
  if (present(CP, "history_bytes")) {
    std::string p = "history " + stored(at(CP, "history_bytes"));
    if (present(CP, "history_percent")) p += " (" + textOf(at(CP, "history_percent")) + "%)";
    out.push_back(std::move(p));
  }
  // Members may come in either letter case, and both spellings are looked up here and for the
  // stored bytes below.
  for (const char* key : {"ARCHIVE_BYTES", "archive_bytes"})
    if (present(OF, key)) out.push_back("archive " + stored(at(OF, key)));
  for (const char* key : {"STORED_BYTES", "stored_bytes"})
    if (present(OF, key)) out.push_back("stored " + stored(at(OF, key)));
  if (present(LO, "FS_USED_BYTES")) out.push_back("in use on the volume " + stored(at(LO, "FS_USED_BYTES")));
  return out;
}

std::vector<std::string> resizePhrases(const json& RS) {
  std::vector<std::string> out;
  // The order of this list is the order of the phrases, whatever the order in the reply. Names are
  // lowered for display: a STATE of "growing" reads "state growing".
  for (std::string_view key : {"state", "STATE", "phase", "PROGRESS", "progress"}) {
    if (!present(RS, key)) continue;
    std::string lower(key);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(lower + " " + textOf(at(RS, key)));
  }
  return out;
}

// ---------------------------------------------------------------- --watch

// The interrupt while the display redraws: a handler puts one byte in a
// pipe (a queue of one slot: more interrupts add nothing), which the wait
// between drawings watches together with the timer.
int gInterruptPipe[2] = {-1, -1};

// Runs in signal context, so it does no more than write(), which is allowed there. The pipe does
// not block: when it is full the write fails, and that is ignored because a byte is already
// waiting.
extern "C" void noteInterrupt(int) {
  // The interrupted code may be about to read errno, as the poll loop below does, so write() must
  // not change it.
  int saved = errno;
  char one = 1;
  (void)!::write(gInterruptPipe[1], &one, 1);
  errno = saved;
}

// Holds SIGINT for as long as the object lives and puts the former handling back when it goes. The
// pipe is global because a signal handler gets no context, so only one subscription may exist at a
// time.
class interruptSubscription {
 public:
  interruptSubscription() {
    // With no pipe the handler is not installed, and the interrupt keeps the effect it had.
    if (::pipe2(gInterruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = noteInterrupt;
    // Lets restartable system calls, such as those of a request in progress, carry on after the
    // interrupt. poll() is not restarted, and the byte in the pipe keeps the interrupt until the
    // next wait.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    active_ = ::sigaction(SIGINT, &sa, &previous_) == 0;
    // A program that started us with the interrupt blocked (or ignored)
    // still gets its Ctrl-C: blocked, it would never arrive.
    if (active_) {
      // Done once the handler is in place, so an interrupt already pending while blocked reaches
      // the handler and not the former action. The old mask is remembered for the destructor.
      sigset_t intr, before;
      sigemptyset(&intr);
      sigaddset(&intr, SIGINT);
      if (::pthread_sigmask(SIG_UNBLOCK, &intr, &before) == 0) wasBlocked_ = sigismember(&before, SIGINT) == 1;
    }
  }
  ~interruptSubscription() {
    // Undone in reverse: the signal is blocked again, then the former action returns, and the pipe
    // closes last, while noteInterrupt is no longer installed to write to it.
    if (wasBlocked_) {
      sigset_t intr;
      sigemptyset(&intr);
      sigaddset(&intr, SIGINT);
      ::pthread_sigmask(SIG_BLOCK, &intr, nullptr);
    }
    if (active_) ::sigaction(SIGINT, &previous_, nullptr);
    for (int& fd : gInterruptPipe) {
      if (fd >= 0) ::close(fd);
      // Marks the descriptor as closed, since its number may soon belong to another file.
      fd = -1;
    }
  }
  // A copy would restore the handler and close the pipe a second time.
  interruptSubscription(const interruptSubscription&) = delete;
  interruptSubscription& operator=(const interruptSubscription&) = delete;

  // Waits for `d` to pass; true when an interrupt came first (or had come).
  bool interruptedWithin(std::chrono::nanoseconds d) const {
    using Clock = std::chrono::steady_clock;
    // Counted down from the start: the clock plus an --every near the
    // largest duration would not fit.
    const auto start = Clock::now();
    for (;;) {
      // Measured afresh on each pass, so an early wake-up does not stretch or shorten the whole
      // wait.
      const auto elapsed = Clock::now() - start;
      if (elapsed >= d) return false;
      // Rounded up: rounding down would turn the last part of a millisecond into a timeout of 0
      // and spin.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(d - elapsed).count();
      // poll() skips a negative descriptor, so without a pipe this is a plain timed wait.
      pollfd p{gInterruptPipe[0], POLLIN, 0};
      // The timeout is an int, so a long wait goes in slices of at most 2^30 ms, about 12 days,
      // and the loop takes the next slice.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      // The byte is not read, so later calls would report the interrupt again; the one caller
      // stops at the first.
      if (r > 0) return true;
      // EINTR just goes round again: if it was our interrupt, the next poll finds the byte.
      if (r < 0 && errno != EINTR) {
        // Without the pipe the interrupt still ends the program by default.
        ::usleep(static_cast<useconds_t>(std::min<long long>(left, 1000) * 1000));
      }
    }
  }

 private:
  struct sigaction previous_ {};
  bool active_ = false;
  bool wasBlocked_ = false;
};

void writeOut(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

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

// ---------------------------------------------------------------- formatters

std::string stored(const json& v) {
  // Null and zero read differently: "not measured" means there is no reading, "nothing" a reading
  // of 0.
  if (v.is_null()) return "not measured";
  double n = 0;
  if (v.is_number()) {
    n = v.get<double>();
  } else if (v.is_string()) {
    std::string_view trimmed = text::trimSpace(v.get_ref<const std::string&>());
    auto parsed = parseFloat(trimmed);
    // Text that is no number is shown trimmed but otherwise as it came.
    if (!parsed) return std::string(trimmed);
    n = *parsed;
  } else {
    return output::Str(v);
  }
  if (n == 0) return "nothing";
  // Decimal units. 400 rounds to 0 KB and is raised to "1 KB", so a small amount does not look
  // like none; 1536000 gives "2 MB" and 53687091200 gives "53.7 GB".
  if (n < 1e6) return fixed(std::max(1.0, std::round(n / 1e3)), 0) + " KB";
  if (n < 1e9) return fixed(std::round(n / 1e6), 0) + " MB";
  return fixed(n / 1e9, 1) + " GB";
}

std::string rate(const json& v) {
  // Empty means no reading, which callers test for. Unlike stored(), a number written as a string
  // is not accepted.
  if (!v.is_number()) return "";
  if (v.get<double>() == 0) return "idle";
  return stored(v) + "/s";
}

std::string ago(const json& v) {
  if (!v.is_number()) return "";
  double f = std::trunc(v.get<double>());
  // As a double this rounds up to 2^63, the first value the cast cannot hold, so the comparison
  // must include equality. NaN becomes 0.
  constexpr double lim = 9223372036854775807.0;
  std::int64_t s = std::isnan(f) ? 0
                   : f >= lim    ? std::numeric_limits<std::int64_t>::max()
                   : f <= -lim   ? std::numeric_limits<std::int64_t>::min()
                                 : static_cast<std::int64_t>(f);
  // Minutes are cut, hours and days rounded: 3599 gives "59 min", 5400 "1.5 h" and 172800 "2
  // days". Hours run up to 48, where a whole number of days would be too coarse.
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min", s / 60);
  if (s < 172800) return fixed(static_cast<double>(s) / 3600, 1) + " h";
  return fixed(static_cast<double>(s) / 86400, 0) + " days";
}

std::string localTime(const json& v) {
  std::string s = output::Str(v);
  if (s.empty()) return s;
  // Three forms are tried in turn: with a zone, then without one, with a "T" or a blank between
  // date and time. A moment without a zone is taken as UTC and, like the others, shown in the
  // computer's local time.
  std::optional<std::int64_t> secs = parseMoment(s, 'T', true);
  if (!secs) secs = parseMoment(s, 'T', false);
  if (!secs) secs = parseMoment(s, ' ', false);
  if (!secs) return s;
  std::time_t t = static_cast<std::time_t>(*secs);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return s;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string joinErrors(const json& list) {
  std::vector<std::string> parts;
  if (list.is_array())
    for (const auto& e : list) parts.push_back(output::Str(e));
  return join(parts, "; ");
}

std::string compressionLabel(const json& algorithm, const json& level) {
  std::string a = output::Str(algorithm);
  // No algorithm reads as the default, whatever the level says; "off" also ignores the level.
  if (a.empty()) return "zstd level 3";
  if (a == "off") return "off";
  std::string l = output::Str(level);
  if (l.empty()) return a;
  return a + " level " + l;
}

// ---------------------------------------------------------------- rows

std::vector<statusRow> statusLines(const json& R, bool withVolume) {
  // Rows print in the order they are added here. A missing section reads as an empty object, so
  // each empty() test below drops its rows without a separate check for null.
  std::vector<statusRow> rows;
  const json& V = section(R, "volume");
  const json& U = section(R, "upload_compression");
  const json& D = section(R, "dedup");
  const json& A = section(R, "appliance");
  const json& S = section(R, "sync");
  const json& RC = section(S, "reclaim");
  const json& W = section(S, "writeback");
  const json& CP = section(R, "composition");
  const json& OF = section(R, "offsite");
  const json& LO = section(S, "local");
  const json& RS = section(R, "resize");

  if (withVolume && !V.empty()) {
    const std::string name = textOf(at(V, "name"));
    rows.emplace_back("Volume", fmt::format("{} (id {}), {}, {}, created {}, encryption {}", name,
                                            textOf(at(V, "id")), textOf(at(V, "presentation_type")),
                                            stored(at(V, "size_bytes")), localTime(at(V, "created_at")),
                                            encryptionLabel(at(V, "encryption"), V.contains("encryption"))));
    // Tests that the member exists, not that it has a value: a null compression still gets its
    // row, with the default label.
    if (V.contains("compression"))
      rows.emplace_back("Compression", compressionLabel(at(V, "compression"), at(V, "compression_level")) +
                                           " (change: vorn volume compression " + name + " --set ... --level ...)");
    if (std::string profile = textOf(at(V, "writeback_profile")); !profile.empty())
      rows.emplace_back("Upload timing",
                        profile + " profile (change: vorn volume writeback " + name + " --profile ...)");
    // Needs a real boolean, so an unknown setting gives no row instead of "off".
    if (const json& reclaim = at(V, "reclaim"); reclaim.is_boolean())
      rows.emplace_back("Space reclaim", std::string(reclaim.get<bool>() ? "on" : "off") + " (vorn volume reclaim " +
                                             name + " for the limits, --now on SMB/NFS)");
  }

  if (!U.empty())
    rows.emplace_back("Compression saved",
                      fmt::format("{}x: {} of current blocks stored in {} ({}% saved, {} blocks)",
                                  textOf(at(U, "ratio")), stored(at(U, "logical_bytes")),
                                  stored(at(U, "stored_bytes")), textOf(at(U, "saved_pct")), textOf(at(U, "blocks"))));
  if (!D.empty())
    rows.emplace_back("History dedup",
                      fmt::format("{}x dedup, {}x compression, {}x overall", textOf(at(D, "dedup_ratio")),
                                  textOf(at(D, "compression_ratio")), textOf(at(D, "overall_ratio"))));
  if (!A.empty()) rows.emplace_back("Appliance", join(appliancePhrases(A), ", "));

  if (!S.empty()) {
    if (auto phrases = syncPhrases(S); !phrases.empty()) rows.emplace_back("Sync", join(phrases, kDot));
    if (!RC.empty() && !textOf(at(RC, "last_at")).empty())
      rows.emplace_back("Reclaimed", stored(at(RC, "last_bytes")) + " handed back at " + textOf(at(RC, "last_at")));
    if (!W.empty()) rows.emplace_back("Write-back", join(writebackPhrases(W), kDot));

    // The offline buffer and disk: a row of their own while offline, else
    // added to the sync line (or a second one after the rows between).
    std::vector<std::string> offline;
    // An empty buffer is mentioned only while the appliance is offline, when its level matters
    // even at 0%.
    if (present(S, "buffer_percent") && (number(at(S, "buffer_percent")) > 0 || present(S, "offline_seconds"))) {
      std::string p = "buffer " + textOf(at(S, "buffer_percent")) + "% full";
      if (present(S, "buffer_bytes")) p += " (" + stored(at(S, "buffer_bytes")) + ")";
      offline.push_back(std::move(p));
    }
    if (isTrue(at(S, "disk_low")))
      offline.push_back(present(S, "disk_free_bytes") ? "DISK LOW (" + stored(at(S, "disk_free_bytes")) + " free)"
                                                       : "DISK LOW");
    if (present(S, "offline_seconds")) {
      // Put in front, so the row opens with how long the appliance has been offline, before buffer
      // and disk.
      offline.insert(offline.begin(), "offline for " + ago(at(S, "offline_seconds")));
      rows.emplace_back("Offline", join(offline, ", "));
    } else if (!offline.empty()) {
      if (!rows.empty() && rows.back().first == "Sync")
        rows.back().second += std::string(kDot) + join(offline, kDot);
      else
        rows.emplace_back("Sync", join(offline, kDot));
    }

    // One row at most: the appliance's errors stand in only when the sync section lists none.
    const json& syncErrors = at(S, "errors");
    const json& applianceErrors = at(A, "errors");
    if (syncErrors.is_array() && !syncErrors.empty())
      rows.emplace_back("Errors", joinErrors(syncErrors));
    else if (applianceErrors.is_array() && !applianceErrors.empty())
      rows.emplace_back("Errors", joinErrors(applianceErrors));
  }

  if (auto phrases = storagePhrases(CP, OF, LO); !phrases.empty()) rows.emplace_back("Storage", join(phrases, kDot));
  if (!RS.empty())
    if (auto phrases = resizePhrases(RS); !phrases.empty()) rows.emplace_back("Resize", join(phrases, ", "));
  if (present(S, "measured_at")) {
    std::string text = localTime(at(S, "measured_at"));
    if (present(S, "age_seconds")) text += " (" + ago(at(S, "age_seconds")) + " ago)";
    rows.emplace_back("Measured", std::move(text));
  }
  return rows;
}

// ---------------------------------------------------------------- printing

sys::Status printStatus(app& a, const json& reply, bool withVolume) {
  const output::Printer& p = *a.printer;
  switch (p.Format) {
    case output::Format::JSON:
      return p.PrintJSON(reply);
    case output::Format::Plain: {
      std::vector<output::KV> pairs;
      flatten("", reply, pairs);
      // Sorts by name for a steady order; entries with equal names keep the order flatten gave
      // them.
      std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      return p.PrintKV(pairs);
    }
    case output::Format::Table:
      break;
  }
  return p.PrintKV(statusLines(asMap(reply), withVolume));
}

// ---------------------------------------------------------------- the command

std::unique_ptr<command::Command> newVolumeStatusCmd(app& a) {
  struct options {
    bool watch = false;
    std::chrono::nanoseconds every{std::chrono::seconds(2)};
  };
  // Shared between the flags, which write into it while parsing, and the run closure, which reads
  // it later.
  auto opts = std::make_shared<options>();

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
    // Resolved once, before any loop, so a watch stays on the same volume ID throughout.
    auto v = resolveVolume(**client, args[0]);
    if (!v) return fail(v.error());
    const std::string path = volPath(v->ID, "/status");

    if (!opts->watch) {
      auto reply = (*client)->Get(path);
      if (!reply) return fail(reply.error());
      return printStatus(a, reply->value_or(json()), false);
    }

    // Each drawing starts with screen codes and a header, which would break a JSON stream. The
    // plain form is let through.
    if (a.printer->Format == output::Format::JSON)
      return fail(usage("--watch prints for a terminal; use a loop with -o json for scripts"));
    std::chrono::nanoseconds every = opts->every;
    // Anything under a second, zero and negative included, falls back to the default and not to
    // one second: 500ms becomes 2s.
    if (every < std::chrono::seconds(1)) every = std::chrono::seconds(2);
    const std::string header = fmt::format("vorn volume status {}  (every {}, Ctrl-C to stop)  ", v->Name,
                                           text::formatDuration(every));

    // Created after the checks above, so until here Ctrl-C ends the program as usual; every return
    // from the loop restores that.
    interruptSubscription interrupt;
    for (;;) {
      // Fetched before the screen is cleared, so the last drawing stays visible while the request
      // runs.
      auto reply = (*client)->Get(path);
      // Erases the screen and moves the cursor to the top left.
      writeOut(a.out, "\x1b[2J\x1b[H");
      writeOut(a.out, header + wallClock() + "\n\n");
      if (!reply) {
        // A failed request is shown and tried again after the interval, so a brief outage does not
        // end the watch. A failure to print does end it.
        writeOut(a.out, fmt::format("error: {}\n", reply.error().text()));
      } else if (auto st = printStatus(a, reply->value_or(json()), false); !st) {
        return st;
      }
      // The output may be buffered, and the drawing has to appear before the wait starts.
      std::fflush(a.out);
      // An interrupt that came during the request or the drawing is noticed here at once. Stopping
      // this way counts as success.
      if (interrupt.interruptedWithin(every)) {
        writeOut(a.out, "\n");
        std::fflush(a.out);
        return {};
      }
    }
  };
  return c;
}

}  // namespace vorn::cmd
