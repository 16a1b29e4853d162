#include "desktop/macos/ModelInternal.hpp"

namespace vornvale {

using namespace model;

// ---- full refresh ------------------------------------------------------

// The outcomes of one refresh's concurrent group, applied in a fixed order.
struct AppState::Refresh {
  enum Slot { vm, mounts, volumes, account, stores, orphans, appliances, count };

  std::function<void()> done;
  bool signedIn = false;
  std::array<bool, count> arrived{};
  std::array<RPCBox, count> box{};
  std::array<QString, count> why{};  // a failed call's reason
  int next = 0;              // the next slot to apply; `count` once the group is applied
  bool running = false;      // the engine, judged once the stores are applied
  bool statusesDone = false;
  bool copiesDone = false;
  bool finished = false;
};

// One refresh at a time: one asked for while another runs starts once that
// one has ended, and serves everyone who asked meanwhile.
void AppState::refresh(std::function<void()> done) {
  if (refreshing_) {
    refreshAgain_ = true;
    if (done) nextDone_.push_back(std::move(done));
    return;
  }
  refreshing_ = true;
  if (done) refreshDone_.push_back(std::move(done));
  auto run = std::make_shared<Refresh>();
  QPointer<AppState> guard(this);
  run->done = [guard] {
    if (guard) guard->finishRefresh();
  };
  if (!agentVersion_.isEmpty()) {
    refreshAuth(run);
    return;
  }
  request("agent.version", kNoParams, 5, [this, run](RPCResult r) {
    if (r) setAgentVersion(str(asObject(*r), "version"));
    refreshAuth(run);
  });
}

void AppState::finishRefresh() {
  auto callers = std::move(refreshDone_);
  refreshDone_.clear();
  refreshing_ = false;
  if (refreshAgain_) {
    refreshAgain_ = false;
    auto next = std::move(nextDone_);
    nextDone_.clear();
    refresh();
    refreshDone_ = std::move(next);
  }
  for (auto& d : callers) d();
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
  auto start = [this, run](Refresh::Slot slot, const char* method, double timeout) {
    laneCall(method, kNoParams, timeout, [this, run, slot](RPCResult r) {
      run->arrived[slot] = true;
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
  }
}

void AppState::advance(const std::shared_ptr<Refresh>& run) {
  auto finish = [run] {
    if (run->finished) return;
    run->finished = true;
    if (run->done) run->done();
  };
  while (!run->finished) {
    const int slot = run->next;
    if (slot == Refresh::count) {
      if (run->statusesDone && run->copiesDone) finish();
      return;
    }
    if (!run->arrived[slot]) return;
    // Move on before applying: a setter's listeners, or a child that ends at
    // once, may come back here.
    run->next = slot + 1;
    const RPCBox v = std::move(run->box[slot]);
    auto outcome = [&](List list) { setLoadOutcome(list, v ? std::nullopt : std::optional(run->why[slot])); };
    switch (slot) {
      case Refresh::vm:
        vmFailed_ = !v;
        if (v) {
          vmAt_ = now();
          setVm(asObject(*v));
        }
        break;
      case Refresh::mounts:
        if (v) setMounts(asObjectList(*v));
        if (!run->signedIn) {
          run->next = Refresh::count;
          finish();
          return;
        }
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
        // The engine's last known state decides, as before a failed
        // vm.status: its containers are read while it was last running.
        run->running = str(vm_, "status") == QLatin1String("Running");
        // Statuses and copies read the volumes just set; they run beside the
        // rest of the group and are awaited at its end.
        refreshStatuses([this, run] {
          run->statusesDone = true;
          advance(run);
        });
        refreshCopies([this, run] {
          run->copiesDone = true;
          advance(run);
        });
        break;
      case Refresh::orphans:
        if (run->running && v) setOrphans(asObjectList(*v));
        break;
      case Refresh::appliances:
        if (!run->running) {
          setLocalAppliances({});
        } else if (v) {
          std::map<QString, QString> local;
          for (const Json& e : asObjectList(*v)) local[str(e, "container")] = str(e, "status");
          setLocalAppliances(std::move(local));
        }
        break;
    }
  }
}

}  // namespace vornvale
