// vorn volume reclaim: whether space freed inside a volume is handed back to
// the store (discards let through), and trimming a file volume at once.
// One GET to show, one PUT to switch, or one POST to trim now.
#include <memory>
#include <string>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volume/status.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/compare.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kLong =
    "A Vorn volume is a block device in 4 MiB blocks. Deleting files frees nothing by\n"
    "itself: a block leaves the store only when a discard (TRIM, UNMAP) says all of it\n"
    "is free.\n"
    "\n"
    "With reclaim on (the default) an iSCSI volume's target advertises UNMAP and the\n"
    "computer that mounted the disk trims it (fstrim in a Linux guest, Optimize-Volume\n"
    "-ReTrim on Windows, discard=on on a Proxmox disk); an SMB/NFS volume's appliance\n"
    "trims its own filesystem on every delete, and --now trims it at once.\n"
    "\n"
    "Space comes back on the hub's schedule: the current size after the next upload,\n"
    "the stored total when history lets the old versions go. The limits (4 MiB units,\n"
    "the stacks that pass discards) print with the setting.";

}  // namespace

std::unique_ptr<command::Command> newVolumeReclaimCmd(app& a) {
  struct Options {
    bool on = false, off = false, now = false;
  };
  // The flags write through raw pointers into this object after the function has returned; the
  // copy of the shared pointer captured by run keeps it alive until then.
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<command::Command>();
  c->use = "reclaim <volume>";
  c->shortHelp = "Show or set whether freed space is handed back; trim a file volume now";
  c->longHelp = std::string(kLong);
  c->example =
      "  vorn volume reclaim files\n"
      "  vorn volume reclaim files --now\n"
      "  vorn volume reclaim vmdisks --off";
  c->args = command::exactArgs(1);
  c->flags().addBool("on", "", false, "hand freed space back (the default)", &o->on);
  c->flags().addBool("off", "", false, "keep freed blocks (no UNMAP advertised, no discard on delete)", &o->off);
  c->flags().addBool("now", "", false, "SMB/NFS: trim the volume's filesystem now", &o->now);
  c->run = [&a, o](command::Command&, const command::Args& args) -> sys::Status {
    // At most one of the three flags may be set, and the test comes before clientAndVolume so that
    // a contradictory command line is refused before the volume is looked up. With none set the
    // command only shows the setting.
    if ((o->on && o->off) || (o->now && (o->on || o->off))) return fail(usage("one of --on, --off or --now"));
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    const std::string path = volPath(t->vol.ID, "/reclaim");

    // Trimming is a one-off action: this branch posts without a body, prints its own rows and
    // returns, so the code below deals with the setting alone.
    if (o->now) {
      auto reply = t->client->Post(path + "/now", std::nullopt, changeOf(*t->client, t->vol.ID, t->vol.Name));
      if (!reply) return fail(reply.error());
      const json m = text::objectOf(reply->value_or(json()));
      // A reference obtained from m, which is therefore kept as a named local until the rows are
      // printed. Without a byte count the row reads "what is free is handed back" instead of
      // giving an amount.
      const json& bytes = memberOf(m, "reclaimed_bytes");
      return a.printer->PrintKV(
          {{"volume", fieldOr(m, "volume", t->vol.Name)},
           {"reclaimed", (bytes.is_null() ? std::string("what is free is") : stored(bytes)) +
                             " handed back; the store frees it at the next upload"},
           {"at", field(m, "at")}},
          *reply);
    }

    // One boolean is enough for the body: --on sends enabled true, and --off sends enabled false
    // because o->on is then still false. With neither flag nothing is written and the setting is
    // read.
    const bool change = o->on || o->off;
    auto reply = change ? t->client->Put(path, json{{"enabled", o->on}}, changeOf(*t->client, t->vol.ID, t->vol.Name))
                        : readSetting(*t, path, "space-reclaim setting");
    if (!reply) return fail(reply.error());
    // A copy that can be filled in below; the untouched *reply is what goes to the printer beside
    // the rows.
    json m = text::objectOf(reply->value_or(json()));
    // A change's answer that leaves the setting out is the setting asked.
    if (change && memberOf(m, "volume").is_null()) m["volume"] = t->vol.Name;
    // After --off, an answer of {} becomes enabled false and shows "off"; after --on it becomes
    // true and shows "on". A plain read is never filled in this way.
    if (change && memberOf(m, "enabled").is_null()) m["enabled"] = o->on;
    // Read as the change was confirmed: yes or no in any spelling; a reply
    // that leaves it out shows "off", as this command shows it; a value that
    // says neither is unknown.
    const std::optional<bool> enabled = text::switchIn(m, "enabled", false);
    // The empty case has to be tested first, since *enabled may not be read without a value. "(the
    // default)" is added only when the setting is on and "default" is the JSON value true, not a
    // string spelling of it.
    std::string state = !enabled ? "unknown" : !*enabled ? "off" : memberOf(m, "default") == json(true) ? "on (the default)" : "on";
    // Only the exact string "iscsi" selects the wording about the mounting computer; any other
    // kind gets the appliance wording.
    const json& kind = memberOf(m, "kind");
    std::vector<output::KV> rows = {
        {"volume", field(m, "volume")},
        {"reclaim", state},
        {"who trims", kind == json("iscsi") ? "the computer that mounted the disk trims it; the target advertises UNMAP"
                                            : "the appliance trims its own filesystem (--now trims it at once)"},
        {"unit", stored(memberOf(m, "granularity_bytes")) + " blocks: a block is freed only when all of it is free"},
    };
    // The row is left out when there is no earlier reclaim to report: a missing, non-object or
    // empty "last_reclaim" adds nothing.
    const json& last = memberOf(m, "last_reclaim");
    if (last.is_object() && !last.empty())
      rows.emplace_back("last reclaim", stored(memberOf(last, "bytes")) + " at " + field(last, "at"));
    if (auto st = a.printer->PrintKV(rows, *reply); !st) return st;

    // The limits are explanatory text for a reader, so they follow the rows in table form only.
    if (a.printer->Format == output::Format::Table)
      for (const auto& limit : textsIn(m, "limits")) a.printer->Notice("{}", limit);
    // Shown only after a switch, in the service's own words, and unlike the limits not tied to the
    // table format.
    if (o->on || o->off) a.printer->Notice("{}", field(m, "applies"));
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
