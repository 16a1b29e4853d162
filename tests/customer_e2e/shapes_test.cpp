// Every command that reads the service, found by walking the command tree,
// against the least answers (a 204, {}, [], a list, null, a gateway's
// {"detail": "maintenance"}, a string) and an HTML page at every request it
// reads. A read is read as its command reads it: where the command refuses an
// answer without some members (needs() below), every answer without them
// fails the command, which sends no write after it and leaves the profiles
// file as it was, and the least answer holding just them is read; any other
// read goes on after every answer but the HTML page. Whatever the command
// does, it prints valid JSON whenever -o json succeeds.
//
// And every change it asks for against answers of the right shape that say
// no (the answer that worked, carrying "ok": false and an error, with the
// flags its row of the table of changes declares turned false or spelled
// "false", or about another object than the one acted on): the command
// exits 1 naming the request and what the service said, prints nothing, and
// sends nothing after it. Every change is done on a 204 and on {}.
//
// A command added later is classified here or the sweep fails naming it.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "cli/internal/api/changes.hpp"
#include "cli/internal/api/client.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/secrets.hpp"
#include "cli/internal/text/credential.hpp"
#include "tests/customer_e2e/fixture.hpp"
#include "tests/fakes/control_plane/appliance_routes.hpp"
#include "tests/fakes/control_plane/hub_routes.hpp"
#include "tests/fakes/control_plane/volume_routes.hpp"
#include "tests/fakes/control_plane/volume_setting_routes.hpp"
#include "tests/support/inprocess.hpp"

namespace vorn {
namespace {

enum class Who {
  Local,     // never asks the service (or only other servers): not swept
  Customer,  // signed in as Ann through the profiles file
  Operator,  // signed in as the operator through the profiles file
  Nobody,    // no token
};

struct Sweep {
  Who who = Who::Local;
  std::vector<std::string> args;  // after the command's path; {volume}, {store} ... filled from the seed
  // Reads ("METHOD path") whose answer is read only for optional keys, or
  // leniently: any answer of a success status may count as done, and the
  // command goes on as after any success; it still ends in time and prints
  // valid JSON. A change is never lenient: answers that say no are tried
  // on every change all the same.
  std::set<std::string> lenient{};
};

// The commands by their path below the root; "path#variant" runs the same
// command another way.
const std::map<std::string, Sweep>& classified() {
  static const std::map<std::string, Sweep> table = {
      // Local commands and those that talk to other servers.
      {"batch", {}},
      {"completion", {}},
      {"docs", {}},
      {"uninstall", {}},
      {"update", {}},
      {"config delete", {}},
      {"config path", {}},
      {"config profiles", {}},
      {"config set", {}},
      {"config show", {}},
      {"config use", {}},
      {"export download", {}},
      {"export extract", {}},
      {"export keygen", {}},
      {"export open", {}},
      {"export prepare", {}},
      {"export show", {}},
      {"export verify", {}},
      // Reads the service's build for display; a failure is shown in its row.
      {"version", {Who::Customer, {"--check"}, {"GET /v1/version"}}},

      {"account show", {Who::Customer, {}}},
      {"account close", {Who::Customer, {"--mode", "delete", "--confirm-email", "ann@example.com", "--yes"}}},
      // Preserving is answered with the recovery key, so its answer is read.
      {"account close#preserve", {Who::Customer, {"--mode", "preserve", "--confirm-email", "ann@example.com", "--yes"}}},
      {"account reclaim", {Who::Customer, {"--key", "{key}", "--yes"}}},
      {"auth whoami", {Who::Customer, {}}},
      {"auth login", {Who::Nobody, {"--token", "tok-ann-5f1e"}}},
      // An identity without a token id ends the logout with its own words, revoking nothing.
      {"auth logout", {Who::Customer, {"--expire", "--yes"}, {"POST /v1/auth/whoami"}}},
      {"auth enroll", {Who::Nobody, {"{code}"}}},
      {"auth enroll-code", {Who::Customer, {"--label", "laptop"}}},
      {"auth token create", {Who::Customer, {"--label", "ci"}}},
      {"auth token list", {Who::Customer, {}}},
      {"auth token prune", {Who::Customer, {"--yes"}}},
      // Without the token in use known, the revoke goes on.
      {"auth token revoke", {Who::Customer, {"{token}", "--yes"}, {"POST /v1/auth/whoami"}}},
      {"auth token remove", {Who::Customer, {"{token}", "--force", "--yes"}}},
      {"store list", {Who::Customer, {}}},
      {"store show", {Who::Customer, {"{store}"}}},
      {"store add",
       {Who::Customer,
        {"--name", "s3", "--endpoint", "https://s3.example.com", "--bucket", "bucket-two", "--access-key", "ak", "--secret-key",
         "sk"}}},
      {"store probe",
       {Who::Customer,
        {"--endpoint", "https://s3.example.com", "--bucket", "bucket-three", "--access-key", "ak", "--secret-key", "sk"}}},
      {"store delete", {Who::Customer, {"{store}", "--yes"}}},
      {"volume list", {Who::Customer, {}}},
      // Without its status, whatever kept it, the volume's record is shown.
      {"volume show", {Who::Customer, {"backups"}, {"GET /v1/volumes/{volume}/status"}}},
      // The status is shown whatever it is.
      {"volume status", {Who::Customer, {"backups"}, {"GET /v1/volumes/{volume}/status"}}},
      {"volume create", {Who::Customer, {"data", "--size", "1GiB"}}},
      {"volume delete", {Who::Customer, {"backups", "--yes"}}},
      {"volume grow", {Who::Customer, {"backups", "200GiB", "--yes"}}},
      {"volume shrink", {Who::Customer, {"backups", "50GiB", "--yes"}}},
      {"volume compression", {Who::Customer, {"backups", "--level", "5"}}},
      {"volume iscsi", {Who::Customer, {"backups"}}},
      {"volume reclaim", {Who::Customer, {"backups"}}},
      {"volume reclaim#off", {Who::Customer, {"backups", "--off"}}},
      {"volume reclaim#now", {Who::Customer, {"backups", "--now"}}},
      {"volume writeback", {Who::Customer, {"backups"}}},
      {"volume writeback#profile", {Who::Customer, {"backups", "--profile", "database"}}},
      {"volume writeback#custom",
       {Who::Customer, {"backups", "--profile", "custom", "--quiet", "45s", "--idle", "10s", "--max-age", "20m"}}},
      {"volume writeback#default", {Who::Customer, {"backups", "--profile", "default"}}},
      {"volume export#remove", {Who::Customer, {"old", "--remove", "--yes"}, {"GET /v1/volumes/deleted/list"}}},
      {"volume rediscover", {Who::Customer, {}}},
      // A quote that cannot be had is asked about as a charge (--yes passes it); the copy goes on.
      {"volume export", {Who::Customer, {"backups", "--yes"}, {"GET /v1/volumes/{volume}/export/media"}}},
      // The deleted namesake's list is read leniently: without it the volume is unknown (exit 4).
      {"volume export#status", {Who::Customer, {"old", "--status"}, {"GET /v1/volumes/deleted/list"}}},
      {"volume export#media", {Who::Customer, {"backups", "--medium", "list"}}},
      // Its list is read leniently (any other shape gives no rows), where
      // cleanup, which names appliances by it, refuses a reply without it.
      {"volume deleted list", {Who::Customer, {}, {"GET /v1/volumes/deleted/list"}}},
      {"volume deleted restore", {Who::Customer, {"{deleted}"}}},
      {"volume deleted purge", {Who::Customer, {"{deleted}", "--yes"}}},
      {"history show", {Who::Customer, {"backups"}}},
      {"history set", {Who::Customer, {"backups", "24,7,4,12,0,0"}}},
      {"snapshot create", {Who::Customer, {"backups", "--label", "before"}}},
      {"restore-points list", {Who::Customer, {"backups"}}},
      {"restore", {Who::Customer, {"backups", "2026-09-20T08:00:00Z", "--as", "back2", "--yes"}}},
      {"recovery list", {Who::Customer, {}}},
      {"recovery promote", {Who::Customer, {"{recovery}", "--name", "promoted", "--yes"}}},
      {"recovery delete", {Who::Customer, {"{recovery}", "--yes"}}},
      {"view list", {Who::Customer, {"backups"}}},
      {"view open", {Who::Customer, {"backups", "2026-09-20T08:00:00Z", "--name", "v2"}}},
      {"view release", {Who::Customer, {"backups", "v1"}}},
      {"view forget", {Who::Customer, {"backups", "closed1"}}},
      {"view prune", {Who::Customer, {"backups"}}},
      {"appliance status", {Who::Customer, {"backups"}}},
      {"appliance deploy", {Who::Customer, {"backups"}}},
      {"appliance mount", {Who::Customer, {"backups"}, {"GET /v1/volumes/{volume}/appliance"}}},
      {"appliance remove", {Who::Customer, {"backups"}, {"GET /v1/volumes/{volume}/appliance"}}},
      {"appliance flush", {Who::Customer, {"backups"}}},
      {"appliance disconnect", {Who::Customer, {"backups", "--yes"}}},
      {"appliance cleanup", {Who::Customer, {}}},

      {"admin users list", {Who::Operator, {}}},
      {"admin users show", {Who::Operator, {"ann@example.com"}}},
      {"admin users approve", {Who::Operator, {"pen@example.com"}}},
      {"admin users reject", {Who::Operator, {"pen@example.com"}}},
      {"admin users delete", {Who::Operator, {"ann@example.com", "--confirm-email", "ann@example.com", "--yes"}}},
      {"admin tenants list", {Who::Operator, {}}},
      {"admin tokens list", {Who::Operator, {}}},
      {"admin tokens prune", {Who::Operator, {"--yes"}}},
      {"admin tokens revoke", {Who::Operator, {"{token}", "--yes"}}},
      {"admin tokens remove", {Who::Operator, {"{token}", "--force", "--yes"}}},
      {"admin exports list", {Who::Operator, {}}},
      {"admin exports create",
       {Who::Operator, {"--tenant", "{tenant}", "--volume", "backups", "--email", "ops@example.com"}}},
      {"admin exports ship", {Who::Operator, {"{order}", "--tracking", "1Z999AA10123456784"}}},
      {"admin exports remove", {Who::Operator, {"{job}", "--yes"}}},
      {"admin exports setup-hub", {Who::Operator, {"hub-a"}}},
      {"admin hubs list", {Who::Operator, {}}},
      {"admin hubs replication", {Who::Operator, {}}},
      {"admin hubs promote-status", {Who::Operator, {}}},
      {"admin hubs scan", {Who::Operator, {"--address", "hub-n.example.net"}}},
      {"admin hubs preflight", {Who::Operator, {"--address", "hub-n.example.net"}}},
      {"admin hubs onboard-key", {Who::Operator, {}}},
      {"admin hubs add",
       {Who::Operator,
        {"--name", "hub-n", "--address", "hub-n.example.net", "--fingerprint", "SHA256:fake-hub-n.example.net"}}},
      {"admin hubs set-address",
       {Who::Operator, {"hub-a", "hub-z.example.net", "--fingerprint", "SHA256:fake-hub-z.example.net", "--yes"}}},
      {"admin hubs build", {Who::Operator, {"hub-a", "--yes"}}},
      {"admin hubs build-status", {Who::Operator, {"hub-a"}}},
      {"admin hubs remove", {Who::Operator, {"hub-a", "--yes"}}},
      // Its own words for an answer without a key; -o json prints the answer.
      {"admin hubs bootstrap", {Who::Operator, {"--address", "hub-n.example.net"}, {"GET /v1/admin/hubs/bootstrap"}}},
      {"admin hubs bootstrap-status", {Who::Operator, {"--address", "hub-n.example.net"}}},
      {"admin hubs bootstrap#start", {Who::Operator, {"--address", "hub-n.example.net", "--start"}}},
      {"admin hubs bootstrap-forget", {Who::Operator, {"--address", "hub-n.example.net", "--yes"}}},
      // A poll answers in the hub's words, its detail included, so a gateway's
      // detail reads as the hub's; it must still not say no.
      {"admin hubs poll", {Who::Operator, {"hub-a"}, {"POST /v1/admin/hubs/{hub}/poll"}}},
      {"admin hubs rescan", {Who::Operator, {"hub-a", "--yes"}}},
      {"admin hubs onboard-revoke", {Who::Operator, {"hub-a", "--yes"}}},
      {"admin hubs promote", {Who::Operator, {"hub-a", "--yes"}}},
      {"admin hubs demote", {Who::Operator, {"hub-a", "--peer", "hub-b.example.net", "--yes"}}},
      {"admin hubs enable", {Who::Operator, {"hub-a", "--yes"}}},
      {"admin hubs accept-deletions", {Who::Operator, {"hub-a", "--yes"}}},
  };
  return table;
}

// The runnable commands of the tree, by path.
void leaves(const command::Command& c, const std::string& path, std::vector<std::string>& out) {
  for (const command::Command* child : c.children()) {
    if (child->name() == "help") continue;
    std::string p = path.empty() ? child->name() : path + " " + child->name();
    if (child->runnable() && !child->hasSubCommands()) out.push_back(p);
    leaves(*child, p, out);
  }
}

// The wrong answers.
struct Wrong {
  std::string what;
  int status;
  std::string body;
  std::string contentType = "application/json";
};
const std::vector<Wrong>& wrongAnswers() {
  static const std::vector<Wrong> answers = {
      {"null", 200, "null"},
      {"{}", 200, "{}"},
      {"[]", 200, "[]"},
      {"a list", 200, R"([{"name":"elsewhere"}])"},
      {"maintenance", 200, R"({"detail":"maintenance"})"},
      {"a string", 200, R"("ok")"},
      {"204", 204, "", ""},
      {"HTML", 200, "<html><body>sign in to the wifi</body></html>", "text/html"},
  };
  return answers;
}

bool isWrite(const std::string& method) { return method != "GET"; }

// The flags the row of a change declares.
std::set<std::string> declaredFlags(const std::string& method, const std::string& path) {
  std::set<std::string> flags = {"ok"};
  if (const api::Row* row = api::findChange(method, path))
    for (const auto& c : row->checks)
      if (c.kind == api::Check::Kind::Flag) flags.insert(c.key);
  return flags;
}

// What the service says when it does not do a change.
constexpr std::string_view kRefusal = "the hub is out of space";

// The answer that worked, saying no: "ok": false and an error beside it.
json refused(const json& answer) {
  json no = answer.is_object() ? answer : json::object();
  no["ok"] = false;
  no["error"] = std::string(kRefusal);
  return no;
}

// The answer that worked with the flags a change is confirmed by false; the same answer when there
// is nothing to turn.
json contradicted(const json& answer, const std::string& method, const std::string& path) {
  const std::set<std::string> flags = declaredFlags(method, path);
  if (!answer.is_object()) return answer;
  json no = answer;
  for (auto& [key, value] : no.items()) {
    if (value == json(true) && flags.contains(key)) value = false;
  }
  return no;
}

// The answer that worked with "ok" and the flags a change is confirmed by
// (those that said yes; a count of the same name stays) spelled as the word
// "false".
json spelledNo(const json& answer, const std::string& method, const std::string& path) {
  const std::set<std::string> flags = declaredFlags(method, path);
  json no = answer.is_object() ? answer : json::object();
  for (auto& [key, value] : no.items())
    if (flags.contains(key) && value == json(true)) value = "false";
  no["ok"] = "false";
  return no;
}

// The answer that worked, about another object than the one the change at
// `path` acts on: the first member its row names the object of the path by
// holds another id. Nothing for a change whose row names none.
std::optional<json> aboutAnother(const json& answer, const std::string& method, const std::string& path) {
  const api::Row* row = api::findChange(method, path);
  if (!row) return std::nullopt;
  for (const auto& c : row->checks)
    if (c.kind == api::Check::Kind::Names && c.from.starts_with("{")) {
      json other = answer.is_object() ? answer : json::object();
      other[c.key] = 987654321;
      return other;
    }
  return std::nullopt;
}

// The reads whose commands refuse an answer without these members ("[]": an
// answer that is not a list), by request as the seed fills it: only what the
// command's description itself refuses. The volume list is decoded into
// records, so anything but a list is no list of volumes; the deleted list is
// what cleanup acts on. Every other read is
// read as its command reads it, on whatever answer: a missing member, one of
// the wrong type, a value that is no object or no list count as absent, and
// a value read so never becomes a claim the answer did not make.
const std::map<std::string, std::set<std::string>>& needs() {
  static const std::map<std::string, std::set<std::string>> m = {
      {"GET /v1/volumes", {"[]"}},
      // What cleanup names the appliances by: a reply without the list is a
      // list that could not be read, never "no deleted volumes".
      {"GET /v1/volumes/deleted/list", {"deleted_volumes"}},
  };
  return m;
}

// The least answer a read with `members` needs reads: the answer that worked
// with just those members ("[]": an empty list).
json leastOf(const json& answer, const std::set<std::string>& members) {
  if (members.contains("[]")) return json::array();
  json out = json::object();
  if (answer.is_object())
    for (const auto& m : members)
      if (answer.contains(m)) out[m] = answer[m];
  return out;
}

// One fake control plane in the state every run starts from.
struct World {
  FakeControlPlane fake;
  fakes::HubRoutes hubs{fake};
  std::map<std::string, std::string> ids;  // placeholder -> value

  World() {
    fakes::addVolumeSettingRoutes(fake);
    fakes::addApplianceRoutes(fake);
  }

  sys::Status seed() {
    if (auto st = fake.start(); !st) return st;
    auto ann = fake.addUser("tok-ann-5f1e", "ann@example.com", false, "Ann Co");
    fake.addUser("tok-op-5f1e2d", "ops@example.com", true);
    ids["{ann}"] = std::to_string(ann.id);
    ids["{bucket}"] = FakeControlPlane::bucketOf(ann);
    ids["{volume}"] = fake.addVolume("tok-ann-5f1e", "backups", 100 * GiB)["id"].dump();
    auto old = fake.addVolume("tok-ann-5f1e", "old", GiB)["id"].dump();
    ids["{deleted}"] = old;
    auto client = api::New(api::Settings{fake.url(), "tok-ann-5f1e"}, "seed");
    if (!client) return std::unexpected(client.error());
    const auto any = api::Shape::unread();
    const std::string v = "/v1/volumes/" + ids["{volume}"];
    auto step = [&](auto r) -> sys::Result<json> {
      if (!r) return std::unexpected(r.error());
      return r->value_or(json());
    };
    if (auto r = step(client->Delete("/v1/volumes/" + old, {}, any)); !r) return std::unexpected(r.error());
    auto token = step(client->Post("/v1/auth/tokens", json{{"label", "spare"}}, any));
    if (!token) return std::unexpected(token.error());
    ids["{token}"] = (*token)["id"].dump();
    auto who = step(client->Post("/v1/auth/whoami", std::nullopt, any));
    if (!who) return std::unexpected(who.error());
    ids["{own}"] = (*who)["token_id"].dump();
    auto code = step(client->Post("/v1/auth/enroll-codes", json{{"label", "x"}}, any));
    if (!code) return std::unexpected(code.error());
    ids["{code}"] = (*code)["code"].get<std::string>();
    auto store = step(client->Post("/v1/stores",
                                   json{{"name", "s1"}, {"provider", "other"}, {"endpoint_url", "https://s3.example.com"},
                                        {"bucket", "b1"}, {"region", "us-east-1"}, {"access_key", "ak"},
                                        {"secret_key", "sk"}},
                                   any));
    if (!store) return std::unexpected(store.error());
    ids["{store}"] = (*store)["id"].dump();
    auto restore = step(client->Post(v + "/restore", json{{"timestamp", "2026-09-20T08:00:00Z"}, {"recovery_name", "r1"}}, any));
    if (!restore) return std::unexpected(restore.error());
    ids["{recovery}"] = (*restore)["recovery"]["id"].dump();
    for (const char* view : {"v1", "closed1"})
      if (auto r = step(client->Post(v + "/views", json{{"timestamp", "2026-09-20T08:00:00Z"}, {"name", view}}, any)); !r)
        return std::unexpected(r.error());
    if (auto r = step(client->Post(v + "/views/closed1/release", std::nullopt, any)); !r) return std::unexpected(r.error());
    if (auto r = step(client->Post(v + "/appliance/token", json{{"host_os", "linux"}}, any)); !r)
      return std::unexpected(r.error());
    auto job = step(client->Post("/v1/volumes/" + old + "/export", json::object(), any));
    if (!job) return std::unexpected(job.error());
    ids["{job}"] = (*job)["id"].dump();
    ids["{hub}"] = std::to_string(hubs.add({{"name", "hub-a"}, {"address", "hub-a.example.net"}, {"role", "replica"}}));
    // A closed account's recovery key, for reclaim.
    fake.addUser("tok-cat", "cat@example.com", false, "Cat Co");
    fake.addVolume("tok-cat", "cats", GiB);
    auto cat = api::New(api::Settings{fake.url(), "tok-cat"}, "seed");
    if (!cat) return std::unexpected(cat.error());
    auto closed = step(cat->Post("/v1/account/close",
                                 json{{"mode", "preserve"}, {"confirm_email", "cat@example.com"}, {"storage_gone", false}},
                                 any));
    if (!closed) return std::unexpected(closed.error());
    ids["{key}"] = (*closed)["recovery_key"].get<std::string>();
    // A registration waiting for the operator's decision.
    auto pen = fake.addUser("tok-pen", "pen@example.com", false, "Pen Co");
    fake.withState([&](FakeControlPlane::State& st) {
      for (auto& u : st.users)
        if (u.id == pen.id) u.approval = "pending";
    });
    ids["{pen}"] = std::to_string(pen.id);
    // A media order the operator fulfils, of a volume of Ann's account.
    ids["{tenant}"] = fmt::format("t-{:06d}", ann.tenantId);
    fake.addVolume("tok-ann-5f1e", "pics", GiB);
    auto op = api::New(api::Settings{fake.url(), "tok-op-5f1e2d"}, "seed");
    if (!op) return std::unexpected(op.error());
    auto order = step(op->Post("/v1/admin/exports",
                               json{{"tenant", ids["{tenant}"]}, {"volume", "pics"}, {"email", "ops@example.com"},
                                    {"delivery", "media"}, {"medium", "usb-1tb"}, {"region", "US"},
                                    {"address", "1 Main St"}},
                               any));
    if (!order) return std::unexpected(order.error());
    ids["{order}"] = (*order)["id"].dump();
    fake.clearJournal();
    return {};
  }

  std::string fill(std::string s) const {
    for (const auto& [k, v] : ids)
      for (auto at = s.find(k); at != std::string::npos; at = s.find(k)) s.replace(at, k.size(), v);
    return s;
  }
};

struct Outcome {
  Proc proc;
  std::vector<FakeControlPlane::Recorded> journal;
  std::string configBefore, configAfter;
  std::set<std::string> lenient;  // the command's lenient requests, filled
  std::map<std::string, std::set<std::string>> needs;  // needs(), filled
};

// Every run is vorn's command tree run in this process (runVornInProcess),
// as the program runs it, against one fake seeded once per test: each run
// starts from the fake as seeded (restored in memory), with a configuration
// folder of its own.
class ShapeSweep : public ::testing::Test {
 protected:
  // The profiles file of a signed-in user, with {api} where the address goes.
  std::map<Who, std::string> profiles;
  World world;
  std::shared_ptr<const FakeControlPlane::Snapshot> seeded;

  void SetUp() override {
    ASSERT_TRUE(world.seed());
    seeded = world.fake.snapshot();
    const std::string url = world.fake.url();
    for (auto [who, token] : {std::pair{Who::Customer, "tok-ann-5f1e"}, std::pair{Who::Operator, "tok-op-5f1e2d"}}) {
      testsupport::TempDir d{"vorn-shapes"};
      Proc p = testsupport::runVornInProcess({"auth", "login", "--token", token, "--api", url},
                                             {.env = {"VORN_CONFIG_DIR=" + d.path(), "HOME=" + d.path()}});
      world.fake.restore(*seeded);
      ASSERT_EQ(p.code, 0) << p.err;
      std::string text = testsupport::readFile(d.path() + "/config");
      for (auto at = text.find(url); at != std::string::npos; at = text.find(url)) text.replace(at, url.size(), "{api}");
      profiles[who] = text;
    }
  }

  // One run of a command on the seeded fake, with `wrong` (if any) answering
  // the first request `method path`, and `prepare` (if any) called on the
  // fake first.
  Outcome run(const std::string& path, const Sweep& s, const std::string& format, const std::string& method = "",
              const std::string& target = "", const Wrong* wrong = nullptr,
              const std::function<void(FakeControlPlane&)>& prepare = {}) {
    Outcome o;
    World& w = world;
    w.fake.restore(*seeded);
    testsupport::TempDir d{"vorn-shapes"};
    std::vector<std::string> env = {"VORN_CONFIG_DIR=" + d.path(), "HOME=" + d.path()};
    if (s.who == Who::Nobody) {
      env.push_back("VORN_API_BASE=" + w.fake.url());
    } else {
      std::string text = profiles.at(s.who);
      for (auto at = text.find("{api}"); at != std::string::npos; at = text.find("{api}"))
        text.replace(at, 5, w.fake.url());
      testsupport::writeFile(d.path() + "/config", text, 0600);
    }
    o.configBefore = testsupport::exists(d.path() + "/config") ? testsupport::readFile(d.path() + "/config") : "";
    if (prepare) prepare(w.fake);
    if (wrong)
      w.fake.override({.method = method, .path = target, .status = wrong->status, .body = wrong->body,
                       .contentType = wrong->contentType});
    std::vector<std::string> args;
    for (std::size_t i = 0, j = 0; i <= path.size(); i = j + 1) {
      j = path.find(' ', i);
      if (j == std::string::npos) j = path.size();
      args.push_back(path.substr(i, j - i));
    }
    for (const auto& a : s.args) args.push_back(w.fill(a));
    args.insert(args.end(), {"-o", format});
    o.proc = testsupport::runVornInProcess(args, {.env = env, .timeout = std::chrono::seconds(30)});
    o.journal = w.fake.journal();
    // Nothing of this run stays in the fake (a rewrite may hold the caller's state).
    w.fake.restore(*seeded);
    o.configAfter = testsupport::exists(d.path() + "/config") ? testsupport::readFile(d.path() + "/config") : "";
    for (const auto& l : s.lenient) o.lenient.insert(w.fill(l));
    for (const auto& [request, members] : needs()) o.needs[w.fill(request)] = members;
    return o;
  }
};

// The sweep runs in shards, each a share of the table's commands, so that
// no one test runs for minutes (it is slowest under the sanitizers).
constexpr int kShards = 32;

// The table and the command tree name the same commands.
TEST(ShapeSweepTable, NamesEveryCommandOfTheTree) {
  cmd::app a;
  auto root = cmd::newRoot(a);
  std::vector<std::string> paths;
  leaves(*root, "", paths);
  ASSERT_GT(paths.size(), 50u);
  for (const auto& path : paths)
    if (!classified().contains(path)) ADD_FAILURE() << "`vorn " << path << "` is not classified: add it to the sweep's table";
  std::size_t swept = 0;
  for (const auto& [key, s] : classified()) {
    const std::string path = key.substr(0, key.find('#'));
    if (std::find(paths.begin(), paths.end(), path) == paths.end())
      ADD_FAILURE() << "the sweep's table names `vorn " << path << "`, which the tree does not have";
    if (s.who != Who::Local) ++swept;
  }
  // Every shard has commands to sweep.
  EXPECT_GE(swept, static_cast<std::size_t>(kShards));
}

class ShapeSweepShard : public ShapeSweep, public ::testing::WithParamInterface<int> {};

TEST_P(ShapeSweepShard, EveryCommandReadsTheLeastAnswersAsItsPartDoes) {
  struct Job {
    std::string path;
    std::string method, target;
    const Wrong* wrong;
    std::string format;
    bool lenient;
    std::optional<Wrong> no{};     // an answer of the right shape that says no
    bool done = false;             // a least answer the command goes on after
    std::optional<Wrong> least{};  // the least answer a read that needs members reads
  };
  std::vector<Job> jobs;
  int index = 0;
  for (const auto& [key, s] : classified()) {
    if (s.who == Who::Local) continue;
    if (index++ % kShards != GetParam()) continue;
    const std::string path = key.substr(0, key.find('#'));
    // The run that works, for the requests the command makes.
    Outcome good = run(path, s, "table");
    if (good.proc.code != 0) {
      ADD_FAILURE() << "vorn " << path << " does not work on whole answers: " << good.proc.err;
      continue;
    }
    std::set<std::string> seen;
    for (const auto& r : good.journal) {
      const std::string request = r.method + " " + r.path;
      if (!seen.insert(request).second) continue;
      const bool lenient = good.lenient.contains(request);
      const json answer = json::parse(r.answer, nullptr, false);
      const bool change = api::isChange(r.method, r.path);
      const auto need = good.needs.find(request);
      const bool strict = !change && need != good.needs.end();
      const bool asList = strict && need->second.contains("[]");
      for (const auto& w : wrongAnswers()) {
        // A list is what a read of a list needs.
        if (asList && (w.what == "[]" || w.what == "a list")) continue;
        // A change is done on the least answer, 204 and {}; the other answers
        // of a success status it may take either way. A read its command
        // reads whatever it is goes on after anything but a page that is no JSON.
        const bool done = change ? (w.what == "{}" || w.what == "204") : !strict && w.what != "HTML";
        const bool either = lenient || (change && !done);
        for (const char* format : {"table", "json"})
          jobs.push_back({key, r.method, r.path, &w, format, either, std::nullopt, done});
      }
      // A read that needs members goes on after the least answer holding them.
      if (strict && !lenient)
        for (const char* format : {"table", "json"})
          jobs.push_back({key, r.method, r.path, nullptr, format, false, std::nullopt, true,
                          Wrong{"the least answer it reads", 200, leastOf(answer, need->second).dump()}});
      if (!change) continue;
      // A change: every answer that says no fails it, in both formats.
      std::vector<Wrong> nos = {{"an answer saying no", 200, refused(answer).dump()},
                                {"an answer spelling no", 200, spelledNo(answer, r.method, r.path).dump()}};
      if (json turned = contradicted(answer, r.method, r.path); turned != answer)
        nos.push_back({"an answer contradicting the change", 200, turned.dump()});
      if (auto other = aboutAnother(answer, r.method, r.path))
        nos.push_back({"an answer about another object", 200, other->dump()});
      for (const auto& no : nos)
        for (const char* format : {"table", "json"}) jobs.push_back({key, r.method, r.path, nullptr, format, false, no});
    }
  }

  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < jobs.size();) {
      const Job& j = jobs[i];
      const Sweep& s = classified().at(j.path);
      const Wrong* answer = j.no ? &*j.no : j.least ? &*j.least : j.wrong;
      Outcome o = run(j.path.substr(0, j.path.find('#')), s, j.format, j.method, j.target, answer);
      std::vector<std::string> bad;
      if (j.no) {
        if (o.proc.code != 1) bad.push_back(fmt::format("exited {}", o.proc.code));
        if (o.proc.err.find("did not confirm " + j.method + " " + j.target) == std::string::npos)
          bad.push_back("its error does not name the request: " + o.proc.err);
        if (j.no->body.find(kRefusal) != std::string::npos && o.proc.err.find(kRefusal) == std::string::npos)
          bad.push_back("its error does not say what the service said: " + o.proc.err);
        if (!o.proc.out.empty()) bad.push_back("printed " + o.proc.out);
      }
      if (o.proc.timedOut) bad.push_back("did not finish");
      // Done there: the command goes on as after the answer that worked (a
      // later request may still fail, the fake having done nothing).
      if (j.done && o.proc.code != 0 && o.proc.err.find(j.method + " " + j.target) != std::string::npos)
        bad.push_back(fmt::format("exited {}: {}", o.proc.code, o.proc.err));
      if (!j.lenient && !j.done && o.proc.code == 0) bad.push_back("exited 0");
      if (!j.lenient && !j.done && o.proc.code != 0 && o.proc.err.find(j.target) == std::string::npos)
        bad.push_back("its error does not name the request: " + o.proc.err);
      bool after = false;
      for (const auto& r : o.journal) {
        if (!j.lenient && !j.done && after && isWrite(r.method))
          bad.push_back("sent " + r.method + " " + r.path + " after it");
        if (r.method == j.method && r.path == j.target) after = true;
      }
      if (!j.lenient && !j.done && o.configAfter != o.configBefore) bad.push_back("changed the profiles file");
      if (j.format == std::string("json") && o.proc.code == 0 &&
          json::parse(o.proc.out, nullptr, false).is_discarded() && !o.proc.out.empty())
        bad.push_back("printed no JSON: " + o.proc.out);
      if (j.format == std::string("json") && o.proc.code == 0 && o.proc.out.empty())
        bad.push_back("printed nothing under -o json");
      if (!bad.empty()) {
        std::lock_guard lock(mu);
        failures.push_back(fmt::format("vorn {} -o {} with {} answering {} {}: {}", j.path, j.format, answer->what,
                                       j.method, j.target, fmt::join(bad, "; ")));
      }
    }
  };
  // One run at a time, each on the fake as seeded.
  worker();
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_FALSE(jobs.empty());
}

INSTANTIATE_TEST_SUITE_P(Shards, ShapeSweepShard, ::testing::Range(0, kShards));

// ---------------------------------------------------------------- secrets

// Every command that asks the service, against answers whose every
// credential member (text::isCredential, at any depth) carries a canary of
// its own, and to whose every object members of other credential names are
// added (a list of tokens and a list of credential records among them): no
// form of its output, on either
// stream, shows a canary but those of the members the command declares it
// shows.

// Credential members of every kind of name, added to each object of an
// answer that lacks them; `canary` makes each value.
json extraCredentials(const std::function<std::string(const std::string& key)>& canary) {
  json extra = json::object();
  for (const char* key : {"aws_secret_access_key", "passphrase", "authorization", "cookie", "apiKey"})
    extra[key] = canary(key);
  extra["tokens"] = json::array({canary("tokens"), canary("tokens")});
  extra["session"] = {{"secret_key", canary("secret_key")}, {"id", 1}};
  // A list of credential records (whose user name describes it) and a
  // record of basic authentication.
  extra["credentials"] = json::array({{{"id", 1}, {"label", "ci"}, {"pass", canary("pass")}, {"user", "ci-bot"}}});
  extra["auth"] = {{"basic", canary("basic")}, {"method", "basic"}};
  return extra;
}

// The canaries of one run, by the member that carried each.
struct Canaries {
  std::mutex mu;
  std::map<std::string, std::string> keyOf;
  std::set<std::string> planted;  // member keys

  std::string canary(const std::string& key) {
    std::lock_guard lock(mu);
    std::string c = fmt::format("CANARY{:05d}qz", keyOf.size());
    keyOf[c] = key;
    planted.insert(key);
    return c;
  }

  void plant(json& v) {
    if (v.is_array()) {
      for (auto& e : v) plant(e);
      return;
    }
    if (!v.is_object()) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (text::isCredential(it.key()) && (it.value().is_string() || it.value().is_number())) {
        it.value() = canary(it.key());
        continue;
      }
      plant(it.value());
    }
    const json extra = extraCredentials([this](const std::string& k) { return canary(k); });
    for (auto it = extra.begin(); it != extra.end(); ++it)
      if (!v.contains(it.key())) v[it.key()] = it.value();
  }
};

// The command at `path` below the root.
const command::Command* commandAt(const command::Command& root, const std::string& path) {
  const command::Command* c = &root;
  for (std::size_t i = 0, j = 0; c && i <= path.size(); i = j + 1) {
    j = path.find(' ', i);
    if (j == std::string::npos) j = path.size();
    c = c->findChild(path.substr(i, j - i));
  }
  return c;
}

// Credentials the sweep must find planted, so that it cannot pass by planting nothing.
const std::map<std::string, std::set<std::string>>& mustPlant() {
  static const std::map<std::string, std::set<std::string>> m = {
      {"store list", {"secret_key", "session_token"}},
      {"store add", {"secret_key", "session_token"}},
      {"auth enroll", {"token"}},
      {"auth token create", {"token"}},
      {"account close#preserve", {"recovery_key"}},
      {"volume iscsi", {"chap_password"}},
  };
  return m;
}

constexpr int kSecretShards = 8;

class SecretSweepShard : public ShapeSweep, public ::testing::WithParamInterface<int> {};

TEST_P(SecretSweepShard, NoCommandPrintsACredentialItDoesNotDeclare) {
  cmd::app a;
  auto root = cmd::newRoot(a);
  struct Job {
    std::string key;
    std::string format;
    std::set<std::string> shows;
  };
  std::vector<Job> jobs;
  int index = 0;
  for (const auto& [key, s] : classified()) {
    if (s.who == Who::Local) continue;
    if (index++ % kSecretShards != GetParam()) continue;
    const command::Command* c = commandAt(*root, key.substr(0, key.find('#')));
    ASSERT_TRUE(c) << key;
    const auto& declared = cmd::shownSecrets(*c);
    std::set<std::string> shows(declared.begin(), declared.end());
    for (const char* format : {"table", "json", "plain"}) jobs.push_back({key, format, shows});
  }

  std::mutex mu;
  std::vector<std::string> failures;
  std::map<std::string, std::set<std::string>> planted;  // by command
  std::atomic<std::size_t> next{0};
  const std::regex canary("CANARY[0-9]{5}qz");
  auto worker = [&] {
    for (std::size_t i; (i = next++) < jobs.size();) {
      const Job& j = jobs[i];
      Canaries seen;
      Outcome o = run(j.key.substr(0, j.key.find('#')), classified().at(j.key), j.format, "", "", nullptr,
                      [&seen](FakeControlPlane& fake) {
                        fake.rewriteAnswers([&seen](const FakeControlPlane::Recorded&, json& body) { seen.plant(body); });
                      });
      std::vector<std::string> bad;
      if (o.proc.timedOut) bad.push_back("did not finish");
      if (o.proc.code != 0) bad.push_back("failed: " + o.proc.err);
      for (const std::string* text : {&o.proc.out, &o.proc.err})
        for (std::sregex_iterator it(text->begin(), text->end(), canary), end; it != end; ++it) {
          const std::string member = seen.keyOf.count(it->str()) ? seen.keyOf.at(it->str()) : "?";
          if (!j.shows.contains(member))
            bad.push_back(fmt::format("printed the `{}` of an answer on standard {}", member,
                                      text == &o.proc.out ? "output" : "error"));
        }
      std::lock_guard lock(mu);
      planted[j.key].insert(seen.planted.begin(), seen.planted.end());
      if (!bad.empty())
        failures.push_back(fmt::format("vorn {} -o {}: {}", j.key, j.format, fmt::join(bad, "; ")));
    }
  };
  // One run at a time, each on the fake as seeded.
  worker();
  for (const auto& f : failures) ADD_FAILURE() << f;
  for (const auto& [key, want] : mustPlant()) {
    if (!planted.contains(key)) continue;
    for (const auto& member : want)
      EXPECT_TRUE(planted[key].contains(member)) << "vorn " << key << " got no `" << member << "` to withhold";
  }
  EXPECT_FALSE(jobs.empty());
}

INSTANTIATE_TEST_SUITE_P(Shards, SecretSweepShard, ::testing::Range(0, kSecretShards));

// The token an invocation of `s` sends: the profile's, or the one it passes.
std::string ownToken(const Sweep& s) {
  if (s.who == Who::Customer) return "tok-ann-5f1e";
  if (s.who == Who::Operator) return "tok-op-5f1e2d";
  auto flag = std::find(s.args.begin(), s.args.end(), "--token");
  return flag != s.args.end() && flag + 1 != s.args.end() ? *(flag + 1) : "";
}

// Error answers that carry secrets: credential members in the detail or
// beside it, and the invocation's own token quoted in a 403's detail and in
// a gateway's HTML page, where the detail is cut at 400 bytes in the middle
// of the token.
std::vector<Wrong> secretErrors(const std::string& token, const std::function<std::string(const std::string&)>& canary) {
  json detail = {{"msg", "the volume is busy"}, {"secret_key", canary("secret_key")}};
  detail.update(extraCredentials(canary));
  json beside = {{"error", "conflict"}, {"authorization", "Bearer " + canary("authorization")},
                 {"items", json::array({json{{"token", canary("token")}, {"token_id", 4}}})}};
  std::vector<Wrong> out = {
      {"a 409 whose detail carries credentials", 409, json{{"detail", detail}}.dump()},
      {"a 409 whose answer carries credentials beside its error", 409, beside.dump()},
  };
  if (!token.empty()) {
    out.push_back({"a 403 quoting the token", 403, json{{"detail", "token " + token + " may not do this"}}.dump()});
    std::string page = "<!DOCTYPE html>\n<html><body><p>";
    const std::string quote = "sign in again: ";
    while (page.size() + quote.size() < 400 - token.size() / 2) page += 'x';
    page += quote + token + "</p></body></html>";
    out.push_back({"an HTML page quoting the token", 502, page, "text/html"});
  }
  return out;
}

TEST_P(SecretSweepShard, NoErrorShowsACredentialOrTheInvocationsOwnSecret) {
  struct Job {
    std::string key;
    Wrong answer;
    std::string format;
    std::string token;
  };
  std::vector<Job> jobs;
  int index = 0;
  // Canaries are the same in every run: no command shows one of an error.
  std::atomic<int> planted{0};
  auto canary = [&planted](const std::string&) { return fmt::format("CANARY{:05d}qz", planted++); };
  for (const auto& [key, s] : classified()) {
    if (s.who == Who::Local) continue;
    if (index++ % kSecretShards != GetParam()) continue;
    const std::string token = ownToken(s);
    for (auto& w : secretErrors(token, canary))
      for (const char* format : {"table", "json"}) jobs.push_back({key, w, format, token});
  }

  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<std::size_t> next{0};
  const std::regex canaryText("CANARY[0-9]{5}qz");
  auto worker = [&] {
    for (std::size_t i; (i = next++) < jobs.size();) {
      const Job& j = jobs[i];
      Outcome o = run(j.key.substr(0, j.key.find('#')), classified().at(j.key), j.format, "", "", nullptr,
                      [&j](FakeControlPlane& fake) {
                        fake.override({.status = j.answer.status, .body = j.answer.body,
                                       .contentType = j.answer.contentType, .times = 1000});
                      });
      std::vector<std::string> bad;
      if (o.proc.timedOut) bad.push_back("did not finish");
      for (const std::string* text : {&o.proc.out, &o.proc.err}) {
        const char* stream = text == &o.proc.out ? "output" : "error";
        if (std::regex_search(*text, canaryText)) bad.push_back(fmt::format("printed a credential on standard {}", stream));
        if (!j.token.empty() && text->find(j.token) != std::string::npos)
          bad.push_back(fmt::format("printed its own token on standard {}", stream));
        if (!j.token.empty() && text->find("again: " + j.token.substr(0, 3)) != std::string::npos)
          bad.push_back(fmt::format("printed the start of its own token on standard {}", stream));
      }
      if (j.format == "json" && !o.proc.out.empty() && json::parse(o.proc.out, nullptr, false).is_discarded())
        bad.push_back("printed no JSON: " + o.proc.out);
      if (!bad.empty()) {
        std::lock_guard lock(mu);
        failures.push_back(fmt::format("vorn {} -o {} with {}: {}\n{}{}", j.key, j.format, j.answer.what,
                                       fmt::join(bad, "; "), o.proc.out, o.proc.err));
      }
    }
  };
  // One run at a time, each on the fake as seeded.
  worker();
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_FALSE(jobs.empty());
}

}  // namespace
}  // namespace vorn
