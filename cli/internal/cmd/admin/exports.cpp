// vorn admin exports: the operator's side of customer copies. List every
// export job, create one for any tenant's volume (a preserved account's
// included), remove one with its files on the hub, set up a hub's public
// download endpoint, and mark a media order shipped.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volume/export.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

std::string jobPath(std::string_view id, std::string_view suffix = "") {
  return "/v1/admin/exports/" + seg(id) + std::string(suffix);
}

std::unique_ptr<command::Command> newListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List export jobs, newest first";
  c->example = "  vorn admin exports list\n  vorn admin exports list -o json";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Get("/v1/admin/exports");
    if (!reply) return fail(reply.error());
    std::vector<output::Row> rows;
    for (const json& j : objectsIn(*reply, "exports"))
      rows.push_back({field(j, "id"), field(j, "tenant"), field(j, "volume"), field(j, "state"), field(j, "scheme"),
                      field(j, "delivery"), field(j, "hub"), output::Bytes(j.value("bytes", json())),
                      field(j, "email"), field(j, "expires_at"), field(j, "link")});
    return a.printer->PrintTable(
        {"id", "tenant", "volume", "state", "scheme", "delivery", "hub", "size", "email", "expires", "link"}, rows,
        *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newCreateCmd(app& a) {
  struct options {
    std::string tenant, volume, email, delivery, medium, region, address;
  };
  auto o = std::make_shared<options>();
  auto c = std::make_unique<command::Command>();
  c->use = "create";
  c->shortHelp = "Prepare a copy of a tenant's volume (a preserved account included) and send the link to an address";
  c->longHelp =
      "Prepare a copy of a tenant's volume: for a request that came by mail, with the\n"
      "recovery key verified by hand, or for a media order you fulfil. With\n"
      "--delivery media the link is yours: \"vorn admin exports list\" shows it; it is\n"
      "not emailed to the customer.";
  c->example =
      "  vorn admin exports create --tenant t-000012 --volume backups --email ann@example.com\n"
      "  vorn admin exports create --tenant t-000012 --volume pics --delivery media --email ops@example.com";
  auto& f = c->flags();
  f.addString("tenant", "", "", "the tenant's bucket (t-000012)", &o->tenant);
  f.addString("volume", "", "", "volume name", &o->volume);
  f.addString("email", "", "", "where the link goes", &o->email);
  f.addString("delivery", "", "link", "link (emailed to the customer) or media (you download it and ship it)",
              &o->delivery);
  f.addString("medium", "", "", "media order: the medium key (see `vorn volume export --medium list`)", &o->medium);
  f.addString("region", "", "US", "media order: US, EU or other", &o->region);
  f.addString("address", "", "", "media order: postal address", &o->address);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    if (o->tenant.empty() || o->volume.empty() || o->email.empty())
      return fail(usage("--tenant, --volume and --email are required"));
    if (auto st = checkEmail(o->email); !st) return st;
    if (o->delivery != "link" && o->delivery != "media") return fail(usage("--delivery is link or media"));
    auto client = a.api(false);
    if (!client) return fail(client.error());
    json body = {{"tenant", o->tenant}, {"volume", o->volume}, {"email", o->email}, {"delivery", o->delivery}};
    if (o->delivery == "media") {
      body["medium"] = o->medium;
      body["region"] = o->region;
      body["address"] = o->address;
    }
    auto reply = (*client)->Post("/v1/admin/exports", body);
    if (!reply) return fail(reply.error());
    return printExportJob(a, *reply);
  };
  return c;
}

std::unique_ptr<command::Command> newRemoveCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "remove <id>";
  c->shortHelp = "Remove an export job and its files on the hub";
  c->example = "  vorn admin exports remove 12";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    if (auto st = checkID("export id", args[0]); !st) return st;
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Delete(jobPath(args[0]));
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "export {} removed", args[0]);
  };
  return c;
}

std::unique_ptr<command::Command> newSetupHubCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "setup-hub <hub name>";
  c->shortHelp = "Configure a hub's HTTPS download endpoint for its public name (certificate from Let's Encrypt)";
  c->longHelp =
      "Run export-setup on the hub. Its web server then serves /x/<token>/<file>\n"
      "from /srv/export/public under the hub's address, and nothing else. This is\n"
      "done once per hub; a hub built from the current paste blocks has it already.\n"
      "The hub needs ports 80 and 443 reachable from the internet.";
  c->example = "  vorn admin exports setup-hub hub-a";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Post("/v1/admin/exports/setup-hub", json{{"hub", args[0]}});
    if (!reply) return fail(reply.error());
    const json r = text::objectOf(*reply);
    return a.printer->Done(*reply, "{} serves export downloads at https://{}/x/... ({})", args[0], field(r, "address"),
                           field(r, "output"));
  };
  return c;
}

std::unique_ptr<command::Command> newShipCmd(app& a) {
  auto tracking = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "ship <id>";
  c->shortHelp =
      "A media order is posted: record the tracking number, email the customer how to open it, drop the staged files";
  c->example = "  vorn admin exports ship 12 --tracking 1Z999AA10123456784";
  c->args = command::exactArgs(1);
  c->flags().addString("tracking", "", "", "the carrier's tracking number", tracking.get());
  c->run = [&a, tracking](command::Command&, const command::Args& args) -> sys::Status {
    if (auto st = checkID("export id", args[0]); !st) return st;
    std::string number(text::trimSpace(*tracking));
    if (number.size() < 3) return fail(usage("--tracking is required"));
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Post(jobPath(args[0], "/ship"), json{{"tracking", number}});
    if (!reply) return fail(reply.error());
    if (auto st = printExportJob(a, *reply); !st) return st;
    // JSON output is the one document, the job.
    if (a.printer->Format == output::Format::JSON) return {};
    return a.printer->Done(nullptr,
                           "export {} shipped; the customer has the tracking number and the opening steps by email",
                           args[0]);
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newAdminExportsCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "exports";
  c->shortHelp = "Export downloads: list, create for any tenant, remove, set up a hub's endpoint";
  c->addCommand([&a] { return newListCmd(a); });
  c->addCommand([&a] { return newCreateCmd(a); });
  c->addCommand([&a] { return newRemoveCmd(a); });
  c->addCommand([&a] { return newSetupHubCmd(a); });
  c->addCommand([&a] { return newShipCmd(a); });
  return c;
}

}  // namespace vorn::cmd
