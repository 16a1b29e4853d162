#include "desktop/macos/Model.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QPointer>

#include <chrono>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "cli/internal/health/health.hpp"
#include "cli/internal/limits/calls.hpp"
#include "cli/internal/limits/service.hpp"
#include "desktop/macos/Target.hpp"
#include "desktop/macos/UserMessage.hpp"

namespace vornvale {

namespace {
const Json kNoParams = Json::object();
constexpr double kWatchEvery = 5;  // seconds between looks at the agent

// A lane call's completion that, when nobody answered, ends the calls
// still waiting behind it first.
RPC::Completion dropOnSilence(const std::shared_ptr<CallLane>& lane, RPC::Completion done) {
  return [lane = std::weak_ptr<CallLane>(lane), done = std::move(done)](RPCResult r) {
    if (!r && noAnswer(r.error()))
      if (auto l = lane.lock()) l->drop(r.error());
    done(std::move(r));
  };
}
}  // namespace

AppState::AppState(QObject* parent) : AppState(Options{}, parent) {}

AppState::AppState(Options options, QObject* parent)
    : QObject(parent),
      scheduler_(options.scheduler ? std::move(options.scheduler) : systemScheduler()),
      socketPath_(options.socketPath ? std::move(options.socketPath) : [] { return RPC::socketPath(); }),
      rpc_(RPC::make(scheduler_)),
      refreshEvery_(options.refreshEvery),
      stalledAfter_(options.stalledAfter),
      noticeFor_(options.noticeFor),
      holdStatusesFor_(options.holdStatusesFor),
      serviceLimit_(options.serviceLimit ? *options.serviceLimit
                                          : std::chrono::duration<double>(vorn::limits::serviceRequest()).count()),
      lane_(CallLane::make(rpc_, options.refreshWidth)),
      // In UTC: every age the screens judge (a thousand volumes' statuses on
      // each redraw) is then plain arithmetic, where a moment in local time
      // asks the C library for the time zone, and it the file system, on
      // every comparison. Only what is shown turns local.
      now_(options.now ? std::move(options.now) : [] { return QDateTime::currentDateTimeUtc(); }) {}

AppState::~AppState() {
  // The client outlives the state (its reader holds it); its handlers must
  // not reach for a state that is gone. They only post through a QPointer,
  // which is cleared by now, so dropping them is tidiness, not safety.
  rpc_->setOnEvent({});
  rpc_->setOnDown({});
}

// ---- setters -----------------------------------------------------------

#define VORNVALE_SETTER(Name, field, Type)  \
  void AppState::Name(Type v) {             \
    field##_ = std::move(v);                \
    emit changed(Field::field);             \
  }

// Data the agent's periodic events and the timed refresh send again as it
// was: the same value changes nothing and tells no one, since with a
// thousand volumes every redraw it would start costs.
#define VORNVALE_DATA_SETTER(Name, field, Type) \
  void AppState::Name(Type v) {                 \
    if (field##_ == v) return;                  \
    field##_ = std::move(v);                    \
    emit changed(Field::field);                 \
  }

VORNVALE_SETTER(setConnected, connected, bool)
VORNVALE_SETTER(setAgentError, agentError, std::optional<QString>)
VORNVALE_DATA_SETTER(setVm, vm, Json)
VORNVALE_DATA_SETTER(setMounts, mounts, JsonList)
using StatusMap = std::map<std::int64_t, Json>;
VORNVALE_DATA_SETTER(setStatuses, statuses, StatusMap)
VORNVALE_SETTER(setToast, toast, std::optional<QString>)
VORNVALE_SETTER(setBusy, busy, bool)
VORNVALE_SETTER(setPendingEnrol, pendingEnrol, QString)
VORNVALE_SETTER(setSelectedVolume, selectedVolume, std::optional<std::int64_t>)
VORNVALE_SETTER(setAgentVersion, agentVersion, QString)
VORNVALE_DATA_SETTER(setOrphans, orphans, JsonList)
using ApplianceMap = std::map<QString, QString>;
VORNVALE_DATA_SETTER(setLocalAppliances, localAppliances, ApplianceMap)
VORNVALE_SETTER(setShowNewVolume, showNewVolume, bool)
VORNVALE_DATA_SETTER(setReadyCopies, readyCopies, JsonList)

#undef VORNVALE_SETTER
#undef VORNVALE_DATA_SETTER

void AppState::setAuth(Json v) {
  auth_ = std::move(v);
  authKnown_ = true;
  emit changed(Field::auth);
}

// A list replaced wholesale is loaded: a failure before it is over.
// The first load tells its listeners even when it is what was there (an
// empty list), so that "loading" gives way to what was loaded.
void AppState::setVolumes(JsonList v) {
  const bool news = !loaded(List::volumes) || volumes_ != v;
  volumes_ = std::move(v);
  markLoaded(List::volumes);
  if (news) emit changed(Field::volumes);
}

// A list replaced wholesale is loaded: a failure before it is over.
void AppState::setAccount(Json v) {
  const bool news = !loaded(List::account) || account_ != v;
  account_ = std::move(v);
  markLoaded(List::account);
  if (news) emit changed(Field::account);
}

// A list replaced wholesale is loaded: a failure before it is over.
void AppState::setStores(JsonList v) {
  const bool news = !loaded(List::stores) || stores_ != v;
  stores_ = std::move(v);
  markLoaded(List::stores);
  if (news) emit changed(Field::stores);
}

void AppState::setLoadOutcome(List list, std::optional<QString> error) {
  if (!error) loads_[list].at = now();
  markOutcome(list, std::move(error));
}

void AppState::markLoaded(List list) { markOutcome(list, std::nullopt); }

// A list set by hand is loaded, but has no age: only what came from the
// agent (setLoadOutcome) can grow old.
void AppState::markOutcome(List list, std::optional<QString> error) {
  LoadOutcome& o = loads_[list];
  const bool same = o.error == error;
  if (!error) o.loaded = true;
  o.error = std::move(error);
  // Whether a list is loaded shows only beside a failure.
  if (!same) emit changed(Field::loadErrors);
}

std::optional<QString> AppState::loadError(List list) const {
  auto it = loads_.find(list);
  return it == loads_.end() ? std::nullopt : it->second.error;
}

bool AppState::loaded(List list) const {
  auto it = loads_.find(list);
  return it != loads_.end() && it->second.loaded;
}

// ---- agent calls -------------------------------------------------------

void AppState::call(const std::string& method, const Json& params, double timeout, QObject* receiver,
                    std::function<void(RPCResult)> done) {
  QPointer<QObject> guard(receiver ? receiver : this);
  ++*inFlight_;
  // A change the service refused is told one way for every action, naming
  // what the user chose as it was when the call was sent.
  std::string volume, target;
  if (params.is_object() && params.contains("volume_id")) {
    const std::int64_t id = num(params, "volume_id");
    for (const Json& v : volumes_)
      if (num(v, "id") == id) volume = str(v, "name").toStdString();
  }
  if (const Target* t = acting()) target = t->name.toStdString();
  auto told = [method, params, volume = std::move(volume), target = std::move(target)](RPCResult r) {
    if (r || !refusedByService(r.error().code, r.error().status)) return r;
    RPCError e = r.error();
    e.message = refusedNotice(method, params, volume, target, e.message);
    return RPCResult(std::unexpected(std::move(e)));
  };
  rpc_->call(method, params, waitFor(method, timeout),
             [guard, inFlight = inFlight_, told = std::move(told), done = std::move(done)](RPCResult r) {
               postToMain([guard, inFlight, done, r = told(std::move(r))] {
                 if (guard) done(r);
                 --*inFlight;
               });
             });
}

void AppState::request(const std::string& method, const Json& params, double timeout,
                       std::function<void(RPCResult)> done) {
  call(method, params, timeout, this, std::move(done));
}

// A refresh's call: it waits its turn in the lane, and nobody answering it
// ends the calls still waiting behind it (the service or the agent would
// keep them waiting as long). The outcome reaches the main thread.
void AppState::laneCall(const std::string& method, const Json& params, double timeout,
                        std::function<void(RPCResult)> done) {
  QPointer<AppState> guard(this);
  ++*inFlight_;
  lane_->call(method, params, waitFor(method, timeout),
              dropOnSilence(lane_, [guard, inFlight = inFlight_, done = std::move(done)](RPCResult r) {
                postToMain([guard, inFlight, done, r = std::move(r)] {
                  if (guard) done(r);
                  --*inFlight;
                });
              }));
}

double AppState::waitFor(const std::string& method, double asked) const {
  // The agent's own limits, from the table it bounds its methods by: the
  // service's for what it forwards; for what it serves itself, its bound
  // (and the service's, for the requests it ends with); none for what it
  // answers at hand or never cuts short.
  double limit = serviceLimit_;
  if (const vorn::limits::Call* c = vorn::limits::find(method)) {
    if (c->bound == vorn::limits::Bound::AtHand || c->bound == vorn::limits::Bound::Open) return asked;
    limit = static_cast<double>(c->agent.count()) + (c->plusService ? serviceLimit_ : 0);
  }
  return std::max(asked, limit + static_cast<double>(vorn::limits::kMargin.count()));
}

// ---- connection --------------------------------------------------------

void AppState::connect() {
  if (connected_) return;
  auto r = rpc_->connect(socketPath_());
  if (!r) {
    setConnected(false);
    setAgentError(r.error().description());
    retryLater();
    return;
  }
  setConnected(true);
  setAgentError(std::nullopt);
  QPointer<AppState> guard(this);
  rpc_->setOnEvent([guard](const std::string& name, const std::optional<Json>& payload) {
    postToMain(guard, [guard, name, payload] { guard->event(name, payload); });
  });
  rpc_->setOnDown([guard](const std::string& message) {
    postToMain(guard, [guard, message] {
      guard->watch_.reset();
      guard->setStalled(false);
      guard->setConnected(false);
      guard->setAgentError(QString::fromStdString(message));
      guard->retryLater();
    });
  });
  // Subscribe once per connection, after the first full refresh.
  refresh([this] { rpc_->call("events.subscribe", kNoParams, 60, [](RPCResult) {}); });
  startTicker();
  heardBefore_ = rpc_->heard();
  silentFor_ = 0;
  watch_ = scheduler_->every(kWatchEvery, this, [this] { watchAgent(); });
}

// A call may wait long for good reasons (a deploy, a slow service), and the
// agent still answers its other calls meanwhile. So: calls wait and nothing
// at all has come from the agent for 20 s, a short question asked on the way
// included.
void AppState::watchAgent() {
  // Figures age into staleness without any event: tell the screens when
  // what is stale changes.
  std::size_t fresh = std::hash<bool>{}(!!volumesAsOf());
  for (List l : {List::volumes, List::account, List::stores, List::hubs, List::users, List::tokens, List::orders,
                 List::policy})
    fresh = fresh * 31 + (listAsOf(l) ? 1 : 0);
  // A reading ages into "unknown" while the same reply comes again.
  for (const Json& v : volumes_) fresh = fresh * 31 + qHash(offsiteState(v).text);
  fresh = fresh * 31 + (engineKnown() ? 1 : 0);
  if (fresh != freshness_) {
    freshness_ = fresh;
    emit changed(Field::loadErrors);
    emit changed(Field::vm);
  }
  if (const std::uint64_t heard = rpc_->heard(); heard != heardBefore_) {
    heardBefore_ = heard;
    silentFor_ = 0;
    setStalled(false);
    return;
  }
  if (!connected_ || rpc_->pendingCount() == 0) {
    silentFor_ = 0;  // nothing asked, nothing owed (a stalled agent stays so until it speaks)
    return;
  }
  silentFor_ += kWatchEvery;
  if (!probing_) {
    probing_ = true;
    QPointer<AppState> guard(this);
    rpc_->call("agent.version", kNoParams, 60, [guard](RPCResult) {
      postToMain(guard, [guard] { guard->probing_ = false; });
    });
  }
  if (silentFor_ >= stalledAfter_) setStalled(true);
}

void AppState::setStalled(bool v) {
  if (stalled_ == v) return;
  stalled_ = v;
  emit changed(Field::agentStalled);
  // Everything shown is now stale (or current again).
  emit changed(Field::loadErrors);
}

QString AppState::stalledNotice() const {
  if (!stalled_) return {};
  const QDateTime since = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(rpc_->heardAt().time_since_epoch()).count());
  return QStringLiteral("The Vornvale agent is not answering: not updated since ") +
         since.toString(QStringLiteral("HH:mm")) + QStringLiteral(".");
}

void AppState::retryLater() {
  if (retrying_) return;
  retrying_ = true;
  scheduler_->later(2.0, this, [this] {
    retrying_ = false;
    if (!connected_) connect();
  });
}

void AppState::startTicker() {
  ticker_.reset();
  // A tick while a refresh still runs skips: it would only queue behind it.
  ticker_ = scheduler_->every(refreshEvery_, this, [this] {
    if (connected_ && signedIn() && !busy_ && !refreshing_) refresh();
  });
}

QMetaObject::Connection AppState::onChange(QObject* receiver, std::initializer_list<Field> fields,
                                          std::function<void()> redraw) {
  return QObject::connect(this, &AppState::changed, receiver,
                          [wanted = std::vector<Field>(fields), redraw = std::move(redraw)](Field f) {
                            if (std::find(wanted.begin(), wanted.end(), f) != wanted.end()) redraw();
                          });
}

bool AppState::signedIn() const { return isTrue(findMember(auth_, "signed_in")); }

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

// ---- events ------------------------------------------------------------

void AppState::event(const std::string& name, const std::optional<Json>& payload) {
  const Json* p = payload ? &*payload : nullptr;
  if (name == "auth.changed") {
    setAuth(asObject(p));
  } else if (name == "vm.changed") {
    vmAt_ = now();
    vmFailed_ = false;
    setVm(asObject(p));
  } else if (name == "mount.changed") {
    setMounts(asObjectList(p));
  } else if (name == "volumes.changed") {
    setVolumes(asObjectList(p));
    setLoadOutcome(List::volumes, std::nullopt);
  } else if (name == "vm.progress" || name == "appliance.progress") {
    show(str(asObject(p), "message"));
  }
}

// ---- per-volume status and copies --------------------------------------

namespace {

// Collects the outcomes of concurrent calls in the order they finish, off
// the main thread, and hands the whole set to the main thread at the end.
template <class Key>
struct Gather {
  std::mutex mu;
  std::vector<std::pair<Key, RPCBox>> outcomes;
  std::size_t left = 0;
  QString failure;  // the first failed call's reason
};

// One round of status calls, on the main thread: each answer with the moment
// it arrived, held until the round ends or until the first held one has
// waited its time, so that a slow answer keeps no other from the screens.
struct StatusRound {
  struct Answer {
    std::int64_t id;
    RPCBox box;
    QDateTime at;
  };
  std::vector<Answer> held;
  std::size_t left = 0;
  bool flushArmed = false;
  std::function<void()> done;
};

}  // namespace

void AppState::refreshStatuses(std::function<void()> done) {
  std::vector<std::int64_t> ids;
  for (const Json& v : volumes_) ids.push_back(num(v, "id"));
  if (ids.empty()) {
    if (done) done();
    return;
  }
  auto round = std::make_shared<StatusRound>();
  round->left = ids.size();
  round->done = std::move(done);
  *inFlight_ += ids.size();
  QPointer<AppState> guard(this);
  // Writes the answers held so far, each stamped with its own arrival, in
  // place: a thousand statuses are neither copied nor compared again as a
  // whole; only one that differs counts as a change.
  auto flush = [guard, round] {
    if (!guard || round->held.empty()) return;
    AppState& st = *guard;
    bool news = false;
    const std::set<std::int64_t> failedBefore = st.statusFailed_;
    for (auto& a : round->held) {
      if (!a.box) {
        st.statusFailed_.insert(a.id);
        continue;
      }
      st.statusFailed_.erase(a.id);
      st.statusAt_[a.id] = a.at;
      Json status = a.box->is_object() ? std::move(*a.box) : Json::object();
      auto [it, added] = st.statuses_.try_emplace(a.id);
      if (added || it->second != status) {
        it->second = std::move(status);
        news = true;
      }
    }
    round->held.clear();
    // A status that came again unchanged is only younger; the agent watch
    // tells the screens when that changes what they say.
    if (news) emit st.changed(Field::statuses);
    if (st.statusFailed_ != failedBefore) emit st.changed(Field::loadErrors);
  };
  for (std::int64_t id : ids) {
    lane_->call("volumes.status", Json{{"volume_id", id}}, waitFor("volumes.status", 30),
                dropOnSilence(lane_, [guard, round, id, flush, inFlight = inFlight_](RPCResult r) {
      RPCBox box = r ? RPCBox(std::move(*r)) : RPCBox();
      postToMain(guard, [guard, round, id, flush, inFlight, box = std::move(box)]() mutable {
        round->held.push_back({id, std::move(box), guard->now()});
        if (--round->left == 0) {
          flush();
          if (round->done) round->done();
        } else if (!round->flushArmed) {
          round->flushArmed = true;
          guard->scheduler_->later(guard->holdStatusesFor_, guard, [round, flush] {
            round->flushArmed = false;
            flush();
          });
        }
        --*inFlight;
      });
    }));
  }
}

void AppState::refreshCopies(std::function<void()> done) {
  std::vector<std::pair<std::int64_t, std::string>> pairs;
  for (const Json& v : volumes_) pairs.emplace_back(num(v, "id"), strUtf8(findMember(v, "name")));
  // A volume whose call failed keeps the copies last known for it: a copy
  // never vanishes from the list because its volume did not answer.
  auto build = [](std::vector<std::pair<std::string, RPCBox>> outcomes, const JsonList& before) {
    // By volume name in code-point order (UTF-8 byte order); stable, so one
    // name's outcomes keep the order in which their calls finished.
    std::stable_sort(outcomes.begin(), outcomes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    JsonList copies;
    for (auto& [name, box] : outcomes) {
      if (!box) {
        for (const Json& c : before)
          if (strUtf8(findMember(c, "source_name")) == name) copies.push_back(c);
        continue;
      }
      Json reply = asObject(*box);
      for (Json& rec : asObjectList(findMember(reply, "recoveries"))) {
        if (strUtf8(findMember(rec, "state")) != "ready") continue;
        const Json* h = findMember(rec, "hydration_pct");
        if (h && !h->is_null()) continue;
        rec["source_name"] = name;
        copies.push_back(std::move(rec));
      }
    }
    return copies;
  };
  if (pairs.empty()) {
    setReadyCopies({});
    setLoadOutcome(List::copies, std::nullopt);
    if (done) done();
    return;
  }
  auto g = std::make_shared<Gather<std::string>>();
  g->left = pairs.size();
  *inFlight_ += pairs.size();
  QPointer<AppState> guard(this);
  auto apply = [guard, g, build, n = pairs.size(), inFlight = inFlight_, done = std::move(done)] {
    const std::optional<QString> failed = g->failure.isEmpty() ? std::nullopt : std::optional(g->failure);
    guard->setReadyCopies(build(std::move(g->outcomes), guard->readyCopies_));
    guard->setLoadOutcome(List::copies, failed);
    if (done) done();
    *inFlight -= n;
  };
  for (const auto& [id, name] : pairs) {
    lane_->call("recoveries.list_for_volume", Json{{"volume_id", id}}, waitFor("recoveries.list_for_volume", 60),
                dropOnSilence(lane_, [guard, g, name = name, apply](RPCResult r) {
                 bool last;
                 {
                   std::lock_guard lk(g->mu);
                   if (!r && g->failure.isEmpty()) g->failure = r.error().description();
                   g->outcomes.emplace_back(name, r ? RPCBox(std::move(*r)) : RPCBox());
                   last = --g->left == 0;
                 }
                 if (last) postToMain(guard, apply);
               }));
  }
}

// ---- notice and actions ------------------------------------------------

void AppState::act(const std::string& method, const Json& params, double timeout, const QString& notice,
                   std::function<void(const RPCResult&)> after) {
  setBusy(true);
  call(method, params, timeout, this, [this, notice, after = std::move(after)](RPCResult r) {
    show(r ? notice : r.error().description());
    setBusy(false);
    if (after) after(r);
  });
}

void AppState::show(const QString& text) {
  setToast(text);
  scheduler_->later(noticeFor_, this, [this, text] {
    if (toast_ && *toast_ == text) setToast(std::nullopt);
  });
}

void AppState::deployAndMount(std::int64_t id, const QString& name, std::function<void()> done) {
  show(QStringLiteral("Starting the appliance for ") + name + QStringLiteral("\u2026"));
  setBusy(true);
  request("appliance.deploy", Json{{"volume_id", id}}, 1800, [this, id, name, done](RPCResult r) {
    if (!r) {
      show(r.error().description());
      setBusy(false);
      if (done) done();
      return;
    }
    setBusy(false);
    mountTry(id, name, 1, done);
  });
}

void AppState::mountTry(std::int64_t id, const QString& name, int attempt, std::function<void()> done) {
  constexpr int kTries = 12;
  request("mount.attach", Json{{"volume_id", id}}, 300, [this, id, name, attempt, done](RPCResult r) {
    if (r) {
      show(name + QStringLiteral(" is mounted in ~/Vornvale/") + name);
      refresh(done);
      return;
    }
    QString message = r.error().description();
    scheduler_->later(5.0, this, [this, id, name, attempt, done, message] {
      if (attempt >= kTries) {
        show(message);
        refresh(done);
        return;
      }
      mountTry(id, name, attempt + 1, done);
    });
  });
}

void AppState::restorePoints(std::int64_t id, std::function<void(std::int64_t, JsonList)> done) {
  loadRestorePoints(id, [done](std::int64_t forId, JsonList points, std::optional<QString>) {
    done(forId, std::move(points));
  });
}

void AppState::loadRestorePoints(std::int64_t id,
                                 std::function<void(std::int64_t, JsonList, std::optional<QString>)> done) {
  request("restore_points.list", Json{{"volume_id", id}, {"cached", true}}, 120, [id, done](RPCResult r) {
    if (!r) {
      done(id, {}, r.error().description());
      return;
    }
    const Json reply = asObject(*r);
    JsonList points = asObjectList(findMember(reply, "recovery_points"));
    if (points.empty()) {
      if (const Json* raw = findMember(reply, "raw"); raw && raw->is_string()) {
        Json inner = vorn::text::parseJSON(raw->get_ref<const std::string&>()).value_or(Json(Json::value_t::discarded));
        if (!inner.is_discarded()) points = asObjectList(findMember(asObject(inner), "recovery_points"));
      }
    }
    if (points.empty()) points = asObjectList(findMember(reply, "points"));
    std::stable_sort(points.begin(), points.end(), [](const Json& a, const Json& b) {
      return strUtf8(findMember(a, "timestamp")) < strUtf8(findMember(b, "timestamp"));
    });
    done(id, std::move(points), std::nullopt);
  });
}

// ---- derived values ----------------------------------------------------

QDateTime AppState::now() const { return now_(); }

std::int64_t AppState::allocatedBytes() const {
  std::int64_t sum = 0;
  for (const Json& v : volumes_) sum = saturatingAdd(sum, num(v, "size_bytes"));
  return sum;
}

std::int64_t AppState::capacityBytes() const {
  if (std::int64_t c = num(account_, "purchased_capacity_bytes"); c > 0) return c;
  if (const Json* g = findMember(account_, "capacity_gb"); g && g->is_number())
    return saturatingInt(g->get<double>() * 1073741824.0);
  return num(auth_, "purchased_capacity_bytes");
}

double AppState::allocatedSize() const {
  double sum = 0;
  for (const Json& v : volumes_) sum += numReal(v, "size_bytes");
  return sum;
}

double AppState::capacitySize() const {
  if (double c = numReal(account_, "purchased_capacity_bytes"); c > 0) return c;
  if (const Json* g = findMember(account_, "capacity_gb"); g && g->is_number()) return numReal(g) * 1073741824.0;
  return numReal(auth_, "purchased_capacity_bytes");
}

QString AppState::capacityLine(const QString& between) const {
  const QString unknown = QStringLiteral("\u2014");
  const double cap = capacitySize();
  const QString used = unavailable(List::volumes) ? unknown : gb(allocatedSize());
  const QString total = cap < 1 && unavailable(List::account) ? unknown : gb(cap);
  return used + between + total;
}

namespace {

// Foundation's word capitalisation: the first letter of each run of
// non-white-space upper case, the rest lower case.
QString capitalized(const QString& s) {
  QString out;
  int i = 0;
  while (i < s.size()) {
    if (s[i].isSpace()) {
      out += s[i++];
      continue;
    }
    int j = i;
    while (j < s.size() && !s[j].isSpace()) ++j;
    const QString word = s.mid(i, j - i);
    const int first = word[0].isHighSurrogate() && word.size() > 1 ? 2 : 1;
    out += word.left(first).toUpper() + word.mid(first).toLower();
    i = j;
  }
  return out;
}

}  // namespace

QString AppState::planName() const {
  const QString plan = str(account_, "plan");
  if (!plan.isEmpty()) return capitalized(plan) + QStringLiteral(" plan");
  const QString tenant = str(auth_, "tenant");
  if (tenant.isEmpty() || tenant.contains(QLatin1Char('@'))) return QStringLiteral("Your plan");
  return tenant;
}

QString AppState::appVersion() {
  const QString v = QCoreApplication::applicationVersion();
  return v.isEmpty() ? QStringLiteral("dev") : v;
}

ApplianceLabel AppState::applianceState(const Json& volume) const {
  const QString container = str(asObject(findMember(volume, "appliance")), "container");
  // A status shown older than the refresh rule allows says nothing of the
  // appliance now, and neither does an engine whose state is not current.
  const bool current = !statusAsOf(volume);
  bool online = false;
  if (auto it = statuses_.find(num(volume, "id")); current && it != statuses_.end())
    online = vorn::health::online(it->second);  // the JSON value true, as the health verdict reads it
  if (auto it = localAppliances_.find(container); it != localAppliances_.end()) {
    if (it->second.startsWith(QStringLiteral("Up"))) {
      if (online) return {QStringLiteral("running here"), Theme::ok, false};
      return {QStringLiteral("running here \u00b7 connecting"), Theme::warn, false};
    }
    return {QStringLiteral("stopped here"), Theme::warn, true};
  }
  if (online) return {QStringLiteral("running on another computer"), Theme::text, false};
  if (!current || !engineKnown()) return {QStringLiteral("unknown"), Theme::warn, false};
  if (engineRunning()) return {QStringLiteral("not running"), Theme::muted, false};
  return {QStringLiteral("engine stopped"), Theme::muted, false};
}

std::optional<QString> AppState::mountOf(const QString& name) const {
  for (const Json& m : mounts_)
    if (str(m, "name") == name) return str(m, "mountpoint");
  return std::nullopt;
}

std::optional<QString> AppState::keyPath(const Json& volume) const {
  QString k = str(volume, "key_volume");
  if (k.isEmpty()) k = str(volume, "name");
  if (k.isEmpty() || k.contains(QLatin1Char('/')) || k.contains(QChar(0))) return std::nullopt;
  return QDir::homePath() + QStringLiteral("/.vorn/vorn-") + k + QStringLiteral(".key");
}

void followRefresh(QObject* screen, AppState& st, std::function<void(std::function<void()>)> load) {
  auto loading = std::make_shared<bool>(false);
  QObject::connect(&st, &AppState::refreshed, screen, [loading, load = std::move(load)] {
    if (*loading) return;
    *loading = true;
    load([loading] { *loading = false; });
  });
}

}  // namespace vornvale
