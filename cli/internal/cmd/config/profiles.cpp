// vorn config profiles: list profiles.
#include <memory>
#include <string>

#include "cli/internal/cmd/config/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newConfigProfilesCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "profiles";
  c->shortHelp = "List profiles";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto file = config::Load();
    if (!file) return sys::fail(file.error());
    std::string current = file->Current.empty() ? "default" : file->Current;
    std::vector<output::Row> rows;
    rows.push_back({"default", file->APIBase, maskToken(file->Token), current == "default" ? "*" : ""});
    for (const auto& [name, p] : file->Profiles)  // std::map: ascending byte order
      rows.push_back({name, p.APIBase, maskToken(p.Token), current == name ? "*" : ""});
    return a.printer->PrintTable({"name", "api_base", "token", "current"}, rows);
  };
  return c;
}

}  // namespace vorn::cmd
