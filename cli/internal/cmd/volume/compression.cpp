// vorn volume compression: how a volume's new blocks are compressed before
// upload. Shows the setting (one GET) or changes it (one PUT; --level alone
// reads the algorithm in effect first). A running appliance takes a change
// at its next start, so what it uses now is shown when the service knows.
#include <cstdint>
#include <memory>
#include <string>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volume/status.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kLong =
    "Every block is compressed before it is uploaded.\n"
    "\n"
    "  zstd     the default (level 3): fast, with a good ratio; higher levels shrink\n"
    "           the upload further and cost CPU on the computer running the appliance\n"
    "  deflate  the older, slower choice\n"
    "  off      blocks are uploaded as they are\n"
    "\n"
    "Levels: zstd 1-19, deflate 1-9. A change applies to new blocks from the\n"
    "appliance's next start; blocks already stored keep what they were written\n"
    "with and stay readable.";

}  // namespace

std::unique_ptr<command::Command> newVolumeCompressionCmd(app& a) {
  struct Options {
    std::string set;
    std::int64_t level = 0;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<command::Command>();
  c->use = "compression <volume>";
  c->shortHelp = "Show or set how a volume's new blocks are compressed before upload";
  c->longHelp = std::string(kLong);
  c->example =
      "  vorn volume compression photos\n"
      "  vorn volume compression photos --set zstd --level 9\n"
      "  vorn volume compression vmimages --set off";
  c->args = command::exactArgs(1);
  c->flags().addString("set", "", "", "zstd, deflate or off", &o->set);
  c->flags().addInt64("level", "", 0, "zstd 1-19, deflate 1-9 (omitted: the algorithm's default)", &o->level);
  c->run = [&a, o](command::Command& self, const command::Args& args) -> sys::Status {
    auto t = clientAndVolume(a, args[0]);
    if (!t) return fail(t.error());
    const std::string path = volPath(t->vol.ID, "/compression");
    const bool setGiven = self.changed("set"), levelGiven = self.changed("level");

    sys::Result<std::optional<json>> reply = std::nullopt;
    json asked = json::object();
    if (!setGiven && !levelGiven) {
      reply = readSetting(*t, path, "compression setting");
    } else {
      std::string algorithm = o->set;
      if (!setGiven) {
        // --level alone keeps the algorithm the volume has.
        auto current = readSetting(*t, path, "compression setting");
        if (!current) return fail(current.error());
        // A setting that names no algorithm is on zstd (its label reads
        // "zstd level 3"), so that is what a level alone keeps.
        algorithm = field(**current, "compression");
        if (algorithm.empty()) algorithm = "zstd";
      }
      json body = {{"compression", algorithm}};
      if (levelGiven) body["level"] = o->level;
      asked = body;
      asked["volume"] = t->vol.Name;
      reply = t->client->Put(path, body, changeOf(*t->client, t->vol.ID, t->vol.Name));
    }
    if (!reply) return fail(reply.error());

    // A change's answer that leaves the setting out is the setting asked.
    json m = text::objectOf(reply->value_or(json()));
    for (auto it = asked.begin(); it != asked.end(); ++it)
      if (memberOf(m, it.key()).is_null()) m[it.key()] = it.value();
    if (auto st = a.printer->PrintKV({{"volume", field(m, "volume")},
                                      {"compression", compressionLabel(memberOf(m, "compression"),
                                                                       memberOf(m, "level"))}},
                                     *reply);
        !st)
      return st;
    const json& inUse = memberOf(m, "in_use");
    if (inUse.is_object() && !inUse.empty()) {
      const std::string label = compressionLabel(memberOf(inUse, "compression"), memberOf(inUse, "level"));
      if (memberOf(m, "restart_needed") == json(true))
        a.printer->Notice(
            "the appliance still uses {} until it restarts (Restart appliance in the Vornvale app, or docker restart "
            "on its computer)",
            label);
      else
        a.printer->Notice("in use: {}", label);
    } else if (setGiven || levelGiven) {
      a.printer->Notice("{}", field(m, "applies"));
    }
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
