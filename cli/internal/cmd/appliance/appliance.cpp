// vorn appliance: the appliance that serves a volume on some computer (a
// container in the Vorn VM there). The service composes, per operating
// system, the exact steps for that computer; these commands print them to be
// run, scripted or kept, and drive three service-side actions (status,
// disconnect, flush). Nothing here runs anything on this computer.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volume/status.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kRecorded = "recorded when its appliance was deployed";
constexpr std::string_view kThisComputer = "this computer; no appliance deployed yet";

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The two OS names other than `os`, for deploy's header.
std::string_view otherOSes(std::string_view os) {
  if (os == "linux") return "macos|windows";
  if (os == "windows") return "linux|macos";
  return "linux|windows";
}

// The OS to ask the service about for mount and remove: --os, else the one
// recorded at deploy, else this computer's. The lookup's failure is not one.
sys::Result<std::pair<std::string, std::string>> applianceOS(const api::Client& client, const volume& v,
                                                             const std::string& osFlag) {
  if (!osFlag.empty()) {
    auto os = hostOS(osFlag);
    if (!os) return fail(os.error());
    return std::pair{*os, std::string("--os")};
  }
  auto reply = client.Get(volPath(v.ID, "/appliance"));
  if (reply) {
    const std::string recorded = field(text::objectOf(reply->value_or(json())), "recorded_host_os");
    if (!recorded.empty())
      if (auto os = hostOS(recorded)) return std::pair{*os, std::string(kRecorded)};
  }
  return std::pair{std::string("macos"), std::string(kThisComputer)};
}

// The OS for deploy: --os, else asked at a terminal, else this computer's.
sys::Result<std::string> askOS(app& a, const std::string& osFlag, const std::string& volumeName) {
  if (!osFlag.empty()) return hostOS(osFlag);
  if (!isTerminal(a.in)) return std::string("macos");
  const std::string prompt = fmt::format(
      "Which computer will run the appliance for {}? linux / macos / windows [Enter = this one, macos]: ", volumeName);
  std::fwrite(prompt.data(), 1, prompt.size(), a.errOut);
  std::fflush(a.errOut);
  std::string line;
  for (int c; (c = std::fgetc(a.in)) != EOF && c != '\n';) line += static_cast<char>(c);
  std::string_view answer = text::trimSpace(line);
  if (answer.empty()) return std::string("macos");
  return hostOS(answer);
}

// "# For the LINUX computer that runs the appliance for x (...)." in table format.
void sayApplianceOS(app& a, const std::string& os, const std::string& source, const std::string& volumeName) {
  if (a.printer->Format != output::Format::Table) return;
  output::Write(a.out,
                fmt::format("# For the {} computer that runs the appliance for {} ({}; --os linux|macos|windows for "
                            "another).\n",
                            upper(os), volumeName, source));
}

// A reply of notes and commands: the notes as comments, then the commands.
sys::Status printCommands(app& a, const std::optional<json>& reply) {
  if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(reply);
  const json m = text::objectOf(reply.value_or(json()));
  std::string text;
  for (const auto& note : textsIn(m, "notes")) text += "# " + note + "\n";
  for (const auto& command : textsIn(m, "commands")) text += command + "\n";
  output::Write(a.out, text);
  return {};
}

// A reply of numbered steps, each with its notes and commands.
sys::Status printSteps(app& a, const std::optional<json>& reply) {
  if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(reply);
  std::string text;
  int n = 0;
  for (const json& step : objectsIn(reply, "steps")) {
    text += fmt::format("# {}. {}\n", ++n, field(step, "title"));
    for (const auto& note : textsIn(step, "notes")) text += "#    " + note + "\n";
    if (std::string note = field(step, "note"); !note.empty()) text += "#    " + note + "\n";
    if (std::string action = field(step, "action"); !action.empty())
      text += fmt::format("#    (this step is an API call: vorn appliance {} <volume>)\n", action);
    for (const auto& command : textsIn(step, "commands")) text += command + "\n";
  }
  output::Write(a.out, text);
  return {};
}

constexpr std::string_view kLong =
    "An appliance serves a volume: a container inside the Vorn VM on some computer,\n"
    "Linux, macOS or Windows, that connects to the volume's hub and presents the\n"
    "volume over NFS, SMB or iSCSI.\n"
    "\n"
    "These commands print the exact steps the dashboard shows, for the computer's\n"
    "operating system, so that you can run them, script them or keep them. Nothing\n"
    "is run on this computer.";

constexpr std::string_view kDeployLong =
    "Print what the computer that will run the appliance needs: the one-time\n"
    "install step for its OS (the VM, which runs on Lima, the VM definition for that\n"
    "OS, and the unit that starts it at sign-in, alike on Linux, macOS and Windows)\n"
    "and the run command with a fresh enrolment token. The token is single-use and\n"
    "expires: run the command soon. A block for the wrong OS does not work, since\n"
    "install lines, paths and the Windows PowerShell form differ per OS.\n"
    "\n"
    "--rebuild re-enrols an appliance whose computer was rebuilt, keeping the\n"
    "volume's identity. On Linux and macOS the JSON output starts the appliance\n"
    "hands-off: vorn appliance deploy backups -o json | jq -r .run_command | sh";

constexpr std::string_view kMountLong =
    "Print the commands for the volume's protocol (SMB, NFS or iSCSI) that mount it\n"
    "on the computer running its appliance, which need not be this one.";

constexpr std::string_view kCleanupLong =
    "Print the steps that clear leftover appliances. Nothing on the service side\n"
    "can touch your computer: after a volume is deleted or the account closed, the\n"
    "container, its state and (on Linux) the VM stay behind.\n"
    "\n"
    "Without --names it takes every deleted volume of the signed-in account. With\n"
    "--names it works without signing in, for a closed account.";

// ---------------------------------------------------------------- status

std::unique_ptr<command::Command> newStatusCmd(app& a, std::shared_ptr<std::string> os) {
  auto c = std::make_unique<command::Command>();
  c->use = "status <volume>";
  c->shortHelp = "Show the appliance's identity and whether it is online";
  c->example = "  vorn appliance status backups";
  c->args = command::exactArgs(1);
  c->flags().addString("os", "", "", "linux, macos or windows (default: this computer)", os.get());
  c->run = [&a, os](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    api::Query query;
    if (!os->empty()) {
      auto name = hostOS(*os);
      if (!name) return fail(name.error());
      query.emplace_back("os", *name);
    }
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    auto reply = t->client->Get(volPath(t->vol.ID, "/appliance"), query);
    if (!reply) return fail(reply.error());
    if (a.printer->Format != output::Format::Table) return printStatus(a, reply->value_or(json()), false);

    const json m = text::objectOf(reply->value_or(json()));
    const json& identity = memberOf(m, "identity");
    json state = text::objectOf(m, "state");
    state["identity"] = identity;
    std::vector<output::KV> rows = {{"Volume", t->vol.Name}};
    for (auto& row : statusLines(json{{"appliance", state}, {"sync", state}}, false)) rows.push_back(std::move(row));
    std::vector<std::string> parts;
    for (const char* key : {"container", "image", "port", "share", "mount"})
      if (const json& v = memberOf(identity, key); !v.is_null()) parts.push_back(std::string(key) + " " + output::Str(v));
    if (std::string host = field(m, "recorded_host_os"); !host.empty()) parts.push_back("host " + host);
    if (!parts.empty()) {
      std::string joined;
      for (const auto& p : parts) joined += (joined.empty() ? "" : ", ") + p;
      rows.emplace_back("Identity", joined);
    }
    return a.printer->PrintKV(rows, *reply);
  };
  return c;
}

// ---------------------------------------------------------------- deploy

std::unique_ptr<command::Command> newDeployCmd(app& a, std::shared_ptr<std::string> os) {
  struct options {
    std::int64_t cacheMB = 0;
    bool rebuild = false;
  };
  auto o = std::make_shared<options>();
  auto c = std::make_unique<command::Command>();
  c->use = "deploy <volume>";
  c->shortHelp = "Mint an enrolment token and print the command that starts the appliance";
  c->longHelp = std::string(kDeployLong);
  c->example =
      "  vorn appliance deploy backups\n"
      "  vorn appliance deploy backups --os windows\n"
      "  vorn appliance deploy backups --rebuild";
  c->args = command::exactArgs(1);
  c->flags().addString("os", "", "", "linux, macos or windows (default: asked at a terminal, else this computer)",
                       os.get());
  c->flags().addInt64("cache-mb", "", 0, "local write cache size in MB (default: the dashboard's default)", &o->cacheMB);
  c->flags().addBool("rebuild", "", false, "re-enrol an appliance after its computer was rebuilt", &o->rebuild);
  c->run = [&a, os, o](command::Command& self, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto chosen = askOS(a, *os, args[0]);
    if (!chosen) return fail(chosen.error());
    if (self.changed("cache-mb") && o->cacheMB < 0)
      return fail(usage(
          "--cache-mb wants a size in MB (0 = match the volume; the dashboard offers 1024, 2048, 4096, 8192, 16384)"));
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    json body = {{"host_os", *chosen}, {"rebuild", o->rebuild}};
    if (o->cacheMB > 0) body["cache_mb"] = o->cacheMB;
    auto reply = t->client->Post(volPath(t->vol.ID, "/appliance/token"), body);
    if (!reply) {
      // A conflict is explained by the service's own words alone.
      if (const auto* e = reply.error().as<api::Error>(); e && e->Status == 409) return fail(e->Detail);
      return fail(reply.error());
    }
    if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(*reply);

    const json m = text::objectOf(reply->value_or(json()));
    const std::string& name = t->vol.Name;
    std::string text = fmt::format(
        "# Appliance for {} on a {} computer (--os {}; for another OS: vorn appliance deploy {} --os {}).\n", name,
        upper(*chosen), *chosen, name, otherOSes(*chosen));
    const json& install = memberOf(m, "install");
    if (install.is_object() && !install.empty()) {
      text += fmt::format("#\n# 1. Once per computer -- {} (already set up: skip):\n", field(install, "title"));
      for (const auto& note : textsIn(install, "notes")) text += "#    " + note + "\n";
      for (const auto& command : textsIn(install, "commands")) text += command + "\n";
      text += fmt::format("#\n# 2. Run this on that computer (token expires {}):\n", field(m, "expires_at"));
    } else {
      text += fmt::format("# Run this on that computer (token expires {}):\n", field(m, "expires_at"));
    }
    text += field(m, "run_command") + "\n";
    if (std::string password = field(m, "smb_password"); !password.empty())
      text += "# SMB password for this share: " + password + "\n";
    output::Write(a.out, text);
    a.printer->Notice("# Then: vorn appliance mount {}", name);
    return {};
  };
  return c;
}

// ---------------------------------------------------------------- mount, remove

std::unique_ptr<command::Command> newInstructionsCmd(app& a, std::shared_ptr<std::string> os, bool mount) {
  auto c = std::make_unique<command::Command>();
  c->use = mount ? "mount <volume>" : "remove <volume>";
  c->shortHelp = mount ? "Print the commands that mount the volume on the computer running its appliance"
                       : "Print the steps that remove the appliance from its computer";
  if (mount) c->longHelp = std::string(kMountLong);
  c->example = mount ? "  vorn appliance mount backups\n  vorn appliance mount backups --os windows"
                     : "  vorn appliance remove backups";
  c->args = command::exactArgs(1);
  c->flags().addString("os", "", "",
                       mount ? "linux, macos or windows (default: the OS the appliance was deployed on, else this "
                               "computer)"
                             : "linux, macos or windows (default: this computer)",
                       os.get());
  c->run = [&a, os, mount](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    auto chosen = applianceOS(*t->client, t->vol, *os);
    if (!chosen) return fail(chosen.error());
    auto reply = t->client->Get(volPath(t->vol.ID, mount ? "/mount" : "/remove-steps"), {{"os", chosen->first}});
    if (!reply) return fail(reply.error());
    sayApplianceOS(a, chosen->first, chosen->second, t->vol.Name);
    return mount ? printCommands(a, *reply) : printSteps(a, *reply);
  };
  return c;
}

// ---------------------------------------------------------------- disconnect, flush

std::unique_ptr<command::Command> newDisconnectCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "disconnect <volume>";
  c->shortHelp = "Cut the appliance off from the hub (it must be re-deployed to serve again)";
  c->example = "  vorn appliance disconnect backups --yes";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    if (auto st = a.confirm(
            fmt::format("Disconnect the appliance serving {}? Unflushed writes on it are lost.", t->vol.Name));
        !st)
      return st;
    auto reply = t->client->Post(volPath(t->vol.ID, "/appliance/disconnect"));
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "disconnected {} appliance(s) from {}", field(text::objectOf(reply->value_or(json())), "disconnected"),
                           t->vol.Name);
  };
  return c;
}

std::unique_ptr<command::Command> newFlushCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "flush <volume>";
  c->shortHelp = "Ask the appliance to push every buffered write to the hub now";
  c->example = "  vorn appliance flush backups";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    auto reply = t->client->Post(volPath(t->vol.ID, "/flush"));
    if (!reply) return fail(reply.error());
    return a.printer->PrintKV(kvFromMap(text::objectOf(reply->value_or(json())), {"STARTED", "REASON"}), *reply);
  };
  return c;
}

// ---------------------------------------------------------------- cleanup

std::unique_ptr<command::Command> newCleanupCmd(app& a, std::shared_ptr<std::string> os) {
  auto names = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "cleanup";
  c->shortHelp = "Print the steps that clear leftover appliances after a volume or account was deleted";
  c->longHelp = std::string(kCleanupLong);
  c->example =
      "  vorn appliance cleanup\n"
      "  vorn appliance cleanup --names backups,shares";
  c->flags().addString("os", "", "", "linux, macos or windows (default: this computer)", os.get());
  c->flags().addString("names", "", "", "comma-separated volume names the appliances served", names.get());
  c->run = [&a, os, names](command::Command&, const command::Args&) -> sys::Status {
    auto chosen = hostOS(*os);
    if (!chosen) return fail(chosen.error());
    if (auto st = checkCleanupNames(*names); !st) return st;
    auto client = a.api(true);
    if (!client) return fail(client.error());

    std::string list = *names;
    if (text::trimSpace(*names).empty()) {
      if ((*client)->Token().empty())
        return fail(usage("--names <volume,...> is required when not logged in (the names the appliances served)"));
      // A list that cannot be fetched counts as none: the notice says how
      // to name the appliances instead.
      const std::vector<json> deleted = deletedVolumes(apiOf(**client));
      list.clear();
      for (const json& d : deleted) list += (list.empty() ? "" : ",") + field(d, "name");
      if (deleted.empty()) {
        a.printer->Notice(
            "no deleted volumes on this account; pass --names <volume,...> for appliances of volumes that are gone "
            "for good");
        return {};
      }
      a.printer->Notice("# for your deleted volumes: {}", list);
    }
    api::Query query = {{"os", *chosen}};
    if (!list.empty()) query.emplace_back("names", list);
    auto reply = (*client)->Get("/v1/cleanup", query);
    if (!reply) return fail(reply.error());
    return printSteps(a, *reply);
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newApplianceCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "appliance";
  c->aliases = {"app"};
  c->shortHelp = "The appliance that serves a volume on your computer";
  c->longHelp = std::string(kLong);
  c->example =
      "  vorn appliance deploy backups\n"
      "  vorn appliance deploy backups --os windows\n"
      "  vorn appliance mount backups\n"
      "  vorn appliance disconnect backups --yes\n"
      "  vorn appliance cleanup --names backups,shares";

  // Every --os of the group is one value.
  auto os = std::make_shared<std::string>();
  c->addCommand([&a, os] { return newStatusCmd(a, os); });
  c->addCommand([&a, os] { return newDeployCmd(a, os); });
  c->addCommand([&a, os] { return newInstructionsCmd(a, os, true); });
  c->addCommand([&a, os] { return newInstructionsCmd(a, os, false); });
  c->addCommand([&a] { return newDisconnectCmd(a); });
  c->addCommand([&a] { return newFlushCmd(a); });
  c->addCommand([&a, os] { return newCleanupCmd(a, os); });
  return c;
}

}  // namespace vorn::cmd
