// The display formatters every screen uses (sizes, dates, durations) and
// text from the service as every view shows it. The formatters read the
// clock, locale and time zone of FormatClock.hpp.
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/macos/core/FormatClock.hpp"
#include "desktop/macos/core/Readers.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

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

// The locale's medium date style followed by its short time style.
QString mediumDateShortTime(const QDateTime& utc);

}  // namespace vornvale
