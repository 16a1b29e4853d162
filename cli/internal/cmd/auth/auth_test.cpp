#include "cli/internal/cmd/auth/common.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::cmd {
namespace {

TEST(Auth, ParseEnrolInput) {
  struct Case {
    std::string in, code, api;
  };
  std::vector<Case> cases = {
      // Bare codes: 12 characters or more, "vorn-" in that case.
      {"vorn-ABCDEFG", "vorn-ABCDEFG", ""},
      {"  vorn-7KQ2-M9XD-4TRW \n", "vorn-7KQ2-M9XD-4TRW", ""},
      {"vorn-ABCDEF", "", ""},
      {"VORN-ABCDEFGH", "", ""},
      {"  vorn-ABCDEF  ", "", ""},
      {"", "", ""},
      {"hello world!", "", ""},
      // Links.
      {"vornvale://enroll?code=vorn-AAAA-BBBB&api=https://m.example.com", "vorn-AAAA-BBBB", "https://m.example.com"},
      {" vornvale://enroll?api=http%3A%2F%2F127.0.0.1%3A8080&code=c+d ", "c d", "http://127.0.0.1:8080"},
      {"vornvale://enroll?code=one&code=two", "one", ""},
      {"vornvale://enroll/?code=x#frag", "x", ""},
      {"vornvale://enroll?bad=%zz&code=x", "x", ""},
      {"vornvale://enroll?code=x;y&code=z", "z", ""},
      {"vornvale://enroll?api=https://a", "", "https://a"},
      {"vornvale://other?code=x", "", ""},
      {"vornvale://ENROLL?code=x", "", ""},
      {"vornvale://enroll:80?code=x", "", ""},
      {"vornvale://enroll/%zz?code=x", "", ""},
      {"vornvale://enroll?code=x\x01", "", ""},
      {"vornvale:enroll?code=x", "", ""},
      {"VORNVALE://enroll?code=x", "", ""},
      {"vornvale://", "", ""},
  };
  for (const auto& c : cases) {
    auto [code, api] = parseEnrolInput(c.in);
    EXPECT_EQ(code, c.code) << c.in;
    EXPECT_EQ(api, c.api) << c.in;
  }
}

TEST(Auth, WhoamiIdentity) {
  struct Case {
    const char* reply;  // nullptr: no reply
    std::string email;
    std::optional<bool> admin;
  };
  std::vector<Case> cases = {
      {R"({"email": "ann@example.com", "is_admin": true})", "ann@example.com", true},
      {R"({"email": "ann@example.com", "is_admin": false})", "ann@example.com", false},
      {R"({"email": "ann@example.com"})", "ann@example.com", std::nullopt},
      {R"({"email": null, "is_admin": "yes"})", "", std::nullopt},
      {R"({"is_admin": 1})", "", std::nullopt},
      {R"([1, 2])", "", std::nullopt},
      {nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<nlohmann::json> reply;
    if (c.reply) reply = nlohmann::json::parse(c.reply);
    auto id = whoamiIdentity(reply);
    EXPECT_EQ(id.email, c.email) << (c.reply ? c.reply : "none");
    EXPECT_EQ(id.admin, c.admin) << (c.reply ? c.reply : "none");
  }
}

}  // namespace
}  // namespace vorn::cmd
