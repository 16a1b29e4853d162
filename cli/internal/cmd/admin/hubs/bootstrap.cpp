// vorn admin hubs bootstrap: build the very first hub (no primary exists yet).
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// The management user on hub machines, whom the paste block names.
constexpr std::string_view kManagementUser = "quillard";

constexpr std::string_view kBootstrapLong =
    "Build the very first hub. There is no primary yet to build it, so the\n"
    "control plane does, in three steps:\n"
    "\n"
    "  1. Without --start: the control plane mints a provisioning key for the\n"
    "     address given (one key for that one machine) and this prints the block\n"
    "     to paste on the machine as the management user. It gives that user\n"
    "     passwordless sudo, installs the key and sets ssh to keys only, with\n"
    "     root and password login off. The key is minted for the address, so\n"
    "     check its spelling first.\n"
    "  2. With --start: the control plane logs in with that key, installs the\n"
    "     hub and revokes the key. The machine must be bare: the build removes\n"
    "     any earlier Vorn installation on it. --rebuild mints a fresh key for a\n"
    "     machine already built here and, with --start, reinstalls it from\n"
    "     scratch.\n"
    "  3. bootstrap-status follows the build. At \"ok\" the machine has registered\n"
    "     itself as the primary, under --name (without it, under the first label\n"
    "     of its address): there is nothing to add.";

}  // namespace

std::unique_ptr<command::Command> newAdminHubsBootstrapCmd(app& a) {
  struct Options {
    std::string address, name;
    bool start = false, rebuild = false;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<command::Command>();
  c->use = "bootstrap";
  c->shortHelp = "Build the very first hub (no primary exists yet)";
  c->longHelp = std::string(kBootstrapLong);
  c->example =
      "  vorn admin hubs bootstrap --address hub-a.example.com                      # what to paste on the machine\n"
      "  vorn admin hubs bootstrap --address hub-a.example.com --start --name hub-a # build it from here\n"
      "  vorn admin hubs bootstrap-status --address hub-a.example.com               # ok: registered as the primary";
  auto& f = c->flags();
  f.addString("address", "", "", "the future hub's hostname or IP (required)", &o->address);
  f.addBool("start", "", false, "start the build (after the block was pasted on the machine)", &o->start);
  f.addString("name", "", "",
              "with --start: the name the hub is registered under when the build finishes (default: the address's "
              "first label)",
              &o->name);
  f.addBool("rebuild", "", false,
            "a machine already built here: mint a fresh provisioning key, and with --start reinstall it from scratch",
            &o->rebuild);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    auto client = bootstrapClient(a, o->address);
    if (!client) return fail(client.error());
    const std::string& address = o->address;

    if (o->start) {
      auto reply = (*client)->Post("/v1/admin/hubs/bootstrap",
                                   json{{"address", address}, {"rebuild", o->rebuild}, {"name", o->name}},
                                   Shape::change());
      if (!reply) return fail(reply.error());
      std::string name = field(text::objectOf(reply->value_or(json())), "name");
      if (name.empty()) name = "<name>";
      return a.printer->Done(*reply,
                             "bootstrap build started on {}; when it finishes the hub registers itself as the primary, "
                             "{}. Follow with `vorn admin hubs bootstrap-status --address {}`",
                             address, name, address);
    }

    api::Query query = {{"address", address}};
    if (o->rebuild) query.emplace_back("rebuild", "true");
    // Any answer: one that is not an object reads as an empty one, which
    // carries no key and so ends below in the error that says so.
    auto reply = (*client)->Get("/v1/admin/hubs/bootstrap", query, Shape::unread());
    if (!reply) return fail(reply.error());
    if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(*reply);

    const json r = text::objectOf(reply->value_or(json()));
    if (auto it = r.find("resolves"); it != r.end() && it->is_boolean() && !it->get<bool>())
      return fail(usage(fmt::format(
          "{} does not resolve -- check the spelling; a key minted for the wrong name is one the build cannot use",
          address)));
    const std::string prep = field(r, "prep_command");
    const json build = text::objectOf(r, "build");
    const std::string state = field(build, "state");
    if (prep.empty()) {
      if (state != "ok")
        return fail(fmt::format(
            "the control plane returned no provisioning key for {} -- an API older than CLI 1.0.15? use the "
            "dashboard's first-hub page",
            address));
      a.printer->Notice(
          "{} is built; its provisioning key was revoked there and deleted here. {} To reinstall it from scratch: "
          "`vorn admin hubs bootstrap --address {} --rebuild`",
          address, registeredNote(build, address), address);
      return {};
    }

    std::string block = fmt::format(
        "# 1. On {0}, as {1}, paste this as one block:\n"
        "{2}\n"
        "\n"
        "# 2. Then, from here (the control plane logs in with that key, installs the hub, revokes the key\n"
        "#    and registers the hub as the primary under the name you give):\n"
        "vorn admin hubs bootstrap --address {0} --start --name <name>\n"
        "vorn admin hubs bootstrap-status --address {0}\n"
        "\n"
        "# 3. When the status is ok the hub is registered as the primary -- nothing to add:\n"
        "vorn admin hubs list\n",
        address, kManagementUser, prep);
    const std::string byHand = field(r, "command");
    if (!byHand.empty())
      block += fmt::format(
          "\n# By hand instead of 2, from a checkout of the repo on your own machine (your key on {}):\n{}\n", address,
          byHand);
    if (auto st = output::Write(a.out, output::Escape(a.printer->Shown(block, r))); !st) return st;
    if (state == "running" || state == "failed")
      a.printer->Notice("a build for {} is {}: `vorn admin hubs bootstrap-status --address {}`", address, state,
                        address);
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
