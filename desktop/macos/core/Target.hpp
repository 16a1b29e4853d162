// What an action acts on. Whatever starts an action (a button, a row menu,
// a form, a dialog's button) takes its target when the user chooses it:
// kind, id, name and the facts the action depends on, as the user saw them
// (a volume's size for a resize, a hub's role for retiring it). Between
// that choice and the request, refreshes, reloads and dialogs' event loops
// may replace every list and every card; so right before sending, the
// action checks the target against the current state, and acts on that id
// only while it is still listed with that name and those facts. Otherwise
// nothing is sent and the user is told what changed. Every action of the
// app goes through actOn, those that ask first too.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class AppState;

// A fact an action depends on: the record's member `key`, told to the user
// as `what` ("its size") with the value as `show` writes it. It holds while
// `same` says the value now is the value chosen (absent: the same JSON).
struct Fact {
  std::string key;
  QString what;
  std::function<QString(const Json& record)> show;
  std::function<bool(const Json& then, const Json& now)> same = {};
};

struct Target {
  QString kind;  // "volume", "store", "token", ...; empty: the action has no target
  std::int64_t id = 0;
  QString name;  // as listed when chosen
  Json record = Json::object();  // the whole record as listed when chosen
};

// A target with where its kind is listed now.
struct Chosen {
  Target target;
  // The records of the target's kind as they stand when called.
  std::function<JsonList()> records;
  std::string idKey = "id";      // empty: matched on the name alone
  std::string nameKey = "name";  // empty: matched on the id alone
  // The notice when it is gone; empty: "<name> no longer exists; nothing was changed".
  QString gone;
  // The facts the action depends on, compared with the record as listed now.
  std::vector<Fact> facts;
  // Where the records are a screen's own copy of the service's list: reads
  // it again and then calls its argument with why that failed (absent on
  // success). Actions that change the service re-read before they check.
  std::function<void(std::function<void(std::optional<QString> error)>)> reread;

  // Adds a fact; returns this, so facts chain.
  Chosen& depending(std::string key, QString what, std::function<QString(const Json&)> show = {},
                    std::function<bool(const Json& then, const Json& now)> same = {});
  // The record with the target's id and name as listed now, if any.
  std::optional<Json> current() const;
  // Still listed: a record with the target's id and name.
  bool exists() const;
  QString goneNotice() const;
  // Absent while the target is listed as chosen; else what the user is told:
  // that it is gone, or which fact changed, ending "; nothing was changed".
  std::optional<QString> whatChanged() const;
};

// The target is `record` of the list `records` reads.
Chosen choose(const QString& kind, const Json& record, std::function<JsonList()> records, std::string idKey = "id",
              std::string nameKey = "name");
// Kinds the application state lists.
Chosen chooseVolume(const AppState& st, const Json& volume);
// The listed volume with this id; a target that exists nowhere when the id
// is not listed.
Chosen chooseVolume(const AppState& st, std::int64_t id);
Chosen chooseOrphan(const AppState& st, const Json& orphan);
Chosen chooseReadyCopy(const AppState& st, const Json& recovery);
// The signed-in account (sign out, close): gone once another or no account
// is signed in.
Chosen chooseAccount(const AppState& st);
// An action on nothing listed (set up the engine, a new token, a form that
// creates): it only asks.
Chosen nothingListed(const QString& what);

// What the user asked to do: the action's name as the user knows it
// ("Resize", "Delete"), and the question it asks first, if any (true for a
// yes). With its target it is one intent: `volumes.remove` of 7 is not
// `volumes.resize` of 7.
struct Action {
  Action(QString name, std::function<bool()> ask = {}) : name(std::move(name)), ask(std::move(ask)) {}
  Action(const char* name, std::function<bool()> ask = {}) : name(QString::fromUtf8(name)), ask(std::move(ask)) {}
  QString name;
  std::function<bool()> ask;
};

// The one way an action starts, whatever starts it (a button, a row menu, a
// key, a form, a dialog's button). First, while the same action on the same
// target still runs, it is told ("docs: Resize is still running; nothing was
// sent") and nothing else happens: no question is asked. Otherwise the
// intent begins (the control pressed, if any, stays disabled until its
// answers), the question is asked unless the target is already gone or
// changed, and after a yes the target's list is re-read when the target has
// a way to; `act` then runs with the target only while it is still listed
// as chosen. Otherwise what changed is shown, nothing is sent and `dropped`
// runs (after a re-read). Returns false when it knew at once that nothing
// would be sent (told, a no, gone or changed); with a re-read `act` or
// `dropped` runs later. `act` must use the target it is given, never what a
// screen shows by then; it runs within the call unless the target re-reads,
// so it may then hold references to the caller's locals.
bool actOn(AppState& st, const Action& action, const Chosen& chosen, std::function<void(const Target&)> act,
           std::function<void()> dropped = {});

// The target of the action that actOn is running now (the innermost), null
// when none: the calls the action sends name it, should the service refuse
// them.
const Target* acting();

// One request per intent, for every action (actOn): from the moment the
// user asks until the answers of the calls it sent arrive, the control that
// asked (the one pressed, see PressScope) is disabled, whatever a screen's
// redraw sets meanwhile, and the same action on the same target is not
// started again, from any control or menu: a double click orders once. An
// action that sends nothing frees them at once.
struct Intent;
// The intent of the action actOn is running now, null when none: the calls
// the action sends hold it until they are answered.
std::shared_ptr<Intent> actingIntent();

// A control drawn while its intent runs (started from another place, or
// from a control a redraw has replaced since) is kept disabled until that
// intent's answers, as the control that asked is. Does nothing while the
// same action on the same target does not run.
void holdWhileRunning(const AppState& st, QObject* control, const Action& action, const Chosen& chosen);

// An intent belongs to the account signed in when it began
// (AppState::accountKey): once that account has left (another signed in,
// or a sign-out), its intents end, their controls are free again, and the
// same action of the account now signed in starts afresh.
void endIntentsOf(const QString& account);

// An action that goes on after an answer (a check, then the change it
// allows; a sign-in, then the set-up it offers) is still the one intent.
// Taken while the action runs (in actOn's `act`, or in a step run by
// another Continuation), a Continuation holds the intent: the control stays
// disabled and the action is not started again. `run` runs the next step as
// part of the action, so the calls it sends hold the intent until they are
// answered, and then lets go of its own hold; a Continuation dropped without
// running (the user said no) lets go too. An empty one (taken outside any
// action) runs its step as it is.
class Continuation {
 public:
  Continuation() = default;
  void run(const std::function<void()>& step);

 private:
  friend Continuation goingOn();
  std::shared_ptr<Intent> intent_;
  std::shared_ptr<const Target> target_;
};
// The action running now, to go on with later.
Continuation goingOn();

// Names the control whose click or key press is being handled, for as long
// as the scope lives (a Button does so around its own handling).
class PressScope {
 public:
  explicit PressScope(QObject* control);
  ~PressScope();
  PressScope(const PressScope&) = delete;
  PressScope& operator=(const PressScope&) = delete;
};

}  // namespace vornvale
