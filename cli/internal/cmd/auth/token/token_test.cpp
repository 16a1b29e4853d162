#include "cli/internal/cmd/auth/token/common.hpp"

#include <gtest/gtest.h>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {
namespace {

TEST(ParseExpiry, DaysFromLifetimes) {
  struct Case {
    const char* in;
    std::int64_t days;
  };
  for (const Case& c : {Case{"", -1}, {"0", 0}, {"never", 0}, {"NONE", 0}, {"30d", 30}, {"30", 30}, {"2w", 14},
                        {"6m", 180}, {"1y", 365}, {" 12W ", 84}, {"+3d", 3}}) {
    auto r = parseExpiry(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.days) << c.in;
  }
  for (const char* bad : {"0d", "00", "-5", "10x", "d", "1.5d", "99999999999999999y", "30 d"}) {
    auto r = parseExpiry(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "--expires wants a lifetime like 30d, 12w, 6m, 1y, or never");
    ASSERT_NE(r.error().as<exitError>(), nullptr);
    EXPECT_EQ(r.error().as<exitError>()->code, 2);
  }
}

TEST(TokenState, FromStateOrRevocation) {
  EXPECT_EQ(tokenState({{"state", "expired"}, {"revoked_at", "2026-01-01"}}), "expired");
  EXPECT_EQ(tokenState({{"state", ""}, {"revoked_at", "2026-01-01"}}), "revoked");
  EXPECT_EQ(tokenState({{"revoked_at", ""}}), "revoked");
  EXPECT_EQ(tokenState({{"revoked_at", nullptr}}), "active");
  EXPECT_EQ(tokenState(nlohmann::json::array()), "active");
}

}  // namespace
}  // namespace vorn::cmd
