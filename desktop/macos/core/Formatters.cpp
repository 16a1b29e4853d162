/*
 * Turns numbers, timestamps and service text into display strings. The formatters that take a
 * timestamp as text parse it first, hand the text back as it came if that fails, and otherwise
 * work from the environment's clock, zone and locale. shown() and toolTipHtml() both go through
 * displayText(), which rewrites the text one code point at a time.
 */
#include "desktop/macos/core/Formatters.hpp"

#include <fmt/format.h>

#include <string>

#include "cli/internal/text/bytes.hpp"
#include "desktop/macos/core/Rfc3339.hpp"
#include "desktop/macos/core/FormatClock.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {
QString fromStd(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

QString gb(double bytes) { return fromStd(vorn::text::byteSize(bytes, vorn::text::ByteForm::AppGB)); }

QString mediumDateShortTime(const QDateTime& utc) {
  const FormatEnv env = formatEnv();
  // Qt has long and short date styles only; the medium style is the long one
  // without its weekday and with abbreviated month names.
  QString date = env.locale.dateFormat(QLocale::LongFormat);
  // The separators after the weekday go with it: "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy" here
  // and "MMM d, yyyy" after the replacement below.
  if (int i = date.indexOf(QStringLiteral("dddd")); i >= 0) {
    int j = i + 4;
    while (j < date.size() && (date[j] == u',' || date[j] == u' ' || date[j] == u'\u060c')) ++j;
    date.remove(i, j - i);
  }
  date.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  date = date.trimmed();
  const QString time = env.locale.timeFormat(QLocale::ShortFormat);
  const QDateTime local = utc.toTimeZone(env.zone);
  return env.locale.toString(local, date) + QStringLiteral(", ") + env.locale.toString(local, time);
}

QString ago(const QString& text) {
  using F = vorn::text::MomentForm;
  const std::string utf8 = text.toStdString();
  // Without a zone the moment is UTC, and then it carries no fraction.
  auto t = moment(utf8, {.compactOffset = true});
  if (!t) t = moment(utf8, {.zone = F::Zone::None, .fraction = F::Fraction::None});
  if (!t) return text;
  const FormatEnv env = formatEnv();
  // A moment in the future gives a negative age, which falls under the first test and reads "just
  // now".
  const double d = static_cast<double>(env.now().toMSecsSinceEpoch() - t->toMSecsSinceEpoch()) / 1000.0;
  if (d < 60) return QStringLiteral("just now");
  // Cut, not rounded: 119 seconds is "1 min ago". Hours work the same way, so 172799 seconds is
  // "47 h ago".
  if (d < 3600) return fromStd(fmt::format("{} min ago", static_cast<std::int64_t>(d / 60)));
  if (d < 172800) return fromStd(fmt::format("{} h ago", static_cast<std::int64_t>(d / 3600)));
  return mediumDateShortTime(*t);
}

std::optional<QDateTime> parseDate(const QString& text) {
  std::string s = text.toStdString();
  size_t b = s.find_first_not_of(" \t");
  // Blank text ends here, so the substr below always has a real start and end.
  if (b == std::string::npos) return std::nullopt;
  size_t e = s.find_last_not_of(" \t");
  s = s.substr(b, e - b + 1);

  if (s.find('T') == std::string::npos) {
    // Only the first space is replaced, and only when there is no T yet: "2024-05-01 10:00:00"
    // becomes "2024-05-01T10:00:00".
    if (size_t sp = s.find(' '); sp != std::string::npos) s[sp] = 'T';
  }
  using F = vorn::text::MomentForm;
  return moment(s, {.zone = F::Zone::Optional, .compactOffset = true});
}

QString shortDate(const QString& text) {
  auto t = parseDate(text);
  if (!t) return text;
  const FormatEnv env = formatEnv();
  const QDateTime local = t->toTimeZone(env.zone);
  // Both years are taken in the display zone, so a moment close to New Year is judged by the date
  // the user sees.
  const int thisYear = env.now().toTimeZone(env.zone).date().year();
  return env.locale.toString(local, local.date().year() == thisYear ? QStringLiteral("MMM d")
                                                                    : QStringLiteral("MMM d, yyyy"));
}

QString displayText(const QString& text, bool keepLineFeeds) {
  QString out;
  out.reserve(text.size());
  auto escape = [&out](char32_t c) {
    out += c < 0x100 ? QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0'))
                     : QStringLiteral("\\u%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
  };
  // Working on code points keeps a surrogate pair together as one character.
  const QList<uint> codes = text.toUcs4();
  for (qsizetype i = 0; i < codes.size(); ++i) {
    const char32_t c = codes[i];
    if (c == U'\n' && keepLineFeeds) {
      out += QLatin1Char('\n');
    } else if (c == U'\r' || c == U'\n' || c == U'\t' || c == 0x0b || c == 0x0c || c == 0x85 || c == 0x2028 ||
               c == 0x2029) {
      // A line break (CR LF counts as one) or a tab: one space.
      if (c == U'\r' && i + 1 < codes.size() && codes[i + 1] == U'\n') {
        // When line feeds are kept, the CR vanishes and the next pass emits the LF; otherwise the
        // LF is skipped and the pair leaves one space.
        if (keepLineFeeds) continue;
        ++i;
      }
      out += QLatin1Char(' ');
    } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      // Tabs and line breaks also lie in these ranges, so the branches above must come first or
      // they would be escaped too.
      escape(c);
    } else if ((c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f ||
               c == 0x061c) {
      // A direction override, embedding, isolate or mark acts on nothing:
      // shown as what it is, so a name never reads backwards.
      escape(c);
    } else {
      out += QString::fromUcs4(&c, 1);
    }
  }
  return out;
}

QString shown(const Json& obj, std::string_view key) { return displayText(str(obj, key)); }

QString toolTipHtml(const QString& text) {
  if (text.isEmpty()) return {};
  // Escaping comes last so that it covers the whole text; pre-wrap keeps the line feeds HTML would
  // otherwise collapse.
  return QStringLiteral("<p style=\"white-space:pre-wrap\">") + displayText(text, true).toHtmlEscaped() +
         QStringLiteral("</p>");
}

QString trimSpacesTabs(const QString& text) {
  qsizetype b = 0, e = text.size();
  auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  // For empty or all-blank text b meets e, and the result is empty.
  return text.mid(b, e - b);
}

QString longDate(const QString& text) {
  auto t = parseDate(text);
  if (!t) return text;
  const FormatEnv env = formatEnv();
  return env.locale.toString(t->toTimeZone(env.zone), QStringLiteral("ddd, MMM d \u00b7 HH:mm:ss"));
}

QString local(const QString& text) {
  auto t = rfc3339(text, false);
  if (!t) return text;
  return mediumDateShortTime(*t);
}

QString secs(std::int64_t n) {
  if (n <= 89) return fromStd(fmt::format("{} s", n));
  // Adding 30 rounds to the nearest minute: 90 gives 120 / 60, "2 min", and 5399 gives "90 min".
  // From 5400 on it reads "1.5 h".
  if (n < 5400) return fromStd(fmt::format("{} min", (n + 30) / 60));
  return fromStd(fmt::format("{:.1f} h", static_cast<double>(n) / 3600.0));
}

}  // namespace vornvale
