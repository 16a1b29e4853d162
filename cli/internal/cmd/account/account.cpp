// vorn account: a summary of the account, closing it (its data kept behind a
// recovery key shown once, or deleted), and attaching a closed account's
// preserved storage to this one with that key.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kCloseLong =
    "Close the account.\n"
    "\n"
    "--mode preserve keeps every volume's data and prints a recovery key: with it,\n"
    "\"vorn account reclaim\" attaches the data to a new account later. The key is\n"
    "shown once; keep it safe.\n"
    "--mode delete destroys everything.\n"
    "\n"
    "Both need the account's email typed back with --confirm-email. There is no\n"
    "--yes for this command: the typed email is the confirmation.";

constexpr std::string_view kCloseExamples =
    "  vorn account close --mode preserve --confirm-email you@example.com\n"
    "  vorn account close --mode delete --confirm-email you@example.com";

constexpr std::string_view kReclaimLong =
    "Attach the storage of a closed account to this one, with the recovery key\n"
    "printed by \"vorn account close --mode preserve\" (or shown by the dashboard).\n"
    "\n"
    "This account must have nothing of its own yet (no storage, volumes, stores or\n"
    "appliances): its empty tenant is replaced by the preserved one. The key is\n"
    "spent when this succeeds; a refusal does not spend it.";

std::unique_ptr<command::Command> newShowCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "show";
  c->shortHelp = "Summarise the account: volumes, data held, what closing would do";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Get("/v1/account");
    if (!reply) return fail(reply.error());
    return a.printer->PrintKV(kvFromMap(text::objectOf(*reply), {"email", "tenant", "volumes", "bytes"}), *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newCloseCmd(app& a) {
  struct options {
    std::string mode, email;
    bool storageGone = false;
  };
  auto o = std::make_shared<options>();
  auto c = std::make_unique<command::Command>();
  c->use = "close";
  c->shortHelp = "Close the account: keep the data behind a recovery key, or delete everything";
  c->longHelp = std::string(kCloseLong);
  c->example = std::string(kCloseExamples);
  c->flags().addString("mode", "", "", "preserve or delete (required)", &o->mode);
  c->flags().addString("confirm-email", "", "", "type the account's email to confirm (required)", &o->email);
  c->flags().addBool("storage-gone", "", false, "the hub no longer exists; skip hub-side cleanup", &o->storageGone);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (o->mode != "preserve" && o->mode != "delete") return fail(usage("--mode must be preserve or delete"));
    if (o->email.empty()) return fail(usage("--confirm-email <the account's email> is required"));
    if (auto st = checkEmail(o->email); !st) return st;
    auto reply = (*client)->Post("/v1/account/close",
                                 json{{"mode", o->mode}, {"confirm_email", o->email}, {"storage_gone", o->storageGone}});
    if (!reply) return fail(reply.error());
    const json r = text::objectOf(*reply);
    const std::string key = field(r, "recovery_key");
    if (key.empty() || a.printer->Format == output::Format::JSON)
      return a.printer->Done(*reply, "account closed ({})", o->mode);

    // The key is the only way back to the data and is shown this once: it
    // prints in every form, under --quiet too.
    if (auto names = textsIn(r, "volumes"); !names.empty())
      a.printer->Notice(
          "account closed; data preserved. Volumes kept as deleted volumes, ready to restore after `vorn account "
          "reclaim`: {}",
          fmt::join(names, ", "));
    else
      a.printer->Notice("account closed; data preserved.");
    a.printer->Notice("RECOVERY KEY (shown once, keep it safe):");
    return a.printer->PrintText(key, *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newReclaimCmd(app& a) {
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
    auto reply = (*client)->Post("/v1/account/reclaim", json{{"recovery_key", *normalised}});
    if (!reply) return fail(reply.error());
    const json r = text::objectOf(*reply);
    const auto names = textsIn(r, "volumes");
    for (const auto& w : textsIn(r, "warnings"))
      a.printer->Notice("warning: {} -- run `vorn volume rediscover` once the storage answers", w);
    const std::string bucket = field(r, "bucket"), email = field(r, "email");
    if (names.empty())
      return a.printer->Done(*reply,
                             "storage {} is attached to {} again, with every retained version, but it describes no "
                             "volumes. If you created volumes before, create one with the name and type it had and a "
                             "size no smaller than it was; the appliance mounts what it finds rather than formatting "
                             "it",
                             bucket, email);
    return a.printer->Done(*reply,
                           "storage {} is attached to {} again, with every retained version. {} volume(s) are listed "
                           "under `vorn volume deleted list` ({}): `vorn volume deleted restore <id>` the ones you "
                           "want, then `vorn appliance deploy <volume> --rebuild` for each; an encrypted volume needs "
                           "the key file from the computer that ran it",
                           bucket, email, names.size(), fmt::join(names, ", "));
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newAccountCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "account";
  c->shortHelp = "Your account: summary, closing it, reclaiming a closed one's data";
  c->addCommand([&a] { return newShowCmd(a); });
  c->addCommand([&a] { return newCloseCmd(a); });
  c->addCommand([&a] { return newReclaimCmd(a); });
  return c;
}

}  // namespace vorn::cmd
