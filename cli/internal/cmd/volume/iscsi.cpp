// vorn volume iscsi: what an initiator needs to reach an iSCSI volume's
// target (target name, portal, port, LUN, CHAP user and secret, ready-made
// Linux and Windows lines), and the two things its owner controls: the portal
// other machines use, and whether CHAP is required. One GET to show, or one
// PUT whose reply is shown.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/compare.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kLong =
    "Print what an initiator needs to connect to an iSCSI volume: the target IQN,\n"
    "the portal address and port, and the CHAP user and secret, with ready-to-paste\n"
    "Linux and Windows lines.\n"
    "\n"
    "The portal is the address other machines use to reach the target: the LAN\n"
    "address of the computer that runs the volume's appliance. Unset, the target\n"
    "is reached from that computer only, at 127.0.0.1.";

// A notice block "\n<Title>:\n  line\n  line" for a non-empty list of lines:
// the service's commands to paste, shown as it wrote them.
void commandBlock(const output::Printer& p, const std::optional<json>& reply, const json& commands, const char* key,
                  const char* title) {
  std::vector<std::string> lines = textsIn(commands, key);
  if (lines.empty()) return;
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "  " : "\n  ") + line;
  p.NoticeSteps(fmt::format("\n{}:\n{}", title, text), reply);
}

}  // namespace

std::unique_ptr<command::Command> newVolumeIscsiCmd(app& a) {
  struct Options {
    std::string portal;
    bool clearPortal = false, noChap = false, chap = false;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<command::Command>();
  c->use = "iscsi <volume>";
  c->shortHelp = "Show an iSCSI volume's target, portal, port and CHAP secret; set its portal or turn CHAP off";
  c->longHelp = std::string(kLong);
  c->example =
      "  vorn volume iscsi vmimages\n"
      "  vorn volume iscsi vmimages --portal 192.168.1.20\n"
      "  vorn volume iscsi vmimages --clear-portal\n"
      "  vorn volume iscsi vmimages --no-chap        # an open target, for initiators without CHAP\n"
      "  vorn volume iscsi vmimages -o json";
  c->args = command::exactArgs(1);
  auto& f = c->flags();
  f.addString("portal", "", "",
              "the address other machines use to reach this volume's target (IPv4, IPv6 or host name)", &o->portal);
  f.addBool("clear-portal", "", false, "forget the portal: the target is then reached from its own computer only",
            &o->clearPortal);
  f.addBool("no-chap", "", false, "make the target OPEN: no login, anyone who reaches the portal can read and write it",
            &o->noChap);
  f.addBool("chap", "", false, "require CHAP again (the default)", &o->chap);
  c->run = [&a, o](command::Command& self, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    if (o->chap && o->noChap) return fail(usage("--chap and --no-chap together: pick one"));

    json body = json::object();
    if (o->clearPortal)
      body["portal"] = "";
    else if (self.changed("portal"))
      body["portal"] = o->portal;
    if (o->chap)
      body["chap"] = true;
    else if (o->noChap)
      body["chap"] = false;

    const std::string path = volPath(t->vol.ID, "/iscsi");
    const bool change = !body.empty();
    auto reply = change ? t->client->Put(path, body, changeOf(*t->client, t->vol.ID, t->vol.Name))
                        : readSetting(*t, path, "iSCSI setting");
    if (!reply) return fail(reply.error());

    json m = text::objectOf(reply->value_or(json()));
    // A change's answer that leaves the setting out is the setting asked.
    if (change) {
      if (memberOf(m, "volume").is_null()) m["volume"] = t->vol.Name;
      if (body.contains("portal") && memberOf(m, "portal").is_null()) m["portal"] = body["portal"];
      if (body.contains("portal") && memberOf(m, "portal_is_set").is_null()) m["portal_is_set"] = body["portal"] != "";
      if (body.contains("chap") && memberOf(m, "chap").is_null()) m["chap"] = body["chap"];
    }
    // CHAP as the change was confirmed, and as the app's card reads it:
    // required unless the answer says it is off; a value that says neither
    // is unknown, never "OFF".
    const std::optional<bool> chap = text::chapRequired(m);
    std::string user = "unknown", secret = "unknown: the answer does not say whether CHAP is required";
    if (change && memberOf(m, "chap").is_null()) {
      user = secret = "";  // not said, and not asked
    } else if (chap == false) {
      user = "-";
      secret = "none: CHAP is OFF, anyone who reaches the portal can log in (--chap turns it back on)";
    } else if (chap == true) {
      user = field(m, "chap_user");
      secret = field(m, "chap_password");
      if (secret.empty()) secret = "(only in the appliance's log: redeploy it to adopt an issued secret)";
    }
    std::string portal = field(m, "portal");
    if (memberOf(m, "portal_is_set") != json(true)) portal += "  (this computer only; set --portal for other machines)";
    if (auto st = a.printer->PrintKV({{"volume", field(m, "volume")},
                                      {"target", field(m, "target")},
                                      {"portal", portal},
                                      {"port", field(m, "port")},
                                      {"lun", field(m, "lun")},
                                      {"chap user", user},
                                      {"chap secret", secret}},
                                     *reply);
        !st)
      return st;

    const json& commands = memberOf(m, "commands");
    commandBlock(*a.printer, *reply, commands, "linux", "Linux");
    commandBlock(*a.printer, *reply, commands, "windows", "Windows");
    std::vector<std::string> notes = textsIn(m, "notes");
    if (!notes.empty()) {
      a.printer->Notice("");
      for (const auto& note : notes) a.printer->Notice("note: {}", note);
    }
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
