#include "cli/internal/sys/buildfacts.hpp"

#if !defined(VORN_BUILD_VERSION) || !defined(VORN_BUILD_COMMIT) || !defined(VORN_BUILD_DATE)
#error "the build facts come from the build (VORN_BUILD_VERSION, VORN_BUILD_COMMIT, VORN_BUILD_DATE)"
#endif

namespace vorn::sys {

const BuildFacts& buildFacts() {
  static constexpr BuildFacts facts{VORN_BUILD_VERSION, VORN_BUILD_COMMIT, VORN_BUILD_DATE};
  return facts;
}

}  // namespace vorn::sys
