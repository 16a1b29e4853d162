// vorn admin hubs promote, demote, accept-deletions, poll, rescan,
// onboard-revoke, enable (one family: POST /v1/admin/hubs/<id>/<action>),
// promote-status, set-address and remove. The drastic ones ask first; a
// question comes before anything is sent.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/cmd/admin/hubs.hpp"
#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// One member of the action family.
struct hubAction {
  std::string name;     // the path's last segment
  std::string message;  // the success line, "{}" for the hub as typed
  // The question asked before anything is sent (the hub as typed), if any;
  // it may refuse first (a usage error).
  std::function<sys::Result<std::optional<std::string>>(const std::string& hub)> question;
  // The request body; without one the body is the JSON null.
  std::function<json()> body;
};

command::Handler hubActionHandler(app& a, hubAction action) {
  return [&a, action = std::move(action)](command::Command&, const command::Args& args) -> sys::Status {
    const std::string& ref = args[0];
    if (action.question) {
      auto question = action.question(ref);
      if (!question) return fail(question.error());
      if (*question)
        if (auto st = a.confirm(**question); !st) return st;
    }
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto id = resolveHub(apiOf(**client), ref);
    if (!id) return fail(id.error());
    auto reply = (*client)->Post(hubPath(*id, "/" + action.name), action.body ? action.body() : json(nullptr));
    if (!reply) return fail(reply.error());
    const json r = text::objectOf(reply->value_or(json()));
    if (auto it = r.find("output"); it != r.end() && !it->is_null()) return textResult(a, *reply);
    if (action.name == "poll") {
      const std::string detail = field(r, "detail");
      if (!detail.empty()) return a.printer->Done(*reply, "polled {}: {}", ref, detail);
    }
    return a.printer->Done(*reply, fmt::runtime(action.message), ref);
  };
}

std::unique_ptr<command::Command> actionCmd(std::string_view shortHelp, std::string_view example, app& a,
                                            hubAction action) {
  auto c = std::make_unique<command::Command>();
  c->use = action.name + " <hub>";
  c->shortHelp = std::string(shortHelp);
  c->example = std::string(example);
  c->args = command::exactArgs(1);
  c->run = hubActionHandler(a, std::move(action));
  return c;
}

auto ask(std::string format) {
  return [format = std::move(format)](const std::string& hub) -> sys::Result<std::optional<std::string>> {
    return std::optional(fmt::format(fmt::runtime(format), hub));
  };
}

std::unique_ptr<command::Command> newPromoteCmd(app& a) {
  auto acceptLag = std::make_shared<std::int64_t>(0);
  auto c = actionCmd("Make a replica the primary (planned failover or DR)",
                     "  vorn admin hubs promote hub-b\n"
                     "  vorn admin hubs promote hub-b --accept-lag 120   # disaster recovery: accept up to 120 s of "
                     "lost writes",
                     a,
                     {"promote", "promotion of {} started; follow with `vorn admin hubs promote-status`",
                      ask("Promote {} to primary? Every appliance repoints to it."), [acceptLag] {
                        json body = json::object();
                        if (*acceptLag > 0) body["accept_lag_s"] = *acceptLag;
                        return body;
                      }});
  c->flags().addInt64("accept-lag", "", 0, "accept a replica this many seconds behind (disaster recovery)",
                      acceptLag.get());
  return c;
}

std::unique_ptr<command::Command> newDemoteCmd(app& a) {
  auto peer = std::make_shared<std::string>();
  auto c = actionCmd("Turn a former primary into a replica of --peer",
                     "  vorn admin hubs demote hub-a --peer hub-b.example.com", a,
                     {"demote", "demoted {}",
                      [peer](const std::string& hub) -> sys::Result<std::optional<std::string>> {
                        if (peer->empty()) return fail(usage("--peer is required"));
                        if (!checkHostAddress(*peer))
                          return fail(usage(fmt::format("--peer {}: a hostname or IP address", text::quote(*peer))));
                        return std::optional(fmt::format("Demote {} to a replica of {}?", hub, *peer));
                      },
                      [peer] { return json{{"peer_host", *peer}}; }});
  c->flags().addString("peer", "", "", "the current primary's host (required)", peer.get());
  return c;
}

constexpr std::string_view kAcceptDeletionsLong =
    "Let a replica's next data pass mirror a primary that shrank, for one pass.\n"
    "\n"
    "A replica refuses a data pass that would delete more than a quarter of what\n"
    "it holds (its delete guard), so a wiped primary is not mirrored within\n"
    "minutes. When the primary really did shrink (a purge, big volumes deleted,\n"
    "an account reset), every pass since is refused and \"replication\" shows the\n"
    "pass FAILED with the delete guard's count. This accepts that for one pass\n"
    "only: the replica mirrors the primary's deletions now, and the guard is back\n"
    "for the pass after. Nothing is deleted on the primary.";

std::unique_ptr<command::Command> newAcceptDeletionsCmd(app& a) {
  auto c = actionCmd("Let a replica's next data pass mirror a primary that shrank (one pass)",
                     "  vorn admin hubs accept-deletions hub-b --yes", a,
                     {"accept-deletions", "accepted deletions on {}",
                      ask("Let {}'s next data pass delete whatever the primary no longer has?"), nullptr});
  c->longHelp = std::string(kAcceptDeletionsLong);
  return c;
}

std::unique_ptr<command::Command> newEnableCmd(app& a) {
  auto off = std::make_shared<bool>(false);
  auto c = actionCmd("Enable or disable a hub for placement",
                     "  vorn admin hubs enable hub-b\n"
                     "  vorn admin hubs enable hub-b --off",
                     a, {"enable", "updated {}", nullptr, [off] { return json{{"enabled", !*off}}; }});
  c->flags().addBool("off", "", false, "disable instead of enable", off.get());
  return c;
}

// ---------------------------------------------------------------- promote-status

std::unique_ptr<command::Command> newPromoteStatusCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "promote-status";
  c->shortHelp = "Show the promotion in progress (or the last one)";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Get("/v1/admin/hubs/promote-status");
    if (!reply) return fail(reply.error());
    return a.printer->PrintKV(kvFromMap(text::objectOf(reply->value_or(json()))), *reply);
  };
  return c;
}

// ---------------------------------------------------------------- set-address

std::unique_ptr<command::Command> newSetAddressCmd(app& a) {
  auto fingerprint = std::make_shared<std::string>();
  auto c = std::make_unique<command::Command>();
  c->use = "set-address <hub> <address>";
  c->shortHelp = "Move a hub to a new address (scan first; the fingerprint must match)";
  c->longHelp =
      "Move a hub to a new address and re-pin its SSH host key there. With\n"
      "--fingerprint (from \"vorn admin hubs scan\") that key is pinned; without it\n"
      "the new address is scanned and its key shown, to be confirmed at a\n"
      "terminal (--yes does not answer this question).";
  c->example =
      "  vorn admin hubs set-address hub-b 192.0.2.20     # scans, asks, moves\n"
      "  vorn admin hubs set-address hub-b 192.0.2.20 --fingerprint SHA256:...";
  c->args = command::exactArgs(2);
  c->flags().addString("fingerprint", "", "", "expected SSH host key fingerprint at the new address (from scan)",
                       fingerprint.get());
  c->run = [&a, fingerprint](command::Command& self, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    const std::string &hub = args[0], &address = args[1];
    if (auto st = checkHostAddress(address); !st) return st;
    auto id = resolveHub(apiOf(**client), hub);
    if (!id) return fail(id.error());
    auto pinned = pinnedFingerprint(a, **client, self.changed("fingerprint"), *fingerprint, address, 22,
                                    [&](const std::string& key) {
                                      return fmt::format("Move {} to {}, whose SSH key is {}?", hub, address, key);
                                    });
    if (!pinned) return fail(pinned.error());
    auto reply = (*client)->Post(hubPath(*id, "/address"), json{{"address", address}, {"fingerprint", *pinned}});
    if (!reply) return fail(reply.error());
    return a.printer->Done(*reply, "{} moved to {} and re-pinned", hub, address);
  };
  return c;
}

// ---------------------------------------------------------------- remove

std::unique_ptr<command::Command> newRemoveCmd(app& a) {
  struct options {
    bool force = false, wipe = false;
  };
  auto o = std::make_shared<options>();
  auto c = std::make_unique<command::Command>();
  c->use = "remove <hub>";
  c->shortHelp = "Decommission a hub";
  c->example =
      "  vorn admin hubs remove hub-c --yes\n"
      "  vorn admin hubs remove hub-c --force --wipe";
  c->args = command::exactArgs(1);
  c->flags().addBool("force", "", false, "remove even if the hub cannot be reached", &o->force);
  c->flags().addBool("wipe", "", false, "also wipe the hub's data", &o->wipe);
  c->run = [&a, o](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto id = resolveHub(apiOf(**client), args[0]);
    if (!id) return fail(id.error());
    if (auto st = a.confirm(fmt::format("Remove hub {}?", args[0])); !st) return st;
    api::Query query;
    if (o->force) query.emplace_back("force", "1");
    if (o->wipe) query.emplace_back("wipe", "1");
    auto reply = (*client)->Delete(hubPath(*id), query);
    if (!reply) return fail(reply.error());
    if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(*reply);
    const json r = text::objectOf(reply->value_or(json()));
    if (auto it = r.find("steps"); it != r.end() && it->is_array()) {
      std::string lines;
      for (const auto& step : *it) lines += output::Str(step) + "\n";
      output::Write(a.out, lines);
    }
    return {};
  };
  return c;
}

}  // namespace

std::unique_ptr<command::Command> newAdminHubsPromoteCmd(app& a) { return newPromoteCmd(a); }
std::unique_ptr<command::Command> newAdminHubsPromoteStatusCmd(app& a) { return newPromoteStatusCmd(a); }
std::unique_ptr<command::Command> newAdminHubsDemoteCmd(app& a) { return newDemoteCmd(a); }
std::unique_ptr<command::Command> newAdminHubsAcceptDeletionsCmd(app& a) { return newAcceptDeletionsCmd(a); }
std::unique_ptr<command::Command> newAdminHubsPollCmd(app& a) {
  return actionCmd("Poll a hub's health now", "  vorn admin hubs poll hub-b", a, {"poll", "polled {}", nullptr, nullptr});
}
std::unique_ptr<command::Command> newAdminHubsRescanCmd(app& a) {
  return actionCmd("Re-read a hub's SSH host key", "  vorn admin hubs rescan hub-b", a,
                   {"rescan", "rescanned {}", nullptr, nullptr});
}
std::unique_ptr<command::Command> newAdminHubsOnboardRevokeCmd(app& a) {
  return actionCmd("Revoke a hub's onboarding key on the primary", "  vorn admin hubs onboard-revoke hub-b", a,
                   {"onboard-revoke", "revoked onboarding key for {}", nullptr, nullptr});
}
std::unique_ptr<command::Command> newAdminHubsEnableCmd(app& a) { return newEnableCmd(a); }
std::unique_ptr<command::Command> newAdminHubsSetAddressCmd(app& a) { return newSetAddressCmd(a); }
std::unique_ptr<command::Command> newAdminHubsRemoveCmd(app& a) { return newRemoveCmd(a); }

}  // namespace vorn::cmd
