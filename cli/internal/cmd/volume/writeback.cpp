// vorn volume writeback: when a volume's writes are uploaded. Writes land at
// local speed on the computer running the appliance; a block uploads once it
// has been quiet for a while and the volume idle for a moment, and no write
// waits longer than the max age. Shown with one GET, chosen with one PUT (a
// profile name, or custom with its three numbers in whole seconds).
//
// The command's own --profile and --quiet are named like two global flags.
// Typed after the command they are this command's; typed before it (or
// inherited by a batch line) they are the global ones, which reach the config
// and the printer, never the request body.
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volume/status.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/duration.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kLong =
    "Writes land on the computer running the appliance at local speed; the upload\n"
    "follows. It waits while the volume is being written: a block uploads once it\n"
    "has gone quiet for a while and the whole volume has been idle for a moment, so\n"
    "a VM clone or a big copy runs at full speed and the upload catches up when it\n"
    "ends. Whatever the volume is doing, no write waits longer than the max age,\n"
    "which bounds how far the offsite copy can fall behind (the RPO). Every upload\n"
    "is a batch that leaves the offsite copy crash-consistent.\n"
    "\n"
    "Profiles:\n"
    "  vm        quiet 30s, idle 10s, max age 15m   virtual disks\n"
    "  files     quiet 15s, idle 5s,  max age 10m   office files and mixed use\n"
    "  database  quiet 5s,  idle 2s,  max age 5m    frequent small writes\n"
    "  custom    --quiet, --idle and --max-age      your own values\n"
    "  default   clears the choice: vm for iSCSI volumes, files for SMB/NFS\n"
    "\n"
    "A current appliance applies a change within a second.";

// The profile row: the profile with its label, and whether it is the default.
std::string writebackLabel(const json& reply) {
  std::string p = field(reply, "profile");
  if (p.empty()) return "files";
  const json& entry = memberOf(memberOf(reply, "profiles"), p);
  if (!entry.is_object() || entry.empty()) return p;
  return p + " (" + field(entry, "label") + (memberOf(reply, "default") == json(true) ? ", the default" : "") + ")";
}

}  // namespace

std::unique_ptr<command::Command> newVolumeWritebackCmd(app& a) {
  struct Options {
    std::string profile, quiet, idle, maxAge;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<command::Command>();
  c->use = "writeback <volume>";
  c->shortHelp = "Show or set when a volume's writes are uploaded";
  c->longHelp = std::string(kLong);
  c->example =
      "  vorn volume writeback vmdisks\n"
      "  vorn volume writeback vmdisks --profile database\n"
      "  vorn volume writeback vmdisks --profile custom --quiet 45s --idle 10s --max-age 20m\n"
      "  vorn volume writeback vmdisks --profile default";
  c->args = command::exactArgs(1);
  auto& f = c->flags();
  f.addString("profile", "", "", "vm, files, database, custom or default", &o->profile);
  f.addString("quiet", "", "", "custom: a block uploads this long after its last write (e.g. 30s)", &o->quiet);
  f.addString("idle", "", "", "custom: and only once the volume saw no write for this long (e.g. 10s)", &o->idle);
  f.addString("max-age", "", "", "custom: no write waits longer than this (e.g. 15m)", &o->maxAge);
  c->run = [&a, o](command::Command& self, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    const std::string path = volPath(t->vol.ID, "/writeback");
    const bool profileGiven = self.changed("profile");
    const bool durations = self.changed("quiet") || self.changed("idle") || self.changed("max-age");

    sys::Result<std::optional<json>> reply = std::nullopt;
    json asked = json::object();
    if (!profileGiven && !durations) {
      reply = readSetting(*t, path, "upload-timing setting");
    } else {
      const std::string profile = profileGiven ? o->profile : "custom";
      json body = {{"profile", profile}};
      if (profile == "custom") {
        const std::pair<const char*, const std::string*> values[] = {
            {"quiet", &o->quiet}, {"idle", &o->idle}, {"max-age", &o->maxAge}};
        const char* keys[] = {"quiet_seconds", "idle_seconds", "max_age_seconds"};
        for (std::size_t i = 0; i < 3; ++i) {
          const auto& [name, value] = values[i];
          if (value->empty())
            return fail(usage(
                "--profile custom wants --quiet, --idle and --max-age (e.g. --quiet 30s --idle 10s --max-age 15m)"));
          auto d = text::parseDuration(*value);
          if (!d || d->count() < 0)
            return fail(usage(fmt::format("--{} wants a duration like 30s or 15m (got {})", name,
                                          text::quote(*value))));
          body[keys[i]] = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
        }
      } else if (durations) {
        return fail(usage("--quiet, --idle and --max-age go with --profile custom"));
      }
      asked = body;
      asked["volume"] = t->vol.Name;
      reply = t->client->Put(path, body, changeOf(*t->client, t->vol.ID, t->vol.Name));
    }
    if (!reply) return fail(reply.error());

    // A change's answer that leaves the setting out is the setting asked;
    // the timings it does not give are not shown.
    json m = text::objectOf(reply->value_or(json()));
    for (auto it = asked.begin(); it != asked.end(); ++it)
      if (memberOf(m, it.key()).is_null()) m[it.key()] = it.value();
    std::vector<output::KV> rows = {{"volume", field(m, "volume")}, {"profile", writebackLabel(m)}};
    const bool change = !asked.empty();
    if (!change || !memberOf(m, "quiet_seconds").is_null())
      rows.emplace_back("quiet", field(m, "quiet_seconds") + "s after a block's last write");
    if (!change || !memberOf(m, "idle_seconds").is_null())
      rows.emplace_back("idle", field(m, "idle_seconds") + "s without any write to the volume");
    if (!change || !memberOf(m, "max_age_seconds").is_null())
      rows.emplace_back("max age", ago(memberOf(m, "max_age_seconds")) + " -- no write waits longer (the RPO bound)");
    if (auto st = a.printer->PrintKV(rows, *reply); !st) return st;

    const json& inUse = memberOf(m, "in_use");
    bool differs = false;
    if (inUse.is_object() && !inUse.empty())
      for (const char* key : {"quiet_seconds", "idle_seconds", "max_age_seconds"})
        if (field(inUse, key) != field(m, key)) differs = true;
    if (differs)
      a.printer->Notice("the appliance still uses quiet {}s, idle {}s, max age {} until it restarts",
                        field(inUse, "quiet_seconds"), field(inUse, "idle_seconds"),
                        ago(memberOf(inUse, "max_age_seconds")));
    else if (profileGiven || durations)
      a.printer->Notice("{}", field(m, "applies"));
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
