/*
 * Runs readEnrolment over a table of texts and compares the form, code and api of each result,
 * then tests isEnrolmentCode by itself. The second test matters because readEnrolment trims its
 * input and isEnrolmentCode does not.
 */
#include "cli/internal/text/enrolment.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

TEST(Enrolment, CodesAndLinks) {
  using Form = Enrolment::Form;
  struct Case {
    std::string_view text;
    Form form;
    std::string_view code, api;
  };
  // Link rows show that the query values are decoded but not checked: "x" passes as a code, and
  // the plus sign in "vorn+abc" comes out as a space. Rows for None and OtherLink expect both
  // strings empty, even where the text holds a well-formed code.
  const Case cases[] = {
      {"vorn-abcdefgh1234", Form::Code, "vorn-abcdefgh1234", ""},
      {"  vorn-abcdefg\n", Form::Code, "vorn-abcdefg", ""},  // 12 characters once trimmed
      {"vorn-abcdef", Form::None, "", ""},                   // 11 characters
      {"VORN-abcdefgh1234", Form::None, "", ""},
      {"vorn_0123456789abcdef", Form::None, "", ""},  // an API token
      {"", Form::None, "", ""},
      {"vornvale://enroll?code=vorn-abcdefgh1234&api=https://cp.example:8443",
       Form::Link, "vorn-abcdefgh1234", "https://cp.example:8443"},
      {" vornvale://enroll?api=https%3A%2F%2Fevil.example&code=x\n", Form::Link, "x", "https://evil.example"},
      {"vornvale://enroll?code=a&code=b", Form::Link, "a", ""},  // the first value
      {"vornvale://enroll?code=vorn+abc", Form::Link, "vorn abc", ""},
      {"vornvale://enroll", Form::Link, "", ""},
      {"vornvale://other?code=vorn-abcdefgh1234", Form::OtherLink, "", ""},
      {"vornvale://enroll/%zz?code=vorn-abcdefgh1234", Form::OtherLink, "", ""},  // does not parse
      {"vornvale://enroll?code=%zz&api=x", Form::Link, "", "x"},  // a malformed pair is skipped
      {"vornvale://", Form::OtherLink, "", ""},
      {"VORNVALE://enroll?code=vorn-abcdefgh1234", Form::None, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Enrolment e = readEnrolment(c.text);
    EXPECT_EQ(e.form, c.form);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.api, c.api);
  }
}

// The first two lie on either side of the 12-character minimum; the leading space and the capital
// V each break the exact prefix.
TEST(Enrolment, CodeAsItStands) {
  EXPECT_TRUE(isEnrolmentCode("vorn-abcdefg"));
  EXPECT_FALSE(isEnrolmentCode("vorn-abcdef"));
  EXPECT_FALSE(isEnrolmentCode(" vorn-abcdefg"));
  EXPECT_FALSE(isEnrolmentCode("Vorn-abcdefgh"));
}

}  // namespace
}  // namespace vorn::text
