// vorn store show: show a store, its IAM policy and the setup script for its
// bucket.
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/store/common.hpp"
#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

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
    auto reply = (*client)->Get(storePath(args[0]), {}, Shape::lenient());
    if (!reply) return fail(reply.error());

    // Its rows are built without the credentials, as the printer prints the
    // reply; the policy, the setup script and the environment file are shown
    // in JSON only (the policy in table form too, below).
    std::optional<json> raw = *reply;
    if (raw) raw = a.printer->secrets().value(*raw);
    const json shown = text::objectOf(raw);
    std::vector<output::KV> rows;
    for (auto& kv : kvFromMap(shown, {"id", "name", "provider", "endpoint_url", "bucket", "region", "state",
                                      "features", "created_at"}))
      if (kv.first != "policy_json" && kv.first != "env_file" && kv.first != "minio_setup_script")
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
