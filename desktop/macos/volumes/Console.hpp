// The rules of the advanced operation console, apart from its widgets: which
// methods it offers, how a run's parameters are built, which runs ask first,
// and how a reply is shown.
#pragma once

#include <QString>

#include <map>

#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

// The forwarded methods of a `methods.list` reply this account may call:
// never the agent's own, operator routes only for an operator; sorted by
// name (stable, in code-point order).
JsonList consoleMethods(const Json& reply, const Json& auth);

// The parameters of a run: the members of `jsonText` when it is a JSON
// object (anything else adds nothing), then every edited field as text,
// replacing a member of the same name.
Json consoleParams(const QString& jsonText, const std::map<QString, QString>& fields);

// Whether running the method asks for confirmation: a DELETE, or a name
// holding "delete", "purge" or "retire".
bool consoleNeedsConfirm(const Json& method);

// A reply as the console shows it: pretty-printed JSON, null as {}.
QString consoleOutput(const Json& result);

}  // namespace vornvale
