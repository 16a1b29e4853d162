// vorn admin hubs scan, add, preflight, onboard-key, build, build-status: a
// further hub, from a bare machine to a built member of the storage tier. The
// machine first runs the block from onboard-key, so the serving primary can
// log in to it; preflight checks it; scan and add pin its host key; build has
// the primary install it, and build-status follows that.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/admin/hubs.hpp"
#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// The fingerprint of a scan reply; refused when the scan found none, since
// a hub pinned to no key would take any machine at its address.
sys::Result<std::string> scannedFingerprint(const std::optional<json>& reply, std::string_view address) {
  std::string fingerprint = field(reply.value_or(json()), "fingerprint");
  if (fingerprint.empty())
    return fail(fmt::format("the scan of {} returned no host key fingerprint; nothing was pinned", address));
  return fingerprint;
}

}  // namespace

sys::Result<std::string> pinnedFingerprint(app& a, const api::Client& client, bool given, const std::string& flag,
                                           const std::string& address, std::int64_t port,
                                           const std::function<std::string(const std::string&)>& prompt) {
  if (given) {
    if (flag.empty()) return fail(usage("--fingerprint is empty: pass the host key fingerprint that scan showed"));
    return flag;
  }
  const bool terminal = isTerminal(a.in);
  if (a.g.yes && !terminal)
    return fail(usage(fmt::format(
        "--fingerprint is required without a terminal: a host key is a hub's only proof of identity, and --yes does "
        "not look at it (`vorn admin hubs scan --address {}` shows it)",
        address)));
  auto scan = client.Post("/v1/admin/hubs/scan", json{{"address", address}, {"port", port}});
  if (!scan) return fail(scan.error());
  auto fingerprint = scannedFingerprint(*scan, address);
  if (!fingerprint) return fingerprint;
  if (auto st = terminal ? a.ask(prompt(*fingerprint)) : a.confirm(prompt(*fingerprint)); !st) return fail(st.error());
  return fingerprint;
}

namespace {

// ---------------------------------------------------------------- scan

std::unique_ptr<command::Command> newScanCmd(app& a) {
  struct options {
    std::string address;
    std::int64_t port = 22;
  };
  auto o = std::make_shared<options>();
  auto c = std::make_unique<command::Command>();
  c->use = "scan";
  c->shortHelp = "Fetch a host's SSH key fingerprint before adding it";
  c->example = "  vorn admin hubs scan --address hub-e.example.com";
  c->flags().addString("address", "", "", "hostname or IP (required)", &o->address);
  c->flags().addInt64("port", "", 22, "SSH port", &o->port);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (o->address.empty()) return fail(usage("--address is required"));
    if (auto st = checkHostAddress(o->address); !st) return st;
    auto reply = (*client)->Post("/v1/admin/hubs/scan", json{{"address", o->address}, {"port", o->port}});
    if (!reply) return fail(reply.error());
    return a.printer->PrintKV(kvFromMap(text::objectOf(reply->value_or(json())), {"fingerprint"}), *reply);
  };
  return c;
}

// ---------------------------------------------------------------- add

std::unique_ptr<command::Command> newAddCmd(app& a) {
  struct options {
    std::string name, address, fingerprint;
    std::int64_t port = 22;
  };
  auto o = std::make_shared<options>();
  auto c = std::make_unique<command::Command>();
  c->use = "add";
  c->shortHelp = "Register a hub host (scan first; the fingerprint must match)";
  c->longHelp =
      "Register a hub host, pinning its SSH host key: the key is the hub's only\n"
      "proof of identity. With --fingerprint (from \"vorn admin hubs scan\") that\n"
      "key is pinned; without it the host is scanned and its key shown, to be\n"
      "confirmed at a terminal (--yes does not answer this question).";
  c->example =
      "  vorn admin hubs add --name hub-e --address hub-e.example.com --fingerprint SHA256:...\n"
      "  vorn admin hubs add --name hub-e --address hub-e.example.com    # scans and asks";
  auto& f = c->flags();
  f.addString("name", "", "", "short name, e.g. hub-e (required)", &o->name);
  f.addString("address", "", "", "hostname or IP (required)", &o->address);
  f.addInt64("port", "", 22, "SSH port", &o->port);
  f.addString("fingerprint", "", "", "expected SSH host key fingerprint (from scan)", &o->fingerprint);
  c->run = [&a, o](command::Command& self, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (o->name.empty() || o->address.empty()) return fail(usage("--name and --address are required"));
    if (auto st = checkHostAddress(o->address); !st) return st;
    auto fingerprint = pinnedFingerprint(a, **client, self.changed("fingerprint"), o->fingerprint, o->address,
                                         o->port, [&](const std::string& key) {
                                           return fmt::format("Trust {} with SSH key {}?", o->address, key);
                                         });
    if (!fingerprint) return fail(fingerprint.error());
    auto reply = (*client)->Post(
        "/v1/admin/hubs",
        json{{"name", o->name}, {"address", o->address}, {"port", o->port}, {"fingerprint", *fingerprint}});
    if (!reply) return fail(reply.error());
    const json r = text::objectOf(reply->value_or(json()));
    const std::string id = field(r, "id");
    if (field(r, "role") == "primary")
      return a.printer->Done(*reply,
                             "added hub {} (id {}) as the primary. If {} is not built yet: `vorn admin hubs bootstrap "
                             "--address {}`; if it is: `vorn admin hubs poll {}`",
                             o->name, id, o->address, o->address, o->name);
    return a.printer->Done(*reply,
                           "added hub {} (id {}). If {} has not run the block from `vorn admin hubs onboard-key "
                           "--address {}` yet, do that first (the primary cannot log in without it). Then: `vorn admin "
                           "hubs build {}`",
                           o->name, id, o->address, o->address, o->name);
  };
  return c;
}

// ---------------------------------------------------------------- preflight

std::unique_ptr<command::Command> newPreflightCmd(app& a) {
  struct options {
    std::string address;
    bool rebuild = false;
  };
  auto o = std::make_shared<options>();
  auto c = std::make_unique<command::Command>();
  c->use = "preflight";
  c->shortHelp = "Check a host before building it (network, packages, ports)";
  c->example = "  vorn admin hubs preflight --address hub-e.example.com";
  c->flags().addString("address", "", "", "hostname or IP (required)", &o->address);
  c->flags().addBool("rebuild", "", false, "preflight for a rebuild", &o->rebuild);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    if (o->address.empty()) return fail(usage("--address is required"));
    if (auto st = checkHostAddress(o->address); !st) return st;
    auto reply = (*client)->Post("/v1/admin/hubs/preflight", json{{"address", o->address}, {"rebuild", o->rebuild}});
    if (!reply) return fail(reply.error());
    return textResult(a, *reply);
  };
  return c;
}

// ---------------------------------------------------------------- onboard-key

std::unique_ptr<command::Command> newOnboardKeyCmd(app& a) {
  struct options {
    std::string address;
    bool keyOnly = false;
  };
  auto o = std::make_shared<options>();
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
    if (!client) return fail(client.error());
    if (!o->address.empty())
      if (auto st = checkHostAddress(o->address); !st) return st;
    auto reply = (*client)->Get("/v1/admin/hubs/onboard-key");
    if (!reply) return fail(reply.error());
    if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(*reply);

    const json r = text::objectOf(reply->value_or(json()));
    const std::string pubkey = field(r, "pubkey");
    const std::string prep = field(r, "prep_command");
    if (o->keyOnly) {
      output::Write(a.out, pubkey + "\n");
      return {};
    }
    if (prep.empty()) {
      output::Write(a.out, pubkey + "\n");
      a.printer->Notice(
          "the control plane returned no paste block (API older than CLI 1.0.17); authorise this key on the new "
          "machine as quillard and give quillard passwordless sudo");
      return {};
    }
    const std::string host = o->address.empty() ? "<address>" : o->address;
    output::Write(a.out, fmt::format("# 1. On {0} (the NEW machine), as quillard, paste this as one block:\n"
                                     "{1}\n"
                                     "\n"
                                     "# 2. DNS for {0} must point at it and UDP 51820 must reach it. Then, from here:\n"
                                     "vorn admin hubs preflight --address {0}{2}# --rebuild if it ran Vorn before\n"
                                     "vorn admin hubs add --name <name> --address {0}{3}# pins its host key\n"
                                     "vorn admin hubs build <name>{4}# the primary installs it; build-status follows\n",
                                     host, prep, std::string(12, ' '), std::string(3, ' '), std::string(26, ' ')));
    return {};
  };
  return c;
}

// ---------------------------------------------------------------- build, build-status

std::unique_ptr<command::Command> newBuildCmd(app& a) {
  struct options {
    bool rebuild = false, force = false;
  };
  auto o = std::make_shared<options>();
  auto c = std::make_unique<command::Command>();
  c->use = "build <hub>";
  c->shortHelp = "Build (or rebuild) a hub from the primary";
  c->longHelp =
      "Build a hub from the primary. The primary first preflights the machine (can\n"
      "it log in with its onboarding key, sudo, DNS, UDP 51820, disk) and refuses to\n"
      "start on a FAIL, naming it; a machine that has not run the block from\n"
      "\"onboard-key\" is the usual one. Then it installs the hub, detached:\n"
      "\"build-status\" follows it.";
  c->example =
      "  vorn admin hubs build hub-e\n"
      "  vorn admin hubs build hub-e --rebuild    # the machine ran Vorn before\n"
      "  vorn admin hubs build hub-e --force      # skip the primary's preflight";
  c->args = command::exactArgs(1);
  c->flags().addBool("rebuild", "", false, "rebuild a hub that was built before", &o->rebuild);
  c->flags().addBool("force", "", false, "skip the primary's preflight", &o->force);
  c->run = [&a, o](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto id = resolveHub(apiOf(**client), args[0]);
    if (!id) return fail(id.error());
    auto reply = (*client)->Post(hubPath(*id, "/build"), json{{"rebuild", o->rebuild}, {"force", o->force}});
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply,
                           "build of {} started from the primary; follow with `vorn admin hubs build-status {}`",
                           args[0], args[0]);
  };
  return c;
}

std::unique_ptr<command::Command> newBuildStatusCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "build-status <hub>";
  c->shortHelp = "Show a running or finished build";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto id = resolveHub(apiOf(**client), args[0]);
    if (!id) return fail(id.error());
    auto reply = (*client)->Get(hubPath(*id, "/build"));
    if (!reply) return fail(reply.error());
    const json r = text::objectOf(reply->value_or(json()));
    if (auto st = a.printer->PrintKV(kvFromMap(r, {"state", "step", "total", "phase"}), *reply); !st) return st;
    const std::string state = field(r, "state");
    const std::string& hub = args[0];
    if (state == "ok")
      a.printer->Notice("built and enabled; `vorn admin hubs list` shows its lag");
    else if (state == "none")
      a.printer->Notice("no build known for {}; `vorn admin hubs build {}` starts one", hub, hub);
    else if (state == "failed")
      a.printer->Notice(
          "the log above says why. Cannot log in: run the block from `vorn admin hubs onboard-key` on the machine; "
          "already runs a hub: `vorn admin hubs build {} --rebuild`; then build again",
          hub);
    else if (state == "running")
      a.printer->Notice("still building; run this again");
    return {};
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newAdminHubsScanCmd(app& a) { return newScanCmd(a); }
std::unique_ptr<command::Command> newAdminHubsAddCmd(app& a) { return newAddCmd(a); }
std::unique_ptr<command::Command> newAdminHubsPreflightCmd(app& a) { return newPreflightCmd(a); }
std::unique_ptr<command::Command> newAdminHubsOnboardKeyCmd(app& a) { return newOnboardKeyCmd(a); }
std::unique_ptr<command::Command> newAdminHubsBuildCmd(app& a) { return newBuildCmd(a); }
std::unique_ptr<command::Command> newAdminHubsBuildStatusCmd(app& a) { return newBuildStatusCmd(a); }

}  // namespace vorn::cmd
