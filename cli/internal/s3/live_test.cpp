// The object-store client against moto_server with authentication on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/s3/client.hpp"
#include "tests/support/moto_store.hpp"

namespace vorn::s3 {
namespace {

using ::testing::HasSubstr;

TEST(S3Live, SignedListingGetsAndAWrongSecret) {
  testsupport::MotoStore moto("vornbkt", {"--objects", "", "1234"});
  if (!moto.ok()) {
    if (moto.unavailable()) GTEST_SKIP() << moto.why();
    FAIL() << moto.why();
  }
  auto s = NewS3(moto.endpoint(), "", moto.accessKey(), moto.secretKey(), nullptr);
  ASSERT_TRUE(s) << s.error().text();

  // More than one page of 1000, at the bucket root (no prefix parameter).
  std::vector<Object> all;
  auto st = s->List({}, "vornbkt", "", [&](const Object& o) -> sys::Status {
    all.push_back(o);
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(all.size(), 1235u);
  EXPECT_EQ(all[0].Key, "00000000");
  EXPECT_EQ(all[0].Size, 8);  // "object 0"
  EXPECT_EQ(all[0].ETag.size(), 32u);
  EXPECT_EQ(all.back().Key, "z~odd_key-1.txt");

  auto odd = s->GetBytes({}, "vornbkt", "z~odd_key-1.txt", 1 << 20);
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_EQ(odd->second, "odd key");
  EXPECT_EQ(odd->first.ContentEncoding, "deflate");
  EXPECT_EQ(odd->first.Meta.at("note"), "odd");
  auto g = s->Get({}, "vornbkt", "000004d1");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->Size, 11);  // "object 1233"
  EXPECT_EQ(g->Meta.at("s3backer-blocksize"), "4096");

  auto missing = s->Get({}, "vornbkt", "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "vornbkt/none: object not found");

  auto wrong = NewS3(moto.endpoint(), "", moto.accessKey(), moto.secretKey() + "x", nullptr);
  auto denied = wrong->GetBytes({}, "vornbkt", "00000000", 1 << 20);
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().text(), HasSubstr("GET /vornbkt/00000000: HTTP 403 "));
  EXPECT_THAT(denied.error().text(), HasSubstr("signature we calculated does not match"));
}

}  // namespace
}  // namespace vorn::s3
