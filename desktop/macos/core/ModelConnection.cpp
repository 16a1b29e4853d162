// The application state's connection to the agent: connecting, the agent watch, retries and the refresh timer.
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

#include <QHash>
#include <QPointer>

#include <algorithm>
#include <chrono>

namespace vornvale {

namespace {
const Json kNoParams = Json::object();
constexpr double kWatchEvery = 5;  // seconds between looks at the agent
// How long the first refresh waits for the subscription's answer, and the
// longest a subscription asked again waits for its own.
constexpr double kSubscribeWait = 3;
constexpr double kSubscribeWaitAtMost = 60;
}  // namespace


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
  subscribe(rpc_->generation(), kSubscribeWait, std::make_shared<bool>(false));
  startTicker();
  heardBefore_ = rpc_->heard();
  silentFor_ = 0;
  watch_ = scheduler_->every(kWatchEvery, this, [this] { watchAgent(); });
}

// Subscribes the connection `generation`, before its first refresh: a
// sign-in (or any change) made while that refresh runs is then told by its
// event. The refresh waits for the answer (whatever it is), since the agent
// may serve a connection's requests in any order, but only `wait` seconds:
// an agent busy at start, or a computer waking, may lose or hold the answer,
// and an event missed meanwhile is caught by the next refresh. A lost answer
// asks again, waiting twice as long (up to a minute); the agent has
// subscribed the connection once it read the call, so a late answer changes
// nothing.
void AppState::subscribe(std::uint64_t generation, double wait, std::shared_ptr<bool> refreshed) {
  request("events.subscribe", kNoParams, wait, [this, generation, wait, refreshed](RPCResult r) {
    if (!connected_ || rpc_->generation() != generation) return;
    if (!*refreshed) {
      *refreshed = true;
      refresh();
    }
    if (!r && noAnswer(r.error()) && r.error().message != kConnectionClosed)
      subscribe(generation, std::min(wait * 2, kSubscribeWaitAtMost), refreshed);
  });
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
  // A tick while a refresh still runs refreshes what that one is not
  // already asking for. Signed out, the tick reads the sign-in state again
  // (a sign-in made elsewhere need not come as an event), and the lists
  // once it says signed in. Until the first answer, askAuthLater asks.
  ticker_ = scheduler_->every(refreshEvery_, this, [this] {
    if (connected_ && authKnown_ && !busy_) refresh();
  });
}

QMetaObject::Connection AppState::onChange(QObject* receiver, std::initializer_list<Field> fields,
                                          std::function<void()> redraw) {
  return QObject::connect(this, &AppState::changed, receiver,
                          [wanted = std::vector<Field>(fields), redraw = std::move(redraw)](Field f) {
                            if (std::find(wanted.begin(), wanted.end(), f) != wanted.end()) redraw();
                          });
}

bool AppState::signedIn() const {
  return vorn::text::flag(auth_, "signed_in", vorn::text::Spellings::Numbers).value_or(false);
}

QString AppState::accountKey() const {
  return signedIn() ? QStringLiteral("in:") + str(auth_, "email") : QString();
}

}  // namespace vornvale
