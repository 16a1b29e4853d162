// The three standard descriptors at a program's start.
#pragma once

namespace vorn::sys {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null (0 for
// reading, 1 and 2 for writing), so that no file, socket or pipe the program
// opens later takes one of their numbers and receives what is meant for
// standard input, output or error. Called first thing by each program's
// entry; one that cannot be opened is left closed.
void openStandardDescriptors();

}  // namespace vorn::sys
