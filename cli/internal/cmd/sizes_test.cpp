/*
 * Checks the three size parsers against tables of inputs, each paired with either the exact byte
 * count or the exact refusal text. Refused sizes in the tables must also carry exit code 2, read
 * back from the error through a small helper. The parsers are tested by what they add to one
 * another: the grammar and overflow, then the missing floor of the base parser, then the whole-GiB
 * rule.
 */
#include "cli/internal/cmd/sizes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {
namespace {

// Gives -1 for an error that is no exitError, so a wrong error type fails the comparison with 2
// instead of crashing the test.
int exitCodeOf(const sys::Error& e) {
  auto* x = e.as<exitError>();
  return x ? x->code : -1;
}

TEST(SizeParsers, ParseSize) {
  struct Case {
    std::string in;
    std::int64_t want;     // when ok
    std::string refused;   // exact message, empty when ok
  };
  // The hint that follows a size the pattern does not match. The number of 400 nines matches the
  // pattern but overflows a double, so its expected message goes without the hint.
  const std::string examples = " -- a number with a unit: 100GB, 2TB, 50GiB";
  // The top of the range is probed from both sides: 9223PB is 9.223e18 and fits below 2^63, while
  // 9224PB does not. 1.0000000001G comes to 1000000000.1 bytes and shows that the fraction is cut
  // off.
  std::vector<Case> cases = {
      {"100GB", 100000000000, ""},
      {"50GiB", 53687091200, ""},
      {"1.5t", 1500000000000, ""},
      {"2TiB", 2199023255552, ""},
      {"1g", 1000000000, ""},
      {" 2 TB ", 2000000000000, ""},
      {"2tb", 2000000000000, ""},
      {"2Tb", 2000000000000, ""},
      {"1000000000b", 1000000000, ""},
      {"1000000000B", 1000000000, ""},
      {"0.5TB", 500000000000, ""},
      {"1PiB", 1125899906842624, ""},
      {"1.0000000001G", 1000000000, ""},
      {"\t8\nPB\r", 8000000000000000, ""},
      {"1gi", 1073741824, ""},
      {"1000000\xE2\x84\xAA" "B", 1000000000, ""},        // KELVIN SIGN is a k without case
      {"1048576\xE2\x84\xAA" "iB", 1073741824, ""},
      {"1\xC3\xA9GB", 0, "cannot read size \"1\xC3\xA9GB\"" + examples},
      {"1GB\xFF", 0, "cannot read size \"1GB\\xff\"" + examples},
      {"953MiB", 0, "size \"953MiB\" is below the smallest volume, 1GB"},
      {"999999999b", 0, "size \"999999999b\" is below the smallest volume, 1GB"},
      {"0GB", 0, "size \"0GB\" is below the smallest volume, 1GB"},
      {"100", 0, "cannot read size \"100\"" + examples},
      {"1e12GB", 0, "cannot read size \"1e12GB\"" + examples},
      {"-1GB", 0, "cannot read size \"-1GB\"" + examples},
      {"1.GB", 0, "cannot read size \"1.GB\"" + examples},
      {".5TB", 0, "cannot read size \".5TB\"" + examples},
      {"1 0GB", 0, "cannot read size \"1 0GB\"" + examples},
      {"10XB", 0, "cannot read size \"10XB\"" + examples},
      {"10bb", 0, "cannot read size \"10bb\"" + examples},
      {"10GB\v", 0, "cannot read size \"10GB\\v\"" + examples},
      {"", 0, "cannot read size \"\"" + examples},
      {"9223372036854775808b", 0, "size \"9223372036854775808b\" is out of range"},
      {"8EB", 0, "cannot read size \"8EB\"" + examples},
      {"9224PB", 0, "size \"9224PB\" is out of range"},
      {"9223PB", 9223000000000000000, ""},
      {"8191PiB", 9222246136947933184, ""},
      {std::string(400, '9') + "PB", 0, "cannot read size \"" + std::string(400, '9') + "PB\""},
  };
  for (const auto& c : cases) {
    // Names the input in a failure, since every case shares the same assertions.
    SCOPED_TRACE(c.in);
    auto got = parseSize(c.in);
    if (c.refused.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), c.refused);
      EXPECT_EQ(exitCodeOf(got.error()), 2);
    }
  }
}

TEST(SizeParsers, ParseByteSizeHasNoFloor) {
  // 953 * 1048576 is 999292928, just under the 1 GB floor, so parseSize refuses the very text that
  // is accepted here.
  EXPECT_EQ(parseByteSize("953MiB").value(), 999292928);
  EXPECT_EQ(parseByteSize("0b").value(), 0);
  EXPECT_EQ(parseByteSize("1.5k").value(), 1500);
  ASSERT_FALSE(parseByteSize("12"));
  EXPECT_EQ(parseByteSize("12").error().text(), "cannot read size \"12\" -- a number with a unit: 100GB, 2TB, 50GiB");
}

TEST(SizeParsers, ParseResizeSize) {
  EXPECT_EQ(parseResizeSize("50GiB").value(), 53687091200);
  EXPECT_EQ(parseResizeSize("1TiB").value(), 1099511627776);
  struct Case {
    std::string in, refused;
  };
  // The first four are valid sizes that are not whole GiB; the last two show that refusals from
  // parseSize and parseByteSize arrive with their own wording.
  std::vector<Case> cases = {
      {"50GB", "a volume grows and shrinks in whole GiB: \"50GB\" is not one -- use 46GiB or 47GiB"},
      {"100GB", "a volume grows and shrinks in whole GiB: \"100GB\" is not one -- use 93GiB or 94GiB"},
      {"1GB", "a volume grows and shrinks in whole GiB: \"1GB\" is not one -- use 0GiB or 1GiB"},
      {"1.5GiB", "a volume grows and shrinks in whole GiB: \"1.5GiB\" is not one -- use 1GiB or 2GiB"},
      {"512MiB", "size \"512MiB\" is below the smallest volume, 1GB"},
      {"big", "cannot read size \"big\" -- a number with a unit: 100GB, 2TB, 50GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseResizeSize(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.refused);
    EXPECT_EQ(exitCodeOf(got.error()), 2);
  }
}

}  // namespace
}  // namespace vorn::cmd
