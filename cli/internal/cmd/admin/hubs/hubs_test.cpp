#include "cli/internal/cmd/admin/hubs/common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/output/printer.hpp"
#include "tests/support/scoped.hpp"

namespace vorn::cmd {
namespace {

using json = nlohmann::json;
using testsupport::Capture;

// An invocation whose printer writes to memory.
struct Printed {
  app a;
  Capture out;
  explicit Printed(output::Format f = output::Format::Table, bool quiet = false) {
    a.out = out.file();
    a.printer = std::make_shared<output::Printer>(output::Printer{a.out, f, quiet});
  }
};

TEST(AdminHubRows, CellsOfEveryShape) {
  Printed p;
  json reply = json::parse(R"({"hubs": [
    {"id": 1, "name": "hub-a", "address": "a.example.com", "role": "primary", "onboard_state": "ok",
     "last_health_ok": true, "enabled": true, "lag_s": 0, "disk_free_kb": 1000,
     "wg_peers": 4, "serving_nobody": true},
    {"id": 2, "name": "hub-b", "role": "replica", "pass_failing": true, "last_health_ok": "yes",
     "wg_peers": 3, "wg_peers_recent": 3, "lag_s": 12.5, "enabled": false},
    {"id": 3, "name": "hub-c", "role": "primary", "last_health_ok": false, "wg_peers_recent": 2.9, "wg_peers": 3.7},
    {"id": 4, "name": "hub-d", "role": "Primary", "wg_peers": 3, "serving_nobody": true},
    "not a hub"
  ]})");
  ASSERT_TRUE(adminHubRows(p.a, reply));
  EXPECT_EQ(p.out.text(),
            "ID  NAME   ADDRESS        ROLE     BUILD  HEALTH                        SERVING     ENABLED  LAG S  FREE\n"
            "1   hub-a  a.example.com  primary  ok     ok                            0/4 NOBODY  yes      0      1.0 MB\n"
            "2   hub-b                 replica         unknown, replication STALLED  -           no       12.5   \n"
            "3   hub-c                 primary         FAIL                          2/3                         \n"
            "4   hub-d                 Primary         unknown                       -                           \n"
            "                                          unknown                       -                           \n"
            "hub-a is primary and no peer has shaken hands in 3 minutes: appliances cannot reach it -- check inbound "
            "UDP 51820 into that host\n");
}

TEST(AdminHubRows, NoHubsAndTheFormats) {
  const json empty = {{"hubs", json::array()}};
  {
    Printed p;
    ASSERT_TRUE(adminHubRows(p.a, empty));
    EXPECT_EQ(p.out.text(), "no hubs; start with `vorn admin hubs bootstrap --address <host>`\n");
  }
  {
    Printed p(output::Format::Table, true);
    ASSERT_TRUE(adminHubRows(p.a, empty));
    EXPECT_EQ(p.out.text(), "");
  }
  {
    Printed p(output::Format::JSON);
    ASSERT_TRUE(adminHubRows(p.a, json{{"hubs", json::array()}, {"extra", 1}}));
    EXPECT_EQ(p.out.text(), "{\n  \"extra\": 1,\n  \"hubs\": []\n}\n");
  }
  // Plain carries the row but never the warning.
  {
    Printed p(output::Format::Plain);
    ASSERT_TRUE(adminHubRows(p.a, json::parse(R"({"hubs": [{"id": 1, "name": "hub-a", "role": "primary",
                                                  "wg_peers": 4, "serving_nobody": true}]})")));
    EXPECT_EQ(p.out.text(), "1\thub-a\t\tprimary\t\tunknown\t0/4 NOBODY\t\t\t\n");
  }
  // Quiet keeps the table and drops the warning.
  {
    Printed p(output::Format::Table, true);
    ASSERT_TRUE(adminHubRows(p.a, json::parse(R"({"hubs": [{"id": 1, "name": "hub-a", "role": "primary",
                                                  "wg_peers": 4, "serving_nobody": true}]})")));
    EXPECT_EQ(p.out.text().find("shaken hands"), std::string::npos);
  }
  // A reply of another shape, or whose "hubs" is no list, gives no rows; it
  // is printed as it came in JSON.
  for (const json& reply : {json::array({1, 2}), json::object(), json{{"detail", "maintenance"}}, json(),
                            json{{"hubs", "none"}}}) {
    SCOPED_TRACE(reply.dump());
    EXPECT_TRUE(api::checkShape(hubListShape(), "GET", "/v1/admin/hubs", reply));
    Printed p;
    ASSERT_TRUE(adminHubRows(p.a, reply));
    EXPECT_EQ(p.out.text(), "no hubs; start with `vorn admin hubs bootstrap --address <host>`\n");
  }
}

TEST(ReplicationRows, CellsAndTheFailureLines) {
  Printed p;
  json reply = json::parse(R"({"hubs": [
    {"name": "hub-a", "role": "primary", "lag_s": 99},
    {"name": "hub-b", "role": "replica", "lag_s": 42.9, "lag_is_true": true, "pending_bytes": 1500000,
     "speed_bps": 2000, "eta_s": 750.6, "repl_pct": 99.9, "last_pass_result": "accepted"},
    {"name": "hub-c", "role": "replica", "pass_failing": true,
     "last_pass_detail": "delete guard: the pass would delete 40% of the replica"},
    {"name": "hub-d", "role": "replica", "lag_is_true": "yes", "last_pass_result": "Accepted"},
    {"name": "hub-e", "role": "replica", "pass_failing": true, "last_pass_detail": "ssh: connection refused"}
  ]})");
  ASSERT_TRUE(replicationRows(p.a, reply));
  const std::string accepted = "accepted; a pass is running (lag counts from the last completed pass until it reports)";
  EXPECT_EQ(p.out.text(),
            "NAME   ROLE     LAG S  MEASURED  PENDING  SPEED     ETA   DATA  LAST PASS\n"
            "hub-a  primary  -      -         -        -         -     -     -\n"
            "hub-b  replica  42     yes       1.5 MB   2.0 kB/s  750s  99%   " + accepted + "\n"
            "hub-c  replica  never  no                                       FAILED: delete guard: the pass would "
            "delete 40% of the replica\n"
            "hub-d  replica  never  no                                       Accepted\n"
            "hub-e  replica  never  no                                       FAILED: ssh: connection refused\n"
            "hub-c: delete guard: the pass would delete 40% of the replica\n"
            "  if the primary really shrank: vorn admin hubs accept-deletions hub-c\n"
            "hub-e: ssh: connection refused\n");

  Printed plain(output::Format::Plain);
  ASSERT_TRUE(replicationRows(plain.a, json::parse(R"({"hubs": [{"name": "hub-x", "role": "replica"}]})")));
  EXPECT_EQ(plain.out.text(), "hub-x\treplica\tnever\tno\t\t\t\t\tunknown\n");
}

TEST(RegisteredNote, NamedOrNot) {
  EXPECT_EQ(registeredNote(json::parse(R"({"hub": {"name": "hub-a", "role": "primary", "id": 7}})"), "a.example.com"),
            "Registered as the primary `hub-a` (id 7) -- nothing to add: `vorn admin hubs list`, `vorn admin hubs "
            "poll hub-a`.");
  const std::string notRegistered =
      "Not registered: a primary is already registered, and a bootstrap builds a FIRST hub. A further hub is built "
      "from the primary instead: `vorn admin hubs add --name <name> --address a.example.com` then `vorn admin hubs "
      "build <name>`.";
  EXPECT_EQ(registeredNote(json::parse(R"({"hub": {"name": "", "role": "primary", "id": 7}})"), "a.example.com"),
            notRegistered);
  EXPECT_EQ(registeredNote(json::parse(R"({"hub": "hub-a"})"), "a.example.com"), notRegistered);
  EXPECT_EQ(registeredNote(json(), "a.example.com"), notRegistered);
}

}  // namespace
}  // namespace vorn::cmd
