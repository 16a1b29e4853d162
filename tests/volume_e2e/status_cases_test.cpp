// vorn volume status against the fake control plane, answered with each
// reply of the shared table of statuses: the rows claim "synced" for the
// replies the health verdict finds synced and for no other, whatever the
// reply holds (or leaves out), and the command reads every reply it gets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/text/json.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/support/files.hpp"
#include "tests/support/inprocess.hpp"
#include "tests/support/status_cases.hpp"
#include "tests/support/vorn.hpp"

namespace vorn::volumetest {
namespace {

using fakes::FakeControlPlane;
using json = nlohmann::json;
using testsupport::Proc;

class StatusCasesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    fake.addUser("tok-ann", "ann@example.com", false, "Ann Co");
    id = fake.addVolume("tok-ann", "backups", std::int64_t{10} << 30)["id"].get<std::int64_t>();
  }
  void TearDown() override { fake.stop(); }

  std::string statusPath() const { return fmt::format("/v1/volumes/{}/status", id); }

  // vorn volume status: the program, or with inProcess the command tree run
  // in this process.
  Proc status(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"volume", "status", "backups"};
    args.insert(args.end(), more.begin(), more.end());
    testsupport::RunOptions o{.env = {"VORN_CONFIG_DIR=" + dir.path(), "HOME=" + dir.path(),
                                      "VORN_API_BASE=" + fake.url(), "VORN_TOKEN=tok-ann", "TZ=UTC"}};
    return inProcess ? testsupport::runVornInProcess(args, o) : testsupport::runVorn(args, o);
  }

  testsupport::TempDir dir;
  FakeControlPlane fake;
  std::int64_t id = 0;
  bool inProcess = false;
};

// Every reply of the table, sent now about this volume: synced where the
// verdict is (on each row the reply gives), and nowhere else.
TEST_F(StatusCasesE2E, EveryReplyOfTheTable) {
  inProcess = true;
  for (const auto& c : testsupport::statusCases()) {
    SCOPED_TRACE(c.name);
    if (c.status) {
      const json reply = testsupport::servedAt(*c.status, std::chrono::system_clock::now(), id);
      fake.override({.method = "GET", .path = statusPath(), .body = reply.dump()});
    } else {
      fake.override({.method = "GET", .path = statusPath(), .status = 500, .body = R"({"detail": "down"})"});
    }
    const Proc p = status();
    if (!c.status) {
      EXPECT_EQ(p.code, 1) << p.err;
      EXPECT_EQ(p.out, "");
      continue;
    }
    // A reading of another volume is not shown as this one's: it fails, saying so.
    if (std::string_view(c.name).starts_with("another volume's status")) {
      EXPECT_EQ(p.code, 1) << p.err;
      EXPECT_EQ(p.out, "");
      EXPECT_NE(p.err.find("is of volume"), std::string::npos) << p.err;
      continue;
    }
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.err, "");
    if (c.verdict == "synced") {
      // Each row that speaks of the upload says it in its own words.
      const json& sync = text::objectOf(*c.status, "sync");
      EXPECT_EQ(p.out.find("% synced") != std::string::npos, sync.contains("percent")) << p.out;
      EXPECT_EQ(p.out.find("nothing waiting to upload") != std::string::npos, sync.contains("pending_bytes")) << p.out;
      EXPECT_EQ(p.out.find("synced, nothing waiting\n") != std::string::npos, !text::objectOf(sync, "writeback").empty())
          << p.out;
      for (const char* other : {"uploaded", "no backlog", "0 bytes", "unknown"})
        EXPECT_EQ(p.out.find(other), std::string::npos) << other << "\n" << p.out;
    } else {
      EXPECT_EQ(p.out.find("synced"), std::string::npos) << p.out;
      EXPECT_EQ(p.out.find("nothing waiting"), std::string::npos) << p.out;
    }
    if (c.unreadable) {
      EXPECT_NE(p.out.find("unknown"), std::string::npos) << p.out;
    }
    if (!c.shows.empty()) {
      EXPECT_NE(p.out.find(c.shows), std::string::npos) << p.out;
    }
  }
}

// A status is shown whatever it is: one without a volume section, an empty
// one, a list, null and no body at all. The table shows the rows it finds
// (none for a value that is no object); JSON prints the reply as it came.
TEST_F(StatusCasesE2E, AnyReplyIsShown) {
  struct Case {
    std::string what;
    FakeControlPlane::Override reply;
    std::string table;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"no volume section",
       {.body = R"({"sync": {"percent": 40}})"},
       "Sync: 40% uploaded\n",
       "{\n  \"sync\": {\n    \"percent\": 40\n  }\n}\n"},
      {"an empty object", {.body = "{}"}, "", "{}\n"},
      {"a list", {.body = R"([{"sync": {"percent": 40}}])"}, "", "[\n  {\n    \"sync\": {\n      \"percent\": 40\n    }\n  }\n]\n"},
      {"null", {.body = "null"}, "", "null\n"},
      {"no body", {.status = 204, .body = ""}, "", "null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* format : {"table", "json"}) {
      SCOPED_TRACE(format);
      FakeControlPlane::Override o = c.reply;
      o.method = "GET";
      o.path = statusPath();
      fake.override(o);
      const Proc p = status({"-o", format});
      EXPECT_EQ(p.code, 0) << p.err;
      EXPECT_EQ(p.err, "");
      EXPECT_EQ(p.out, std::string(format) == "json" ? c.json : c.table);
    }
  }
}

}  // namespace
}  // namespace vorn::volumetest
