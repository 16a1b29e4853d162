// vorn account close: close the account: keep the data behind a recovery key,
// or delete everything.
#include <memory>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/internal/cmd/answers.hpp"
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

}  // namespace

std::unique_ptr<command::Command> newAccountCloseCmd(app& a) {
  struct Options {
    std::string mode, email;
    bool storageGone = false;
  };
  auto o = std::make_shared<Options>();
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
    const bool preserve = o->mode == "preserve";
    auto reply = (*client)->Post("/v1/account/close",
                                 json{{"mode", o->mode}, {"confirm_email", o->email}, {"storage_gone", o->storageGone}},
                                 Shape::change());
    if (!reply) return fail(reply.error());
    const json r = text::objectOf(*reply);
    const std::string key = field(r, "recovery_key");
    // The account is closed: an answer without the key still says so, and
    // where the key was the point the user is told how to get it.
    if (preserve && key.empty())
      notReturned(a, "the service closed the account but returned no recovery key: get it from the dashboard, "
                     "since `vorn account reclaim` needs it to attach the data to a new account");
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

}  // namespace vorn::cmd
