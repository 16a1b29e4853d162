// The fake control plane's own behaviour, through the real REST client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/internal/api/client.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"

extern char** environ;

namespace vorn::fakes {
namespace {

using api::json;
using ::testing::HasSubstr;

class FakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.addUser("tok-ann", "ann@example.com", false);
    fake.addUser("tok-bob", "bob@example.com", false);
    fake.addUser("tok-ops", "ops@example.com", true);
    ASSERT_TRUE(fake.start());
  }
  api::Client as(const std::string& token) {
    auto c = api::New(api::Settings{.APIBase = fake.url(), .Token = token}, "test");
    EXPECT_TRUE(c);
    return *c;
  }
  static int status(const sys::Error& e) { return e.as<api::Error>() ? e.as<api::Error>()->Status : 0; }

  FakeControlPlane fake;
};

TEST_F(FakeTest, TokensAndRoles) {
  auto v = as("nope").Get("/v1/volumes");
  ASSERT_FALSE(v);
  EXPECT_EQ(status(v.error()), 401);
  v = as("").Get("/v1/volumes");
  EXPECT_EQ(status(v.error()), 401);
  v = as("tok-ann").Get("/v1/admin/users");
  EXPECT_EQ(status(v.error()), 404);
  v = as("tok-ops").Get("/v1/admin/users");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((**v)["users"].size(), 3u);
  v = as("tok-ann").Get("/v1/no/such/route");
  EXPECT_EQ(status(v.error()), 404);
  v = as("").Get("/v1/version");  // public
  ASSERT_TRUE(v);
  auto who = as("tok-ops").Post("/v1/auth/whoami");
  ASSERT_TRUE(who);
  EXPECT_EQ((**who)["email"], "ops@example.com");
  EXPECT_EQ((**who)["is_admin"], true);
  EXPECT_GT((**who)["token_id"].get<std::int64_t>(), 0);
}

TEST_F(FakeTest, VolumesLifeCycle) {
  auto ann = as("tok-ann");
  auto made = ann.Post("/v1/volumes", json{{"name", "backups"}, {"size_bytes", 100 << 20}, {"presentation_type", "smb"}});
  ASSERT_TRUE(made) << made.error().text();
  auto id = (**made)["id"].get<std::int64_t>();
  EXPECT_EQ((**made)["presentation_type"], "smb");

  auto again = ann.Post("/v1/volumes", json{{"name", "backups"}, {"size_bytes", 1}});
  ASSERT_FALSE(again);
  EXPECT_EQ(status(again.error()), 409);
  auto bad = ann.Post("/v1/volumes", json{{"name", "x"}, {"size_bytes", 0}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().as<api::Error>()->Detail, "size_bytes: must be positive");

  // Each tenant sees its own volumes.
  EXPECT_EQ((**ann.Get("/v1/volumes")).size(), 1u);
  EXPECT_EQ((**as("tok-bob").Get("/v1/volumes")).size(), 0u);
  EXPECT_EQ(status(as("tok-bob").Get("/v1/volumes/" + std::to_string(id) + "/status").error()), 404);

  auto st = ann.Get("/v1/volumes/" + std::to_string(id) + "/status");
  ASSERT_TRUE(st);
  EXPECT_EQ((**st)["volume"]["name"], "backups");

  ASSERT_TRUE(ann.Post("/v1/volumes/" + std::to_string(id) + "/grow", json{{"size_bytes", 200 << 20}}));
  EXPECT_EQ(status(ann.Post("/v1/volumes/" + std::to_string(id) + "/shrink", json{{"size_bytes", 300 << 20}}).error()), 409);

  ASSERT_TRUE(ann.Delete("/v1/volumes/" + std::to_string(id), {{"storage_gone", "1"}}));
  EXPECT_EQ(fake.last().query, "storage_gone=1");
  EXPECT_TRUE((**ann.Get("/v1/volumes")).empty());
  auto del = ann.Get("/v1/volumes/deleted/list");
  ASSERT_EQ((**del)["deleted_volumes"].size(), 1u);
  EXPECT_EQ((**del)["deleted_volumes"][0]["id"], id);
  EXPECT_FALSE((**del)["deleted_volumes"][0]["deleted_at"].get<std::string>().empty());

  auto back = ann.Post("/v1/volumes/deleted/" + std::to_string(id) + "/restore", json{{"presentation_type", "nfs"}});
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((**back)["presentation_type"], "nfs");
  EXPECT_EQ((**ann.Get("/v1/volumes")).size(), 1u);

  ASSERT_TRUE(ann.Delete("/v1/volumes/" + std::to_string(id)));
  ASSERT_TRUE(ann.Delete("/v1/volumes/deleted/" + std::to_string(id) + "/data"));
  EXPECT_TRUE((**ann.Get("/v1/volumes/deleted/list"))["deleted_volumes"].empty());
}

TEST_F(FakeTest, RecoveriesViewsAndExports) {
  auto ann = as("tok-ann");
  auto vol = fake.addVolume("tok-ann", "data", 1 << 30);
  auto base = "/v1/volumes/" + std::to_string(vol["id"].get<std::int64_t>());

  auto r = ann.Post(base + "/restore", json{{"timestamp", "6h"}, {"recovery_name", "data-6h"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT((**r)["output"].get<std::string>(), HasSubstr("data-6h"));
  auto list = ann.Get("/v1/recoveries");
  ASSERT_EQ((**list)["recoveries"].size(), 1u);
  auto rid = (**list)["recoveries"][0]["id"].get<std::int64_t>();
  EXPECT_EQ((**ann.Get(base + "/recoveries"))["recoveries"].size(), 1u);
  auto p = ann.Post("/v1/recoveries/" + std::to_string(rid) + "/promote", json{{"new_name", "data-old"}});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ((**p)["name"], "data-old");
  EXPECT_EQ((**ann.Get("/v1/volumes")).size(), 2u);
  EXPECT_TRUE((**ann.Get("/v1/recoveries"))["recoveries"].empty());

  ASSERT_TRUE(ann.Post(base + "/views", json{{"timestamp", "2h"}, {"name", "a b"}}));
  auto views = ann.Get(base + "/views");
  ASSERT_EQ((**views)["views"].size(), 1u);
  EXPECT_EQ((**views)["views"][0]["open"], true);
  EXPECT_EQ(status(ann.Post(base + "/views/a%20b/forget").error()), 409);  // still open
  ASSERT_TRUE(ann.Post(base + "/views/a%20b/release"));
  EXPECT_EQ((**ann.Get(base + "/views"))["views"][0]["open"], false);
  ASSERT_TRUE(ann.Post(base + "/views/prune"));
  EXPECT_TRUE((**ann.Get(base + "/views"))["views"].empty());

  EXPECT_EQ(status(ann.Get(base + "/export").error()), 404);
  auto job = ann.Post(base + "/export", json{{"email", "x@example.com"}});
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ((**job)["state"], "preparing");
  EXPECT_EQ(status(ann.Post(base + "/export").error()), 409);  // one job per volume
  EXPECT_TRUE(ann.Get(base + "/export"));
  EXPECT_EQ((**as("tok-ops").Get("/v1/admin/exports"))["exports"].size(), 1u);
  ASSERT_TRUE(ann.Delete(base + "/export"));
  EXPECT_EQ(status(ann.Get(base + "/export").error()), 404);
}

TEST_F(FakeTest, APITokensAndEnrolment) {
  auto ann = as("tok-ann");
  auto made = ann.Post("/v1/auth/tokens", json{{"label", "ci"}, {"expires_in_days", 30}});
  ASSERT_TRUE(made);
  auto secret = (**made)["token"].get<std::string>();
  auto id = (**made)["id"].get<std::int64_t>();
  EXPECT_FALSE((**made)["expires_at"].get<std::string>().empty());
  EXPECT_TRUE(as(secret).Get("/v1/volumes"));
  EXPECT_EQ((**ann.Get("/v1/auth/tokens")).size(), 2u);

  EXPECT_EQ(status(ann.Delete("/v1/auth/tokens/" + std::to_string(id) + "/record").error()), 409);
  ASSERT_TRUE(ann.Delete("/v1/auth/tokens/" + std::to_string(id)));
  EXPECT_EQ(status(as(secret).Get("/v1/volumes").error()), 401);
  auto pruned = ann.Post("/v1/auth/tokens/prune");
  EXPECT_EQ((**pruned)["removed"], 1);

  auto code = ann.Post("/v1/auth/enroll-codes", json{{"label", "mac"}});
  ASSERT_TRUE(code);
  auto c = (**code)["code"].get<std::string>();
  // Codes and links of the form vorn and the agent take.
  EXPECT_THAT(c, ::testing::MatchesRegex("vorn-[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}"));
  EXPECT_EQ((**code)["link"], "vornvale://enroll?code=" + c + "&api=http%3A%2F%2F127.0.0.1%3A" +
                                  std::to_string(fake.port()));
  auto enrolled = as("").Post("/v1/auth/enroll", json{{"code", c}, {"hostname", "mac"}, {"kinds", {"desktop", "cli"}}});
  ASSERT_TRUE(enrolled) << enrolled.error().text();
  EXPECT_EQ((**enrolled)["email"], "ann@example.com");
  for (const char* kind : {"desktop", "cli"}) {
    auto tok = (**enrolled)[kind]["token"].get<std::string>();
    EXPECT_TRUE(as(tok).Get("/v1/volumes")) << kind;
  }
  EXPECT_EQ(status(as("").Post("/v1/auth/enroll", json{{"code", c}, {"kinds", {"cli"}}}).error()), 404);
}

TEST_F(FakeTest, JournalOverridesAndOwnRoutes) {
  auto ann = as("tok-ann");
  fake.route("GET", "/v1/volumes", [](FakeControlPlane::Call&) {
    return FakeControlPlane::Reply::ok(json::array({json{{"id", 1}, {"name", "mine"}}}));
  });
  fake.route("GET", "/v1/things/{name}", [](FakeControlPlane::Call& c) {
    return FakeControlPlane::Reply::ok({{"name", c.param("name")}, {"q", c.queryAll("k")}});
  });
  EXPECT_EQ((**ann.Get("/v1/volumes"))[0]["name"], "mine");
  auto t = ann.Get("/v1/things/a%2Fb", {{"k", "x y"}, {"k", "z"}});
  ASSERT_TRUE(t);
  EXPECT_EQ((**t)["name"], "a/b");
  EXPECT_EQ((**t)["q"], json({"x y", "z"}));

  // Overrides apply to the next matching request only, by prefix with "*".
  fake.override({.method = "GET", .path = "/v1/things/*", .status = 503, .body = "busy"});
  EXPECT_EQ(status(ann.Get("/v1/things/x").error()), 503);
  EXPECT_TRUE(ann.Get("/v1/things/x"));

  // The control endpoints, as another language's test would use them.
  auto ctl = as("");
  ASSERT_TRUE(ctl.Post("/_fake/override", json{{"path", "/v1/account"}, {"status", 418}, {"detail", "teapot"}}));
  auto a = ann.Get("/v1/account");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "API error 418 on /v1/account: teapot");
  auto j = ctl.Get("/_fake/journal");
  ASSERT_TRUE(j);
  ASSERT_EQ((**j).size(), fake.journal().size());
  EXPECT_EQ((**j).back()["path"], "/v1/account");
  EXPECT_EQ((**j)[1]["query"], "k=x+y&k=z");
  ASSERT_TRUE(ctl.Post("/_fake/users", json{{"token", "tok-new"}, {"email", "new@example.com"}}));
  EXPECT_TRUE(as("tok-new").Get("/v1/account"));
  ASSERT_TRUE(ctl.Delete("/_fake/journal"));
  EXPECT_TRUE(fake.journal().empty());
}

TEST(FakeProgram, PrintsItsURLAndServesUntilTerminated) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string exe = std::string(VORN_BINARY_DIR) + "/tests/fakes/control_plane/fake-control-plane";
  const char* argv[] = {exe.c_str(), "--readings", "--user", "tok-x=x@example.com", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  EXPECT_THAT(line, ::testing::StartsWith("http://127.0.0.1:"));
  auto c = api::New(api::Settings{.APIBase = line, .Token = "tok-x"}, "test");
  ASSERT_TRUE(c);
  auto who = c->Post("/v1/auth/whoami");
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ((**who)["email"], "x@example.com");
  // The program mints the codes vorn and the agent take, as the library does.
  auto code = c->Post("/v1/auth/enroll-codes", json{{"label", "mac"}});
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_THAT((**code)["code"].get<std::string>(), ::testing::MatchesRegex("vorn-[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}"));
  // --readings: a volume's status carries the readings of a volume in use.
  auto vol = c->Post("/v1/volumes", json{{"name", "docs"}, {"size_bytes", 1 << 30}});
  ASSERT_TRUE(vol) << vol.error().text();
  auto status = c->Get("/v1/volumes/" + std::to_string((**vol)["id"].get<std::int64_t>()) + "/status");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((**status)["volume"]["name"], "docs");
  EXPECT_EQ((**status)["sync"]["percent"], 97.5);
  ::kill(pid, SIGTERM);
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
}

}  // namespace
}  // namespace vorn::fakes
