// The application state's agent events, each applied to its field.
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {


// ---- events ------------------------------------------------------------

void AppState::event(const std::string& name, const std::optional<Json>& payload) {
  const Json* p = payload ? &*payload : nullptr;
  if (name == "auth.changed") {
    setAuth(asObject(p));
  } else if (name == "vm.changed") {
    // The time and the cleared failure are set before setVm, so whatever it sets off already sees
    // the state as fresh.
    vmAt_ = now();
    vmFailed_ = false;
    setVm(asObject(p));
  } else if (name == "mount.changed") {
    setMounts(asObjectList(p));
  } else if (name == "volumes.changed") {
    setVolumes(asObjectList(p));
    // A pushed list counts as a successful load and clears an earlier failure.
    setLoadOutcome(List::volumes, std::nullopt);
  } else if (name == "vm.progress" || name == "appliance.progress") {
    // Each progress message replaces the toast before it.
    show(str(asObject(p), "message"));
  }
}

}  // namespace vornvale
