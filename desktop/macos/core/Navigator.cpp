/*
 * Builds the process-wide Navigator on first use.
 */
#include "desktop/macos/core/Navigator.hpp"

namespace vornvale {

Navigator& Navigator::instance() {
  // Held by pointer, so no static destructor runs at exit.
  static Navigator* n = new Navigator;
  return *n;
}

}  // namespace vornvale
