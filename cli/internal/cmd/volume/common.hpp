// vorn volume: what show and delete share with list across their files: the
// client that keeps the volume list a lookup read, and a listed volume's
// appliance.
#pragma once

#include <optional>
#include <string_view>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/apiclient.hpp"
#include "cli/internal/cmd/volumes.hpp"

namespace vorn::cmd {

// The volume lookups' client, keeping the last volume list it fetched, so
// that a resolved record can be matched with the element it came from (the
// record cannot tell a missing appliance from an empty one).
class ListKeeper final : public apiClient {
 public:
  explicit ListKeeper(const api::Client& c) : c_(c) {}

  sys::Result<std::optional<json>> Get(std::string_view path, const api::Query& query,
                                       const api::Shape& shape) const override {
    auto r = c_.Get(path, query, shape);
    if (r && path == "/v1/volumes") list_ = r->value_or(json());
    return r;
  }
  sys::Result<std::optional<json>> Post(std::string_view path, const std::optional<json>& body,
                                        const api::Shape& shape) const override {
    return c_.Post(path, body, shape);
  }

  // The volume list as the lookup read it (null before).
  const json& list() const { return list_; }

  // The listed element `v` was read from: the first with its id and name,
  // which is the one the lookup picked. nullptr when there is none.
  const json* elementOf(const volume& v) const {
    if (!list_.is_array()) return nullptr;
    for (const auto& e : list_) {
      volume w;
      from_json(e, w);
      if (w.ID == v.ID && w.Name == v.Name) return &e;
    }
    return nullptr;
  }

 private:
  const api::Client& c_;
  mutable json list_;
};

// The element's appliance object, or null when it has none.
inline json applianceOf(const json* element) {
  if (!element || !element->is_object()) return nullptr;
  auto it = element->find("appliance");
  return it != element->end() && it->is_object() ? *it : json(nullptr);
}

}  // namespace vorn::cmd
