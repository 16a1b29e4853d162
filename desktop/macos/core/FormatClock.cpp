/*
 * Keeps one environment behind a mutex, built from the system on first use. Readers get a copy, so
 * a later replacement cannot change values they are already using.
 */
#include "desktop/macos/core/FormatClock.hpp"

#include <mutex>

namespace vornvale {

namespace {
std::mutex envMu;
FormatEnv& envRef() {
  static FormatEnv env = systemFormatEnv();
  return env;
}
}  // namespace

FormatEnv systemFormatEnv() {
  return FormatEnv{[] { return QDateTime::currentDateTimeUtc(); }, QTimeZone::systemTimeZone(), QLocale()};
}

void setFormatEnv(FormatEnv env) {
  std::lock_guard lk(envMu);
  envRef() = std::move(env);
}

FormatEnv formatEnv() {
  std::lock_guard lk(envMu);
  return envRef();
}

}  // namespace vornvale
