#include "cli/internal/api/listed.hpp"

#include <gtest/gtest.h>

namespace vorn::api {
namespace {

using nlohmann::json;

const json kList = json::parse(R"([
  {"id": 7, "name": "docs", "appliance": {"container": "vorn-docs"}},
  {"id": 8, "name": "vault", "appliance": {"container": "vorn-vault"}},
  {"id": "9", "name": "plain"},
  {"id": 12, "name": "12"}
])");

TEST(Listed, TheListsEntryOfAnId) {
  auto docs = listedVolume(kList, 7);
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->name, "docs");
  EXPECT_EQ(docs->container, "vorn-docs");
  EXPECT_EQ(listedVolume(kList, 9)->container, "");
  EXPECT_FALSE(listedVolume(kList, 99));
  EXPECT_FALSE(listedVolume(json::object(), 7));
}

TEST(Listed, AnotherVolumesAppliance) {
  struct Case {
    std::int64_t id;
    std::string container, why;
  } cases[] = {
      {7, "vorn-docs", ""},
      {7, "vorn-vault", "not vorn-docs, the one listed for volume 7"},
      {9, "vorn-vault", "volume 8 (vault)'s"},
      // A container's name proves nothing: only an entry that lists it.
      {9, "vorn-12", ""},
      {9, "vorn-plain", ""},
      {9, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(otherVolumesAppliance(kList, c.id, c.container), c.why) << c.container;
  // Made as vault (its appliance vorn-vault), renamed docs; a new vault has
  // none: vorn-vault is docs's, and not vault's.
  const json renamed = json::parse(R"([{"id": 7, "name": "docs", "appliance": {"container": "vorn-vault"}},
                                       {"id": 8, "name": "vault"}])");
  EXPECT_EQ(otherVolumesAppliance(renamed, 7, "vorn-vault"), "");
  EXPECT_EQ(otherVolumesAppliance(renamed, 8, "vorn-vault"), "volume 7 (docs)'s");
  // Its entry lists none, and no other entry lists it: nothing says so.
  EXPECT_EQ(otherVolumesAppliance(renamed, 8, "vorn-docs"), "");
  // Two entries name it: not taken as this volume's.
  const json both = json::parse(R"([{"id": 7, "name": "docs", "appliance": {"container": "vorn-vault"}},
                                    {"id": 8, "name": "vault", "appliance": {"container": "vorn-vault"}}])");
  EXPECT_EQ(otherVolumesAppliance(both, 7, "vorn-vault"), "volume 8 (vault)'s");
  // Listed by its id written as text.
  EXPECT_EQ(otherVolumesAppliance(json::parse(R"([{"id": "07", "appliance": {"container": "vorn-a"}}])"), 7, "vorn-a"), "");
}

}  // namespace
}  // namespace vorn::api
