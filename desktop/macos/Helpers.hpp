// Lenient readers of agent replies and the display formatters every screen
// uses. Replies stay untyped (nlohmann::json): a missing or mistyped value
// reads as the empty text or 0, never as an error.
//
// The formatters depend on the clock, the locale and the local time zone; all
// three come from one process-wide FormatEnv that tests replace.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/text/json.hpp"

namespace vornvale {

using Json = nlohmann::json;
using JsonList = std::vector<Json>;

// ---- lenient access ----------------------------------------------------

// The value read as an object: itself when it is one, else an empty object.
Json asObject(const Json* v);
inline Json asObject(const Json& v) { return asObject(&v); }
// The value read as a list of objects: an element that is not an object
// becomes an empty object; a value that is not a list gives an empty list.
JsonList asObjectList(const Json* v);
inline JsonList asObjectList(const Json& v) { return asObjectList(&v); }

// True for the JSON true and for the number 1; false for anything else.
bool isTrue(const Json* v);
inline bool isTrue(const Json& obj, std::string_view key) { return isTrue(vorn::text::findMember(obj, key)); }
// True only for the JSON value true (flags that count only as Booleans).
inline bool isJsonTrue(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }
inline bool isJsonTrue(const Json& obj, std::string_view key) { return isJsonTrue(vorn::text::findMember(obj, key)); }

// ---- readers -----------------------------------------------------------

// Display text of a reply value: absent or null give ""; a string is itself;
// a number without a fraction gives its 64-bit integer in decimal (booleans
// read as 1 and 0), one with a fraction its shortest round-trip decimal;
// arrays and objects their compact JSON.
QString str(const Json* v);
inline QString str(const Json& v) { return str(&v); }
inline QString str(const Json& obj, std::string_view key) { return str(vorn::text::findMember(obj, key)); }
// The same text as UTF-8 bytes (for comparisons in Unicode code-point order).
std::string strUtf8(const Json* v);

// Signed 64-bit integer of a reply value: a number with its fraction cut
// toward zero (saturating at the 64-bit limits), else `str` of it read as an
// optional sign and decimal digits; anything else gives 0.
std::int64_t num(const Json* v);
inline std::int64_t num(const Json& v) { return num(&v); }
inline std::int64_t num(const Json& obj, std::string_view key) { return num(vorn::text::findMember(obj, key)); }
// A reply number as a double, for sizes and sums that may pass the signed
// 64-bit range: a number as it stands (an unsigned one up to 2^64 keeps its
// magnitude), else `num` of it. Never wraps.
double numReal(const Json* v);
inline double numReal(const Json& obj, std::string_view key) { return numReal(vorn::text::findMember(obj, key)); }

// ---- text as shown -----------------------------------------------------

// Text from the service as every view shows it: control characters as
// visible escapes ("\x1b"), line breaks and tabs as one space each, and
// direction overrides, embeddings, isolates and marks as escapes ("\u202e"),
// so a name stays on its line and never reads backwards or reorders what
// stands around it. With `keepLineFeeds` (text that is meant to hold lines:
// a dialog's informative text, a tooltip) a line feed stays one.
QString displayText(const QString& text, bool keepLineFeeds = false);
// `str` of the member, as shown.
QString shown(const Json& obj, std::string_view key);
// A tooltip's text as the tooltip shows it: `displayText` of it (line feeds
// kept) escaped into rich text of its own, so that no markup in it is ever
// read as markup (Qt reads any tooltip that looks like rich text as such).
// Empty for an empty text.
QString toolTipHtml(const QString& text);

// Spaces and tabs removed at both ends of a typed text; line breaks stay.
QString trimSpacesTabs(const QString& text);

// ---- formatters --------------------------------------------------------

// A size in GB (2^30 bytes) or TB (2^40 bytes): "0 GB", "1.5 GB", "1.0 TB"
// (vorn::text::ByteForm::AppGB: a small size in MB, KB or B). Taken as a double, so a size past the 64-bit range reads as itself; a size
// that is no number (NaN, infinite) reads "—", a negative one "unknown".
QString gb(double bytes);
// "just now", "N min ago", "N h ago" (under 48 h), else the local medium date
// and short time; a text that is no RFC 3339 moment comes back unchanged.
QString ago(const QString& text);
// "MMM d" this year, "MMM d, yyyy" otherwise; unreadable text unchanged.
QString shortDate(const QString& text);
// "EEE, MMM d · HH:mm:ss" in local time; unreadable text unchanged.
QString longDate(const QString& text);
// The service's timestamps read leniently (space for "T", any fraction, no
// zone means UTC). nullopt when unreadable. The result is in UTC.
std::optional<QDateTime> parseDate(const QString& text);
// Local medium date and short time of a strict RFC 3339 moment (no fraction);
// unreadable text unchanged.
QString local(const QString& text);
// "N s" up to 89, "N min" (rounded half up) below 5400, else "N.N h".
QString secs(std::int64_t n);

// ---- the formatters' clock, locale and time zone -----------------------

struct FormatEnv {
  std::function<QDateTime()> now;  // the current moment
  QTimeZone zone;                  // the local time zone
  QLocale locale;                  // the current locale
};

// The system clock, the system time zone and the default locale.
FormatEnv systemFormatEnv();
// Replaces the environment of every formatter (thread-safe).
void setFormatEnv(FormatEnv env);
FormatEnv formatEnv();

// The locale's medium date style followed by its short time style.
QString mediumDateShortTime(const QDateTime& utc);

// ---- saturating arithmetic for reply numbers ---------------------------

// A double cut toward zero to a 64-bit integer, clamped to the 64-bit range
// (NaN gives 0).
std::int64_t saturatingInt(double d);
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
std::int64_t saturatingSub(std::int64_t a, std::int64_t b);

// ---- after an action ----------------------------------------------------

// The screen `self` reloads and then runs `done`; when the screen is gone,
// only `done` runs.
template <class Screen>
std::function<void()> reloadOrDone(QPointer<Screen> self, std::function<void()> done) {
  return [self, done = std::move(done)] {
    if (self)
      self->load(done);
    else if (done)
      done();
  };
}

// The same, as the reply handler of an action whatever its outcome (the
// action shows its own notice).
template <class Screen>
auto reloadAfterReply(QPointer<Screen> self, std::function<void()> done) {
  return [reload = reloadOrDone(self, std::move(done))](const auto&) { reload(); };
}

}  // namespace vornvale
