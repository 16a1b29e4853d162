// vorn version tells which build runs, where, how it was installed, and with
// --check the newest release and the service's build.
#include "cli/internal/cmd/version.hpp"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/update.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/sys/host.hpp"
#include "cli/internal/update/client.hpp"
#include "cli/internal/update/install.hpp"
#include "cli/internal/update/version.hpp"

namespace vorn::cmd {

// Builds the `version` command, whose run collects its facts twice, as members of a JSON object
// and as labelled rows, and passes both to PrintKV at the end. The build and install facts come
// first; with --check, the newest release and then the API's build are added. Without --check,
// table format takes a shortcut and writes a single line instead. Under --check, a failed
// a.resolve() ends the command, while a failed release lookup or version request only changes what
// is shown.
std::unique_ptr<command::Command> newVersionCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "version";
  c->shortHelp = "Show the CLI version (and, with --check, the newest release and the API build)";
  c->example =
      "  vorn version\n"
      "  vorn version --check\n"
      "  vorn version -o json | jq -r .version";
  // Shared, because run outlives this function: the flag is bound to the raw pointer, and the copy
  // captured by run keeps the bool alive.
  auto check = std::make_shared<bool>(false);
  c->flags().addBool("check", "", false, "also look up the newest release and the API build", check.get());
  c->run = [&a, check](command::Command&, const command::Args&) -> sys::Status {
    const BuildInfo& b = a.build;
    // An unknown executable path becomes "", and the search for other copies is then skipped.
    std::string path = update::ExePath().value_or("");
    std::string channel = update::DetectChannel(path);
    auto others = path.empty() ? std::vector<std::string>{} : update::OthersOnPath(path);

    // ordered_json keeps the members in the order written here; plain json would sort them by
    // name.
    nlohmann::ordered_json obj = {{"version", b.Version},       {"commit", b.Commit}, {"built", b.Date},
                                  {"platform", sys::kPlatform}, {"path", path},       {"channel", channel}};
    std::vector<output::KV> rows = {{"vorn", b.Version},
                                    {"commit", b.Commit},
                                    {"built", b.Date},
                                    {"platform", std::string(sys::kPlatform)},
                                    {"path", path},
                                    {"installed via", channel}};
    // others_on_path is left out when there are none, so a script must read a missing member as an
    // empty list.
    if (!others.empty()) {
      obj["others_on_path"] = others;
      rows.push_back({"also on PATH", joined(others, ", ")});
    }

    if (*check) {
      auto res = a.resolve();
      // Returning here prints nothing at all, not even the build facts already collected.
      if (!res) return sys::fail(res.error());
      update::Client client = releaseClient(a, **res, std::chrono::seconds(20));
      if (auto m = client.Latest()) {
        bool newer = update::Newer(b.Version, m->Version);
        obj["latest"] = m->Version;
        obj["update_available"] = newer;
        rows.push_back({"latest", fmt::format("{} ({})", m->Version,
                                              newer ? "UPDATE AVAILABLE: run `vorn update`" : "up to date")});
      } else {
        // The error goes into the row only: the JSON object then has neither latest nor
        // update_available.
        rows.push_back({"latest", "unknown: " + m.error().text()});
      }
      // Without a client the API part is skipped silently, with no row and no member.
      if (auto api = a.api(true)) {
        auto reply = (*api)->Get("/v1/version", {}, api::Shape::object({{"build", api::Type::Text}}));
        if (reply) {
          nlohmann::json v = reply->value_or(nlohmann::json());
          // Dumping and parsing again turns plain json into the ordered type that obj holds.
          obj["api"] = nlohmann::ordered_json::parse(v.dump());
          nlohmann::json build = v.is_object() && v.contains("build") ? v["build"] : nlohmann::json();
          rows.push_back({"api", fmt::format("{} build {}", (*api)->Base(), output::Str(build))});
        } else {
          // As with the release, a failed request leaves the JSON object without its member.
          rows.push_back({"api", (*api)->Base() + ": " + reply.error().text()});
        }
      }
    }

    // This short form drops the path, the channel and the other copies on PATH; another output
    // format or --check shows them.
    if (a.printer->Format == output::Format::Table && !*check) {
      return output::Write(a.out,
                           fmt::format("vorn {} ({}, {}, built {})\n", b.Version, b.Commit, sys::kPlatform, b.Date));
    }
    return a.printer->PrintKV(rows, obj);
  };
  return c;
}

}  // namespace vorn::cmd
