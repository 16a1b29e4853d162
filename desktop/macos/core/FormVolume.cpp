/*
 * Remembers a chosen volume by id and looks it up again in each list it is given. hold() sets id
 * and name together, while follow() renews the name alone, so goneNotice() can still name a volume
 * that has left.
 */
#include "desktop/macos/core/FormVolume.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

void FormVolume::hold(const Json& volume) {
  id_ = idOf(volume, "id");
  name_ = str(volume, "name");
}

std::optional<Json> FormVolume::listed(const JsonList& volumes, std::int64_t id) {
  // If an id is listed twice, the first record wins.
  for (const Json& v : volumes)
    if (idOf(v, "id") == id) return v;
  return std::nullopt;
}

std::optional<Json> FormVolume::in(const JsonList& volumes) const {
  if (!id_) return std::nullopt;
  return listed(volumes, *id_);
}

QString FormVolume::goneNotice(const JsonList& volumes) const {
  if (!gone(volumes)) return {};
  return displayText(name_) + QStringLiteral(" no longer exists");
}

void FormVolume::follow(const JsonList& volumes) {
  if (auto v = in(volumes)) name_ = str(*v, "name");
}

}  // namespace vornvale
