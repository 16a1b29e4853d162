// vorn store show: show a store, its IAM policy and the setup script for its
// bucket.
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/store/common.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/text/ascii.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// Whether a member's key is one that holds a credential, or a text that
// carries one (the env file and the MinIO setup script hold the secret key):
// no form of `store show` prints one. Keys are compared without regard to
// case or separators ("Secret_Key", "secretAccessKey", "SESSION-TOKEN"), but
// whole, so that `tokens_used` or `credentials.rotated_at` still show.
bool credentialKey(std::string_view key) {
  std::string bare;
  for (char c : key)
    if (c != '_' && c != '-' && c != ' ' && c != '.') bare += text::asciiLower(c);
  for (std::string_view k : {"secretkey", "secretaccesskey", "password", "sessiontoken", "envfile", "miniosetupscript"})
    if (bare == k) return true;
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

}  // namespace

std::unique_ptr<command::Command> newStoreShowCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "show <id>";
  c->shortHelp = "Show a store, its IAM policy and the setup script for its bucket";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    if (auto st = checkID("vorn store show", args[0]); !st) return st;
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Get(storePath(args[0]), {}, Shape::object({{"id", Type::Text}, {"name", Type::Text}}));
    if (!reply) return fail(reply.error());

    // Credentials never leave this command, in any form: the whole reply is
    // walked, whatever its shape.
    std::optional<json> raw = *reply;
    if (raw) raw = withoutCredentials(*raw);
    const json shown = text::objectOf(raw);
    std::vector<output::KV> rows;
    for (auto& kv : kvFromMap(shown, {"id", "name", "provider", "endpoint_url", "bucket", "region", "state",
                                      "features", "created_at"}))
      if (kv.first != "policy_json")
        rows.push_back(std::move(kv));
    if (auto st = a.printer->PrintKV(rows, raw); !st) return st;
    if (a.printer->Format != output::Format::Table) return {};
    std::string policy = field(shown, "policy_json");
    if (policy.empty()) return {};
    return a.printer->PrintText("\n# IAM policy for the bucket:\n" + policy);
  };
  return c;
}

}  // namespace vorn::cmd
