/*
 * Checks the id rule and the another-volume rule with two tables of JSON inputs, each walked by
 * one loop. The second table is judged against volume 7 throughout, so its rows vary only the
 * object and the name the caller knows.
 */
#include "cli/internal/text/whose.hpp"

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

using nlohmann::json;

TEST(Whose, VolumeIdsAsTheyAreWritten) {
  // An expected id of {} is an empty optional: the value must be refused. The two 19-digit strings
  // stand on either side of the limit: the one ending in 807 is INT64_MAX and passes, the one
  // ending in 808 does not fit.
  const struct {
    json given;
    std::optional<std::int64_t> id;
  } cases[] = {
      {7, 7},          {"7", 7},           {"07", 7},          {7.0, 7},
      {7.5, {}},       {"7.0", {}},        {" 7", {}},         {"", {}},
      {0, {}},         {"0", {}},          {-7, {}},           {"-7", {}},
      {nullptr, {}},   {true, {}},         {json::array(), {}}, {"9223372036854775808", {}},
      {7.9, {}},       {"+7", {}},         {"7 ", {}},         {"9223372036854775807", INT64_MAX},
      {json::object({{"id", 7}}), {}},     {false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(volumeIdOf(c.given), c.id) << c.given.dump();
}

TEST(Whose, ByTheIdAndByTheNameOnlyWhereNoIdIsGiven) {
  // `name` is what the caller knows and `other` the text expected back, "" for no objection. An
  // unreadable id counts as none, so "seven" with the name "vault" falls through to the name
  // comparison and yields "vault".
  const struct {
    json object;
    std::string name;
    std::string other;
  } cases[] = {
      {{{"id", 7}, {"name", "docs"}}, "docs", ""},
      {{{"id", "7"}, {"name", "papers"}}, "docs", ""},  // renamed meanwhile: the id decides
      {{{"id", 8}, {"name", "vault"}}, "docs", "volume 8 (vault)"},
      {{{"id", "08"}}, "docs", "volume 8"},
      {{{"id", 8}, {"name", "docs"}}, "docs", "volume 8 (docs)"},
      {{{"name", "vault"}}, "docs", "vault"},
      {{{"name", "Docs"}}, "docs", "Docs"},
      {{{"name", "docs"}}, "docs", ""},
      {{{"name", "vault"}}, "", ""},  // no name to compare with
      {json::object(), "docs", ""},
      {nullptr, "docs", ""},
      {"docs", "docs", ""},
      {{{"id", "seven"}, {"name", "vault"}}, "docs", "vault"},
      {{{"id", 8.0}, {"name", "vault"}}, "docs", "volume 8 (vault)"},
      {{{"id", nullptr}, {"name", "vault"}}, "docs", "vault"},
      {{{"id", "8.0"}, {"name", "vault"}}, "docs", "vault"},  // no id as the service writes ids
      {{{"id", " 8"}, {"name", "vault"}}, "docs", "vault"},
      {{{"id", 7.0}, {"name", "vault"}}, "docs", ""},
      // "volume_id" names the volume as "id" does, where no "id" is given.
      {{{"volume_id", 8}}, "docs", "volume 8"},
      {{{"volume_id", "8"}, {"name", "docs"}}, "docs", "volume 8 (docs)"},
      {{{"volume_id", 7}, {"name", "papers"}}, "docs", ""},
      {{{"id", 7}, {"volume_id", 7}}, "docs", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ofAnotherVolume(c.object, 7, c.name), c.other) << c.object.dump();
}

}  // namespace
}  // namespace vorn::text
