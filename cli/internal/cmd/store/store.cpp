// vorn store: the customer's own S3 buckets ("bring your own storage"). A
// registered store can be named with --store when a volume is created; the
// volume then keeps its data in that bucket instead of on the Vorn hub.
// probe asks the service to test a bucket without saving it, add probes and
// registers, list/show/delete manage what is registered.
#include "cli/internal/cmd/store/store.hpp"

#include <memory>
#include <string>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newStoreListCmd(app& a);
std::unique_ptr<command::Command> newStoreProbeCmd(app& a);
std::unique_ptr<command::Command> newStoreAddCmd(app& a);
std::unique_ptr<command::Command> newStoreShowCmd(app& a);
std::unique_ptr<command::Command> newStoreDeleteCmd(app& a);

namespace {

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

}  // namespace

std::unique_ptr<command::Command> newStoreCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "store";
  c->aliases = {"stores"};
  c->shortHelp = "Your own S3 stores (bring your own storage)";
  c->longHelp = std::string(kStoreLong);
  c->example = std::string(kStoreExamples);
  c->addCommand([&a] { return newStoreListCmd(a); });
  c->addCommand([&a] { return newStoreProbeCmd(a); });
  c->addCommand([&a] { return newStoreAddCmd(a); });
  c->addCommand([&a] { return newStoreShowCmd(a); });
  c->addCommand([&a] { return newStoreDeleteCmd(a); });
  return c;
}

}  // namespace vorn::cmd
