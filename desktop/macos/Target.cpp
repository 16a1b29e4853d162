/*
 * Records an action's target before its dialog opens and looks it up again once the dialog
 * returns. The choose functions copy kind, id and name out of a record and pair them with a
 * callback that rereads the list from the application state. Those callbacks hold a plain pointer
 * to the state, so it must outlive every Chosen built from it.
 */
#include "desktop/macos/Target.hpp"

#include <vector>

#include "desktop/macos/Model.hpp"

namespace vornvale {

namespace {

// A stack, because a dialog's event loop can start another askThenAct. Entries point at locals of
// running calls, so each is popped on return and on throw alike.
std::vector<const Chosen*>& askingStack() {
  static std::vector<const Chosen*> s;
  return s;
}

}  // namespace

// An empty key skips its comparison. With both set, volume 2 renamed from "vol-0002" counts as
// gone although id 2 is still listed.
bool Chosen::exists() const {
  if (target.kind.isEmpty()) return true;
  if (!records) return false;
  for (const Json& r : records()) {
    if (!idKey.empty() && num(r, idKey) != target.id) continue;
    if (!nameKey.empty() && str(r, nameKey) != target.name) continue;
    return true;
  }
  return false;
}

QString Chosen::goneNotice() const {
  if (!gone.isEmpty()) return gone;
  return displayText(target.name) + QStringLiteral(" no longer exists; nothing was changed");
}

Chosen choose(const QString& kind, const Json& record, std::function<JsonList()> records, std::string idKey,
              std::string nameKey) {
  Chosen c;
  c.target.kind = kind;
  c.target.id = idKey.empty() ? 0 : num(record, idKey);
  c.target.name = nameKey.empty() ? QString() : str(record, nameKey);
  c.records = std::move(records);
  // The keys are moved only after the lookups above have read them.
  c.idKey = std::move(idKey);
  c.nameKey = std::move(nameKey);
  return c;
}

Chosen chooseVolume(const AppState& st, const Json& volume) {
  return choose(QStringLiteral("volume"), volume, [s = &st] { return s->volumes(); });
}

Chosen chooseStore(const AppState& st, const Json& store) {
  return choose(QStringLiteral("store"), store, [s = &st] { return s->stores(); });
}

Chosen chooseOrphan(const AppState& st, const Json& orphan) {
  return choose(QStringLiteral("appliance"), orphan, [s = &st] { return s->orphans(); }, "", "container");
}

Chosen chooseReadyCopy(const AppState& st, const Json& recovery) {
  return choose(QStringLiteral("copy"), recovery, [s = &st] { return s->readyCopies(); });
}

Chosen chooseAccount(const AppState& st) {
  // Signed out yields an empty list, so exists() finds no match.
  auto signedInAs = [s = &st] { return s->signedIn() ? JsonList{s->auth()} : JsonList{}; };
  Chosen c = choose(QStringLiteral("account"), st.auth(), signedInAs, "", "email");
  c.gone = displayText(c.target.name) + QStringLiteral(" is no longer signed in here; nothing was changed");
  return c;
}

// The kind stays empty, so exists() is true without any records and a yes leads straight to act.
Chosen nothingListed(const QString& what) {
  Chosen c;
  c.target.name = what;
  return c;
}

bool askThenAct(AppState& st, const Chosen& chosen, const std::function<bool()>& ask,
                const std::function<void(const Target&)>& act) {
  // The copy outlives whatever the dialog's event loop replaces.
  const Chosen held = chosen;
  askingStack().push_back(&held);
  bool yes = false;
  try {
    yes = ask();
  } catch (...) {
    askingStack().pop_back();
    throw;
  }
  // Popped before act, so asking() no longer reports this action while it runs.
  askingStack().pop_back();
  if (!yes) return false;
  if (!held.exists()) {
    st.show(held.goneNotice());
    return false;
  }
  act(held.target);
  return true;
}

const Chosen* asking() { return askingStack().empty() ? nullptr : askingStack().back(); }

}  // namespace vornvale
