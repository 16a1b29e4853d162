// AppState: the desktop app's single observable state.
//
// It lives on the main thread and changes only there. Every published field
// is replaced wholesale by an agent reply, an agent event or a screen, and
// every assignment emits changed(field), also when the value is the same.
// Work off the main thread (the RPC reader, time-outs) only posts its outcome
// back; asynchronous members report completion through an optional callback
// that runs on the main thread.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/internal/health/health.hpp"
#include "desktop/macos/core/CallLane.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Palette.hpp"
#include "desktop/macos/core/RPC.hpp"
#include "desktop/macos/core/Scheduler.hpp"

namespace vornvale {

// One optional agent reply: the result on success (null included), absent on
// any failure.
using RPCBox = std::optional<Json>;

// A label and its colour, as the screens show them.
struct Label {
  QString text;
  Rgb color;
  friend bool operator==(const Label&, const Label&) = default;
};

struct ApplianceLabel {
  QString text;
  Rgb color;
  bool canStart = false;
  friend bool operator==(const ApplianceLabel&, const ApplianceLabel&) = default;
};

class AppState : public QObject {
  Q_OBJECT

 public:
  // The published fields, as named in changed().
  enum class Field {
    connected,
    agentError,
    auth,
    vm,
    volumes,
    mounts,
    statuses,
    account,
    toast,
    busy,
    pendingEnrol,
    selectedVolume,
    agentVersion,
    orphans,
    stores,
    localAppliances,
    showNewVolume,
    readyCopies,
    loadErrors,
    agentStalled,
  };
  Q_ENUM(Field)

  // The lists loaded from the service whose failures the screens show (a
  // list that could not be loaded is never shown as empty): the refresh
  // loads the first three, the storage screen the stores too, the operator
  // console the hubs, the users, the API tokens and the export orders, the
  // history policy screen the policy of the volume it shows.
  enum class List { volumes, account, stores, hubs, copies, users, tokens, orders, policy };

  struct Options {
    std::shared_ptr<Scheduler> scheduler;     // empty: systemScheduler()
    std::function<std::string()> socketPath;  // empty: RPC::socketPath
    std::function<QDateTime()> now = {};      // empty: the system clock
    // Timings, shortened by tests.
    // The periodic refresh; figures that arrived more than two periods ago
    // are stale (health::stale).
    double refreshEvery = static_cast<double>(vorn::health::kRefreshEvery.count());
    double stalledAfter = 20;   // silence (while calls wait) that makes the agent stalled
    // How long the agent waits for the service before it answers that the
    // service has not answered; absent: limits::serviceRequest(), the rule
    // the agent reads it by. Every wait of the app is longer than the agent's own.
    std::optional<double> serviceLimit = {};
    // A refresh's calls with the agent at once; the rest wait their turn
    // unsent, so that an action never queues behind them at the agent.
    std::size_t refreshWidth = 6;
    // How long a notice stays unless another replaces it.
    double noticeFor = 8;
    // How long the status answers of a refresh wait for the slower ones
    // before they are written without them.
    double holdStatusesFor = 2;
  };

  explicit AppState(QObject* parent = nullptr);
  explicit AppState(Options options, QObject* parent = nullptr);
  ~AppState() override;

  // ---- fields (read) ----
  bool connected() const { return connected_; }
  const std::optional<QString>& agentError() const { return agentError_; }
  const Json& auth() const { return auth_; }
  const Json& vm() const { return vm_; }
  const JsonList& volumes() const { return volumes_; }
  const JsonList& mounts() const { return mounts_; }
  const std::map<std::int64_t, Json>& statuses() const { return statuses_; }
  const Json& account() const { return account_; }
  const std::optional<QString>& toast() const { return toast_; }
  bool busy() const { return busy_; }
  const QString& pendingEnrol() const { return pendingEnrol_; }
  const std::optional<std::int64_t>& selectedVolume() const { return selectedVolume_; }
  const QString& agentVersion() const { return agentVersion_; }
  const JsonList& orphans() const { return orphans_; }
  const JsonList& stores() const { return stores_; }
  const std::map<QString, QString>& localAppliances() const { return localAppliances_; }
  bool showNewVolume() const { return showNewVolume_; }
  const JsonList& readyCopies() const { return readyCopies_; }
  // An `auth.status` reply (or an `auth.changed` event) has arrived since
  // start: until then the app cannot tell signed in from signed out.
  bool authKnown() const { return authKnown_; }
  // Why the last load of a list failed; absent after a load that succeeded.
  std::optional<QString> loadError(List list) const;
  // The list has been loaded at least once.
  bool loaded(List list) const;
  // Not published: restore points per volume, kept by the time-travel screen.
  std::map<std::int64_t, JsonList>& pointsCache() { return pointsCache_; }
  // The agent client; every screen sends its calls through it.
  RPC& rpc() const { return *rpc_; }
  Scheduler& scheduler() const { return *scheduler_; }

  // ---- fields (write): each emits changed(field) ----
  void setConnected(bool v);
  void setAgentError(std::optional<QString> v);
  void setAuth(Json v);
  void setVm(Json v);
  void setVolumes(JsonList v);
  void setMounts(JsonList v);
  void setAccount(Json v);
  void setToast(std::optional<QString> v);
  void setBusy(bool v);
  void setPendingEnrol(QString v);
  void setSelectedVolume(std::optional<std::int64_t> v);
  void setAgentVersion(QString v);
  void setOrphans(JsonList v);
  void setStores(JsonList v);
  void setLocalAppliances(std::map<QString, QString> v);
  void setShowNewVolume(bool v);
  void setReadyCopies(JsonList v);
  // Records the outcome of one load of a list: the failure's reason, or
  // absent for a success (the list is then loaded; setting the volumes, the
  // account or the stores counts as one), which arrived `at` (invalid: now).
  // Emits loadErrors when the failure changes.
  void setLoadOutcome(List list, std::optional<QString> error, QDateTime at = {});

  // ---- connection and refresh ----
  // Opens the agent connection unless one is open; on failure shows the
  // reason in agentError and tries again 2 s later. Once open, it subscribes
  // to the agent's events and, once that is answered or a few seconds have
  // passed, refreshes (a lost subscription is asked again); from then
  // on it refreshes every refreshEvery while connected and not busy, once
  // the sign-in state is known (signed out, that reads it again).
  void connect();
  // Reloads everything from the agent; `done` runs when every part it
  // asked for, statuses and copies included, has been applied. Never fails.
  // Each list, and each volume's status and copies, is one item: an item
  // whose call still runs (from an earlier refresh) is not asked again, and
  // nothing waits for it; every other item is asked and applied as it
  // arrives. Refreshes may overlap.
  void refresh(std::function<void()> done = {});
  // Applies one agent event.
  using QObject::event;
  void event(const std::string& name, const std::optional<Json>& payload);
  // auth's "signed_in" is true (or 1).
  bool signedIn() const;
  // Whom the lists, the statuses and the intents belong to: "in:" and the
  // signed-in account's e-mail; empty while signed out (or not yet known).
  // When it changes from one account to another or to none, the previous
  // account's lists, statuses, copies and selection are cleared at once,
  // its intents end (endIntentsOf), and answers to calls asked for it are
  // dropped.
  QString accountKey() const;

  // ---- per-volume members ----
  // Asks every listed volume's status (or ready copies) whose call does not
  // already run; each answer is written with the moment it arrived, once the
  // round ends or the first held answer has waited holdStatusesFor, so that
  // a slow volume keeps no other from the screens. `done` runs when the
  // round's answers are written.
  void refreshStatuses(std::function<void()> done = {});
  void refreshCopies(std::function<void()> done = {});
  // Sets the notice; it clears 8 s later unless replaced.
  void show(const QString& text);
  // One action of a screen: `busy` for the call, then the notice on success
  // or the error's message on failure, `busy` cleared, and `after` with the
  // outcome. The state finishes it, also when the screen that started it is
  // gone; `after` runs on the main thread (a screen guards itself in it).
  void act(const std::string& method, const Json& params, double timeout, const QString& notice,
           std::function<void(const RPCResult&)> after = {});
  // Deploys the volume's appliance, then mounts it (up to 12 tries 5 s apart).
  void deployAndMount(std::int64_t id, const QString& name, std::function<void()> done = {});
  // The volume's restore points, oldest first; an empty list on any failure.
  // `done` runs on the main thread with the id it was asked for, so a caller
  // that has since moved to another volume can tell and drop the answer.
  void restorePoints(std::int64_t id, std::function<void(std::int64_t id, JsonList points)> done);
  // The same, with why the load failed (absent after a success; the points
  // are then empty).
  void loadRestorePoints(std::int64_t id,
                         std::function<void(std::int64_t id, JsonList points, std::optional<QString> error)> done);

  // One agent call whose outcome is delivered on the main thread, only while
  // `receiver` (this state when null) still exists. A change the service
  // refused (refusedByService) comes back with its message worded for the
  // user by refusedNotice: "docs was not deleted: <the service's words>;
  // nothing was changed", naming the listed volume of its volume_id and the
  // target of the action that sent it (acting).
  void call(const std::string& method, const Json& params, double timeout, QObject* receiver,
            std::function<void(RPCResult)> done);
  // How long the app waits for `method`: `asked`, or longer when the agent
  // itself may take longer (its limit for the service, or for its tools), so
  // that the agent's own verdict reaches the user rather than the app's.
  double waitFor(const std::string& method, double asked) const;

  // ---- derived values ----
  // The current moment, by the clock the state was made with.
  QDateTime now() const;
  // The one rule of freshness: a figure is stale when the agent is stalled
  // or not connected, or when it arrived (`at`) more than two refresh periods
  // ago (health::stale). A failed or slow call marks only its own item, and
  // only once that item is stale by its own arrival. A stale figure says when
  // it is from and claims nothing.
  bool stale(const QDateTime& at) const;
  // When the volume's shown status is from, while it is stale; absent while
  // it is current or was never loaded. The moment is invalid when the status
  // did not come from a refresh.
  std::optional<QDateTime> statusAsOf(const Json& volume) const;
  // When a loaded list is from, while it is stale; absent while it is
  // current or was never loaded.
  std::optional<QDateTime> listAsOf(List list) const;
  // When the oldest of the volume list and its shown statuses is from, while
  // any of them is stale; absent while all are current.
  std::optional<QDateTime> volumesAsOf() const;
  // What the window says over every screen, and the tray too: the agent is
  // stalled, or not connected, or the volume list could not be loaded or
  // is stale. Empty while all is current.
  QString notice() const;
  // "as of 11:02" ("as of 13 Dec 11:02" on another day than today).
  QString asOf(const QDateTime& when) const;
  // "as of 11:02 — couldn't refresh", followed by what failed when given
  // ("as of 11:02 — couldn't refresh the status: <why>").
  QString staleNote(const QDateTime& when, const QString& what = {}) const;
  // The note of the volume list as a whole while volumesAsOf is set, naming
  // what failed: "as of 11:02 — couldn't refresh the volume list: <why>",
  // "… the status of <name>: <why>", "… the statuses of 3 volumes: <why>"
  // (the reason when they share one), or "as of 11:02 — couldn't refresh:
  // the Vornvale agent is not connected". Empty while all is current.
  QString volumesStaleNote() const;
  // What kept the volume's status from being refreshed, for staleNote:
  // "the status: " and the agent's state or the last call's failure.
  QString statusStaleWhy(std::int64_t id) const;
  // The engine runs, by a current agent reply (engineKnown).
  bool engineRunning() const;
  // The engine's state came with a reply that is still current (or was set
  // by hand): a killed or frozen agent or a failed vm.status leaves it
  // unknown.
  bool engineKnown() const;
  // The volume list is loaded and current, holds at least one volume, and
  // the health verdict of every volume is synced (Health.hpp).
  bool allSynced() const;
  QString planName() const;
  static QString appVersion();
  std::int64_t allocatedBytes() const;
  std::int64_t capacityBytes() const;
  // The same two figures as doubles, for display: a sum past the signed
  // 64-bit range keeps its magnitude instead of stopping at the limit.
  double allocatedSize() const;
  double capacitySize() const;
  // "<allocated><between><capacity>" (" / " in the account box, " of " in
  // the menu-bar panel): a part whose list could not be loaded (and was
  // never loaded) reads "—" rather than 0, one still loading "…".
  QString capacityLine(const QString& between = QStringLiteral(" / ")) const;
  // What a figure from `list` reads while the list has never loaded: "—"
  // when its load failed, "…" while it loads; absent once it has loaded.
  std::optional<QString> figureOf(List list) const;
  // The label of the volume's health (volumeHealth in Health.hpp): a stale
  // status reads staleNote (warn), never a state; "100% · synced" only for
  // a synced verdict.
  Label offsiteState(const Json& volume) const;
  // The last volumes.status call for the volume failed, or answered with
  // another volume's status (statusOfAnother).
  bool statusFailed(std::int64_t id) const;
  // The last answer was another volume's status (by text::ofAnotherVolume,
  // the rule `vorn volume status` and the agent judge by): it was not taken;
  // the volume's own last status stays, shown as not refreshed at once.
  bool statusOfAnother(std::int64_t id) const { return statusOfAnother_.contains(id); }
  // Why it failed; absent after one that succeeded.
  std::optional<QString> statusFailure(std::int64_t id) const;
  // When the volume's shown status arrived from the agent; absent when no
  // refresh brought it (set by hand).
  std::optional<QDateTime> statusArrived(std::int64_t id) const;
  ApplianceLabel applianceState(const Json& volume) const;
  std::optional<QString> mountOf(const QString& name) const;
  // The volume's key file on this Mac: ~/.vorn/vorn-<key volume>.key, where
  // the key volume is `key_volume`, else `name`. None when that name is
  // empty or could leave the folder (holds "/" or a NUL).
  std::optional<QString> keyPath(const Json& volume) const;
  // What a screen says about a list it could not load, empty while the last
  // load succeeded and is current: "Couldn't load <what>: <reason>" when
  // nothing was ever loaded; "Couldn't refresh <what>: <reason>. Showing
  // what was last loaded." when older data is still shown; "Showing <what>
  // as of 11:02: <why>." when the list is stale for another reason.
  QString loadNotice(List list, const QString& what) const;
  // The list's last load failed and it was never loaded: the screens show
  // the failure in place of an empty list.
  bool unavailable(List list) const { return loadError(list) && !loaded(list); }
  // The same notice for a list a screen loads itself: "Couldn't load <what>:
  // <reason>" when it shows nothing, else "Couldn't refresh <what>:
  // <reason>. Showing what was last loaded."
  static QString failureNotice(const QString& what, const QString& reason, bool showingOlder);

  // The agent is connected but has answered nothing for 20 s while calls
  // wait (a frozen agent): what the screens show is older than it looks.
  bool agentStalled() const { return stalled_; }
  // While stalled: "The Vornvale agent is not answering: not updated since
  // 11:02." (when it last answered); empty otherwise.
  QString stalledNotice() const;

  // Calls `redraw` (in `receiver`'s context, for as long as it lives)
  // whenever one of `fields` changes: how a screen follows the state.
  QMetaObject::Connection onChange(QObject* receiver, std::initializer_list<Field> fields,
                                   std::function<void()> redraw);

 signals:
  void changed(vornvale::AppState::Field field);
  // A refresh ended (the periodic one included): screens that keep lists
  // of their own reload them then, so that they age by the same rule.
  void refreshed();

 private:
  // Tests set statuses by hand and count the calls in flight (testing/).
  friend struct StateAccess;
  // Statuses are written by the refreshes alone.
  void setStatuses(std::map<std::int64_t, Json> v);
  struct Refresh;
  struct Held;
  void retryLater();
  void finish(const std::shared_ptr<Refresh>& run);
  void markLoaded(List list);
  void markOutcome(List list, std::optional<QString> error);
  void laneCall(const std::string& method, const Json& params, double timeout, std::function<void(RPCResult)> done);
  void startTicker();
  void subscribe(std::uint64_t generation, double wait, std::shared_ptr<bool> refreshed);
  void request(const std::string& method, const Json& params, double timeout, std::function<void(RPCResult)> done);
  void refreshAuth(const std::shared_ptr<Refresh>& run);
  void askAuthLater();
  void refreshGroup(const std::shared_ptr<Refresh>& run);
  void advance(const std::shared_ptr<Refresh>& run);
  void apply(Refresh& run, int slot);
  // One call of `method` per volume of `ids`, held and written as
  // refreshStatuses says, by `write`.
  void askEach(const std::string& method, double timeout, std::vector<std::int64_t> ids,
               std::set<std::int64_t> AppState::*asking, void (AppState::*write)(std::vector<Held>&),
               std::function<void()> done);
  void writeStatuses(std::vector<Held>& held);
  void writeCopies(std::vector<Held>& held);
  void watchAgent();
  void setStalled(bool v);
  void accountLeft(const QString& account);
  void mountTry(std::int64_t id, const QString& name, int attempt, std::function<void()> done);

  std::shared_ptr<Scheduler> scheduler_;
  std::function<std::string()> socketPath_;
  std::shared_ptr<std::atomic<std::size_t>> inFlight_ = std::make_shared<std::atomic<std::size_t>>(0);

  bool connected_ = false;
  std::optional<QString> agentError_;
  Json auth_ = Json::object();
  Json vm_ = Json::object();
  JsonList volumes_;
  JsonList mounts_;
  std::map<std::int64_t, Json> statuses_;
  Json account_ = Json::object();
  std::optional<QString> toast_;
  bool busy_ = false;
  QString pendingEnrol_;
  std::optional<std::int64_t> selectedVolume_;
  std::map<std::int64_t, JsonList> pointsCache_;
  QString agentVersion_;
  JsonList orphans_;
  JsonList stores_;
  std::map<QString, QString> localAppliances_;
  bool showNewVolume_ = false;
  std::shared_ptr<RPC> rpc_;
  bool retrying_ = false;
  std::unique_ptr<Scheduler::Repeater> ticker_;
  JsonList readyCopies_;
  bool authKnown_ = false;
  bool askingAuth_ = false;
  struct LoadOutcome {
    std::optional<QString> error;
    bool loaded = false;
    QDateTime at;  // the last successful load
  };
  double refreshEvery_;
  double stalledAfter_;
  double noticeFor_;
  double holdStatusesFor_;
  double serviceLimit_;
  std::shared_ptr<CallLane> lane_;
  std::uint64_t accountEpoch_ = 0;     // one more at each account switch
  std::set<std::string> listsAsking_;  // the lists whose refresh call runs
  std::set<std::int64_t> statusAsking_;  // the volumes whose volumes.status call runs
  std::set<std::int64_t> copiesAsking_;  // the volumes whose copies call runs
  std::size_t freshness_ = 0;                       // what was stale at the last look
  std::map<List, LoadOutcome> loads_;
  // The agent watch: every 5 s while connected.
  std::unique_ptr<Scheduler::Repeater> watch_;
  std::uint64_t heardBefore_ = 0;
  double silentFor_ = 0;
  bool probing_ = false;
  bool stalled_ = false;
  std::function<QDateTime()> now_;
  std::map<std::int64_t, QDateTime> statusAt_;   // when each volume's shown status arrived from the agent
  std::map<std::int64_t, QString> statusFailed_;  // whose last volumes.status call failed, and why
  std::set<std::int64_t> statusOfAnother_;        // whose last answer was another volume's status
  std::map<std::int64_t, JsonList> copiesOf_;      // each volume's ready copies, from its last answer
  std::map<std::int64_t, QString> copiesFailed_;   // whose last copies call failed, and why
  QDateTime vmAt_;                               // the engine's state's last reply from the agent
  bool vmFailed_ = false;                        // the last vm.status call failed
};

// A screen that keeps lists of its own reloads them (`load`, which runs its
// argument when done) whenever the state's refresh ends, the periodic one
// included, unless a load this started still runs: its lists are as current
// as the state's, and what its actions check their targets against too.
void followRefresh(QObject* screen, AppState& st, std::function<void(std::function<void()>)> load);

}  // namespace vornvale
