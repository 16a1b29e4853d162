// The application state's making, its setters, and the record of each list's loads.
#include "desktop/macos/core/Model.hpp"

#include <QPointer>

#include <chrono>

#include "cli/internal/limits/service.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Target.hpp"

namespace vornvale {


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
  const QString before = accountKey();
  auth_ = std::move(v);
  authKnown_ = true;
  if (!before.isEmpty() && accountKey() != before) accountLeft(before);
  emit changed(Field::auth);
}

// Nothing of the account that left is shown as the new one's, not even
// until the next refresh: its lists go, each as never loaded, with what
// was asked for it.
void AppState::accountLeft(const QString& account) {
  ++accountEpoch_;
  endIntentsOf(account);
  listsAsking_.clear();
  statusAsking_.clear();
  copiesAsking_.clear();
  pointsCache_.clear();
  statusAt_.clear();
  statusFailed_.clear();
  statusOfAnother_.clear();
  copiesOf_.clear();
  copiesFailed_.clear();
  loads_.clear();
  volumes_.clear();
  account_ = Json::object();
  stores_.clear();
  emit changed(Field::volumes);
  emit changed(Field::account);
  emit changed(Field::stores);
  setStatuses({});
  setOrphans({});
  setReadyCopies({});
  emit changed(Field::loadErrors);
  if (selectedVolume_) setSelectedVolume(std::nullopt);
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

void AppState::setLoadOutcome(List list, std::optional<QString> error, QDateTime at) {
  if (!error) loads_[list].at = at.isValid() ? at : now();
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

}  // namespace vornvale
