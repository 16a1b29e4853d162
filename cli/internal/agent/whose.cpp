#include "cli/internal/agent/whose.hpp"

#include <fmt/format.h>

#include "cli/internal/agent/rpc.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/whose.hpp"

namespace vorn::agent {

using nlohmann::json;

sys::Result<std::pair<api::ListedVolume, json>> listedFor(const api::Client& api, std::int64_t id,
                                                          const sys::Context& ctx) {
  auto list = api.Get("/v1/volumes", {}, api::Shape::list(), ctx);
  if (!list)
    return sys::fail(localError(fmt::format("the volume list could not be read to learn which volume {} is: {}; "
                                            "nothing was changed",
                                            id, toRPCError(list.error()).Message)));
  json all = list->value_or(json::array());
  auto v = api::listedVolume(all, id);
  if (!v) return sys::fail(localError(fmt::format("volume {} is not in the volume list; nothing was changed", id)));
  return std::pair{std::move(*v), std::move(all)};
}

const json& StatusRead::volume() const { return text::objectOf(*reply, "volume"); }

namespace {
sys::Error anotherStatus(std::int64_t id, std::string_view other) {
  return localError(fmt::format("the service's status of volume {} is of {}; nothing was changed here", id, other));
}
}  // namespace

std::optional<sys::Error> ofAnother(const json& reply, const api::ListedVolume& v) {
  const std::string other = text::ofAnotherVolume(text::objectOf(reply, "volume"), v.id, v.name);
  if (other.empty()) return std::nullopt;
  return anotherStatus(v.id, other);
}

StatusRead readStatus(const api::Client& api, const api::ListedVolume& v, const sys::Context& ctx) {
  StatusRead r;
  auto s = api.Get(fmt::format("/v1/volumes/{}/status", v.id), {}, ctx);
  if (!s) {
    r.why = s.error();
    return r;
  }
  json reply = s->value_or(json());
  api::ListedVolume judged = v;
  judged.name = api::volumeNameForRead(api, text::objectOf(reply, "volume"), v.id, v.name, ctx);
  if (std::string other = text::ofAnotherVolume(text::objectOf(reply, "volume"), judged.id, judged.name);
      !other.empty()) {
    r.other = true;
    r.why = anotherStatus(v.id, other);
    r.whose = std::move(other);
    return r;
  }
  if (judged.name != v.name) r.renamed = std::move(judged.name);
  r.reply = std::move(reply);
  return r;
}

std::optional<sys::Error> notItsAppliance(const json& list, std::int64_t id, std::string_view container) {
  const std::string other = api::otherVolumesAppliance(list, id, container);
  if (other.empty()) return std::nullopt;
  return localError(fmt::format(
      "the service names the appliance {} for volume {}, but it is {}; nothing was changed here", container, id, other));
}

}  // namespace vorn::agent
