// What an action acts on. Whatever starts an action (a button, a row menu,
// a form, a dialog's button) takes its target when the user chooses it:
// kind, id, name and the facts the action depends on, as the user saw them
// (a volume's size for a resize, a hub's role for retiring it). Between
// that choice and the request, refreshes, reloads and dialogs' event loops
// may replace every list and every card; so right before sending, the
// action checks the target against the current state, and acts on that id
// only while it is still listed with that name and those facts. Otherwise
// nothing is sent and the user is told what changed. Every action of the
// app goes through actOn, and those that ask first through askThenAct.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/macos/core/Helpers.hpp"

namespace vornvale {

class AppState;

// A fact an action depends on: the record's member `key`, told to the user
// as `what` ("its size") with the value as `show` writes it.
struct Fact {
  std::string key;
  QString what;
  std::function<QString(const Json& record)> show;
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
  Chosen& depending(std::string key, QString what, std::function<QString(const Json&)> show = {});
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

// Acts on the target chosen: re-reads its list first when the target has a
// way to, then runs `act` with the target only while it is still listed as
// chosen; otherwise shows what changed, sends nothing and runs `dropped`.
// Returns false when it knew at once that nothing would be sent; with a
// re-read `act` or `dropped` runs later. `act` must use the target it is
// given, never what a screen shows by then.
bool actOn(AppState& st, const Chosen& chosen, std::function<void(const Target&)> act,
           std::function<void()> dropped = {});

// Asks first, then acts: runs `ask` (the dialog; true for a yes), unless the
// target is already gone or changed, and after a yes acts as actOn does. Returns false when nothing will be sent (a no, or
// the target changed); `dropped` runs only when a re-read found it changed.
// `act` runs within the call unless the target re-reads, so it may then
// hold references to the caller's locals.
bool askThenAct(AppState& st, const Chosen& chosen, const std::function<bool()>& ask,
                std::function<void(const Target&)> act, std::function<void()> dropped = {});

// The action whose dialog is up (the innermost), null when none: tests see
// which dialogs go through askThenAct and for what.
const Chosen* asking();

// The target of the action that actOn is running now (the innermost), null
// when none: the calls the action sends name it, should the service refuse
// them.
const Target* acting();

// One request per intent, for every action (actOn): from the moment the
// user asks until the answers of the calls it sent arrive, the control that
// asked (the one pressed, see PressScope) is disabled, and the same action
// again, from that control or, without one, on that target, is not started:
// a double click orders once. An action that sends nothing frees them at
// once.
struct Intent;
// The intent of the action actOn is running now, null when none: the calls
// the action sends hold it until they are answered.
std::shared_ptr<Intent> actingIntent();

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

// Whether an action holds `control` (disabled until its answers): a screen
// that sets its controls' state anew leaves a held one disabled.
bool held(const QObject* control);

// Names the control whose click or key press is being handled, for as long
// as the scope lives (a Button does so around its own handling).
class PressScope {
 public:
  explicit PressScope(QObject* control);
  ~PressScope();
  PressScope(const PressScope&) = delete;
  PressScope& operator=(const PressScope&) = delete;
};
// The innermost control named by a PressScope, null when none.
QObject* pressedControl();

// For tests: runs right before each action checks its target (before its
// re-read), with what was chosen; the world may change there, as it may
// between any choice and its request. Null: nothing runs. Returns the hook
// it replaces.
using BeforeCheck = std::function<void(const Chosen&)>;
BeforeCheck setBeforeCheck(BeforeCheck hook);

}  // namespace vornvale
