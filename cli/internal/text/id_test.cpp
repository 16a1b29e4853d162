#include "cli/internal/text/id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorn::text {
namespace {

using nlohmann::json;

TEST(Id, NeverCoerced) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1", 1},
      {"42", 42},
      {"9223372036854775807", INT64_MAX},
      {"7.0", 7},
      {"9007199254740992.0", 9007199254740992},
      {"7.9", std::nullopt},
      {"\"42\"", std::nullopt},
      {"null", std::nullopt},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"1e300", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"1e17", std::nullopt},  // beyond what a double holds exactly
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(idOf(json::parse(text)), want) << text;
    EXPECT_EQ(jid(json::parse("{\"id\": " + text + "}"), "id"), want) << text;
  }
  EXPECT_EQ(jid(json::object(), "id"), std::nullopt);
}

}  // namespace
}  // namespace vorn::text
