/*
 * Both rfc3339 overloads only choose the form; moment does the parsing and the conversion to UTC,
 * and passes a failed parse on as nullopt.
 */
#include "desktop/macos/core/Rfc3339.hpp"

#include <string>

namespace vornvale {

std::optional<QDateTime> moment(std::string_view s, vorn::text::MomentForm form) {
  auto m = vorn::text::parseMoment(s, form);
  if (!m) return std::nullopt;
  // Nanoseconds are cut, not rounded: 999999999 of them add 999 ms.
  return QDateTime::fromMSecsSinceEpoch(m->seconds * 1000 + m->nanos / 1000000, Qt::UTC);
}

std::optional<QDateTime> rfc3339(std::string_view s, bool fraction) {
  using F = vorn::text::MomentForm;
  return moment(s, {.fraction = fraction ? F::Fraction::Required : F::Fraction::None, .compactOffset = true});
}

std::optional<QDateTime> rfc3339(const QString& text, bool fraction) {
  const std::string s = text.toStdString();
  return rfc3339(std::string_view(s), fraction);
}

}  // namespace vornvale
