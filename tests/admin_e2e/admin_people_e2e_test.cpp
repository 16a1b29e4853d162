// vorn admin users, tenants, tokens and exports end to end: the built program
// as the operator against the fake control plane, standard input a pipe or
// a terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace vorn {
namespace {

using fakes::FakeControlPlane;
using json = nlohmann::json;
using testsupport::Proc;

class AdminPeopleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    op = fake.addUser("tok-op", "ops@example.com", true, "Ops");
    ann = fake.addUser("tok-ann", "Ann@Example.com", false, "Ann Co");
    fake.withState([&](FakeControlPlane::State& s) { s.users[1].approval = "pending"; });
    ASSERT_TRUE(fake.start());
  }
  void TearDown() override { fake.stop(); }

  // vorn as the operator; stdin an empty pipe.
  Proc vorn(const std::vector<std::string>& args, const std::string& token = "tok-op") {
    std::vector<std::string> env = {"VORN_CONFIG_DIR=" + dir.path(), "HOME=" + dir.path(),
                                    "VORN_API_BASE=" + fake.url(), "VORN_TOKEN=" + token, "VORN_PROFILE="};
    std::vector<std::string> argv = {VORN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Proc p = testsupport::run(argv, {.env = env, .in = testsupport::Stdin::Pipe, .timeout = std::chrono::seconds(60)});
    EXPECT_FALSE(p.timedOut);
    return p;
  }
  // What reached the fake, as "METHOD target", but for the user lookups.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : fake.journal())
      if (r.target != "/v1/admin/users?state=all") out.push_back(r.method + " " + r.target);
    return out;
  }

  testsupport::TempDir dir{"vorn-admin-people"};
  FakeControlPlane fake;
  FakeControlPlane::User op, ann;
};

// ---------------------------------------------------------------- users and tenants

TEST_F(AdminPeopleE2E, EmailsCompareUnderUnicodeCaseFolding) {
  auto zoe = fake.addUser("tok-zoe", "Zo\u00eb@Example.com", false, "Zoe Co");
  for (const char* typed : {"ZO\u00cb@example.COM", "zo\u00eb@EXAMPLE.com"}) {
    SCOPED_TRACE(typed);
    auto p = vorn({"admin", "users", "show", typed, "-o", "plain"});
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(fake.last().target, fmt::format("/v1/admin/users/{}", zoe.id));
  }
  auto p = vorn({"admin", "users", "show", "ZOE@example.com"});
  EXPECT_EQ(p.code, 4);
  EXPECT_EQ(p.err, "vorn: no user \"ZOE@example.com\"\n");
}

TEST_F(AdminPeopleE2E, UsersByEmailInAnyCaseOrId) {
  auto p = vorn({"admin", "users", "list"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().target, "/v1/admin/users?state=pending");
  EXPECT_EQ(p.out, fmt::format("ID  EMAIL            TENANT  VERIFIED  APPROVED  REJECTED  TOTP  VOLUMES  CREATED\n"
                               "{}   Ann@Example.com  Ann Co  yes                           no    0        "
                               "2026-01-01T00:00:00Z\n",
                               ann.id));

  p = vorn({"admin", "users", "show", "ann@EXAMPLE.com", "-o", "plain"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_TRUE(p.out.starts_with(fmt::format("id\t{}\nemail\tAnn@Example.com\ntenant_name\tAnn Co\n", ann.id))) << p.out;
  EXPECT_EQ(fake.last().target, fmt::format("/v1/admin/users/{}", ann.id));

  fake.clearJournal();
  p = vorn({"admin", "users", "approve", "0" + std::to_string(ann.id)});
  EXPECT_EQ(p.code, 4);
  EXPECT_EQ(p.err, fmt::format("vorn: no user \"0{}\"\n", ann.id));
  EXPECT_TRUE(sent().empty());

  p = vorn({"admin", "users", "approve", std::to_string(ann.id)});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("approved {}\n", ann.id));
  EXPECT_EQ(fake.last().target, fmt::format("/v1/admin/users/{}/approve", ann.id));
  EXPECT_EQ(fake.last().body, "{}");

  // Nobody pending now: a notice in table form, nothing with -q, the reply in JSON.
  EXPECT_EQ(vorn({"admin", "users", "list"}).out, "no users in state pending\n");
  EXPECT_EQ(vorn({"admin", "users", "list", "-q"}).out, "");
  EXPECT_EQ(json::parse(vorn({"admin", "users", "list", "-o", "json"}).out), (json{{"users", json::array()}}));
  vorn({"admin", "users", "list", "--state", ""});
  EXPECT_EQ(fake.last().target, "/v1/admin/users");

  fake.withState([&](FakeControlPlane::State& s) { s.users[1].approval = "pending"; });
  p = vorn({"admin", "registrations", "reject", "ann@example.com"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "rejected ann@example.com\n");
}

TEST_F(AdminPeopleE2E, DeleteSendsTheTypedEmailInItsBody) {
  fake.addVolume("tok-ann", "backups", 5'000'000'000);
  auto p = vorn({"admin", "users", "delete", "ann@example.com"});
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err, "vorn: --confirm-email is required (the user's email, typed)\n");
  EXPECT_TRUE(fake.journal().empty());

  // Sent as typed: the service compares it.
  p = vorn({"admin", "users", "delete", "ann@example.com", "--confirm-email", "ann@example.com"});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(fake.last().method, "DELETE");
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"confirm_email", "ann@example.com"}}));

  p = vorn({"admin", "users", "delete", "ann@example.com", "--confirm-email", "Ann@Example.com"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "deleted user ann@example.com\n");
  EXPECT_EQ(fake.last().target, fmt::format("/v1/admin/users/{}", ann.id));

  // A listed user without a usable id: nothing is sent for them.
  fake.override({.method = "GET",
                 .path = "/v1/admin/users",
                 .body = R"({"users":[{"id":7.5,"email":"x@example.com"}]})"});
  fake.clearJournal();
  p = vorn({"admin", "users", "approve", "x@example.com"});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.err, "vorn: user \"x@example.com\" has no usable id in the user list; nothing was sent\n");
  EXPECT_TRUE(sent().empty());
}

TEST_F(AdminPeopleE2E, TenantsShowCapacityAndUse) {
  fake.addVolume("tok-ann", "backups", 5'000'000'000);
  auto p = vorn({"admin", "tenants", "list", "-o", "plain"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("{}\tOps\tt-{:06d}\t1.1 TB\t0 B\t0\t1\n{}\tAnn Co\tt-{:06d}\t1.1 TB\t5.0 GB\t1\t1\n",
                               op.tenantId, op.tenantId, ann.tenantId, ann.tenantId));
}

// ---------------------------------------------------------------- tokens

TEST_F(AdminPeopleE2E, TokensListRevokeRemovePrune) {
  std::int64_t annToken = fake.withState([&](FakeControlPlane::State& s) {
    for (auto& [id, t] : s.tokens)
      if (t.userId == ann.id) return id;
    return std::int64_t{0};
  });
  auto p = vorn({"admin", "tokens", "list", "-o", "plain"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().target, "/v1/admin/tokens?state=all");
  EXPECT_NE(p.out.find(fmt::format("{}\tAnn Co\tAnn@Example.com\ttest\tactive\tnever\t", annToken)), std::string::npos)
      << p.out;
  vorn({"admin", "token", "list", "--tenant", "x12", "--user", "7", "--state", ""});
  EXPECT_EQ(fake.last().target, "/v1/admin/tokens?tenant_id=x12&user_id=7");
  EXPECT_EQ(vorn({"admin", "tokens", "list", "--state", "revoked"}).out, "no tokens match\n");

  fake.clearJournal();
  p = vorn({"admin", "tokens", "revoke", "abc", "--yes"});
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err, "vorn: vorn admin tokens revoke wants a numeric id, not \"abc\" (list them first)\n");
  EXPECT_EQ(vorn({"admin", "tokens", "revoke", std::to_string(annToken)}).code, 5);
  EXPECT_TRUE(sent().empty());

  // remove without --force: no question, only the DELETE (refused while active).
  p = vorn({"admin", "tokens", "remove", std::to_string(annToken)});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(sent(), std::vector<std::string>{fmt::format("DELETE /v1/admin/tokens/{}", annToken)});
  fake.clearJournal();
  p = vorn({"admin", "tokens", "remove", std::to_string(annToken), "--force", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("removed token {}\n", annToken));
  EXPECT_EQ(sent(), (std::vector<std::string>{fmt::format("POST /v1/admin/tokens/{}/revoke", annToken),
                                              fmt::format("DELETE /v1/admin/tokens/{}", annToken)}));

  // Prune: every tenant (tenant_id null), or one.
  p = vorn({"admin", "tokens", "prune", "--tenant", "-3"});
  EXPECT_EQ(p.code, 5);
  EXPECT_EQ(p.err, "vorn: Remove every revoked or expired token row for every tenant? (add --yes to confirm "
                   "non-interactively)\n");
  p = vorn({"admin", "tokens", "prune", "--yes"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().body, R"({"tenant_id":null})");
  EXPECT_EQ(p.out, "removed 0 token row(s)\n");
  p = vorn({"admin", "tokens", "prune", "--tenant", "12", "--yes", "-o", "json"});
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"tenant_id", 12}}));
  EXPECT_EQ(json::parse(p.out), (json{{"removed", 0}}));
}

// ---------------------------------------------------------------- export jobs

TEST_F(AdminPeopleE2E, ExportsCreateShipRemove) {
  fake.addVolume("tok-ann", "pics", 3'000'000'000);
  const std::string tenant = fmt::format("t-{:06d}", ann.tenantId);

  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  for (const Case& c : {Case{{"--tenant", tenant, "--volume", "pics"}, "--tenant, --volume and --email are required"},
                        Case{{"--tenant", tenant, "--volume", "pics", "--email", "x"}, "\"x\" does not look like an email address"},
                        Case{{"--tenant", tenant, "--volume", "pics", "--email", "o@example.com", "--delivery", "Media"},
                             "--delivery is link or media"}}) {
    std::vector<std::string> args = {"admin", "exports", "create"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto p = vorn(args, "");
    EXPECT_EQ(p.code, 2) << c.err;
    EXPECT_EQ(p.err, "vorn: " + c.err + "\n");
  }
  EXPECT_TRUE(fake.journal().empty());

  auto p = vorn({"admin", "exports", "create", "--tenant", tenant, "--volume", "pics", "--email", "ops@example.com",
                 "--delivery", "media"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"tenant", tenant}, {"volume", "pics"}, {"email", "ops@example.com"},
                                          {"delivery", "media"}, {"medium", ""}, {"region", "US"}, {"address", ""}}));
  std::int64_t job = fake.withState([](FakeControlPlane::State& s) { return s.exports.begin()->second["id"].get<std::int64_t>(); });
  EXPECT_TRUE(p.out.starts_with("volume:       pics\nstate:        preparing\nprotection:   not encrypted")) << p.out;

  p = vorn({"admin", "exports", "list", "-o", "plain"});
  EXPECT_EQ(p.out.substr(0, p.out.find('\t', p.out.find("\tpics\t") + 1)), fmt::format("{}\t{}\tpics", job, tenant));
  EXPECT_NE(p.out.find("\t3.0 GB\t"), std::string::npos) << p.out;

  // ship: the tracking number trimmed; -o json prints the job alone.
  p = vorn({"admin", "exports", "ship", std::to_string(job), "--tracking", " 1Z "}, "");
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.err, "vorn: --tracking is required\n");
  p = vorn({"admin", "exports", "ship", std::to_string(job), "--tracking", "  1Z999  ", "-o", "json"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"tracking", "1Z999"}}));
  auto doc = json::parse(p.out);  // one document: a second would not parse
  EXPECT_EQ(doc["tracking"], "1Z999");
  p = vorn({"admin", "exports", "ship", std::to_string(job), "--tracking", "1Z999"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_TRUE(p.out.ends_with(fmt::format("export {} shipped; the customer has the tracking number and the opening "
                                          "steps by email\n",
                                          job)))
      << p.out;
  EXPECT_NE(p.out.find("shipped:      "), std::string::npos);

  p = vorn({"admin", "exports", "setup-hub", "hub-a"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "hub-a serves export downloads at https://hub-a.example.net/x/... (certificate issued)\n");
  EXPECT_EQ(fake.last().bodyJSON(), (json{{"hub", "hub-a"}}));

  EXPECT_EQ(vorn({"admin", "exports", "remove", "x1"}, "").code, 2);
  p = vorn({"admin", "exports", "remove", std::to_string(job)});  // asks nothing
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("export {} removed\n", job));
  EXPECT_EQ(vorn({"admin", "exports", "list"}).out, "ID  TENANT  VOLUME  STATE  SCHEME  DELIVERY  HUB  SIZE  EMAIL  EXPIRES  LINK\n");
}

}  // namespace
}  // namespace vorn
