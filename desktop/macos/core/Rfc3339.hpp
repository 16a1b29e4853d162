// Moments as the service writes them, read into UTC date-times (to the
// millisecond) through the one moment reader (cli/internal/text/moment).
#pragma once

#include <QDateTime>
#include <QString>

#include <optional>
#include <string_view>

#include "cli/internal/text/moment.hpp"

namespace vornvale {

// A moment in the given form as a UTC date-time (to the millisecond).
std::optional<QDateTime> moment(std::string_view s, vorn::text::MomentForm form);

// An internet date-time: full date "T" full time, zone "Z" or a numeric
// offset (with or without its colon). With `fraction` the seconds must carry
// a fraction; without, they must not.
std::optional<QDateTime> rfc3339(std::string_view s, bool fraction);
std::optional<QDateTime> rfc3339(const QString& text, bool fraction);

}  // namespace vornvale
