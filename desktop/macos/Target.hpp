// What an action that asks first acts on. The action takes its target (kind,
// id and name) when the user chooses it; its dialog runs an event loop in
// which refreshes and reloads may replace every list and every card, so
// after the dialog the action acts on that id only, and only while it is
// still listed with that name. Every confirm-then-act of the app goes
// through askThenAct.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/macos/Helpers.hpp"

namespace vornvale {

class AppState;

struct Target {
  QString kind;  // "volume", "store", "token", ...; empty: the action has no target
  std::int64_t id = 0;
  QString name;  // as listed when chosen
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

  // Still listed: a record with the target's id and name.
  bool exists() const;
  QString goneNotice() const;
};

// The target is `record` of the list `records` reads.
Chosen choose(const QString& kind, const Json& record, std::function<JsonList()> records, std::string idKey = "id",
              std::string nameKey = "name");
// Kinds the application state lists.
Chosen chooseVolume(const AppState& st, const Json& volume);
Chosen chooseStore(const AppState& st, const Json& store);
Chosen chooseOrphan(const AppState& st, const Json& orphan);
Chosen chooseReadyCopy(const AppState& st, const Json& recovery);
// The signed-in account (sign out, close): gone once another or no account
// is signed in.
Chosen chooseAccount(const AppState& st);
// An action on nothing listed (set up the engine, a new token): it only asks.
Chosen nothingListed(const QString& what);

// Asks first, then acts: runs `ask` (the dialog; true for a yes) and after a
// yes runs `act` with the target taken when the action was chosen, only
// while it still exists as chosen; otherwise shows its gone notice and
// sends nothing. Returns whether `act` ran. `act` must use the target it is
// given, never what a screen shows after the dialog.
bool askThenAct(AppState& st, const Chosen& chosen, const std::function<bool()>& ask,
                const std::function<void(const Target&)>& act);

// The action whose dialog is up (the innermost), null when none: tests see
// which dialogs go through askThenAct and for what.
const Chosen* asking();

}  // namespace vornvale
