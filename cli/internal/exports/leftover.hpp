// What this program removes of the files named as it names its own beside
// the user's (a partial image, an extraction's lock file and temporaries)
// once the run that made them is over: exactly what it makes, and nothing
// else that only looks like it.
#pragma once

#include <string>

namespace vorn::exports {

enum class Leftover {
  Ours,     // what a run that is over left: to be removed
  InUse,    // what a run still at work holds
  NotOurs,  // anything else under such a name: the user's, left as it is
};

// Judges the file open as fd (opened without following a link). Ours is a
// regular file of this user's, with mode 0600 and one link, empty when
// mustBeEmpty, that no process holds locked: fd then holds its lock (an
// exclusive flock), so that no other run takes it for its own meanwhile.
// A run holds a lock on each such file of its own from its creation.
Leftover judgeLeftover(int fd, bool mustBeEmpty);

// The line naming a file that stays although its name is one of ours:
// "<path>: named like what vorn leaves behind, but not made by it (or not
// known to be); left as it is" (NotOurs), "<path>: named like what vorn
// leaves behind, but in use by another run; left as it is" (InUse).
std::string leftAlone(const std::string& path, Leftover why);

}  // namespace vorn::exports
