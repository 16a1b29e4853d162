// What is done with a copy from a volume's history: making it an ordinary
// volume, or discarding it. One flow each for every screen that offers it
// (the volume list's ready copies, time travel); the screens differ only in
// what they tell the user to do next and in what they reload.
#pragma once

#include <QString>

#include <functional>

#include "desktop/macos/core/Target.hpp"

namespace vornvale {

class AppState;

struct PromoteTexts {
  QString informative;  // the alert's text under "Make <name> a volume?"
  QString next;         // the notice on success: the new name, then this
};

// Asks for the new volume's name (the copy's own name proposed; spaces and
// tabs at both ends go), then, while the copy is still listed as chosen,
// calls `recovery.promote`; on success waits for the state's refresh, runs
// `reload` (a screen's own load, given what follows it; may be empty) and
// selects the new volume. `done` runs at the end, or at once when nothing
// was sent.
void promoteCopy(AppState& st, const Chosen& copy, const PromoteTexts& texts,
                 std::function<void(std::function<void()>)> reload, std::function<void()> done);

// Asks "Discard <name>?", then, while the copy is still listed as chosen,
// calls `recovery.delete`; whatever its outcome waits for the state's
// refresh and runs `reload` (as for promoteCopy; may be empty). `done` runs
// at the end, or at once when nothing was sent.
void discardCopy(AppState& st, const Chosen& copy, std::function<void(std::function<void()>)> reload,
                 std::function<void()> done);

}  // namespace vornvale
