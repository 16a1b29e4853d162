// The local method table: the methods the agent answers itself.

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/agent/appliance.hpp"
#include "cli/internal/agent/engine.hpp"
#include "cli/internal/agent/mount.hpp"
#include "cli/internal/agent/volumes.hpp"
#include "cli/internal/agent/wanted.hpp"
#include "cli/internal/agent/preflight.hpp"
#include "cli/internal/agent/session.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::agent {

// Filled once while the agent is built; read without a lock afterwards. The
// table's order is the order of registration: the methods answered here,
// then each family's, registered by its own file.
void Agent::fillLocals() {
  // At hand: answered on the connection's own thread.
  registerLocal(
      "agent.version",
      [](const sys::Context&, const json&) -> sys::Result<json> {
        // Member by member: an initializer list would copy every value once more.
        json v = json::object();
        v["version"] = version();
        v["os"] = "darwin";
        v["arch"] = "arm64";
        v["socket"] = socketPathOfThread();
        return v;
      },
      true);
  // Its answer changes only with the version text and the socket path: each
  // thread keeps the last one encoded.
  Local& versionRow = locals_[localIndex_.at("agent.version")];
  versionRow.text = [handler = versionRow.handler](const sys::Context& ctx, std::string& out) {
    struct Last {
      const std::string* version = nullptr;
      std::string socket, result;
    };
    thread_local Last last;
    const std::string& ver = versionText();
    const std::string& socket = socketPathOfThread();
    if (last.version != &ver || last.socket != socket) {
      last.version = nullptr;
      sys::Result<json> r;
      try {
        r = handler(ctx, json::object());
      } catch (const std::exception&) {
        return false;
      }
      if (!r || r->is_null()) return false;
      last.result.clear();
      text::appendJSON(last.result, *r, text::JSONStyle{.indent = 0});
      last.socket = socket;
      last.version = &ver;
    }
    out += last.result;
    return true;
  };
  registerLocal(
      "methods.list", [this](const sys::Context&, const json&) -> sys::Result<json> { return methodsList(); }, true);
  registerSession(*this);
  // The dispatcher subscribes the connection before this runs.
  registerLocal(
      "events.subscribe",
      [](const sys::Context&, const json&) -> sys::Result<json> { return json{{"subscribed", true}}; }, true);
  registerPreflight(*this);

  auto engine = std::make_shared<Engine>(EngineTools::from(options_), options_.VMYaml,
                                         [this](std::string_view event, const json& payload) { Publish(event, payload); });
  registerEngineMethods(*this, engine);
  auto wanted = std::make_shared<WantedMounts>(wantedMountsPath());
  auto mounts = std::make_shared<Mounts>(*this, engine, MountTools::system());
  mounts->setWanted(wanted);
  auto appliances = std::make_shared<Appliances>(*this, engine);
  appliances->setRemount({
      .folder = [mounts](const std::string& name, int64_t id) -> std::optional<std::string> {
        auto folder = volumeFolder(mounts->state(), mounts->wantedList(), id, name);
        if (!folder) return std::nullopt;
        return folder->name;
      },
      .detach = [mounts](const sys::Context& ctx, const std::string& name) -> sys::Status {
        if (auto r = mounts->detachFolder(ctx, name); !r) return sys::fail(r.error());
        return {};
      },
      .attach = [mounts](const sys::Context& ctx, int64_t id) { return mounts->attach(ctx, json{{"volume_id", id}}); },
  });
  registerApplianceMethods(*this, appliances);
  registerMountMethods(*this, mounts, wanted);
  registerVolumeMethods(*this, std::make_shared<Volumes>(*this, engine, mounts, appliances, wanted));
  onBackgroundStart([this, engine, mounts, wanted](const sys::Context& ctx) {
    wanted->restore(ctx, *this, *engine, *mounts, {});
  });
}

}  // namespace vorn::agent
