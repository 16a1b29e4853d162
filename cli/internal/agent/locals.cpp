// The local method table: the methods the agent answers itself.

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/agent/appliance.hpp"
#include "cli/internal/agent/engine.hpp"

namespace vorn::agent {

// Filled once while the agent is built, in table order; read without a lock
// afterwards. The handlers of the session, pre-flight, engine, appliance,
// mount, resize, view and iSCSI methods are registered here by their own
// files, each row in its place:
//   agent.version, methods.list, auth.enroll, auth.status, auth.signout,
//   events.subscribe, preflight.run, vm.status, vm.prepare, vm.start, vm.stop,
//   engine.stop_safely, appliance.deploy, appliance.stop, appliance.remove,
//   appliance.restart, appliance.list, appliance.logs, mount.attach,
//   mount.detach, volumes.resize, views.open, volumes.iscsi.local,
//   volumes.remove, appliance.orphans, views.close, mount.state
void Agent::fillLocals() {
  registerLocal("agent.version", [](const sys::Context&, const json&) -> sys::Result<json> {
    return json{{"version", version()}, {"os", "darwin"}, {"arch", "arm64"}, {"socket", SocketPath()}};
  });
  registerLocal("methods.list", [this](const sys::Context&, const json&) -> sys::Result<json> {
    return methodsList();
  });
  addSessionMethods();  // auth.enroll, auth.status, auth.signout
  // The dispatcher subscribes the connection before this runs.
  registerLocal("events.subscribe", [](const sys::Context&, const json&) -> sys::Result<json> {
    return json{{"subscribed", true}};
  });
  addPreflightMethod();  // preflight.run

  auto engine = std::make_shared<Engine>(EngineTools::from(options_), options_.VMYaml,
                                         [this](std::string_view event, const json& payload) { Publish(event, payload); });
  registerEngineMethods(*this, engine);  // vm.*, engine.stop_safely
  auto appliances = std::make_shared<Appliances>(*this, engine);
  registerApplianceMethods(*this, appliances);  // appliance.*
}

}  // namespace vorn::agent
