#include "cli/internal/text/moment.hpp"

namespace vorn::text {

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::chrono::system_clock::time_point Moment::timePoint() const {
  using namespace std::chrono;
  return time_point_cast<system_clock::duration>(sys_seconds(std::chrono::seconds(seconds)) + nanoseconds(nanos));
}

std::optional<Moment> parseMoment(std::string_view s, MomentForm form) {
  using Zone = MomentForm::Zone;
  using Fraction = MomentForm::Fraction;
  int y, mo, d, h, mi, se;
  // The "T" between date and time, and the "Z" of UTC, may be written in
  // lower case too.
  const bool separated = s.size() > 10 && (s[10] == form.separator || (form.separator == 'T' && s[10] == 't'));
  if (s.size() < 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || !separated || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    if (form.fraction == Fraction::None) return std::nullopt;
    const std::size_t start = ++pos;
    std::int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  } else if (form.fraction == Fraction::Required) {
    return std::nullopt;
  }

  std::int64_t offset = 0;
  if (pos < s.size() && form.zone != Zone::None) {
    if (s[pos] == 'Z' || s[pos] == 'z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      const int sign = s[pos] == '-' ? -1 : 1;
      int oh, om;
      std::size_t mpos = pos + 3;
      if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
      if (mpos < s.size() && s[mpos] == ':')
        ++mpos;
      else if (!form.compactOffset)
        return std::nullopt;
      if (!digits(s, mpos, 2, om) || oh > 23 || om > 59) return std::nullopt;
      offset = sign * (oh * 3600 + om * 60);
      pos = mpos + 2;
    } else {
      return std::nullopt;
    }
  } else if (form.zone == Zone::Required) {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return Moment{days * 86400 + h * 3600 + mi * 60 + se - offset, nanos};
}

}  // namespace vorn::text
