#include "cli/internal/cmd/export/common.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vorn::cmd {
namespace {

using namespace std::chrono_literals;

std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

TEST(ProgressReporter, OneLinePerFiveSecondsAtMost) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ProgressReporter::Clock::time_point now{};
  ProgressReporter p(f, [&] { return now; });
  int made = 0;
  auto line = [&] {
    made++;
    return "  line " + std::to_string(made);
  };
  now += 1h;  // whatever happened before start() does not count
  p.start();
  now += 5s;
  p.tick(line);  // exactly five seconds: not yet
  now += 1ns;
  p.tick(line);
  now += 4s;
  p.tick(line);
  p.tick(line, true);  // a completion line is written whatever the time
  now += 5s;
  p.tick(line);
  now += 1s;
  p.tick(line);
  EXPECT_EQ(contents(f), "  line 1\n  line 2\n  line 3\n");
  EXPECT_EQ(made, 3);  // lines are only made when written
  std::fclose(f);
}

TEST(ManifestJSONText, AsTheExportHoldsItWithoutHTMLEscapes) {
  exports::Manifest m;
  m.vorn_export = 1;
  m.export_id = "0a1b2c3d4e5f6071";
  m.created_at = "2026-03-04T05:06:07Z";
  m.tool = "vorn 1.0";
  m.label = "job <42> & \x1b";
  m.volume.name = "db1";
  m.volume.volume_manifest = "{ \"ratio\": 1.50, \"big\": 123456789012345678901234567890, \"exp\": 1E+3, "
                             "\"neg\": -0, \"z\": \"<&>\", \"a\": [ ] }";
  m.blocks = {4096, 8192, 2, 1, 10};
  m.encryption.scheme = "none";
  m.parts = {{1, "VORN-EXPORT-db1-0a1b2c3d-part01of01", "", "", 1, 10, 0, 0}};
  m.part = 1;
  EXPECT_EQ(manifestJSONText(m),
            "{\n"
            "  \"vorn_export\": 1,\n"
            "  \"export_id\": \"0a1b2c3d4e5f6071\",\n"
            "  \"created_at\": \"2026-03-04T05:06:07Z\",\n"
            "  \"tool\": \"vorn 1.0\",\n"
            "  \"label\": \"job <42> & \\u001b\",\n"
            "  \"volume\": {\n"
            "    \"name\": \"db1\",\n"
            "    \"bucket\": \"\",\n"
            "    \"prefix\": \"\",\n"
            "    \"volume_manifest\": {\n"
            "      \"ratio\": 1.50,\n"
            "      \"big\": 123456789012345678901234567890,\n"
            "      \"exp\": 1E+3,\n"
            "      \"neg\": -0,\n"
            "      \"z\": \"<&>\",\n"
            "      \"a\": []\n"
            "    }\n"
            "  },\n"
            "  \"blocks\": {\n"
            "    \"block_bytes\": 4096,\n"
            "    \"size_bytes\": 8192,\n"
            "    \"num_blocks\": 2,\n"
            "    \"exported\": 1,\n"
            "    \"bytes\": 10\n"
            "  },\n"
            "  \"encryption\": {\n"
            "    \"scheme\": \"none\"\n"
            "  },\n"
            "  \"parts\": [\n"
            "    {\n"
            "      \"n\": 1,\n"
            "      \"dir\": \"VORN-EXPORT-db1-0a1b2c3d-part01of01\",\n"
            "      \"blocks\": 1,\n"
            "      \"bytes\": 10,\n"
            "      \"first_block\": 0,\n"
            "      \"last_block\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"part\": 1,\n"
            "  \"skipped_objects\": 0\n"
            "}");
}

TEST(PartList, BracketsAndSpaces) {
  EXPECT_EQ(partList({}), "[]");
  EXPECT_EQ(partList({2}), "[2]");
  EXPECT_EQ(partList({2, 3, 10}), "[2 3 10]");
}

}  // namespace
}  // namespace vorn::cmd
