// What the operator console's screens read from replies and how they write
// their rows, and the pieces of their pages and rows.
#pragma once

#include <QFont>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <vector>

#include "desktop/macos/Helpers.hpp"
#include "desktop/macos/Palette.hpp"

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
