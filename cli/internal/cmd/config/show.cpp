// vorn config show: show the effective settings (token masked).
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/cmd/config/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newConfigShowCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "show";
  c->shortHelp = "Show the effective settings (token masked)";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto r = a.resolve();
    if (!r) return sys::fail(r.error());
    const config::Resolved& res = **r;
    std::string token = maskToken(res.Token);
    if (a.printer->Format == output::Format::JSON) {
      nlohmann::ordered_json j = {{"file", config::Path()},       {"profile", res.Name},
                                  {"api_base", res.APIBase},      {"download_base", res.DownloadBase},
                                  {"token", token},               {"token_source", res.Source},
                                  {"ca_cert", res.CACert},        {"insecure", res.Insecure}};
      return a.printer->PrintJSON(j);
    }
    return a.printer->PrintKV({
        {"file", config::Path()},
        {"profile", res.Name},
        {"api_base", res.APIBase},
        {"download_base", res.DownloadBase},
        {"token", fmt::format("{} (from {})", token, res.Source)},
        {"ca_cert", res.CACert},
        {"insecure", res.Insecure ? "yes" : "no"},
    });
  };
  return c;
}

}  // namespace vorn::cmd
