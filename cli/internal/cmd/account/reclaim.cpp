// vorn account reclaim: attach the storage of a closed account to this one,
// with its recovery key.
#include <memory>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kReclaimLong =
    "Attach the storage of a closed account to this one, with the recovery key\n"
    "printed by \"vorn account close --mode preserve\" (or shown by the dashboard).\n"
    "\n"
    "This account must have nothing of its own yet (no storage, volumes, stores or\n"
    "appliances): its empty tenant is replaced by the preserved one. The key is\n"
    "spent when this succeeds; a refusal does not spend it.";

}  // namespace

std::unique_ptr<command::Command> newAccountReclaimCmd(app& a) {
  auto key = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "reclaim";
  c->shortHelp = "Attach the storage of a closed account to this one, with its recovery key";
  c->longHelp = std::string(kReclaimLong);
  c->example = "  vorn account reclaim --key XXXXX-XXXXX-XXXXX-XXXXX-XXXXX";
  c->flags().addString("key", "", "", "the recovery key (required)", key.get());
  c->run = [&a, key](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (key->empty()) return fail(usage("--key <the recovery key> is required"));
    auto normalised = normaliseRecoveryKey(*key);
    if (!normalised) return fail(normalised.error());
    auto reply = (*client)->Post("/v1/account/reclaim", json{{"recovery_key", *normalised}},
                                 Shape::change());
    if (!reply) return fail(reply.error());
    const json r = text::objectOf(*reply);
    const auto names = textsIn(r, "volumes");
    for (const auto& w : textsIn(r, "warnings"))
      a.printer->Notice("warning: {} -- run `vorn volume rediscover` once the storage answers", w);
    // What the answer leaves out is told in general words, never as "no volumes".
    const std::string bucket = field(r, "bucket");
    const std::string storage = bucket.empty() ? "the preserved storage" : "storage " + bucket;
    const std::string email = fieldOr(r, "email", "this account");
    if (text::memberOf(r, "volumes").is_null())
      return a.printer->Done(*reply,
                             "{} is attached to {} again, with every retained version: `vorn volume deleted "
                             "list` shows the volumes it describes",
                             storage, email);
    if (names.empty())
      return a.printer->Done(*reply,
                             "{} is attached to {} again, with every retained version, but it describes no "
                             "volumes. If you created volumes before, create one with the name and type it had and a "
                             "size no smaller than it was; the appliance mounts what it finds rather than formatting "
                             "it",
                             storage, email);
    return a.printer->Done(*reply,
                           "{} is attached to {} again, with every retained version. {} volume(s) are listed "
                           "under `vorn volume deleted list` ({}): `vorn volume deleted restore <id>` the ones you "
                           "want, then `vorn appliance deploy <volume> --rebuild` for each; an encrypted volume needs "
                           "the key file from the computer that ran it",
                           storage, email, names.size(), fmt::join(names, ", "));
  };
  return c;
}

}  // namespace vorn::cmd
