// vorn config: look at and edit the profiles file without an editor. No
// subcommand talks to the control plane or needs a token.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/cmd/config/config.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"

namespace vorn::cmd {
namespace {

using sys::fail;

constexpr std::string_view kKeys = "api_base, download_base, ca_cert, insecure, token, update_pubkey";

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& ch : r)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return r;
}

bool isDefault(std::string_view name) { return name.empty() || name == "default"; }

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
    std::string v = lower(value);
    p.Insecure = value == "1" || v == "true" || v == "yes";
  } else if (key == "token") {
    p.Token = value;
  } else if (key == "update_pubkey") {
    p.UpdateKey = value;
  } else {
    return fail(usage(fmt::format("unknown key {} ({})", key, kKeys)));
  }
  return {};
}

std::unique_ptr<command::Command> newConfigShowCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "show";
  c->shortHelp = "Show the effective settings (token masked)";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto r = a.resolve();
    if (!r) return fail(r.error());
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

std::unique_ptr<command::Command> newConfigSetCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "set <key> <value>";
  c->shortHelp = "Set a key in the current (or --profile) profile";
  c->args = command::exactArgs(2);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto file = config::Load();
    if (!file) return fail(file.error());
    std::string target = !a.g.profile.empty() ? a.g.profile : file->Current;
    config::Profile p = file->Get(target).value_or(config::Profile{});
    std::string key = lower(args[0]);
    if (auto st = setKey(p, key, args[1]); !st) return st;
    file->Set(target, p);
    if (auto st = config::Save(*file); !st) return st;
    return a.printer->Done({}, "set {} in profile {}", key, target.empty() ? "default" : target);
  };
  return c;
}

std::unique_ptr<command::Command> newConfigUseCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "use <profile>";
  c->shortHelp = "Make a profile the default for every command";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    const std::string& name = args[0];
    auto file = config::Load();
    if (!file) return fail(file.error());
    if (!isDefault(name) && !file->Profiles.contains(name)) return fail(exitError::make(4, "no profile " + name));
    file->Current = isDefault(name) ? "" : name;
    if (auto st = config::Save(*file); !st) return st;
    return a.printer->Done({}, "now using profile {}", name);
  };
  return c;
}

std::unique_ptr<command::Command> newConfigProfilesCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "profiles";
  c->shortHelp = "List profiles";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto file = config::Load();
    if (!file) return fail(file.error());
    std::string current = file->Current.empty() ? "default" : file->Current;
    std::vector<output::Row> rows;
    rows.push_back({"default", file->APIBase, maskToken(file->Token), current == "default" ? "*" : ""});
    for (const auto& [name, p] : file->Profiles)  // std::map: ascending byte order
      rows.push_back({name, p.APIBase, maskToken(p.Token), current == name ? "*" : ""});
    return a.printer->PrintTable({"name", "api_base", "token", "current"}, rows);
  };
  return c;
}

std::unique_ptr<command::Command> newConfigDeleteCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "delete <profile>";
  c->shortHelp = "Remove a profile";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto file = config::Load();
    if (!file) return fail(file.error());
    file->Delete(args[0]);
    if (auto st = config::Save(*file); !st) return st;
    return a.printer->Done({}, "removed profile {}", args[0]);
  };
  return c;
}

std::unique_ptr<command::Command> newConfigPathCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "path";
  c->shortHelp = "Print the config file path";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    std::string line = config::Path() + "\n";
    if (std::fwrite(line.data(), 1, line.size(), a.out) != line.size() || std::fflush(a.out) != 0)
      return fail(sys::errnoError("write", errno));
    return {};
  };
  return c;
}

}  // namespace

std::string maskToken(std::string_view token) {
  if (token.empty()) return "(none)";
  if (token.size() <= 10) return "****";
  // Never more than a quarter of the token: a short one shows only its start.
  if (token.size() < 40) return std::string(token.substr(0, std::min<std::size_t>(4, token.size() / 4))) + "…";
  return std::string(token.substr(0, 6)) + "…" + std::string(token.substr(token.size() - 4));
}

std::unique_ptr<command::Command> newConfigCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "config";
  c->shortHelp = "Show and edit the config file and its profiles";
  c->longHelp = fmt::format(
      "Show and edit the config file ({}) and its profiles.\n"
      "\n"
      "Named profiles hold the settings of other control planes, for example a\n"
      "self-hosted manager next to the hosted service. Choose one with --profile,\n"
      "VORN_PROFILE, or \"vorn config use <name>\" for every command.\n"
      "\n"
      "Keys: {}",
      config::Path(), kKeys);
  c->example =
      "  vorn config show\n"
      "  vorn --profile corp config set api_base https://manager.corp.example\n"
      "  vorn --profile corp config set ca_cert /etc/ssl/corp-ca.pem\n"
      "  vorn config use corp\n"
      "  vorn config profiles";
  c->addCommand([&a] { return newConfigShowCmd(a); });
  c->addCommand([&a] { return newConfigSetCmd(a); });
  c->addCommand([&a] { return newConfigUseCmd(a); });
  c->addCommand([&a] { return newConfigProfilesCmd(a); });
  c->addCommand([&a] { return newConfigDeleteCmd(a); });
  c->addCommand([&a] { return newConfigPathCmd(a); });
  return c;
}

}  // namespace vorn::cmd
