// vorn admin exports ship: a media order is posted: record the tracking
// number, email the customer how to open it, drop the staged files.
#include <memory>
#include <string>

#include "cli/internal/cmd/admin/exports/common.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volume/export.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAdminExportsShipCmd(app& a) {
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
    if (number.size() < 3) return sys::fail(usage("--tracking is required"));
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    const json body = {{"tracking", number}};
    auto reply = (*client)->Post(jobPath(args[0], "/ship"), body, Shape::change());
    if (!reply) return sys::fail(reply.error());
    if (auto st = printExportJob(a, *reply, body); !st) return st;
    // JSON output is the one document, the job.
    if (a.printer->Format == output::Format::JSON) return {};
    return a.printer->Done(nullptr,
                           "export {} shipped; the customer has the tracking number and the opening steps by email",
                           args[0]);
  };
  return c;
}

}  // namespace vorn::cmd
