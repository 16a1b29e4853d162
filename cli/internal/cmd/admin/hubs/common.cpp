// vorn admin hubs: the pieces its commands share: the hub lookup, the action
// family, the bootstrap client and the host key pinning.
#include "cli/internal/cmd/admin/hubs/common.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/apiclient.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/id.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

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
    // Done unless the answer says no; its words, when it has any, are shown.
    auto reply = (*client)->Post(hubPath(*id, "/" + action.name), action.body ? action.body() : json(nullptr),
                                 Shape::change());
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

// The fingerprint of a scan reply; refused when the scan found none, since
// a hub pinned to no key would take any machine at its address.
sys::Result<std::string> scannedFingerprint(const std::optional<json>& reply, std::string_view address) {
  std::string fingerprint = field(reply.value_or(json()), "fingerprint");
  if (fingerprint.empty())
    return fail(fmt::format("the scan of {} returned no host key fingerprint; nothing was pinned", address));
  return fingerprint;
}

}  // namespace

Shape hubListShape() { return Shape::lenient(); }

std::string hubPath(std::int64_t id, std::string_view suffix) {
  return fmt::format("/v1/admin/hubs/{}{}", id, suffix);
}

sys::Result<std::int64_t> resolveHub(const apiClient& c, std::string_view ref) {
  auto reply = c.Get("/v1/admin/hubs", {}, hubListShape());
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::string known;
  for (const json& hub : objectsIn(*reply, "hubs")) {
    const std::string name = field(hub, "name");
    if (!known.empty()) known += ", ";
    known += name;
    const json& id = memberOf(hub, "id");
    if (ref != name && ref != field(hub, "address") && ref != output::Str(id)) continue;
    if (auto usable = text::idOf(id)) return *usable;
    return fail(fmt::format("hub {} has no usable id in the hub list ({}); nothing was sent",
                            text::quote(name.empty() ? ref : std::string_view(name)),
                            id.is_null() ? "none" : text::encodeJSON(id, {.indent = 0})));
  }
  return fail(exitError::make(4, fmt::format("no hub {} (known: {})", text::quote(ref), known)));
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

// Each command's first steps: the client, then a present and well-formed --address.
sys::Result<const api::Client*> bootstrapClient(app& a, const std::string& address) {
  auto client = a.api(false);
  if (!client) return client;
  if (address.empty()) return fail(usage("--address is required"));
  if (auto st = checkHostAddress(address); !st) return fail(st.error());
  return client;
}

std::string registeredNote(const json& build, std::string_view address) {
  const json hub = text::objectOf(build, "hub");
  const std::string name = field(hub, "name");
  if (name.empty())
    return fmt::format(
        "Not registered: a primary is already registered, and a bootstrap builds a FIRST hub. A further hub is built "
        "from the primary instead: `vorn admin hubs add --name <name> --address {}` then `vorn admin hubs build "
        "<name>`.",
        address);
  return fmt::format("Registered as the {} `{}` (id {}) -- nothing to add: `vorn admin hubs list`, `vorn admin hubs "
                     "poll {}`.",
                     field(hub, "role"), name, field(hub, "id"), name);
}

sys::Result<std::string> pinnedFingerprint(app& a, const api::Client& client, bool given, const std::string& flag,
                                           const std::string& address, std::int64_t port,
                                           const std::function<std::string(const std::string&)>& prompt) {
  if (given) {
    if (flag.empty()) return fail(usage("--fingerprint is empty: pass the host key fingerprint that scan showed"));
    return flag;
  }
  const bool terminal = isTerminal(a.in);
  if (a.g.yes && !terminal)
    return fail(usage(fmt::format(
        "--fingerprint is required without a terminal: a host key is a hub's only proof of identity, and --yes does "
        "not look at it (`vorn admin hubs scan --address {}` shows it)",
        address)));
  // An object without a key is read below as a scan that found none.
  auto scan = client.Post("/v1/admin/hubs/scan", json{{"address", address}, {"port", port}}, Shape::lenient());
  if (!scan) return fail(scan.error());
  auto fingerprint = scannedFingerprint(*scan, address);
  if (!fingerprint) return fingerprint;
  if (auto st = terminal ? a.ask(prompt(*fingerprint)) : a.confirm(prompt(*fingerprint)); !st) return fail(st.error());
  return fingerprint;
}

}  // namespace vorn::cmd
