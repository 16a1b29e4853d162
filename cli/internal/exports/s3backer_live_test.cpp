// Blocks written right now by the real s3backer, over FUSE, into moto_server as
// the store; skipped where s3backer, FUSE or moto_server cannot run.
#include <gtest/gtest.h>

#include "tests/support/bundle.hpp"

namespace vorn::exports {

void expectCapturedDecodes(const std::string& dir, const std::string& variant, bool encrypted);

namespace {

using namespace testing;

TEST(S3backerLive, FreshlyWrittenBlocksDecode) {
  TempDir tmp;
  const std::string script = std::string(VORN_SOURCE_DIR) + "/cli/internal/exports/testdata/s3backer/capture.sh";
  int rc = sh("bash " + script + " " + (tmp / "out").string() + " >" + (tmp / "log").string() + " 2>&1");
  if (rc == 77) GTEST_SKIP() << readFile(tmp / "log");
  ASSERT_EQ(rc, 0) << readFile(tmp / "log");
  writeFile(tmp / "out/data.bin",
            readFile(std::string(VORN_SOURCE_DIR) + "/cli/internal/exports/testdata/s3backer/data.bin"));
  const std::string out = (tmp / "out").string();
  expectCapturedDecodes(out, "enc16", true);
  expectCapturedDecodes(out, "enc32", true);
  expectCapturedDecodes(out, "deflate", false);
  expectCapturedDecodes(out, "plain", false);
}

}  // namespace
}  // namespace vorn::exports
