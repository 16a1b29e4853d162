// The built vorn against replies that do not say what happened: a reply of
// the wrong shape is an error naming what was missing (nothing saved, nothing
// printed), the service's text reaches the terminal escaped in error lines
// too, and a result that cannot be written fails the command.
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gmock/gmock.h>

#include "cli/internal/agent/agent.hpp"
#include "tests/customer_e2e/fixture.hpp"

namespace vorn {
namespace {

using ::testing::HasSubstr;
// vorn's command tree run in this process, but where a test starts the
// program itself (a watch, an output that cannot be written).
class RepliesE2E : public CustomerE2E {
 protected:
  RepliesE2E() { inProcess = true; }
};

// ---------------------------------------------------------------- shapes

TEST_F(RepliesE2E, AReplyOfAnotherShapeIsReadAsItsCommandReadsIt) {
  fake.addUser("tok-op-5f1e2d", "ops@example.com", true);
  struct Case {
    std::string what;
    FakeControlPlane::Override reply;
    std::vector<std::string> args;
    std::string table;  // what the table form shows of it
    bool signedIn = true;
    std::string token = "tok-ann-5f1e";
  };
  const std::string status = vol("/status");
  const std::vector<Case> cases = {
      // A whoami that names no one is no failure: the token is saved.
      {"login on an empty object",
       {.method = "POST", .path = "/v1/auth/whoami", .body = "{}"},
       {"auth", "login", "--token", "tok-ann-5f1e"},
       "logged in as  (tenant ) against ",
       false},
      {"login on an empty body",
       {.method = "POST", .path = "/v1/auth/whoami", .status = 204, .body = ""},
       {"auth", "login", "--token", "tok-ann-5f1e"},
       "logged in as  (tenant ) against ",
       false},
      {"whoami on false alone",
       {.method = "POST", .path = "/v1/auth/whoami", .body = R"({"is_admin": false})"},
       {"auth", "whoami"},
       "operator: no"},
      {"store list under maintenance",
       {.method = "GET", .path = "/v1/stores", .body = R"({"detail":"maintenance"})"},
       {"store", "list"},
       ""},
      {"token list on null",
       {.method = "GET", .path = "/v1/auth/tokens", .body = "null"},
       {"auth", "token", "list"},
       "ID"},
      {"admin users list under maintenance",
       {.method = "GET", .path = "/v1/admin/users", .body = R"({"detail":"maintenance"})"},
       {"admin", "users", "list"},
       "no users in state pending",
       true,
       "tok-op-5f1e2d"},
      {"account show without an email",
       {.method = "GET", .path = "/v1/account", .body = R"({"volumes": 2})"},
       {"account", "show"},
       "volumes: 2"},
      {"account show on a list",
       {.method = "GET", .path = "/v1/account", .body = "[1]"},
       {"account", "show"},
       ""},
      {"reclaim without enabled",
       {.method = "GET", .path = vol("/reclaim"), .body = R"({"volume": "backups"})"},
       {"volume", "reclaim", "backups"},
       "off"},
      {"reclaim with enabled spelt as a word",
       {.method = "GET", .path = vol("/reclaim"), .body = R"({"volume": "backups", "enabled": "Yes"})"},
       {"volume", "reclaim", "backups"},
       "reclaim:   on"},
      {"iSCSI without volume",
       {.method = "GET", .path = vol("/iscsi"), .body = R"({"target": "iqn.2026-01.io.vorn:backups"})"},
       {"volume", "iscsi", "backups"},
       "iqn.2026-01.io.vorn:backups"},
      {"compression without volume",
       {.method = "GET", .path = vol("/compression"), .body = R"({"compression": "zstd"})"},
       {"volume", "compression", "backups"},
       "zstd"},
      {"write-back without volume",
       {.method = "GET", .path = vol("/writeback"), .body = R"({"profile": "files"})"},
       {"volume", "writeback", "backups"},
       "files"},
      {"view list on an empty object",
       {.method = "GET", .path = vol("/views"), .body = "{}"},
       {"view", "list", "backups"},
       ""},
      {"appliance status without state",
       {.method = "GET", .path = vol("/appliance"), .body = R"({"recorded_host_os": "linux"})"},
       {"appliance", "status", "backups"},
       "host linux"},
      {"volume show on an empty status",
       {.method = "GET", .path = status, .body = "{}"},
       {"volume", "show", "backups"},
       ""},
      // Whatever keeps the status, the volume's record is shown.
      {"volume show on a page that is no JSON",
       {.method = "GET", .path = status, .body = "<html>maintenance</html>", .contentType = "text/html"},
       {"volume", "show", "backups"},
       "backups"},
      {"volume show on a status without its volume",
       {.method = "GET", .path = status, .body = R"({"sync": {}})"},
       {"volume", "show", "backups"},
       ""},
      {"deleted volume list on an empty object",
       {.method = "GET", .path = "/v1/volumes/deleted/list", .body = "{}"},
       {"volume", "deleted", "list"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* format : {"table", "json"}) {
      SCOPED_TRACE(format);
      fake.override(c.reply);
      extraEnv.clear();
      if (c.signedIn) extraEnv.push_back("VORN_TOKEN=" + c.token);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-o", format});
      Proc p = vorn(args, c.signedIn);
      EXPECT_EQ(p.code, 0) << p.err;
      if (std::string(format) == "json")
        EXPECT_FALSE(json::parse(p.out, nullptr, false).is_discarded()) << p.out;
      else
        EXPECT_THAT(p.out, HasSubstr(c.table));
      fake.clearOverrides();
      std::filesystem::remove(dir.path() + "/config");
    }
  }
  extraEnv.clear();
  // A setting read of another volume is refused too: by its volume's id
  // (alone, or in a record), never printed as this volume's.
  for (const char* setting : {"iscsi", "compression", "writeback", "reclaim"}) {
    for (const json& whose : {json{{"volume", "vault"}, {"volume_id", 987654321}}, json{{"volume_id", 987654321}},
                              json{{"volume", {{"id", 987654321}, {"name", "vault"}}}}}) {
      SCOPED_TRACE(std::string(setting) + " " + whose.dump());
      json body = whose;
      body.update({{"chap", true}, {"chap_user", "u"}, {"chap_password", "VaultChapSecret99"}, {"enabled", true}});
      fake.override({.method = "GET", .path = vol("/") + setting, .body = body.dump(), .times = 100});
      for (const char* format : {"table", "json"}) {
        Proc p = vorn({"volume", setting, "backups", "-o", format});
        EXPECT_EQ(p.code, 1) << p.out;
        EXPECT_EQ(p.out, "");
        EXPECT_THAT(p.err, HasSubstr("is of volume 987654321"));
        EXPECT_THAT(p.err, HasSubstr("it is not shown as this volume's"));
      }
      fake.clearOverrides();
    }
  }
  // A status of another volume is still refused, in every form.
  for (const char* format : {"table", "json"}) {
    fake.override({.method = "GET", .path = status, .body = R"({"volume": {"id": 987654321, "name": "vault"}})"});
    Proc p = vorn({"volume", "show", "backups", "-o", format});
    EXPECT_EQ(p.code, 1) << p.out;
    EXPECT_THAT(p.err, HasSubstr("is of volume 987654321 (vault); it is not shown as this volume's"));
    EXPECT_EQ(p.out, "");
    fake.clearOverrides();
  }
}

// A change's reply that says no, of whatever status and shape: the command
// fails naming the request and what the service said, and reports nothing
// done. A reply that confirms the change in other words still counts.
TEST_F(RepliesE2E, AReplyThatSaysNoIsAFailure) {
  fake.addUser("tok-op-5f1e2d", "ops@example.com", true);
  fake.addUser("tok-cat", "cat@example.com", false, "Cat Co");
  const std::int64_t catToken = fake.withState([](FakeControlPlane::State& s) {
    for (const auto& [id, t] : s.tokens)
      if (t.secret == "tok-cat") return id;
    return std::int64_t{0};
  });
  const std::string token = fmt::format("/v1/admin/tokens/{}", catToken);
  struct Case {
    std::string what;
    FakeControlPlane::Override reply;
    std::vector<std::string> args;
    std::string why;
    std::string as = "tok-ann-5f1e";
  };
  const std::vector<Case> cases = {
      {"a snapshot that failed",
       {.method = "POST", .path = vol("/snapshots"), .body = R"({"error": "snapshot failed: hub unreachable", "ok": false})"},
       {"snapshot", "create", "backups", "--label", "pre"},
       "it said \"snapshot failed: hub unreachable\""},
      {"a grow of another volume",
       {.method = "POST", .path = vol("/grow"), .body = R"({"output": "grown", "volume": {"id": 8, "name": "vault"}})"},
       {"volume", "grow", "backups", "200GiB"},
       fmt::format("\"volume\" is {{\"id\":8,\"name\":\"vault\"}}, not the one acted on (\"backups\" ({}))", backups)},
      {"a shrink to another size",
       {.method = "POST", .path = vol("/shrink"), .body = R"({"size_bytes": 1, "volume": {"size_bytes": 1}})"},
       {"volume", "shrink", "backups", "50GiB", "--yes"},
       "\"size_bytes\" is 1, not 53687091200"},
      {"a closing that closed nothing",
       {.method = "POST", .path = "/v1/account/close", .body = R"({"closed": "no", "detail": "maintenance"})"},
       {"account", "close", "--mode", "delete", "--confirm-email", "ann@example.com"},
       "\"closed\" is \"no\"; it said \"maintenance\""},
      {"reclaim turned on for another volume",
       {.method = "PUT", .path = vol("/reclaim"), .body = R"({"volume": "vault", "enabled": true})"},
       {"volume", "reclaim", "backups", "--on"},
       fmt::format("\"volume\" is \"vault\", not the one acted on (\"backups\" ({}))", backups)},
      {"a delete answered about another volume",
       {.method = "DELETE", .path = vol(""), .body = R"({"id": 8, "deleted": true})"},
       {"volume", "delete", "backups", "--yes"},
       fmt::format("\"id\" is 8, not the one acted on (\"backups\" ({}))", backups)},
      {"a delete spelled no",
       {.method = "DELETE", .path = vol(""), .body = R"({"deleted": "false"})"},
       {"volume", "delete", "backups", "--yes"},
       "\"deleted\" is \"false\""},
      {"a revoke that revoked nothing",
       {.method = "POST", .path = token + "/revoke", .body = R"({"revoked": false})"},
       {"admin", "tokens", "remove", std::to_string(catToken), "--force", "--yes"},
       "\"revoked\" is false",
       "tok-op-5f1e2d"},
      {"a removal that removed nothing",
       {.method = "DELETE", .path = token, .body = R"({"removed": false, "id": 5})"},
       {"admin", "tokens", "remove", std::to_string(catToken), "--force", "--yes"},
       "\"removed\" is false",
       "tok-op-5f1e2d"},
      {"reclaim left on",
       {.method = "PUT", .path = vol("/reclaim"), .body = R"({"volume": "backups", "enabled": true})"},
       {"volume", "reclaim", "backups", "--off"},
       "\"enabled\" is true, not false"},
      {"another profile",
       {.method = "PUT", .path = vol("/writeback"), .body = R"({"volume": "backups", "profile": "files"})"},
       {"volume", "writeback", "backups", "--profile", "database"},
       "\"profile\" is \"files\", not \"database\""},
      {"another portal",
       {.method = "PUT", .path = vol("/iscsi"), .body = R"({"volume": "backups", "portal": "192.168.1.99"})"},
       {"volume", "iscsi", "backups", "--portal", "192.168.1.20"},
       "\"portal\" is \"192.168.1.99\", not \"192.168.1.20\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* format : {"table", "json"}) {
      SCOPED_TRACE(format);
      fake.clearJournal();
      fake.override(c.reply);
      extraEnv = {"VORN_TOKEN=" + c.as};
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-o", format});
      Proc p = vorn(args, false);
      EXPECT_EQ(p.code, 1);
      EXPECT_EQ(p.err, "vorn: the service did not confirm " + c.reply.method + " " + c.reply.path + ": " + c.why + "\n");
      EXPECT_EQ(p.out, "");
      // Nothing goes on after it: no delete after a revoke that said no. A
      // read may follow (the list, asked again before an answer naming the
      // volume otherwise is refused); no change does.
      bool after = false;
      for (const auto& r : fake.journal()) {
        EXPECT_FALSE(after && r.method != "GET") << "sent " << r.method << " " << r.path << " after it";
        after = after || (r.method == c.reply.method && r.path == c.reply.path);
      }
    }
  }
  extraEnv.clear();

  // A list that could not be read is no empty list.
  fake.override({.method = "GET", .path = "/v1/volumes/deleted/list", .status = 503, .body = R"({"detail": "busy"})"});
  Proc p = vorn({"appliance", "cleanup", "--os", "linux", "-o", "json"});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.err,
            "vorn: the account's deleted volumes could not be listed (--names <volume,...> names the appliances without "
            "it): API error 503 on /v1/volumes/deleted/list: busy\n");
  EXPECT_EQ(p.out, "");

  // A policy applied, said without words, is printed as it came.
  const std::string applied = R"({"volume": "backups", "policy": "24,7,4,12,0,0", "applied": true})";
  fake.override({.method = "POST", .path = vol("/history"), .body = applied});
  p = vorn({"history", "set", "backups", "24,7,4,12,0,0"});
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(json::parse(p.out), json::parse(applied));
  fake.override({.method = "POST", .path = vol("/history"), .body = R"({"output": "set", "applied": false})"});
  p = vorn({"history", "set", "backups", "24,7,4,12,0,0"});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.err, "vorn: the service did not confirm POST " + vol("/history") + ": \"applied\" is false\n");
}

// Answers the service may give, none of which says no: each change is done, its
// line built from the answer and else from what was asked; what the user
// needed and did not get is said on standard error, with the next step.
TEST_F(RepliesE2E, AnAnswerThatDoesNotSayNoIsTheChangeDone) {
  fake.addUser("tok-op-5f1e2d", "ops@example.com", true);
  const std::int64_t own = fake.withState([](FakeControlPlane::State& s) {
    for (const auto& [id, t] : s.tokens)
      if (t.secret == "tok-ann-5f1e") return id;
    return std::int64_t{0};
  });
  struct Case {
    std::string what;
    std::vector<FakeControlPlane::Override> replies;
    std::vector<std::string> args;
    std::string out;  // a part of standard output (table form)
    std::string err;  // a part of standard error ("" : nothing there)
    std::string as = "tok-ann-5f1e";
  };
  const std::string big = std::to_string(100 * GiB);
  const std::vector<Case> cases = {
      {"login for an account without an e-mail",
       {{.method = "POST", .path = "/v1/auth/whoami", .body = R"({"email": "", "tenant_name": "acme", "is_admin": false})"}},
       {"auth", "login", "--token", "tok-ann-5f1e"},
       "logged in as acme (tenant acme)",
       "",
       ""},
      {"whoami for an account without an e-mail",
       {{.method = "POST", .path = "/v1/auth/whoami", .body = R"({"email": "", "tenant_name": "acme", "is_admin": false})"}},
       {"auth", "whoami"},
       "acme",
       ""},
      {"a volume created, its id left out",
       {{.method = "POST", .path = "/v1/volumes",
         .body = R"({"name": "data", "size_bytes": 107374182400, "presentation_type": "nfs"})"}},
       {"volume", "create", "data", "--size", "100GiB", "--type", "nfs"},
       "created volume data (107.4 GB, nfs)",
       ""},
      {"a volume created, answered with nothing",
       {{.method = "POST", .path = "/v1/volumes", .status = 204, .body = ""}},
       {"volume", "create", "data", "--size", "2GiB", "--type", "smb"},
       "created volume data (2.1 GB, smb)",
       ""},
      {"an account closed to preserve, without its key",
       {{.method = "POST", .path = "/v1/account/close", .body = R"({"closed": true, "mode": "preserve"})"}},
       {"account", "close", "--mode", "preserve", "--confirm-email", "ann@example.com"},
       "account closed (preserve)",
       "returned no recovery key"},
      {"a restore answered with its new volume",
       {{.method = "POST", .path = vol("/restore"), .body = R"({"volume": "r1", "output": "restoring r1"})"}},
       {"restore", "backups", "2026-09-20T08:00:00Z", "--as", "r1", "--yes"},
       "restoring r1",
       ""},
      {"a grow answered with the present size",
       {{.method = "POST", .path = vol("/grow"),
         .body = fmt::format(R"({{"output": "resize of backups started", "volume": {{"id": {}, "size_bytes": {}}}}})",
                             backups, big)}},
       {"volume", "grow", "backups", "200GiB"},
       "resize of backups started",
       ""},
      {"a delete whose error holds nothing",
       {{.method = "DELETE", .path = vol(""), .body = R"({"deleted": true, "error": []})"}},
       {"volume", "delete", "backups", "--yes"},
       "deleted volume backups",
       ""},
      {"a delete whose error is 0",
       {{.method = "DELETE", .path = vol(""), .body = R"({"error": 0})"}},
       {"volume", "delete", "backups", "--yes"},
       "deleted volume backups",
       ""},
      {"a token prune counted in text",
       {{.method = "POST", .path = "/v1/auth/tokens/prune", .body = R"({"removed": "3"})"}},
       {"auth", "token", "prune", "--yes"},
       "removed 3 token row(s)",
       ""},
      {"a disconnect counted in text",
       {{.method = "POST", .path = vol("/appliance/disconnect"), .body = R"({"disconnected": "1"})"}},
       {"appliance", "disconnect", "backups", "--yes"},
       "disconnected 1 appliance(s) from backups",
       ""},
      {"a logout whose token id is text",
       {{.method = "POST", .path = "/v1/auth/whoami",
         .body = fmt::format(R"({{"email": "ann@example.com", "token_id": "{}"}})", own)},
        {.method = "DELETE", .path = fmt::format("/v1/auth/tokens/{}", own), .status = 204, .body = ""}},
       {"auth", "logout", "--expire", "--yes"},
       "",
       ""},
      {"the default profile, named by the one it stands for",
       {{.method = "PUT", .path = vol("/writeback"), .body = R"({"volume": "backups", "profile": "files"})"}},
       {"volume", "writeback", "backups", "--profile", "default"},
       "files",
       ""},
      {"a profile left out",
       {{.method = "PUT", .path = vol("/writeback"), .body = R"({"volume": "backups"})"}},
       {"volume", "writeback", "backups", "--profile", "database"},
       "database",
       ""},
      {"a new token without its value",
       {{.method = "POST", .path = "/v1/auth/tokens", .body = R"({"id": 77})"}},
       {"auth", "token", "create", "--label", "ci"},
       "",
       "returned no value for it"},
      // Echoes in the service's own spelling of what was asked.
      {"an algorithm in lower case",
       {{.method = "PUT", .path = vol("/compression"), .body = R"({"volume": "backups", "compression": "zstd"})"}},
       {"volume", "compression", "backups", "--set", "ZSTD"},
       "zstd",
       ""},
      {"a host name in lower case",
       {{.method = "PUT", .path = vol("/iscsi"),
         .body = R"({"volume": "backups", "portal": "nas.lan", "portal_is_set": true, "chap": true})"}},
       {"volume", "iscsi", "backups", "--portal", "NAS.lan"},
       "nas.lan",
       ""},
      {"a portal without the spaces typed",
       {{.method = "PUT", .path = vol("/iscsi"), .body = R"({"volume": "backups", "portal": "nas.lan", "chap": true})"}},
       {"volume", "iscsi", "backups", "--portal", " nas.lan "},
       "nas.lan",
       ""},
      {"IPv6 in lower case",
       {{.method = "PUT", .path = vol("/iscsi"), .body = R"({"volume": "backups", "portal": "fe80::1a2b", "chap": true})"}},
       {"volume", "iscsi", "backups", "--portal", "FE80::1A2B"},
       "fe80::1a2b",
       ""},
      {"a profile in lower case",
       {{.method = "PUT", .path = vol("/writeback"), .body = R"({"volume": "backups", "profile": "database"})"}},
       {"volume", "writeback", "backups", "--profile", "Database"},
       "database",
       ""},
      {"the default profile asked in capitals",
       {{.method = "PUT", .path = vol("/writeback"),
         .body = R"({"volume": "backups", "profile": "files", "default": true})"}},
       {"volume", "writeback", "backups", "--profile", "DEFAULT"},
       "files",
       ""},
      {"a first hub's address in lower case",
       {{.method = "POST", .path = "/v1/admin/hubs/bootstrap", .body = R"({"address": "hub-a.example.com", "name": "hub-a"})"}},
       {"admin", "hubs", "bootstrap", "--address", "Hub-A.Example.com", "--start"},
       "bootstrap build started on Hub-A.Example.com",
       "",
       "tok-op-5f1e2d"},
      {"a hub's name as asked, its address in lower case",
       {{.method = "POST", .path = "/v1/admin/hubs",
         .body = R"({"id": 5, "name": "Hub-E", "address": "hub-e.example.com", "role": "replica"})"}},
       {"admin", "hubs", "add", "--name", "Hub-E", "--address", "hub-e.example.com", "--fingerprint", "SHA256:x"},
       "added hub Hub-E (id 5)",
       "",
       "tok-op-5f1e2d"},
      {"a hub's new address in lower case",
       {{.method = "GET", .path = "/v1/admin/hubs", .body = R"({"hubs": [{"id": 4, "name": "hub-b"}]})"},
        {.method = "POST", .path = "/v1/admin/hubs/4/address", .body = R"({"address": "nas-b.lan"})"}},
       {"admin", "hubs", "set-address", "hub-b", "NAS-B.lan", "--fingerprint", "SHA256:x", "--yes"},
       "",
       "",
       "tok-op-5f1e2d"},
      // Members the service only lists decide nothing.
      {"a flush that did not start",
       {{.method = "POST", .path = vol("/flush"),
         .body = R"({"STARTED": false, "REASON": "nothing buffered: every write is on the hub"})"}},
       {"appliance", "flush", "backups"},
       "nothing buffered: every write is on the hub",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* format : {"table", "json"}) {
      SCOPED_TRACE(format);
      fake.clearOverrides();
      for (const auto& r : c.replies) fake.override(r);
      // A login brings its own token.
      extraEnv.clear();
      if (c.args[1] != "login") extraEnv.push_back("VORN_TOKEN=" + c.as);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-o", format});
      Proc p = vorn(args, false);
      EXPECT_EQ(p.code, 0) << p.err;
      if (std::string(format) == "table") {
        EXPECT_THAT(p.out, HasSubstr(c.out));
      }
      if (std::string(format) == "json" && !p.out.empty()) {
        EXPECT_FALSE(json::parse(p.out, nullptr, false).is_discarded()) << p.out;
      }
      // A reply the command lists is printed whole under -o json.
      if (std::string(format) == "json" && c.args[1] == "flush") {
        EXPECT_EQ(json::parse(p.out, nullptr, false), json::parse(*c.replies.back().body)) << p.out;
      }
      if (c.err.empty())
        EXPECT_EQ(p.err, "");
      else
        EXPECT_THAT(p.err, HasSubstr(c.err));
    }
  }
  extraEnv.clear();

  // An export job shipped, answered with nothing, in upper case, or without the tracking number.
  const std::int64_t job = 12;
  for (const std::string& body : {std::string(""), std::string("{}"), std::string(R"({"id": 12, "state": "shipped"})"),
                                 std::string(R"({"id": "12", "tracking": "1Z999AA1"})")}) {
    SCOPED_TRACE(body);
    fake.clearOverrides();
    fake.override({.method = "POST", .path = fmt::format("/v1/admin/exports/{}/ship", job), .status = body.empty() ? 204 : 200,
                   .body = body});
    extraEnv = {"VORN_TOKEN=tok-op-5f1e2d"};
    Proc p = vorn({"admin", "exports", "ship", std::to_string(job), "--tracking", "1z999aa1"}, false);
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_THAT(p.out, HasSubstr("export 12 shipped"));
  }
  // An export job made, answered with its id and state alone.
  fake.clearOverrides();
  fake.override({.method = "POST", .path = "/v1/admin/exports", .body = R"({"id": 12, "state": "preparing"})"});
  Proc p = vorn({"admin", "exports", "create", "--tenant", "t-000001", "--volume", "backups", "--email", "ops@example.com"},
                false);
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_THAT(p.out, HasSubstr("backups"));
  EXPECT_THAT(p.out, HasSubstr("preparing"));

  // The token in use, named by its decimal text, is still the token in use.
  fake.clearOverrides();
  fake.clearJournal();
  fake.override({.method = "POST", .path = "/v1/auth/whoami",
                 .body = fmt::format(R"({{"email": "ann@example.com", "token_id": "{}"}})", own)});
  extraEnv = {"VORN_TOKEN=tok-ann-5f1e"};
  p = vorn({"auth", "token", "revoke", std::to_string(own), "--yes"}, false);
  EXPECT_EQ(p.code, 2);
  EXPECT_THAT(p.err, HasSubstr("is the one this computer is using"));
  EXPECT_TRUE(requests("DELETE").empty());
  extraEnv.clear();
}

// `volume export` falls back to a deleted namesake only when the live list
// is a list without the name: no list is not "not found".
TEST_F(RepliesE2E, ExportFallsBackOnlyFromAWellFormedList) {
  auto old = fake.addVolume("tok-ann-5f1e", "old", GiB)["id"].get<std::int64_t>();
  ASSERT_EQ(vorn({"volume", "delete", "old", "--yes"}).code, 0);
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::string shape;
  };
  const std::vector<Case> cases = {
      {"204", 204, "", "is not a list (no body)"},
      {"an empty 200", 200, "", "is not a list (no body)"},
      {"null", 200, "null", "is not a list (null)"},
      {"an object", 200, R"({"detail":"maintenance"})", "is not a list (an object saying \"maintenance\")"},
  };
  for (const auto& c : cases) {
    for (std::vector<std::string> mode : {std::vector<std::string>{"--status"}, {}, {"--remove"}}) {
      SCOPED_TRACE(c.what + (mode.empty() ? "" : " " + mode[0]));
      fake.override({.method = "GET", .path = "/v1/volumes", .status = c.status, .body = c.body});
      fake.clearJournal();
      std::vector<std::string> args = {"volume", "export", "old", "--yes"};
      args.insert(args.end(), mode.begin(), mode.end());
      Proc p = vorn(args);
      EXPECT_EQ(p.code, 1);
      EXPECT_EQ(p.err, "vorn: the service's answer to GET /v1/volumes " + c.shape + "\n");
      EXPECT_EQ(p.out, "");
      for (const auto& r : fake.journal()) EXPECT_EQ(r.path.find(std::to_string(old)), std::string::npos) << r.path;
      EXPECT_TRUE(requests("POST").empty());
      EXPECT_TRUE(requests("DELETE").empty());
    }
  }
  // A well-formed list without the name: the deleted namesake, its list
  // fetched once.
  fake.clearJournal();
  vorn({"volume", "export", "old", "--status"});
  EXPECT_EQ(requests("GET", fmt::format("/v1/volumes/{}/export", old)).size(), 1u);
  EXPECT_EQ(requests("GET", "/v1/volumes/deleted/list").size(), 1u);
  EXPECT_EQ(requests("GET", "/v1/volumes").size(), 1u);
}

// Deleted volumes are looked up by the rule of live ones: a name shared by
// more than one is refused with their ids, and nothing is sent; a name wins
// over another's id.
TEST_F(RepliesE2E, ExportRefusesANameOfTwoDeletedVolumes) {
  auto retire = [&](const std::string& name, std::int64_t id) {
    fake.withState([&](FakeControlPlane::State& s) { s.nextId = id; });
    fake.addVolume("tok-ann-5f1e", name, GiB);
    fake.withState([&](FakeControlPlane::State& s) {
      auto v = s.volumes.at(id);
      v["deleted_at"] = "2026-09-20T08:00:00Z";
      s.deleted[id] = v;
      s.volumes.erase(id);
    });
  };
  retire("old", 31);
  retire("old", 32);
  retire("22", 40);
  retire("other", 22);
  struct Case {
    std::string ref;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"old", "vorn: \"old\" names 2 deleted volumes (ids 31, 32); nothing was done: give the id of the one you mean, "
              "or a name only it has\n"},
  };
  for (const auto& c : cases) {
    for (std::vector<std::string> mode : {std::vector<std::string>{"--remove"}, {"--status"}, {}}) {
      SCOPED_TRACE(c.ref + (mode.empty() ? "" : " " + mode[0]));
      fake.clearJournal();
      std::vector<std::string> args = {"volume", "export", c.ref, "--yes"};
      args.insert(args.end(), mode.begin(), mode.end());
      Proc p = vorn(args);
      EXPECT_EQ(p.code, 2);
      EXPECT_EQ(p.err, c.err);
      EXPECT_EQ(p.out, "");
      for (const auto& r : fake.journal()) EXPECT_EQ(r.path.find("/export"), std::string::npos) << r.path;
    }
  }
  // The id of one of them, or a name only it has, is the one; the text 22
  // is the volume named 22, not the one whose id is 22.
  fake.clearJournal();
  vorn({"volume", "export", "22", "--status"});
  EXPECT_EQ(requests("GET", "/v1/volumes/40/export").size(), 1u);
  EXPECT_TRUE(requests("GET", "/v1/volumes/22/export").empty());
  fake.clearJournal();
  Proc p = vorn({"volume", "export", "32", "--status"});
  EXPECT_EQ(requests("GET", "/v1/volumes/32/export").size(), 1u) << p.err;
  fake.clearJournal();
  p = vorn({"volume", "export", "other", "--status"});
  EXPECT_EQ(requests("GET", "/v1/volumes/22/export").size(), 1u) << p.err;
}

// ---------------------------------------------------------------- escapes

TEST_F(RepliesE2E, TheServicesTextInErrorLinesIsEscaped) {
  const std::string hostile = "\x1b]2;owned\x07\x1b[31mred";
  const std::string shown = "\\x1b]2;owned\\a\\x1b[31mred";
  for (int code : {400, 404, 500}) {
    SCOPED_TRACE(code);
    fake.override({.method = "GET", .path = "/v1/volumes", .status = code, .body = json{{"detail", hostile}}.dump()});
    Proc p = vorn({"volume", "list"});
    EXPECT_NE(p.code, 0);
    EXPECT_THAT(p.err, HasSubstr(shown));
    EXPECT_EQ(p.err.find('\x1b'), std::string::npos) << p.err;
  }
  // JSON output stays as the service sent it.
  fake.override({.method = "GET", .path = "/v1/stores", .body = json::array({{{"name", hostile}}}).dump()});
  Proc p = vorn({"store", "list", "-o", "json"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(json::parse(p.out)[0]["name"], hostile);
}

TEST_F(RepliesE2E, StatusWatchEscapesItsErrorLine) {
  fake.override({.method = "GET",
                 .path = vol("/status"),
                 .status = 500,
                 .body = json{{"detail", "\x1b]2;owned\x07"}}.dump(),
                 .times = 1000});
  testsupport::RunOptions o{.env = {"VORN_CONFIG_DIR=" + dir.path(), "HOME=" + dir.path(),
                                    "VORN_API_BASE=" + fake.url(), "VORN_TOKEN=tok-ann-5f1e"}};
  bool sent = false;
  o.watch = [&](testsupport::Running& r) {
    if (!sent && r.out().find("error: ") != std::string::npos && r.out().ends_with("\n")) {
      sent = true;
      r.signal(SIGINT);
    }
  };
  Proc p = testsupport::runVorn({"volume", "status", "backups", "--watch", "--every", "1s"}, o);
  ASSERT_FALSE(p.timedOut);
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_THAT(p.out, HasSubstr("error: API error 500 on " + vol("/status") + ": \\x1b]2;owned\\a\n"));
  // One escape sequence of our own clears the screen; nothing of the service's.
  EXPECT_EQ(p.out.find("\x1b]"), std::string::npos);
}

// ---------------------------------------------------------------- secrets

// An error's detail leaves out the credential members the service put in it,
// and the secrets this invocation sent (its token, from the environment or
// the profile, the store secret it passes in a flag or the environment) are
// replaced whole where the service quotes them, in a 403's detail, in
// another status's detail and in a gateway's HTML page, even where the page
// is cut in the middle of one.
TEST_F(RepliesE2E, ErrorsShowNoCredentialAndNoneOfTheInvocationsSecrets) {
  const std::vector<std::string> store = {"store",    "add",      "--name", "main", "--endpoint",
                                          "https://s3.example.com", "--bucket", "my-backups"};
  auto with = [&](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  std::string page = "<!DOCTYPE html>\n<html><body><p>";
  while (page.size() < 400 - std::string("sign in again: tok-").size()) page += 'x';
  page += "sign in again: tok-ann-5f1e</p></body></html>";
  struct Case {
    std::string what;
    FakeControlPlane::Override answer;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a 409 whose detail carries credentials",
       FakeControlPlane::Override::detailValue(
           409, json::parse(R"({"msg": "busy", "secret_key": "sk-detail-1", "aws_secret_access_key": "aws-detail-2",
                              "tokens": ["tl-detail-3"], "token_id": 4, "nested": [{"cookie": "ck-detail-5"}]})")),
       {"volume", "list"},
       {},
       "vorn: API error 409 on /v1/volumes: {\"msg\":\"busy\",\"nested\":[{}],\"token_id\":4}\n"},
      {"a 409 with credentials beside its error",
       FakeControlPlane::Override::raw(409, R"({"error": "busy", "authorization": "Bearer az-detail-6"})",
                                       "application/json"),
       {"volume", "list"},
       {},
       "vorn: API error 409 on /v1/volumes: {\"error\":\"busy\"}\n"},
      {"a 403 quoting VORN_TOKEN",
       FakeControlPlane::Override::detailText(403, "token tok-ann-5f1e may not list volumes"),
       {"volume", "list"},
       {},
       "vorn: forbidden: token (hidden) may not list volumes\n"},
      {"a 403 quoting --token",
       FakeControlPlane::Override::detailText(403, "token tok-flag-7 may not list volumes"),
       {"volume", "list", "--token", "tok-flag-7"},
       {},
       "vorn: forbidden: token (hidden) may not list volumes\n"},
      {"an HTML page cut in the token",
       FakeControlPlane::Override::raw(502, page, "text/html"),
       {"volume", "list"},
       {},
       "vorn: API error 502 on /v1/volumes: " +
           (page.substr(0, page.find("tok-ann-5f1e")) + "(hidden)</p></body></html>").substr(0, 400) + "\u2026\n"},
      {"a 409 quoting --secret-key",
       FakeControlPlane::Override::detailText(409, "the bucket refused sk-flag-8 and tok-ann-5f1e"),
       with(store, {"--access-key", "ak", "--secret-key", "sk-flag-8"}),
       {},
       "vorn: API error 409 on /v1/stores: the bucket refused (hidden) and (hidden)\n"},
      {"a 422 quoting VORN_STORE_SECRET_KEY",
       FakeControlPlane::Override::detailList(
           422, json::array({json{{"loc", {"body", "secret_key"}}, {"msg", "sk-env-9 is not a key"}}})),
       store,
       {"VORN_STORE_SECRET_KEY=sk-env-9"},
       "vorn: API error 422 on /v1/stores: secret_key: (hidden) is not a key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* format : {"table", "json"}) {
      auto answer = c.answer;
      answer.times = 10;
      fake.override(answer);
      extraEnv = c.env;
      Proc p = vorn(with(c.args, {"-o", format}));
      fake.clearOverrides();
      EXPECT_NE(p.code, 0);
      EXPECT_EQ(p.err, c.err);
      EXPECT_EQ(p.out, "");
    }
  }
  extraEnv.clear();
}

// What is written is never searched for secrets afterwards: -o json stays
// JSON when a withheld value's digits occur inside a number, and a volume
// named as a withheld value prints whole.
TEST_F(RepliesE2E, OutputIsLeftWholeAroundWithheldValues) {
  const auto named = fake.addVolume("tok-ann-5f1e", "pw-1073741824", GiB)["id"].get<std::int64_t>();
  fake.withState([&](FakeControlPlane::State& s) {
    s.volumes[backups]["chap_password"] = "1073741824";  // 100 GiB is 107374182400 bytes
    s.volumes[named]["smb_password"] = "pw-1073741824";
  });
  Proc p = vorn({"volume", "list", "-o", "json"});
  ASSERT_EQ(p.code, 0) << p.err;
  const json list = json::parse(p.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << p.out;
  ASSERT_EQ(list.size(), 2u) << p.out;
  for (const auto& v : list) {
    EXPECT_FALSE(v.contains("chap_password")) << p.out;
    EXPECT_FALSE(v.contains("smb_password")) << p.out;
  }
  EXPECT_EQ(list[0]["size_bytes"], 100 * GiB);
  EXPECT_EQ(list[1]["name"], "pw-1073741824");

  for (const char* format : {"table", "plain"}) {
    p = vorn({"volume", "list", "-o", format});
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_THAT(p.out, HasSubstr("pw-1073741824"));
    EXPECT_EQ(p.out.find("(hidden)"), std::string::npos) << p.out;
  }
  p = vorn({"volume", "show", "pw-1073741824"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_THAT(p.out, HasSubstr("pw-1073741824"));
  EXPECT_EQ(p.out.find("(hidden)"), std::string::npos) << p.out;
}

// The share's password the user must type is shown alike in every form, as
// the command declares: deploy prints it under the run command and in its
// JSON, mount inside the commands to run and beside them, a quote in it too.
TEST_F(RepliesE2E, TheSharePasswordIsShownAlikeInEveryForm) {
  const std::string password = R"(pa'ss"wd-1234)";
  const json token = {{"run_command", "printf 'VORN_ENROLMENT_TOKEN=et_1\\n' | docker run vornvale/appliance:1"},
                      {"expires_at", "2026-09-20T09:00:00Z"},
                      {"smb_password", password}};
  const json mount = {{"notes", {"the share of backups"}},
                      {"commands", {"mount_smbfs '//vorn:" + password + "@127.0.0.1/backups' /Volumes/backups"}},
                      {"username", "vorn"},
                      {"password", password}};
  for (const char* format : {"table", "json"}) {
    SCOPED_TRACE(format);
    fake.override({.method = "POST", .path = vol("/appliance/token"), .body = token.dump()});
    Proc p = vorn({"appliance", "deploy", "backups", "--os", "linux", "-o", format});
    ASSERT_EQ(p.code, 0) << p.err;
    if (std::string(format) == "json") {
      EXPECT_EQ(json::parse(p.out)["smb_password"], password) << p.out;
    } else {
      EXPECT_THAT(p.out, HasSubstr("# SMB password for this share: " + password + "\n"));
    }
    fake.override({.method = "GET", .path = vol("/mount"), .body = mount.dump()});
    p = vorn({"appliance", "mount", "backups", "--os", "macos", "-o", format});
    ASSERT_EQ(p.code, 0) << p.err;
    if (std::string(format) == "json") {
      EXPECT_EQ(json::parse(p.out), mount) << p.out;
    } else {
      EXPECT_THAT(p.out, HasSubstr(mount["commands"][0].get<std::string>() + "\n"));
    }
    EXPECT_EQ(p.out.find("(hidden)"), std::string::npos) << p.out;
  }
}

// ---------------------------------------------------------------- writes

TEST_F(RepliesE2E, AResultThatCannotBeWrittenFailsTheCommand) {
  const std::vector<std::vector<std::string>> commands = {
      {"version"},
      {"config", "path"},
      {"export", "keygen", "--out", dir.path() + "/k.key"},
      {"store", "list"},
      {"volume", "list"},
      {"volume", "show", "backups"},
      {"volume", "create", "data", "--size", "1GiB"},
      {"volume", "create", "more", "--size", "1GiB", "-o", "json"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" > /dev/full", "sh", VORN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Proc p = testsupport::run(argv, {.env = testsupport::vornEnvironment(
                                         {"VORN_CONFIG_DIR=" + dir.path(), "HOME=" + dir.path(),
                                          "VORN_API_BASE=" + fake.url(), "VORN_TOKEN=tok-ann-5f1e"})});
    EXPECT_EQ(p.code, 1);
    EXPECT_THAT(p.err, HasSubstr("write: No space left on device\n"));
  }
}

// ---------------------------------------------------------------- reads

// A reply its command prints as it comes (textResult) is printed, whatever it
// is: its "output" text, else the reply as JSON (null for none), in every
// form.
TEST_F(RepliesE2E, AReplyPrintedAsItComesIsPrinted) {
  fake.addUser("tok-op-5f1e2d", "ops@example.com", true);
  struct Case {
    std::string what;
    FakeControlPlane::Override reply;
    std::vector<std::string> args;
    std::string out;  // the whole of standard output, in every form
    std::string as = "tok-ann-5f1e";
  };
  const std::vector<Case> cases = {
      {"restore points as a list",
       {.method = "GET", .path = vol("/recovery-points"), .body = R"([{"at": "2026-09-20T08:00:00Z"}])"},
       {"restore-points", "list", "backups"},
       "[\n  {\n    \"at\": \"2026-09-20T08:00:00Z\"\n  }\n]\n"},
      {"restore points without output",
       {.method = "GET", .path = vol("/recovery-points"), .body = R"({"points": 3})"},
       {"restore-points", "list", "backups"},
       "{\n  \"points\": 3\n}\n"},
      {"a policy as a list", {.method = "GET", .path = vol("/history"), .body = R"({"policy": [24, 7]})"},
       {"history", "show", "backups"},
       "{\n  \"policy\": [\n    24,\n    7\n  ]\n}\n"},
      {"an output that is no text", {.method = "GET", .path = vol("/history"), .body = R"({"output": 5})"},
       {"history", "show", "backups"},
       "{\n  \"output\": 5\n}\n"},
      {"no history at all", {.method = "GET", .path = vol("/history"), .status = 204, .body = ""},
       {"history", "show", "backups"},
       "null\n"},
      {"checks as a list",
       {.method = "POST", .path = "/v1/admin/hubs/preflight", .body = R"({"checks": [{"name": "dns", "ok": true}]})"},
       {"admin", "hubs", "preflight", "--address", "hub-n.example.net"},
       "{\n  \"checks\": [\n    {\n      \"name\": \"dns\",\n      \"ok\": true\n    }\n  ]\n}\n",
       "tok-op-5f1e2d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* format : {"table", "plain", "json"}) {
      SCOPED_TRACE(format);
      fake.clearOverrides();
      fake.override(c.reply);
      extraEnv = {"VORN_TOKEN=" + c.as};
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-o", format});
      Proc p = vorn(args, false);
      EXPECT_EQ(p.code, 0) << p.err;
      EXPECT_EQ(p.out, c.out);
      EXPECT_EQ(p.err, "");
    }
  }
  extraEnv.clear();
}

// A link copy reads only the quote's "retrieval.total": a quote that is no
// object, or has no total, charges nothing and asks nothing; a null iSCSI
// setting is read as an empty one, which never says "CHAP is OFF".
TEST_F(RepliesE2E, AValueReadAsEmptyClaimsNothing) {
  for (const std::string& quote : {std::string(R"({"retrieval": {"total": 0}})"), std::string("{}"),
                                   std::string("[]"), std::string("null")}) {
    SCOPED_TRACE(quote);
    fake.clearOverrides();
    fake.clearJournal();
    fake.override({.method = "GET", .path = vol("/export/media"), .body = quote});
    fake.override({.method = "POST", .path = vol("/export"), .body = R"({"volume": "backups", "state": "preparing"})"});
    Proc p = vorn({"volume", "export", "backups"});
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(requests("POST", vol("/export")).size(), 1u);
  }
  // A charge is still asked about, and nothing is ordered without a yes.
  fake.clearOverrides();
  fake.clearJournal();
  fake.override({.method = "GET", .path = vol("/export/media"), .body = R"({"retrieval": {"total": 12.5}})"});
  Proc p = vorn({"volume", "export", "backups"});
  EXPECT_EQ(p.code, 5) << p.err;
  EXPECT_TRUE(requests("POST", vol("/export")).empty());

  for (const std::string& body : {std::string("null"), std::string("{}")}) {
    SCOPED_TRACE(body);
    fake.clearOverrides();
    fake.override({.method = "GET", .path = vol("/iscsi"), .body = body});
    p = vorn({"volume", "iscsi", "backups"});
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out.find("CHAP is OFF"), std::string::npos) << p.out;
    EXPECT_THAT(p.out, HasSubstr("volume:      \n"));
  }
}

// A setting's switch prints as the change rule reads it and as the app reads
// it (text::reclaimEnabled, text::chapRequired): a confirmed "yes" is on, a
// reply without CHAP's switch is the default (required), and a value that
// says neither is unknown, never on or off.
TEST_F(RepliesE2E, ASwitchPrintsAsTheChangeRuleReadsIt) {
  struct Case {
    std::string what;
    FakeControlPlane::Override reply;
    std::vector<std::string> args;
    std::string row;    // a line the output holds
    std::string never;  // a text it never holds
  };
  const std::string open = "CHAP is OFF";
  const std::vector<Case> cases = {
      {"reclaim on, answered yes", {.method = "PUT", .path = vol("/reclaim"), .body = R"({"enabled": "yes"})"},
       {"volume", "reclaim", "backups", "--on"}, "reclaim:   on\n", "off"},
      {"reclaim off, answered 0", {.method = "PUT", .path = vol("/reclaim"), .body = R"({"enabled": 0})"},
       {"volume", "reclaim", "backups", "--off"}, "reclaim:   off\n", "reclaim:   on"},
      {"no CHAP switch", {.method = "GET", .path = vol("/iscsi"), .body = R"({"volume": "backups", "chap_user": "u"})"},
       {"volume", "iscsi", "backups"}, "chap user:   u\n", open},
      {"CHAP said no", {.method = "GET", .path = vol("/iscsi"), .body = R"({"volume": "backups", "chap": "no"})"},
       {"volume", "iscsi", "backups"}, "chap user:   -\n", "unknown"},
      {"CHAP neither", {.method = "GET", .path = vol("/iscsi"), .body = R"({"volume": "backups", "chap": {"on": 1}})"},
       {"volume", "iscsi", "backups"},
       "chap secret: unknown: the answer does not say whether CHAP is required\n", open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clearOverrides();
    fake.override(c.reply);
    Proc p = vorn(c.args);
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_THAT(p.out, HasSubstr(c.row));
    EXPECT_EQ(p.out.find(c.never), std::string::npos) << p.out;
  }
}

// ---------------------------------------------------------------- names

// The agent's session for Ann against the fake control plane.
std::shared_ptr<const agent::Session> annSession(const std::string& base) {
  auto client = api::New(api::Settings{base, "tok-ann-5f1e"}, "vorn-agent/test");
  EXPECT_TRUE(client) << client.error().text();
  auto s = std::make_shared<agent::Session>();
  s->Token = "tok-ann-5f1e";
  s->TokenID = 1;
  s->Email = "ann@example.com";
  s->APIBase = base;
  s->Expires = "2030-01-01T00:00:00Z";
  s->client = std::make_shared<api::Client>(std::move(*client));
  return s;
}

// The table's "another object" and "digits name" rows, for the changes of
// a volume whose name is all digits: `vorn` and the agent's forwarded
// methods (given the name by their caller, finding it in the volume list
// the agent keeps, or reading the list for a volume_id given as text, with
// a leading zero or as 2024.0) take an answer naming the volume by its name
// as done, and refuse one naming another volume by name or by id. A rename
// by another client during the call is done: the answer names the volume
// by its new name, which the list read once more gives its id. The name
// given is never sent on to the service.
TEST_F(RepliesE2E, VornAndTheAgentJudgeAChangeWithTheSameName) {
  const std::int64_t id = fake.addVolume("tok-ann-5f1e", "2024", 10 * GiB)["id"].get<std::int64_t>();
  const std::string v = fmt::format("/v1/volumes/{}", id);
  struct Row {
    std::string method, path;
    std::vector<std::string> args;  // vorn's
    std::string rpc;                // the agent's forwarded method
    json params;                    // its parameters but volume_id
  };
  const std::vector<Row> rows = {
      {"POST", v + "/history", {"history", "set", "2024", "24,7,4,12,0,0"}, "history.set", {{"policy", "24,7,4,12,0,0"}}},
      {"POST", v + "/snapshots", {"snapshot", "create", "2024", "--label", "x"}, "volumes.snapshots", {{"label", "x"}}},
      {"PUT", v + "/compression", {"volume", "compression", "2024", "--set", "zstd"}, "volumes.compression.set",
       {{"compression", "zstd"}}},
      {"POST", v + "/grow", {"volume", "grow", "2024", "20GiB"}, "volumes.grow", {{"size_bytes", 20 * GiB}}},
      {"POST", v + "/views/prune", {"view", "prune", "2024"}, "views.prune", json::object()},
      {"DELETE", v, {"volume", "delete", "2024", "--yes"}, "volumes.delete", json::object()},
  };
  struct Answer {
    std::string what, body;
    bool done;
    bool renames = false;  // the service renames the volume papers as it makes the change
  };
  const std::vector<Answer> answers = {
      {"renamed papers during the call", R"({"volume": "papers"})", true, true},
      {"its own name of digits", R"({"volume": "2024"})", true},
      {"its own record", fmt::format(R"({{"id": {}, "name": "2024"}})", id), true},
      {"another volume by name", R"({"volume": "vault"})", false},
      // The id is the identity: its record under another name is the volume renamed.
      {"its own record under another name", fmt::format(R"({{"id": {}, "name": "vault"}})", id), true},
      {"another volume by id", R"({"volume": 987654})", false},
  };
  agent::Agent a{agent::Options{}};
  a.replaceSession(annSession(fake.url()));
  auto call = [&](const std::string& method, json params) {
    agent::Request r;
    r.JSONRPC = "2.0";
    r.ID = 1;
    r.Method = method;
    r.Params = std::move(params);
    return a.Handle(sys::Context{}, nullptr, r);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rpc);
    for (const Answer& ans : answers) {
      SCOPED_TRACE(ans.what);
      // Rows that name no record ("id", "name") judge only their "volume".
      if (ans.body.find("\"id\"") != std::string::npos && row.method != "DELETE") continue;
      const auto before = fake.snapshot();
      fake.clearOverrides();
      // The path as the id with a leading zero writes it, for the agent.
      const std::string zeroed = fmt::format("/v1/volumes/0{}", id) + row.path.substr(v.size());
      for (const std::string& path : {row.path, zeroed}) {
        if (!ans.renames) {
          fake.override({.method = row.method, .path = path, .body = ans.body, .times = 100});
          continue;
        }
        fake.route(row.method, path, [id, body = json::parse(ans.body)](FakeControlPlane::Call& c) {
          c.state.volumes[id]["name"] = "papers";
          return FakeControlPlane::Reply::ok(body);
        });
      }
      Proc p = vorn(row.args);
      EXPECT_EQ(p.code, ans.done ? 0 : 1) << p.err;
      if (!ans.done) {
        EXPECT_THAT(p.err, HasSubstr("the service did not confirm " + row.method + " " + row.path));
      }

      json named = row.params;
      named["volume_id"] = id;
      named[std::string(agent::kTargetName)] = "2024";
      fake.clearJournal();
      agent::Response given = call(row.rpc, named);
      EXPECT_EQ(!given.Error, ans.done) << (given.Error ? given.Error->Message : "done");
      for (const auto& r : fake.journal())
        EXPECT_EQ((r.query + r.body).find("target_name"), std::string::npos) << r.method << " " << r.target << " " << r.body;

      // Without the caller's name, after a list: the list is read when the answer needs the name.
      json bare = row.params;
      bare["volume_id"] = id;
      agent::Response listed = call("volumes.list", json::object());
      ASSERT_FALSE(listed.Error) << listed.Error->Message;
      agent::Response kept = call(row.rpc, bare);
      EXPECT_EQ(!kept.Error, ans.done) << (kept.Error ? kept.Error->Message : "done");
      if (kept.Error) {
        EXPECT_EQ(kept.Error->Code, agent::CodeREST);
      }

      // The id in another form: the same volume, judged alike.
      for (const json& given : {json(std::to_string(id)), json(fmt::format("0{}", id)), json(double(id))}) {
        SCOPED_TRACE("volume_id " + given.dump());
        json asText = row.params;
        asText["volume_id"] = given;
        agent::Response r = call(row.rpc, asText);
        EXPECT_EQ(!r.Error, ans.done) << (r.Error ? r.Error->Message : "done");
      }
      fake.restore(*before);
    }
  }
}

}  // namespace
}  // namespace vorn
