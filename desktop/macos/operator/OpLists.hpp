// What the operator console's screens read from replies and how they write
// their rows, apart from the widgets.
#pragma once

#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include "desktop/macos/Helpers.hpp"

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

}  // namespace vornvale
