// vorn update replaces this program with the newest signed release (or,
// with --check, only says whether there is one).
#include "cli/internal/cmd/update.hpp"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/uninstall.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/sys/host.hpp"
#include "cli/internal/update/client.hpp"
#include "cli/internal/update/install.hpp"
#include "cli/internal/update/version.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kUpdateLong =
    "Download the newest release for this platform, verify its signed checksums\n"
    "and replace this binary in place.\n"
    "\n"
    "An install made with a package manager is updated by that package manager:\n"
    "the command prints what to run instead (--force replaces the binary anyway).\n"
    "\n"
    "Releases come from the profile's download_base (by default the hosted\n"
    "service's download server). A self-hosted manager sets its own download base\n"
    "and its own signing key (config key update_pubkey).";

// The update advice of an install channel; empty for a standalone install.
std::string updateAdvice(const std::string& channel) {
  // The channel text must match exactly. An unlisted channel falls through to the empty advice,
  // which the command below treats as an install it may replace itself.
  if (channel == "homebrew") return "brew update && brew upgrade vorn";
  if (channel == "Vornvale app")
    return "install the latest Vornvale app (it carries this command): " + update::DesktopInstallerURL();
  return {};
}

}  // namespace

// The separator goes in front of each element except the first, so {"a", "b"} with ", " gives "a,
// b", one element comes back unchanged and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); i++) s += (i ? std::string(sep) : "") + v[i];
  return s;
}

// The address and the key both come from the resolved profile, so a self-hosted profile is asked
// at its own server and checked against its own key.
update::Client releaseClient(const app& a, const config::Resolved& res, std::chrono::seconds timeout) {
  return update::Client{.Timeout = timeout, .DownloadBase = res.DownloadBase, .PubKey = res.UpdatePubKey(),
                        .UserAgent = a.userAgent()};
}

std::unique_ptr<command::Command> newUpdateCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "update";
  c->shortHelp = "Update vorn to the newest release";
  c->longHelp = std::string(kUpdateLong);
  c->example =
      "  vorn update --check\n"
      "  vorn update\n"
      "  sudo vorn update     # a system-wide install in /usr/local/bin only";
  struct Opts {
    bool check = false, force = false;
  };
  // The flags store raw pointers into this object, and the run closure holds a shared reference to
  // it. That keeps the two fields alive after this function returns, for as long as the command
  // keeps its closure. The app is captured by reference and must outlive the command.
  auto o = std::make_shared<Opts>();
  c->flags().addBool("check", "", false, "only report whether a newer release exists", &o->check);
  c->flags().addBool("force", "", false,
                     "replace the binary even if a package manager installed it, or the version is not newer", &o->force);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    auto res = a.resolve();
    if (!res) return fail(res.error());
    auto exe = update::ExePath();
    if (!exe) return fail(exe.error());
    std::string channel = update::DetectChannel(*exe);
    // The same client fetches the release index and then the whole program, hence the long limit
    // of 300 seconds.
    update::Client client = releaseClient(a, **res, std::chrono::seconds(300));

    std::string advice = updateAdvice(channel);
    // This refusal comes before any request to the server. --check passes because it replaces
    // nothing, and --force passes because the user asked for the replacement; otherwise the
    // command ends with exit code 5 and the advice.
    if (!advice.empty() && !o->force && !o->check)
      return fail(exitError::make(5, fmt::format("this vorn was installed with {}; update it with:\n  {}\n(or `vorn "
                                                 "update --force` to replace the binary anyway)",
                                                 channel, advice)));

    auto m = client.Latest();
    if (!m) return fail(m.error());
    const std::string& current = a.build.Version;
    bool newer = update::Newer(current, m->Version);
    // A list of pairs that each start with a string becomes a JSON object, and ordered_json keeps
    // the keys in this order. A release without notes gives an empty notes_url, so the key is
    // present either way.
    nlohmann::ordered_json result = {{"current", current},          {"latest", m->Version},
                                     {"update_available", newer},   {"channel", channel},
                                     {"path", *exe},                {"released", m->Released},
                                     {"notes_url", m->Notes.value_or("")}};

    // Each path in this block returns, so --check never reaches the download or the replacement.
    // Its JSON has no "updated" key, as that is set only further down.
    if (o->check) {
      if (a.printer->Format == output::Format::JSON) return a.printer->PrintJSON(result);
      // The index is not signed: its version reaches the terminal escaped.
      const std::string latest = output::Escape(m->Version);
      if (!newer) return output::Write(a.out, fmt::format("vorn {} is the newest release\n", current));
      if (!advice.empty())
        return output::Write(
            a.out, fmt::format("vorn {} is available (you have {}); update with: {}\n", latest, current, advice));
      return output::Write(a.out,
                           fmt::format("vorn {} is available (you have {}); run `vorn update`\n", latest, current));
    }

    // With --force the run goes on even when the index names the same or an older version.
    if (!newer && !o->force) {
      result["updated"] = false;
      return a.printer->Done(result, "already the newest release ({})", current);
    }
    // Tested before the download, so an install folder that cannot be written ends the command
    // without fetching the program first.
    if (auto st = update::CheckWritable(*exe); !st) return st;
    a.printer->Notice("replacing {}", *exe);
    a.printer->Notice("downloading vorn {} for {} …", m->Version, sys::kPlatform);
    auto program = client.Fetch(*m);
    if (!program) return fail(program.error());
    // The index is not signed, the program is: the program must be the
    // version the index names. An older release served under a newer number
    // is refused; served under its own, it is not newer and needs --force.
    if (auto st = update::Replace(*exe, *program,
                                  [&](const std::string& candidate) {
                                    // The candidate is compared with the version taken from the
                                    // index earlier in this run. A failure here comes back through
                                    // Replace and ends the command before anything is reported as
                                    // updated.
                                    return update::CheckCandidate(candidate, m->Version);
                                  });
        !st)
      return st;
    for (const auto& other : update::OthersOnPath(*exe))
      a.printer->Notice("note: another vorn at {} is not updated by this (remove it, or run its own `vorn update`)",
                        other);

    // Reached only once Replace has succeeded; the steps after it add to the report and do not
    // undo the replacement.
    result["updated"] = true;
    // Must follow the replacement: the completion text is produced by running the program at this
    // path, which by now is the new release.
    auto refreshed = refreshCompletions(*exe);
    // An empty list is written as null, not as [], so a JSON reader has to accept both null and an
    // array.
    result["completions_refreshed"] = refreshed.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(refreshed);
    if (auto st = a.printer->Done(result, "updated {} → vorn {} ({})", current, m->Version, *exe); !st) return st;
    if (!refreshed.empty())
      a.printer->Notice("refreshed completion: {} (open a new terminal to pick it up)", joined(refreshed, ", "));
    for (const auto& hint : completionHints()) a.printer->Notice("note: {}", hint);
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
