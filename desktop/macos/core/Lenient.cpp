/*
 * Copies reply values into results the caller owns; a null pointer reads as empty.
 */
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

Json asObject(const Json* v) { return v ? vorn::text::objectOf(*v) : Json::object(); }

JsonList asObjectList(const Json* v) {
  JsonList out;
  if (!v || !v->is_array()) return out;
  out.reserve(v->size());
  // Placeholders keep positions aligned with the reply: [7, {}] gives two objects.
  for (const auto& e : *v) out.push_back(e.is_object() ? e : Json::object());
  return out;
}

}  // namespace vornvale
