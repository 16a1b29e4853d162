// vorn admin hubs onboard-key: print the block a new hub must run before it can
// be built.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/admin/hubs/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminHubsOnboardKeyCmd(app& a) {
  struct Options {
    std::string address;
    bool keyOnly = false;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<command::Command>();
  c->use = "onboard-key";
  c->shortHelp = "Print the block a new hub must run before it can be built";
  c->longHelp =
      "A hub after the first is built by the serving primary, over ssh, with the\n"
      "primary's own onboarding key. The new machine must authorise that key\n"
      "first: this prints the block to paste there as the management user (it\n"
      "gives that user sudo, installs the primary's onboarding key and this\n"
      "control plane's management key, and sets ssh to keys only, with root and\n"
      "password login off), then the commands that follow.\n"
      "\n"
      "--key-only prints the bare onboarding key. The key changes after a\n"
      "failover, so it is read live from whichever hub is serving.";
  c->example =
      "  vorn admin hubs onboard-key\n"
      "  vorn admin hubs onboard-key --address hub-e.example.com    # the next steps filled in\n"
      "  vorn admin hubs onboard-key --key-only";
  c->flags().addString("address", "", "", "the new machine, to fill the next steps in", &o->address);
  c->flags().addBool("key-only", "", false, "print only the onboarding public key", &o->keyOnly);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    if (!o->address.empty())
      if (auto st = checkHostAddress(o->address); !st) return st;
    auto reply = (*client)->Get("/v1/admin/hubs/onboard-key", {}, Shape::lenient());
    if (!reply) return sys::fail(reply.error());
    if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(*reply);

    const json r = text::objectOf(reply->value_or(json()));
    const std::string pubkey = field(r, "pubkey");
    const std::string prep = field(r, "prep_command");
    if (o->keyOnly) return output::Write(a.out, output::Escape(pubkey) + "\n");
    if (prep.empty()) {
      if (auto st = output::Write(a.out, output::Escape(pubkey) + "\n"); !st) return st;
      a.printer->Notice(
          "the control plane returned no paste block (API older than CLI 1.0.17); authorise this key on the new "
          "machine as quillard and give quillard passwordless sudo");
      return {};
    }
    const std::string host = o->address.empty() ? "<address>" : o->address;
    return output::Write(a.out, output::Escape(fmt::format("# 1. On {0} (the NEW machine), as quillard, paste this as one block:\n"
                                     "{1}\n"
                                     "\n"
                                     "# 2. DNS for {0} must point at it and UDP 51820 must reach it. Then, from here:\n"
                                     "vorn admin hubs preflight --address {0}{2}# --rebuild if it ran Vorn before\n"
                                     "vorn admin hubs add --name <name> --address {0}{3}# pins its host key\n"
                                     "vorn admin hubs build <name>{4}# the primary installs it; build-status follows\n",
                                     host, prep, std::string(12, ' '), std::string(3, ' '), std::string(26, ' '))));
  };
  return c;
}

}  // namespace vorn::cmd
