#include "cli/internal/text/url.hpp"

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

TEST(NormalBaseURL, AcceptsHTTPWithHostAndWritesNormalForm) {
  struct Case {
    std::string in, want;  // want "": refused
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://api.example.com", "https://api.example.com"},
           {"  https://api.example.com///  ", "https://api.example.com"},
           {"HTTPS://API.Example.com", "https://API.Example.com"},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
           {"http://[::1]:8080/x/", "http://[::1]:8080/x"},
           {"https://h/a%2Fb/", "https://h/a%2Fb"},
           {"https://h/a b", "https://h/a%20b"},
           {"https://h/p?x=1", ""},
           {"http://host#frag", ""},
           {"http://h/?", ""},
           {"api.example.com", ""},
           {"ftp://example.com", ""},
           {"vornvale://enroll", ""},
           {"http://:8080", ""},
           {"http://user@example.com", ""},
           {"http://user:pw@example.com", ""},
           {"https:example.com", ""},
           {"https:///path", ""},
           {"", ""},
           {"http://exa mple.com", ""},
           {"http://host:80a", ""},
           {"http://h/%zz", ""},
           {"http://h/a\x01", ""},
           {"http://[::1", ""},
       }) {
    auto got = normalBaseURL(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.in << " gave " << *got;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(ParseURL, EnrolmentLink) {
  auto u = parseURL("vornvale://enroll?code=vorn-ABCD-EFGH&api=https%3A%2F%2Fx.example%2F");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "vornvale");
  EXPECT_EQ(u->host, "enroll");
  EXPECT_EQ(u->rawQuery, "code=vorn-ABCD-EFGH&api=https%3A%2F%2Fx.example%2F");
  EXPECT_EQ(parseURL("vornvale://other?code=x")->host, "other");
  EXPECT_EQ(parseURL("vornvale://me@enroll:99/p")->host, "enroll:99");
  EXPECT_FALSE(parseURL("vornvale:enroll?code=x"));    // opaque: no authority
  EXPECT_FALSE(parseURL("vornvale://enroll/%zz"));     // malformed escape
  EXPECT_FALSE(parseURL("vornvale://enroll?code=\n"));  // control character
}

TEST(QueryValue, FirstValueWithFormDecoding) {
  struct Case {
    std::string query, key;
    std::optional<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"code=a&code=b", "code", "a"},
           {"api=https%3A%2F%2Fh&code=x", "api", "https://h"},
           {"code=a+b%20c", "code", "a b c"},
           {"code", "code", ""},
           {"code=", "code", ""},
           {"code=%zz&code=ok", "code", "ok"},   // a malformed pair is skipped
           {"code=a;b&code=ok", "code", "ok"},   // so is one holding ";"
           {"&&code=x&", "code", "x"},
           {"api=x", "code", std::nullopt},
           {"", "code", std::nullopt},
           {"co%64e=y", "code", "y"},
       }) {
    EXPECT_EQ(queryValue(c.query, c.key), c.want) << c.query;
  }
}

}  // namespace
}  // namespace vorn::text
