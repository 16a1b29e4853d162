// vorn store: the customer's own S3 buckets ("bring your own storage"). A
// registered store can be named with --store when a volume is created; the
// volume then keeps its data in that bucket instead of on the Vorn hub.
// probe asks the service to test a bucket without saving it, add probes and
// registers, list/show/delete manage what is registered.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kStoreLong =
    "Register an S3 bucket you own. Volumes created with --store keep their data\n"
    "there instead of on the Vorn hub. \"probe\" checks the bucket and its\n"
    "credentials without saving anything; \"add\" probes and saves.\n"
    "\n"
    "Give the credentials in VORN_STORE_ACCESS_KEY and VORN_STORE_SECRET_KEY\n"
    "rather than as flags: a flag's value is visible to other users of the\n"
    "computer while the command runs.";

constexpr std::string_view kStoreExamples =
    "  VORN_STORE_ACCESS_KEY=AKIA... VORN_STORE_SECRET_KEY=... \\\n"
    "    vorn store probe --provider aws --endpoint https://s3.eu-central-1.amazonaws.com --bucket my-backups "
    "--region eu-central-1\n"
    "  VORN_STORE_ACCESS_KEY=AKIA... VORN_STORE_SECRET_KEY=... \\\n"
    "    vorn store add --name main --provider aws --endpoint https://s3.eu-central-1.amazonaws.com --bucket "
    "my-backups --region eu-central-1\n"
    "  vorn store show 3\n"
    "  vorn store show 3 -o json | jq -r .policy_json > policy.json\n"
    "  vorn store delete 3 --yes";

// The settings that probe and add share, one per flag.
struct storeFlags {
  std::string name, provider, endpoint, bucket, region, access, secret;
  bool noTLSVerify = false;

  void bind(command::Command& c, bool withName) {
    auto& f = c.flags();
    if (withName) f.addString("name", "", "", "name for the store (required)", &name);
    f.addString("provider", "", "other", "provider: aws, wasabi, minio, weka or other (any S3-compatible service)",
                &provider);
    f.addString("endpoint", "", "", "S3 endpoint URL, https://... (required)", &endpoint);
    f.addString("bucket", "", "", "bucket name (required)", &bucket);
    f.addString("region", "", "us-east-1", "region", &region);
    f.addString("access-key", "", "", "access key id (or VORN_STORE_ACCESS_KEY)", &access);
    f.addString("secret-key", "", "", "secret key (or VORN_STORE_SECRET_KEY; prefer the env var in scripts)", &secret);
    f.addBool("no-tls-verify", "", false, "do not verify the endpoint's certificate", &noTLSVerify);
  }

  // The store body; a credential not given as a flag comes from the environment.
  json body() const {
    auto orEnv = [](const std::string& flag, const char* var) {
      if (!flag.empty()) return flag;
      const char* v = std::getenv(var);
      return std::string(v ? v : "");
    };
    return json{{"provider", provider},
                {"endpoint_url", endpoint},
                {"bucket", bucket},
                {"region", region},
                {"access_key", orEnv(access, "VORN_STORE_ACCESS_KEY")},
                {"secret_key", orEnv(secret, "VORN_STORE_SECRET_KEY")},
                {"tls_verify", !noTLSVerify}};
  }
};

std::string storePath(std::string_view id) { return "/v1/stores/" + seg(id); }

// Whether a member's key is one that holds a credential: no form of `store
// show` prints one. Exact keys, so that `tokens_used` or
// `credentials.rotated_at` still show.
bool credentialKey(std::string_view key) {
  for (std::string_view k : {"secret_key", "secret_access_key", "password", "session_token"})
    if (key == k) return true;
  return false;
}

// v without the members, at any depth, whose key holds a credential.
json withoutCredentials(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!credentialKey(it.key())) out[it.key()] = withoutCredentials(it.value());
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(withoutCredentials(e));
    return out;
  }
  return v;
}

// A probe result: the reply as JSON in the JSON and plain forms; in the
// table form its state, one marked line per check and its features, under
// --quiet too.
sys::Status printProbe(app& a, const std::optional<json>& reply) {
  if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(reply);
  const json r = text::objectOf(reply);
  std::string out = fmt::format("state: {}\n", field(r, "state"));
  for (const json& check : objectsIn(r, "checks")) {
    auto ok = check.find("ok");
    const char* mark = ok != check.end() && ok->is_boolean() && ok->get<bool>() ? "ok  " : "FAIL";
    std::string label = field(check, "check");
    if (label.empty()) label = field(check, "name");
    // Padded to 24 characters as shown (escaped first, as the printer will).
    label = text::displayText(label);
    if (auto n = text::runeCount(label); n < 24) label.append(24 - n, ' ');
    out += fmt::format("  {} {} {}\n", mark, label, field(check, "detail"));
  }
  if (std::string features = field(r, "features"); !features.empty()) out += fmt::format("features: {}\n", features);
  return a.printer->PrintText(out);
}

std::unique_ptr<command::Command> newListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List registered stores";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Get("/v1/stores");
    if (!reply) return fail(reply.error());
    std::vector<output::Row> rows;
    if (*reply && (*reply)->is_array())
      for (const json& e : **reply) {
        const json s = text::objectOf(e);
        rows.push_back({field(s, "id"), field(s, "name"), field(s, "provider"), field(s, "bucket"), field(s, "state"),
                        field(s, "volumes")});
      }
    if (rows.empty() && a.printer->Format == output::Format::Table) {
      a.printer->Notice("no stores registered; see `vorn store add --help`");
      return {};
    }
    return a.printer->PrintTable({"id", "name", "provider", "bucket", "state", "volumes"}, rows, *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newProbeCmd(app& a) {
  auto f = std::make_shared<storeFlags>();
  auto c = std::make_unique<command::Command>();
  c->use = "probe";
  c->shortHelp = "Check a bucket and its credentials without saving them";
  f->bind(*c, false);
  c->run = [&a, f](command::Command&, const command::Args&) -> sys::Status {
    if (auto st = checkStore("", f->provider, f->endpoint, f->bucket, f->region, false); !st) return st;
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Post("/v1/stores/probe", f->body());
    if (!reply) return fail(reply.error());
    return printProbe(a, *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newAddCmd(app& a) {
  auto f = std::make_shared<storeFlags>();
  auto c = std::make_unique<command::Command>();
  c->use = "add";
  c->shortHelp = "Probe and register a bucket";
  f->bind(*c, true);
  c->run = [&a, f](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (f->name.empty()) return fail(usage("--name is required"));
    if (auto st = checkStore(f->name, f->provider, f->endpoint, f->bucket, f->region, true); !st) return st;
    json body = f->body();
    body["name"] = f->name;
    auto reply = (*client)->Post("/v1/stores", body);
    if (!reply) return fail(reply.error());
    const json r = text::objectOf(*reply);
    return a.printer->Done(*reply, "registered store {} (id {}, state {})", field(r, "name"), field(r, "id"),
                           field(r, "state"));
  };
  return c;
}

std::unique_ptr<command::Command> newShowCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "show <id>";
  c->shortHelp = "Show a store, its IAM policy and the setup script for its bucket";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    if (auto st = checkID("vorn store show", args[0]); !st) return st;
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Get(storePath(args[0]));
    if (!reply) return fail(reply.error());

    // Credentials never leave this command, in any form.
    const json shown = withoutCredentials(text::objectOf(*reply));
    std::optional<json> raw = *reply;
    if (raw && raw->is_object()) raw = shown;
    std::vector<output::KV> rows;
    for (auto& kv : kvFromMap(shown, {"id", "name", "provider", "endpoint_url", "bucket", "region", "state",
                                      "features", "created_at"}))
      if (kv.first != "env_file" && kv.first != "policy_json" && kv.first != "minio_setup_script")
        rows.push_back(std::move(kv));
    if (auto st = a.printer->PrintKV(rows, raw); !st) return st;
    if (a.printer->Format != output::Format::Table) return {};
    std::string policy = field(shown, "policy_json");
    if (policy.empty()) return {};
    return a.printer->PrintText("\n# IAM policy for the bucket:\n" + policy);
  };
  return c;
}

std::unique_ptr<command::Command> newDeleteCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "delete <id>";
  c->shortHelp = "Forget a store (refused while volumes still use it)";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (auto st = checkID("vorn store delete", args[0]); !st) return st;
    if (auto st = a.confirm(fmt::format(
            "Forget store {}? Vorn stops using it; the bucket and its contents are untouched.", args[0]));
        !st)
      return st;
    auto reply = (*client)->Delete(storePath(args[0]));
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "deleted store {}", args[0]);
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newStoreCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "store";
  c->aliases = {"stores"};
  c->shortHelp = "Your own S3 stores (bring your own storage)";
  c->longHelp = std::string(kStoreLong);
  c->example = std::string(kStoreExamples);
  c->addCommand([&a] { return newListCmd(a); });
  c->addCommand([&a] { return newProbeCmd(a); });
  c->addCommand([&a] { return newAddCmd(a); });
  c->addCommand([&a] { return newShowCmd(a); });
  c->addCommand([&a] { return newDeleteCmd(a); });
  return c;
}

}  // namespace vorn::cmd
