// The formatters' clock, locale and time zone: one process-wide FormatEnv
// that tests replace.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <functional>

namespace vornvale {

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

}  // namespace vornvale
