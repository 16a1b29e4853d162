// vorn config set: set a key in the current (or --profile) profile.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/config/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/config/switch.hpp"
#include "cli/internal/config/update.hpp"
#include "cli/internal/text/ascii.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// Sets one key of p from the user's value; a usage error for an unknown key
// or a refused URL.
sys::Status setKey(config::Profile& p, const std::string& key, const std::string& value) {
  if (key == "api_base" || key == "api") {
    auto url = checkURL("api_base", value);
    if (!url) return fail(url.error());
    p.APIBase = *url;
  } else if (key == "download_base") {
    auto url = checkURL("download_base", value);
    if (!url) return fail(url.error());
    p.DownloadBase = *url;
  } else if (key == "ca_cert") {
    p.CACert = value;
  } else if (key == "insecure") {
    auto on = config::readSwitch("insecure", value);
    if (!on) return fail(usage(on.error().text()));
    p.Insecure = *on;
  } else if (key == "token") {
    p.Token = value;
  } else if (key == "update_pubkey") {
    p.UpdateKey = value;
  } else {
    return fail(usage(fmt::format("unknown key {} ({})", key, kKeys)));
  }
  return {};
}

}  // namespace

std::unique_ptr<command::Command> newConfigSetCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "set <key> <value>";
  c->shortHelp = "Set a key in the current (or --profile) profile";
  c->args = command::exactArgs(2);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    std::string key = text::asciiLower(args[0]);
    std::string target;
    auto saved = config::Update([&](config::File& file) -> sys::Status {
      target = !a.g.profile.empty() ? a.g.profile : file.Current;
      config::Profile p = file.Get(target).value_or(config::Profile{});
      if (auto st = setKey(p, key, args[1]); !st) return st;
      file.Set(target, p);
      return {};
    });
    if (!saved) return fail(saved.error());
    return a.printer->Done({}, "set {} in profile {}", key, target.empty() ? "default" : target);
  };
  return c;
}

}  // namespace vorn::cmd
