// The paths a test program was built with (its source and build trees, the
// programs it runs), by name: VORN_SOURCE_DIR, VORN_BIN and the others expand
// to vornBuildPath("<name>"), answered by the program's generated
// <program>_paths.cpp (vorn_test_path in the top CMakeLists.txt). Included
// into every file of a test program.
#pragma once

const char* vornBuildPath(const char* name);
