// vorn auth enroll-code: mint a one-time code (24 h) that signs another
// computer in.
#include <memory>
#include <string>
#include <utility>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/auth/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/url.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAuthEnrollCodeCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "enroll-code";
  c->shortHelp = "Mint a one-time code (24 h) that signs another computer in";
  auto label = std::make_shared<std::string>();
  c->flags().addString("label", "", "", "what the code is for (shown in the token list after use)", label.get());

  c->run = [&a, label](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return std::unexpected(std::move(client.error()));
    auto reply = (*client)->Post("/v1/auth/enroll-codes", json{{"label", *label}}, Shape::change());
    if (!reply) return std::unexpected(std::move(reply.error()));
    const json r = text::objectOf(*reply);
    if (field(r, "code").empty()) {
      notReturned(a, "the service made an enrolment code but returned none: run `vorn auth enroll-code` again, or "
                     "take a code from the Download page");
      if (a.printer->Format == output::Format::JSON) return a.printer->PrintJSON(*reply);
      return {};
    }
    return a.printer->Done(*reply,
                           "code: {}\nlink: {}\n(valid until {}, one use; on the other computer: vorn auth enroll "
                           "<code>, or open the link once Vornvale is installed)",
                           field(r, "code"), field(r, "link"), field(r, "expires_at"));
  };
  return c;
}

}  // namespace vorn::cmd
