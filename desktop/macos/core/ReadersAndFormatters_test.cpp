// Readers and formatters, with the clock pinned and the locale and time zone
// pinned to en_US and UTC.
#include "desktop/macos/core/Arithmetic.hpp"
#include "desktop/macos/core/FormatClock.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/macos/testing/TestApp.hpp"
#include "cli/internal/text/json.hpp"

namespace vornvale {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// 2025-06-15T12:00:00Z, a Sunday.
QDateTime pinnedNow() { return QDateTime(QDate(2025, 6, 15), QTime(12, 0, 0), Qt::UTC); }

// Fixture for tests whose result depends on the current time, zone or locale. The formatters take
// no environment argument, so it is installed before each test and the system one put back
// afterwards.
class Formatters : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    setFormatEnv(FormatEnv{[] { return now; }, QTimeZone::utc(), QLocale(QLocale::English, QLocale::UnitedStates)});
  }
  // Runs after a failed assertion too, so a pinned clock does not leak into the tests that follow.
  void TearDown() override { setFormatEnv(systemFormatEnv()); }
  // Being static, it can be read by the clock lambda, which captures nothing, and by the static
  // helper below.
  static inline QDateTime now = pinnedNow();
  // Builds a timestamp the given number of seconds before the pinned time; a negative count gives
  // one in the future, so before(-3600) is 13:00:00Z.
  static QString before(std::int64_t seconds) {
    return now.addSecs(-seconds).toString(Qt::ISODate);  // "2025-06-15T11:59:01Z"
  }
};

// A whole double prints as an integer, so 5.0 gives "5" where a JSON dump would give "5.0".
// Doubles as large as 1e300 have no fractional part, so they take the integer path as well and
// stop at the 64-bit limits.
TEST(Readers, Str) {
  struct Case {
    const char* name;
    // nullopt stands for a member that is not there, as distinct from a JSON null; the loop turns
    // it into a null pointer.
    std::optional<Json> value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, ""},
      {"null", Json(nullptr), ""},
      {"string", Json("abc"), "abc"},
      {"empty string", Json(""), ""},
      {"integer", Json(42), "42"},
      {"negative integer", Json(-7), "-7"},
      {"whole double", Json(5.0), "5"},
      {"fraction", Json(2.5), "2.5"},
      {"shortest fraction", Json(0.1), "0.1"},
      {"negative fraction", Json(-0.25), "-0.25"},
      {"true", Json(true), "1"},
      {"false", Json(false), "0"},
      {"unsigned beyond int64 saturates", Json(std::numeric_limits<std::uint64_t>::max()), std::to_string(kMax)},
      {"huge whole double saturates", Json(1e300), std::to_string(kMax)},
      {"huge negative double saturates", Json(-1e300), std::to_string(kMin)},
      {"array", Json::parse("[1,\"a\"]"), "[1,\"a\"]"},
      {"object", Json::parse(R"({"k":true})"), R"({"k":true})"},
  };
  for (const auto& c : cases) {
    const Json* v = c.value ? &*c.value : nullptr;
    EXPECT_EQ(str(v).toStdString(), c.want) << c.name;
  }
}

// Range is treated differently by type: a number past the limits saturates, but digits in a string
// that do not fit give 0. Strings must match as a whole, so spaces, a second sign or trailing
// letters also give 0. An array fails the same way, since its text starts with a bracket.
TEST(Readers, Num) {
  struct Case {
    const char* name;
    std::optional<Json> value;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"text", Json("42"), 42},
      {"plus sign", Json("+7"), 7},
      {"minus sign", Json("-3"), -3},
      {"fraction cut toward zero", Json(4.9), 4},
      {"negative fraction cut toward zero", Json(-4.9), -4},
      {"true", Json(true), 1},
      {"false", Json(false), 0},
      {"integer", Json(123456789012345), 123456789012345},
      {"leading space", Json(" 42"), 0},
      {"trailing space", Json("42 "), 0},
      {"decimal text", Json("4.5"), 0},
      {"empty text", Json(""), 0},
      {"lone plus", Json("+"), 0},
      {"lone minus", Json("-"), 0},
      {"two signs", Json("+-1"), 0},
      {"one past int64", Json("9223372036854775808"), 0},
      {"int64 max text", Json("9223372036854775807"), kMax},
      {"int64 min text", Json("-9223372036854775808"), kMin},
      {"trailing letters", Json("12a"), 0},
      {"non-ASCII digit", Json("\xd9\xa3"), 0},
      {"null", Json(nullptr), 0},
      {"absent", std::nullopt, 0},
      {"array", Json::parse("[1]"), 0},
      // Numbers beyond the range saturate rather than overflow.
      {"1e300", Json(1e300), kMax},
      {"-1e300", Json(-1e300), kMin},
      {"2^63 as double", Json(9223372036854775808.0), kMax},
      {"unsigned beyond int64", Json(std::numeric_limits<std::uint64_t>::max()), kMax},
  };
  for (const auto& c : cases) {
    const Json* v = c.value ? &*c.value : nullptr;
    EXPECT_EQ(num(v), c.want) << c.name;
  }
}

// A volume's id is read as `vorn` and the agent read it, never as the
// lenient number: a fraction or a boolean names no volume (0), so that a
// volume listed with such an id is never drawn from another's status.
TEST(Readers, VolumeIdsAsEveryClientReadsThem) {
  // Rows d and e are where idOf and num part: num would cut 7.9 to 7 and read true as 1, which are
  // ids that other volumes may have. A whole double such as 7.0 and a leading zero still name
  // volume 7, and a negative number names none.
  const Json v = Json::parse(R"({"a": 7, "b": "7", "c": 7.0, "d": 7.9, "e": true, "f": "07", "g": "x", "h": -7})");
  const struct {
    const char* key;
    std::int64_t id;
  } cases[] = {{"a", 7}, {"b", 7}, {"c", 7}, {"d", 0}, {"e", 0}, {"f", 7}, {"g", 0}, {"h", 0}, {"missing", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(idOf(v, c.key), c.id) << c.key;
    // Ties idOf to the shared reader, with its empty result mapped to 0, so a separate parser put
    // into idOf would have to agree on every row here.
    EXPECT_EQ(idOf(v, c.key), vorn::text::volumeIdOf(vorn::text::memberOf(v, c.key)).value_or(0)) << c.key;
  }
}

// Lookups on a missing key or a non-object give a null pointer, and the converters turn that or a
// wrong type into an empty object or list. Callers can therefore chain them without checking each
// step.
TEST(Readers, LenientAccess) {
  const Json obj = Json::parse(R"({"a": {"b": 1}, "l": [1, {"x": 2}, "s"], "t": true, "one": 1, "two": 2})");
  EXPECT_EQ(vorn::text::findMember(obj, "missing"), nullptr);
  EXPECT_EQ(vorn::text::findMember(Json::array(), "a"), nullptr);
  EXPECT_EQ(asObject(vorn::text::findMember(obj, "a")), Json::parse(R"({"b":1})"));
  EXPECT_EQ(asObject(vorn::text::findMember(obj, "l")), Json::object());
  EXPECT_EQ(asObject(nullptr), Json::object());
  // Elements that are not objects become empty objects instead of being dropped, so the list keeps
  // its length and each entry its index.
  const JsonList l = asObjectList(vorn::text::findMember(obj, "l"));
  // ASSERT rather than EXPECT: a shorter list must end the test before the indexing below.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], Json::object());
  EXPECT_EQ(l[1], Json::parse(R"({"x":2})"));
  EXPECT_EQ(l[2], Json::object());
  EXPECT_TRUE(asObjectList(vorn::text::findMember(obj, "a")).empty());
  EXPECT_EQ(str(obj, "one"), "1");
  EXPECT_EQ(num(obj, "missing"), 0);
}

// Units are powers of 1024. Whole gigabytes show no decimal, but terabytes always show one in
// these cases. The unit is chosen before rounding: one byte short of 1 TB stays "1024.0 GB". At
// the low end 0.05 GB is 53687091.2 bytes, so 53687091 would round to 0.0 GB and reads as 51.2 MB,
// while one byte more gives "0.1 GB". Likewise 51 / 1024 is 0.0498, so 51 stays in bytes.
TEST(Sizes, Gb) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 GB"},
      {1073741824, "1 GB"},
      {10LL * 1073741824, "10 GB"},
      {1610612736, "1.5 GB"},
      {1099511627776, "1.0 TB"},
      {1099511627775, "1024.0 GB"},
      {static_cast<std::int64_t>(10.01 * 1073741824.0), "10.0 GB"},
      {3LL * 1099511627776 / 2, "1.5 TB"},
      {kMax, "8388608.0 TB"},
      {536870912, "0.5 GB"},
      // What would read "0.0 GB" reads in a unit that shows it.
      {48LL * 1048576, "48 MB"},
      {53687091, "51.2 MB"},  // rounds to 0.0 GB still
      {53687092, "0.1 GB"},
      {1536, "1.5 KB"},
      {512LL * 1024, "0.5 MB"},
      {40LL * 1024, "40 KB"},
      {12, "12 B"},
      {51, "51 B"},
      {1, "1 B"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(gb(bytes).toStdString(), want) << bytes;
}

// Text from the service as the views show it: on its line, every control
// and direction override visible for what it is.
TEST(DisplayText, ControlsBreaksAndOverrides) {
  // The third field is the result when line breaks are kept. Only the line feed and the CR LF
  // pair, which counts as one break, survive there; a lone CR, a tab and the Unicode separators
  // become spaces in both modes.
  const struct {
    QString in;
    QString want;
    QString wantKeepingLines;
  } cases[] = {
      {"vol-0002", "vol-0002", "vol-0002"},
      {"a\nb", "a b", "a\nb"},
      {"a\r\nb", "a b", "a\nb"},
      {"a\rb\tc", "a b c", "a b c"},
      {QString::fromUtf8("a\u2028b\u2029c\u0085d"), "a b c d", "a b c d"},
      {"\x1b[31mred", "\\x1b[31mred", "\\x1b[31mred"},
      {QString("a") + QChar(0) + "b", "a\\x00b", "a\\x00b"},
      {"bell\x07\x7f", "bell\\x07\\x7f", "bell\\x07\\x7f"},
      {QString::fromUtf8("\u202elive"), "\\u202elive", "\\u202elive"},
      {QString::fromUtf8("x\u2066y\u2069\u200f"), "x\\u2066y\\u2069\\u200f", "x\\u2066y\\u2069\\u200f"},
      // Letters of any script stay as they are.
      {QString::fromUtf8("\u05e9\u05dc\u05d5\u05dd caf\u00e9 \U0001F600"),
       QString::fromUtf8("\u05e9\u05dc\u05d5\u05dd caf\u00e9 \U0001F600"),
       QString::fromUtf8("\u05e9\u05dc\u05d5\u05dd caf\u00e9 \U0001F600")},
  };
  // The last check holds because escapes are written as ordinary printable characters, which a
  // second pass leaves alone. Text may thus pass through displayText twice without being escaped
  // twice.
  for (const auto& c : cases) {
    EXPECT_EQ(displayText(c.in).toStdString(), c.want.toStdString()) << c.in.toStdString();
    EXPECT_EQ(displayText(c.in, true).toStdString(), c.wantKeepingLines.toStdString()) << c.in.toStdString();
    // Shown text shows the same again.
    EXPECT_EQ(displayText(displayText(c.in)), displayText(c.in));
  }
  EXPECT_EQ(shown(Json{{"name", "a\nb"}}, "name"), "a b");
}

// Sizes read from replies past the signed 64-bit range keep their magnitude
// on the way to the screen: nothing wraps or stops at the limit.
TEST(Sizes, PastThe64BitRange) {
  // Covers the whole path from JSON value to screen text. The signed maximum and 2^63 give the
  // same text because the nearest double to the former is 2^63, and 2^63 / 2^40 is 8388608. The
  // unsigned maximum likewise rounds to 2^64, which gives 16777216.
  const struct {
    Json value;
    std::string want;
  } cases[] = {
      {Json(0), "0 GB"},
      {Json(1073741824), "1 GB"},
      {Json(kMax), "8388608.0 TB"},
      {Json(std::uint64_t{9223372036854775808ULL}), "8388608.0 TB"},
      {Json(std::uint64_t{10000000000000000000ULL}), "9094947.0 TB"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "16777216.0 TB"},
      {Json(1e19), "9094947.0 TB"},
      {Json(1e22), "9094947017.7 TB"},
      {Json("10000000000000000000"), "9094947.0 TB"},
      {Json("+1073741824"), "1 GB"},
      {Json(-1073741824), "unknown"},  // no size is negative
      {Json(-1), "unknown"},
      {Json("1e19"), "0 GB"},  // not decimal digits
      {Json(true), "1 B"},  // one byte, as num reads it
      {Json(), "0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(gb(numReal(&c.value)).toStdString(), c.want) << c.value.dump();
  EXPECT_EQ(numReal(Json{{"size", 5}}, "size"), 5.0);
  EXPECT_EQ(numReal(Json{{"size", 5}}, "missing"), 0.0);
  // numReal turns a NaN into 0, so the dash for one is tested by calling gb directly.
  EXPECT_EQ(gb(std::numeric_limits<double>::quiet_NaN()), "\u2014");
  EXPECT_EQ(gb(std::numeric_limits<double>::infinity()), "\u2014");
}

// German writes a decimal comma, so "1,5" would show up here if either function followed the
// format environment or Qt's default locale. Both are set, as either could be picked up.
TEST(Sizes, GbAndSecsIgnoreTheLocaleDecimalPoint) {
  testing::ensureApp();
  setFormatEnv(FormatEnv{[] { return pinnedNow(); }, QTimeZone::utc(), QLocale(QLocale::German, QLocale::Germany)});
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(gb(1610612736), "1.5 GB");
  EXPECT_EQ(secs(5400), "1.5 h");
  // The checks above are EXPECTs, which do not return on failure, so these two lines still run
  // after a mismatch. There is no fixture here to do it.
  QLocale::setDefault(QLocale::c());
  setFormatEnv(systemFormatEnv());
}

// Seconds run up to 89, rounded minutes up to 5399, then hours with one decimal. Halves round up:
// 150 / 60 is 2.5 and gives 3 min. Negative values stay in seconds whatever their size, which also
// spares the smallest integer a negation that would overflow.
TEST(Sizes, Secs) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 s"},      {89, "89 s"},       {-5, "-5 s"},         {90, "2 min"},   {149, "2 min"},
      {150, "3 min"},  {5399, "90 min"},   {5400, "1.5 h"},      {7200, "2.0 h"}, {kMin, std::to_string(kMin) + " s"},
      {kMax, "2562047788015215.5 h"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(secs(n).toStdString(), want) << n;
}

// Elapsed time is cut, not rounded: 172799 seconds is just under 48 hours and reads "47 h ago",
// and one second more switches to the full date. A fraction counts too: 11:58:00.999999999 is a
// little over 119 seconds before noon, so only 1 minute has passed. Text that cannot be read as a
// date comes back unchanged.
TEST_F(Formatters, Ago) {
  const std::vector<std::pair<QString, std::string>> cases = {
      {before(59), "just now"},
      {before(60), "1 min ago"},
      {before(3599), "59 min ago"},
      {before(3600), "1 h ago"},
      {before(172799), "47 h ago"},
      {before(172800), "Jun 13, 2025, 12:00 PM"},
      {before(-3600), "just now"},  // a moment in the future
      {"2025-06-15T11:58:00", "2 min ago"},  // no zone: read with "Z" appended
      {"2025-06-15T11:57:00.123Z", "2 min ago"},
      {"2025-06-15T11:58:00.999999999Z", "1 min ago"},
      {"2025-06-15T13:58:00+02:00", "2 min ago"},
      {"2025-06-15T11:58:00.5", "2025-06-15T11:58:00.5"},  // the appended "Z" is read without a fraction
      {"yesterday", "yesterday"},
      {"", ""},
      {"2025-02-30T00:00:00Z", "2025-02-30T00:00:00Z"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ago(text).toStdString(), want) << text.toStdString();
}

TEST_F(Formatters, ParseDate) {
  // Expected moments are given in UTC, so rows with an offset state the converted time: 10:20:30
  // at -01:30 is 11:50:30.
  auto at = [](int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
  };
  // Fractions are cut to milliseconds, not rounded: .987654 gives 987. A short fraction is scaled,
  // so .5 is 500. A date without a time is rejected, as are impossible dates and hour 24.
  const std::vector<std::pair<QString, std::optional<QDateTime>>> cases = {
      {"2024-03-01 10:20:30", at(2024, 3, 1, 10, 20, 30)},  // space, no zone: UTC
      {"2024-03-01T10:20:30Z", at(2024, 3, 1, 10, 20, 30)},
      {"2024-03-01T10:20:30.123456Z", at(2024, 3, 1, 10, 20, 30, 123)},  // three of six digits
      {"2024-03-01T10:20:30.5Z", at(2024, 3, 1, 10, 20, 30, 500)},
      {"2024-03-01 10:20:30.987654", at(2024, 3, 1, 10, 20, 30, 987)},
      {"2024-03-01T10:20:30+02:00", at(2024, 3, 1, 8, 20, 30)},  // the offset is kept
      {"2024-03-01T10:20:30.25-01:30", at(2024, 3, 1, 11, 50, 30, 250)},
      {"2024-03-01T10:20:30+0200", at(2024, 3, 1, 8, 20, 30)},
      {" \t2024-03-01T10:20:30Z\t ", at(2024, 3, 1, 10, 20, 30)},
      {"2024-03-01t10:20:30z", at(2024, 3, 1, 10, 20, 30)},  // RFC 3339 allows lower case
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t", std::nullopt},
      {"not a date", std::nullopt},
      {"2024-03-01", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-03-01T24:00:00Z", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = parseDate(text);
    // Stops the test on a mismatch, because the comparison below dereferences got whenever a value
    // was expected.
    ASSERT_EQ(got.has_value(), want.has_value()) << text.toStdString();
    if (want) {
      EXPECT_EQ(got->toMSecsSinceEpoch(), want->toMSecsSinceEpoch()) << text.toStdString();
    }
  }
}

// shortDate adds the year only when it differs from that of the pinned clock, 2025. longDate cuts
// the fraction of a second, whereas local accepts neither a fraction nor a space in place of the T
// and gives such text back as it came.
TEST_F(Formatters, ShortLongAndLocalDates) {
  EXPECT_EQ(shortDate("2025-03-01T10:00:00Z"), "Mar 1");
  EXPECT_EQ(shortDate("2024-12-31T23:00:00Z"), "Dec 31, 2024");
  EXPECT_EQ(shortDate("2025-01-05 08:00:00"), "Jan 5");
  EXPECT_EQ(shortDate("soon"), "soon");
  EXPECT_EQ(longDate("2025-03-01T10:20:30Z"), "Sat, Mar 1 \u00b7 10:20:30");
  EXPECT_EQ(longDate("2025-03-01 22:05:09.123456"), "Sat, Mar 1 \u00b7 22:05:09");
  EXPECT_EQ(longDate(""), "");
  EXPECT_EQ(local("2025-03-01T10:20:30Z"), "Mar 1, 2025, 10:20 AM");
  EXPECT_EQ(local("2025-03-01t10:20:30z"), "Mar 1, 2025, 10:20 AM");
  EXPECT_EQ(local("2025-03-01T10:20:30.5Z"), "2025-03-01T10:20:30.5Z");  // no leniency in local
  EXPECT_EQ(local("2025-03-01 10:20:30"), "2025-03-01 10:20:30");
}

TEST_F(Formatters, DatesFollowTheLocalTimeZone) {
  // Two hours east of UTC: the last hour of 2024 is already this year.
  setFormatEnv(FormatEnv{[] { return now; }, QTimeZone(7200), QLocale(QLocale::English, QLocale::UnitedStates)});
  EXPECT_EQ(shortDate("2024-12-31T23:00:00Z"), "Jan 1");
  EXPECT_EQ(longDate("2024-12-31T23:00:00Z"), "Wed, Jan 1 \u00b7 01:00:00");
  EXPECT_EQ(local("2024-12-31T23:00:00Z"), "Jan 1, 2025, 1:00 AM");
}

// num and strUtf8 rely on saturatingInt for doubles, since casting a NaN or an out-of-range double
// to an integer is undefined behaviour in C++.
TEST(Saturating, AddAndInt) {
  EXPECT_EQ(saturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(saturatingAdd(kMin, -1), kMin);
  EXPECT_EQ(saturatingAdd(40, 2), 42);
  EXPECT_EQ(saturatingInt(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(saturatingInt(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(saturatingInt(-2.9), -2);
}

// The app's sources read "a member that is the JSON boolean true" through
// text::flag (core/Readers.cpp turns a boolean into text or a number, no
// flag reader), and a copy is made a volume or discarded by one function
// each.
TEST(HouseRules, OneFlagReaderAndOneFlowPerCopyAction) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(VORN_SOURCE_DIR) / "desktop/macos";
  // Occurrences by file path relative to the root. A file without a match gets no entry, so
  // comparing whole maps also fails when a match turns up in an unexpected file.
  std::map<std::string, int> boolReads, promote, discard;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    // Tests are left out because this one contains the searched strings itself.
    if (!e.is_regular_file() || name.ends_with("_test.cpp") || !(name.ends_with(".cpp") || name.ends_with(".hpp")))
      continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string at = fs::relative(e.path(), root).string();
    auto count = [&](std::map<std::string, int>& into, const std::string& what) {
      // A plain text search: a match inside a comment or a string counts as well, so quoting one
      // of these patterns in a source file changes the totals.
      for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++into[at];
    };
    count(boolReads, "get<bool>()");
    count(promote, "void promoteCopy(");
    count(discard, "void discardCopy(");
  }
  // The two reads are the boolean branches of strUtf8 and num. Boolean handling added to or
  // removed from that file must change this count.
  EXPECT_EQ(boolReads, (std::map<std::string, int>{{"core/Readers.cpp", 2}}));
  // One declaration in the header and one definition in the source. The leading "void " in the
  // pattern keeps calls from being counted.
  const std::map<std::string, int> one = {{"volumes/CopyActions.cpp", 1}, {"volumes/CopyActions.hpp", 1}};
  EXPECT_EQ(promote, one);
  EXPECT_EQ(discard, one);
}

}  // namespace
}  // namespace vornvale
