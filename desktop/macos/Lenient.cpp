#include "desktop/macos/Lenient.hpp"

namespace vornvale {

Json asObject(const Json* v) { return v ? vorn::text::objectOf(*v) : Json::object(); }

JsonList asObjectList(const Json* v) {
  JsonList out;
  if (!v || !v->is_array()) return out;
  out.reserve(v->size());
  for (const auto& e : *v) out.push_back(e.is_object() ? e : Json::object());
  return out;
}

bool isTrue(const Json* v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() == 1;
  if (v->is_number_integer()) return v->get<std::int64_t>() == 1;
  if (v->is_number_float()) return v->get<double>() == 1.0;
  return false;
}

}  // namespace vornvale
