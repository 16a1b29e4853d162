// What the operator console's screens read from replies and how they write
// their rows, and the pieces of their pages and rows.
#pragma once

#include <QFont>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Palette.hpp"
#include "desktop/macos/core/Target.hpp"

namespace vornvale {

// The list of a reply: the array under `key` when it has at least one
// element, else the reply itself when it is an array, else empty. Elements
// that are not objects become empty records.
JsonList listUnder(const Json& reply, std::string_view key);
// Export orders: a non-empty "exports", else "jobs", else empty (a bare
// array is not accepted).
JsonList exportOrders(const Json& reply);

// Non-empty parts joined by " · ".
QString joinParts(const QStringList& parts);

// Hubs.
QString hubRole(const Json& hub);  // the role, or "—"
bool hubIsPrimary(const Json& hub);
QString hubDetail(const Json& hub);  // address · state[ · N% sold]
QString replicaKey(const Json& replica);
QString replicaValue(const Json& replica);

// Users and accounts.
QString userState(const Json& user);  // "state", else "status"
QString userDetail(const Json& user);
QString accountValue(const Json& account);

// Tokens.
bool tokenRevoked(const Json& token);
QString tokenLabel(const Json& token);  // the label, or "(no label)"
QString tokenDetail(const Json& token);

// Export orders.
QString orderTitle(const Json& order);  // "#<id> <volume>"
QString orderDetail(const Json& order);
bool orderShippable(const Json& order);

// The frame of an operator screen: a scroll area over the whole widget
// holding a column with 16 points between items, padded 24 on the left,
// right and bottom. Returns the column.
QVBoxLayout* operatorPage(QWidget* screen);

// Each screen keeps its own copy of a list of the service, reloaded as the
// state's refresh ends (followRefresh); each load records its outcome in the
// state, so the list ages by the app's one rule and the screen says when it
// is from.
// The notice above a screen's list (its failure, or when it is from while
// stale), with "Try again"; nothing while the list is current.
void addListNotice(QVBoxLayout* into, const AppState& st, AppState::List list, const QString& what,
                   std::function<void()> retry);

// A row action's target on a screen's own list: `record` as that list holds
// it now; before an action that changes the service sends, the screen reads
// the list again, and the action goes only to the record still listed as
// chosen. The screen has `load(done)` and `error()`.
template <class Screen>
Chosen chooseRow(QPointer<Screen> screen, const QString& kind, const Json& record,
                 std::function<JsonList(const Screen&)> list, std::string idKey = "id", std::string nameKey = "name") {
  Chosen c = choose(kind, record, [screen, list] { return screen ? list(*screen) : JsonList{}; }, std::move(idKey),
                    std::move(nameKey));
  c.reread = [screen](std::function<void(std::optional<QString>)> then) {
    if (!screen) return then(QStringLiteral("the screen was closed"));
    screen->load([screen, then] { then(screen ? screen->error() : std::optional(QStringLiteral("the screen was closed"))); });
  };
  return c;
}

// The pieces the screens build their rows from.
inline const Json kNoParams = Json::object();
// A label that wraps.
QLabel* wrapped(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono = false);
// The two lines of a list row: a title that may be cut and a detail line.
QVBoxLayout* rowText(const QString& title, const QString& detail, int detailPx, bool mono);
// A row of the given text column, a flexible space and buttons; as tall as
// a button whether it holds one or not.
QWidget* listRow(QVBoxLayout* text, const std::vector<QWidget*>& buttons, int pad, Qt::Alignment align);
// Replaces a content widget's layout items by the ones `build` adds.
void rebuild(QWidget* content, const std::function<void(QVBoxLayout*)>& build);
// A widget with a column of 16 points between items, added to `into`.
QWidget* contentBox(QVBoxLayout* into);

}  // namespace vornvale
