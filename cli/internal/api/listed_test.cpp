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

// A status read about volume 7 (docs): only one that names it, or nothing,
// is its own; another id, or with no usable id another name, is another's.
TEST(Listed, AReadOfAnotherVolume) {
  const ListedVolume docs{7, "docs", "vorn-docs"};
  struct Case {
    json volume;
    std::string other;
  } cases[] = {
      {json::parse(R"({"id": 7, "name": "docs"})"), ""},
      {json::parse(R"({"id": 7, "name": "renamed"})"), ""},  // its id: a rename
      {json::parse(R"({"id": "7"})"), ""},
      {json::parse(R"({"name": "docs"})"), ""},
      {json::object(), ""},
      {json::parse(R"({"id": 8, "name": "vault"})"), "volume 8 (vault)"},
      {json::parse(R"({"id": "8"})"), "volume 8"},
      {json::parse(R"({"id": 8.0, "name": "vault"})"), "volume 8 (vault)"},
      {json::parse(R"({"name": "vault"})"), "vault"},
      {json::parse(R"({"id": null, "name": "vault"})"), "vault"},
      {json::parse(R"({"id": "8.0", "name": "vault"})"), "vault"},
      {json::parse(R"({"id": " 8", "name": "vault"})"), "vault"},
      {json::parse(R"({"id": "x", "name": "vault"})"), "vault"},
  };
  for (const auto& c : cases) EXPECT_EQ(readOfAnother(c.volume, docs), c.other) << c.volume.dump();
}

TEST(Listed, AnotherVolumesAppliance) {
  struct Case {
    std::int64_t id;
    std::string container, why;
  } cases[] = {
      {7, "vorn-docs", ""},
      {7, "vorn-vault", "not vorn-docs, the one listed for volume 7"},
      {9, "vorn-vault", "volume 8 (vault)'s"},
      {9, "vorn-12", "volume 12 (12)'s"},
      {9, "vorn-plain", ""},
      {9, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(otherVolumesAppliance(kList, c.id, c.container), c.why) << c.container;
  // The list names docs's container vorn-vault: it is still vault's.
  const json wrong = json::parse(R"([{"id": 7, "name": "docs", "appliance": {"container": "vorn-vault"}},
                                     {"id": 8, "name": "vault"}])");
  EXPECT_EQ(otherVolumesAppliance(wrong, 7, "vorn-vault"), "volume 8 (vault)'s");
}

}  // namespace
}  // namespace vorn::api
