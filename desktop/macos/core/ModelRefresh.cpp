// The application state's refresh: the sign-in state, then each list, and each volume's status and copies, on its own.
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

#include <array>

namespace vornvale {

namespace {
const Json kNoParams = Json::object();
}  // namespace


// ---- full refresh ------------------------------------------------------

// One refresh: its lists, each applied as it arrives, then the statuses and
// copies of the volumes listed.
struct AppState::Refresh {
  enum Slot { vm, mounts, volumes, account, stores, orphans, appliances, count };

  std::vector<std::function<void()>> callers;
  bool signedIn = false;
  std::uint64_t epoch = 0;  // the account its lists are asked for (accountEpoch_)
  // A slot is settled once its call ended, or at once when it was not asked
  // (signed out, or another refresh's call of that list still runs).
  std::array<bool, count> settled{};
  std::array<bool, count> applied{};
  std::array<RPCBox, count> box{};
  std::array<std::optional<QString>, count> why{};  // a failed call's reason
  std::array<QDateTime, count> at{};                 // when the answer arrived
  bool perVolumeStarted = false;
  int perVolumeLeft = 0;  // statuses and copies started, not yet written
  bool finished = false;
};

void AppState::refresh(std::function<void()> done) {
  auto run = std::make_shared<Refresh>();
  if (done) run->callers.push_back(std::move(done));
  if (!agentVersion_.isEmpty()) {
    refreshAuth(run);
    return;
  }
  request("agent.version", kNoParams, 5, [this, run](RPCResult r) {
    if (r) setAgentVersion(str(asObject(*r), "version"));
    refreshAuth(run);
  });
}

void AppState::finish(const std::shared_ptr<Refresh>& run) {
  if (run->finished) return;
  run->finished = true;
  for (auto& d : run->callers) d();
  emit refreshed();
}

void AppState::refreshAuth(const std::shared_ptr<Refresh>& run) {
  request("auth.status", kNoParams, 10, [this, run](RPCResult r) {
    if (r)
      setAuth(asObject(*r));
    else if (!authKnown_)
      askAuthLater();
    refreshGroup(run);
  });
}

// Until the first answer the app cannot choose between sign-in and the main
// window, and the timer refreshes only while signed in: ask again every 2 s
// while connected, and refresh in full once that answer says signed in.
void AppState::askAuthLater() {
  if (askingAuth_) return;
  askingAuth_ = true;
  scheduler_->later(2.0, this, [this] {
    if (!connected_ || authKnown_) {
      askingAuth_ = false;
      return;
    }
    request("auth.status", kNoParams, 10, [this](RPCResult r) {
      askingAuth_ = false;
      if (!r) {
        if (!authKnown_) askAuthLater();
        return;
      }
      const bool first = !authKnown_;
      setAuth(asObject(*r));
      if (first && signedIn()) refresh();
    });
  });
}

void AppState::refreshGroup(const std::shared_ptr<Refresh>& run) {
  run->signedIn = signedIn();
  run->epoch = accountEpoch_;
  auto start = [this, run](Refresh::Slot slot, const char* method, double timeout) {
    // One call of each list at a time: a slow one is neither asked again
    // nor waited for.
    if (!listsAsking_.insert(method).second) {
      run->settled[slot] = true;
      return;
    }
    laneCall(method, kNoParams, timeout, [this, run, slot, method = std::string(method)](RPCResult r) {
      run->settled[slot] = true;
      // Asked for an account that has left since: dropped, as if not asked.
      if (run->epoch != accountEpoch_) {
        advance(run);
        return;
      }
      listsAsking_.erase(method);
      run->at[slot] = now();
      if (r)
        run->box[slot] = std::move(*r);
      else
        run->why[slot] = r.error().description();
      advance(run);
    });
  };
  start(Refresh::vm, "vm.status", 30);
  start(Refresh::mounts, "mount.state", 10);
  if (run->signedIn) {
    start(Refresh::volumes, "volumes.list", 30);
    start(Refresh::account, "account", 30);
    start(Refresh::stores, "stores.list", 30);
    start(Refresh::orphans, "appliance.orphans", 30);
    start(Refresh::appliances, "appliance.list", 30);
  } else {
    for (int s = Refresh::volumes; s < Refresh::count; ++s) run->settled[s] = true;
  }
  advance(run);
}

// Applies what has arrived, each list on its own; the appliances wait only
// for the engine's state, the statuses and copies only for the volume list
// they read. Re-entered by the writes it starts; the flags keep it once.
void AppState::advance(const std::shared_ptr<Refresh>& run) {
  if (run->finished) return;
  for (int slot = 0; slot < Refresh::count; ++slot) {
    if (run->applied[slot] || !run->settled[slot]) continue;
    if ((slot == Refresh::orphans || slot == Refresh::appliances) && !run->applied[Refresh::vm]) continue;
    run->applied[slot] = true;
    apply(*run, slot);
  }
  if (run->signedIn && run->epoch == accountEpoch_ && run->applied[Refresh::volumes] && !run->perVolumeStarted) {
    run->perVolumeStarted = true;
    run->perVolumeLeft = 2;
    auto one = [this, run] {
      --run->perVolumeLeft;
      advance(run);
    };
    refreshStatuses(one);
    refreshCopies(one);
  }
  if (run->finished) return;
  for (int slot = 0; slot < Refresh::count; ++slot)
    if (!run->applied[slot]) return;
  if (run->signedIn && run->perVolumeLeft > 0) return;
  finish(run);
}

// One list's answer; a list not asked (another refresh's call runs) or a
// failed call leaves its field as it was.
void AppState::apply(Refresh& run, int slot) {
  const RPCBox v = std::move(run.box[slot]);
  const bool asked = v || run.why[slot];
  auto outcome = [&](List list) {
    if (asked) setLoadOutcome(list, v ? std::nullopt : run.why[slot], run.at[slot]);
  };
  switch (slot) {
    case Refresh::vm:
      if (!asked) break;
      vmFailed_ = !v;
      if (v) {
        vmAt_ = run.at[slot];
        setVm(asObject(*v));
      }
      break;
    case Refresh::mounts:
      if (v) setMounts(asObjectList(*v));
      break;
    case Refresh::volumes:
      if (v) setVolumes(asObjectList(*v));
      outcome(List::volumes);
      break;
    case Refresh::account:
      if (v) setAccount(asObject(*v));
      outcome(List::account);
      break;
    case Refresh::stores:
      if (v) setStores(asObjectList(*v));
      outcome(List::stores);
      break;
    case Refresh::orphans:
      // The engine's last known state decides, as before a failed
      // vm.status: its containers are read while it was last running.
      if (str(vm_, "status") == QLatin1String("Running") && v) setOrphans(asObjectList(*v));
      break;
    case Refresh::appliances:
      if (!asked) break;
      if (str(vm_, "status") != QLatin1String("Running")) {
        setLocalAppliances({});
      } else if (v) {
        std::map<QString, QString> local;
        for (const Json& e : asObjectList(*v)) local[str(e, "container")] = str(e, "status");
        setLocalAppliances(std::move(local));
      }
      break;
  }
}

}  // namespace vornvale
