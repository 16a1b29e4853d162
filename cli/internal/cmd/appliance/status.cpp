// vorn appliance status: show the appliance's identity and whether it is
// online.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/appliance/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volume/common.hpp"
#include "cli/internal/cmd/volume/status.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newApplianceStatusCmd(app& a, std::shared_ptr<std::string> os) {
  auto c = std::make_unique<command::Command>();
  c->use = "status <volume>";
  c->shortHelp = "Show the appliance's identity and whether it is online";
  c->example = "  vorn appliance status backups";
  c->args = command::exactArgs(1);
  c->flags().addString("os", "", "", "linux, macos or windows (default: this computer)", os.get());
  c->run = [&a, os](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    api::Query query;
    if (!os->empty()) {
      auto name = hostOS(*os);
      if (!name) return sys::fail(name.error());
      query.emplace_back("os", *name);
    }
    ListKeeper lookups(**client);
    auto v = resolveVolume(lookups, args[0]);
    if (!v) return sys::fail(v.error());
    auto reply = (*client)->Get(volPath(v->ID, "/appliance"), query, Shape::lenient());
    if (!reply) return sys::fail(reply.error());
    // An appliance the list gives another volume is not shown as this
    // one's, in any form, as a status of another volume is not.
    if (std::string other = applianceOfAnother(lookups.list(), v->ID, v->Name, reply->value_or(json()));
        !other.empty())
      return sys::fail(other + "; it is not shown as this volume's");
    if (a.printer->Format != output::Format::Table) return printStatus(a, reply->value_or(json()), false);

    const json m = text::objectOf(reply->value_or(json()));
    const json& identity = memberOf(m, "identity");
    json state = text::objectOf(m, "state");
    state["identity"] = identity;
    std::vector<output::KV> rows = {{"Volume", v->Name}};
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

}  // namespace vorn::cmd
