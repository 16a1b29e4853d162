// vorn admin exports create: prepare a copy of a tenant's volume (a preserved
// account included) and send the link to an address.
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/exports/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volume/export.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminExportsCreateCmd(app& a) {
  struct Options {
    std::string tenant, volume, email, delivery, medium, region, address;
  };
  auto o = std::make_shared<Options>();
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
      return sys::fail(usage("--tenant, --volume and --email are required"));
    if (auto st = checkEmail(o->email); !st) return st;
    if (o->delivery != "link" && o->delivery != "media") return sys::fail(usage("--delivery is link or media"));
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    json body = {{"tenant", o->tenant}, {"volume", o->volume}, {"email", o->email}, {"delivery", o->delivery}};
    if (o->delivery == "media") {
      body["medium"] = o->medium;
      body["region"] = o->region;
      body["address"] = o->address;
    }
    auto reply = (*client)->Post("/v1/admin/exports", body, Shape::change());
    if (!reply) return sys::fail(reply.error());
    return printExportJob(a, *reply, body);
  };
  return c;
}

}  // namespace vorn::cmd
