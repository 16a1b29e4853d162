#include "desktop/macos/core/Navigator.hpp"

namespace vornvale {

QString vornNavigate() {
  static const QString name = QStringLiteral("io.vornvale.navigate");
  return name;
}

Navigator& Navigator::instance() {
  static Navigator* n = new Navigator;
  return *n;
}

}  // namespace vornvale
