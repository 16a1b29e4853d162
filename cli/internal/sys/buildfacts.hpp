#pragma once

namespace vorn::sys {

// What a build is stamped with, alike in vorn, vorn-agent and Vornvale: the
// release version, its short source revision and the build date. The values
// are the build's settings (VORN_BUILD_VERSION, VORN_BUILD_COMMIT and
// VORN_BUILD_DATE in the top CMakeLists.txt), which hold their only defaults.
struct BuildFacts {
  const char* version;
  const char* commit;
  const char* date;
};

const BuildFacts& buildFacts();

}  // namespace vorn::sys
