// vorn appliance deploy: mint an enrolment token and print the command that
// starts the appliance.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/appliance/common.hpp"
#include "cli/internal/cmd/prompt.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// The two OS names other than `os`, for deploy's header.
std::string_view otherOSes(std::string_view os) {
  if (os == "linux") return "macos|windows";
  if (os == "windows") return "linux|macos";
  return "linux|windows";
}

// The OS for deploy: --os, else asked at a terminal, else this computer's.
sys::Result<std::string> askOS(app& a, const std::string& osFlag, const std::string& volumeName) {
  if (!osFlag.empty()) return hostOS(osFlag);
  if (!isTerminal(a.in)) return std::string("macos");
  const std::string prompt = fmt::format(
      "Which computer will run the appliance for {}? linux / macos / windows [Enter = this one, macos]: ", volumeName);
  std::fwrite(prompt.data(), 1, prompt.size(), a.errOut);
  std::fflush(a.errOut);
  const AnswerLine line = readAnswerLine(a.in);
  if (!line.whole) return sys::fail(usage(fmt::format("the answer is longer than {} bytes", kAnswerLineMax)));
  std::string_view answer = text::trimSpace(line.text);
  if (answer.empty()) return std::string("macos");
  return hostOS(answer);
}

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

}  // namespace

std::unique_ptr<command::Command> newApplianceDeployCmd(app& a, std::shared_ptr<std::string> os) {
  struct Options {
    std::int64_t cacheMB = 0;
    bool rebuild = false;
  };
  auto o = std::make_shared<Options>();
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
    auto reply = t->client->Post(volPath(t->vol.ID, "/appliance/token"), body,
                                 changeOf(*t->client, t->vol.ID, t->vol.Name));
    if (!reply) {
      // A conflict is explained by the service's own words alone.
      if (const auto* e = reply.error().as<api::Error>(); e && e->Status == 409) return fail(e->Detail);
      return fail(reply.error());
    }
    const json m = text::objectOf(reply->value_or(json()));
    const std::string& name = t->vol.Name;
    // The run command is what the user came for: without it there is
    // nothing to run, which is said, the token having been issued.
    if (field(m, "run_command").empty())
      notReturned(a, fmt::format("the service issued the appliance token for {} but returned no command to run: run "
                                 "`vorn appliance deploy {} --os {}` again, or take the command from the dashboard",
                                 name, name, *chosen));
    if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(*reply);
    if (field(m, "run_command").empty()) return {};

    std::vector<output::Line> lines;
    lines.push_back({"", fmt::format("# Appliance for {} on a {} computer (--os {}; for another OS: vorn appliance "
                                     "deploy {} --os {}).",
                                     name, text::asciiUpper(*chosen), *chosen, name, otherOSes(*chosen))});
    const json& install = memberOf(m, "install");
    if (install.is_object() && !install.empty()) {
      lines.push_back({"#\n# 1. Once per computer -- ", field(install, "title") + " (already set up: skip):"});
      for (const auto& note : textsIn(install, "notes")) lines.push_back({"#    ", note});
      for (const auto& command : textsIn(install, "commands")) lines.push_back({"", command});
      lines.push_back({"#\n# 2. Run this on that computer (token expires ", field(m, "expires_at") + "):"});
    } else {
      lines.push_back({"# Run this on that computer (token expires ", field(m, "expires_at") + "):"});
    }
    // The run command carries the enrolment token and the share's password
    // is what the computer mounts it with: both shown whole, as declared.
    lines.push_back({"", field(m, "run_command"), "run_command"});
    if (std::string password = field(m, "smb_password"); !password.empty())
      lines.push_back({"# SMB password for this share: ", password, "smb_password"});
    if (auto st = a.printer->PrintLines(lines, *reply); !st) return st;
    a.printer->Notice("# Then: vorn appliance mount {}", name);
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
