#include "cli/internal/cmd/volumes.hpp"


#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "cli/internal/api/listed.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/id.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/whose.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::cmd {

// ---------------------------------------------------------------------------
// The volume record

void from_json(const json& j, volume& v) {
  v = volume{};
  if (!j.is_object()) return;
  v.ID = text::volumeIdOf(text::memberOf(j, "id")).value_or(0);
  v.Name = text::jstr(j, "name");
  v.SizeBytes = text::jnum(j, "size_bytes");
  v.PresentationType = text::jstr(j, "presentation_type");
  if (auto it = j.find("encryption"); it != j.end() && it->is_string()) v.Encryption = it->get<std::string>();
  v.NbdDevice = text::jstr(j, "nbd_device");
  v.CreatedAt = text::jstr(j, "created_at");
  if (auto it = j.find("storage_target_id"); it != j.end() && it->is_number())
    v.StorageTargetID = text::jint(j, "storage_target_id");
  if (auto it = j.find("appliance"); it != j.end() && it->is_object()) v.Appliance = *it;
}

// ---------------------------------------------------------------------------
// Lookups

sys::Result<VolumeList> listVolumes(const apiClient& c) {
  auto reply = c.Get("/v1/volumes", {}, api::Shape::list());
  if (!reply) return std::unexpected(std::move(reply.error()));
  VolumeList out;
  out.reply = std::move(*reply);
  out.volumes.reserve(out.reply->size());
  for (const auto& item : *out.reply) {
    volume v;
    from_json(item, v);
    out.volumes.push_back(std::move(v));
  }
  return out;
}

namespace {

// A decimal int64: an optional sign, then decimal digits only; nullopt when
// out of range.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t lim = std::uint64_t{1} << 63;
  if (neg) {
    if (mag > lim) return std::nullopt;
    return mag == lim ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  }
  if (mag >= lim) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

}  // namespace

namespace {

// What a reference can name: an id (0 when none is usable) and a name.
struct NamedEntry {
  std::int64_t id = 0;
  std::string name;
};

// The entries `ref` names: by their name exactly, else by their id when
// `ref` is a whole number. A name wins over an id: a volume named 12 is
// found by the text 12 even when another has id 12. Live and deleted
// volumes are looked up by this one rule.
std::vector<std::size_t> namedBy(const std::vector<NamedEntry>& all, std::string_view ref) {
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].name == ref) hits.push_back(i);
  if (!hits.empty()) return hits;
  if (const std::optional<std::int64_t> id = parseInt64(ref))
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].id != 0 && all[i].id == *id) hits.push_back(i);
  return hits;
}

// A text that names more than one volume is refused, as acting on either
// could hit the wrong one (exit code 2, the ids listed).
sys::Error ambiguous(std::string_view ref, std::string_view what, const std::vector<NamedEntry>& all,
                     const std::vector<std::size_t>& hits) {
  std::string ids;
  for (std::size_t i : hits) {
    if (!ids.empty()) ids += ", ";
    ids += all[i].id != 0 ? std::to_string(all[i].id) : std::string("none");
  }
  return exitError::make(2, fmt::format("{} names {} {} (ids {}); nothing was done: give the id of the one you mean, "
                                        "or a name only it has",
                                        text::quote(ref), hits.size(), what, ids));
}

}  // namespace

sys::Result<volume> resolveVolume(const apiClient& c, std::string_view ref) {
  auto list = listVolumes(c);
  if (!list) return std::unexpected(std::move(list.error()));
  // A volume whose id is unusable is never sent back as another number.
  auto usable = [&](std::size_t i) -> sys::Result<volume> {
    const volume& v = list->volumes[i];
    if (v.ID != 0) return v;
    const json& id = list->reply ? text::memberOf((*list->reply)[i], "id") : json();
    return sys::fail(fmt::format("volume {} has no usable id in the volume list ({}); nothing was sent",
                                 text::quote(v.Name.empty() ? ref : std::string_view(v.Name)),
                                 id.is_null() ? "none" : text::encodeJSON(id, {.indent = 0})));
  };
  std::vector<NamedEntry> live;
  live.reserve(list->volumes.size());
  for (const volume& v : list->volumes) live.push_back({v.ID, v.Name});
  const std::vector<std::size_t> matches = namedBy(live, ref);
  if (matches.size() == 1) return usable(matches[0]);
  if (matches.size() > 1) return std::unexpected(ambiguous(ref, "volumes", live, matches));
  auto deleted = deletedVolume(c, ref);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (const auto& d = *deleted) {
    std::string id = output::Str((*d)["id"]);
    return std::unexpected(exitError::make(
        4, fmt::format("volume {} was deleted on {} (id {}). Its appliance may still be on the computer that ran "
                       "it: `vorn appliance cleanup --names {}` prints the steps to clear it; `vorn volume deleted "
                       "restore {}` brings the volume back.",
                       text::quote(ref), output::Str((*d)["deleted_at"]), id, ref, id)));
  }
  std::string yours;
  if (list->volumes.empty()) {
    yours = "you have no volumes";
  } else {
    yours = "yours: ";
    for (size_t i = 0; i < list->volumes.size(); ++i) {
      if (i) yours += ", ";
      yours += list->volumes[i].Name;
    }
  }
  return std::unexpected(exitError::make(4, fmt::format("no volume named {} ({})", text::quote(ref), yours)));
}

sys::Result<std::vector<json>> listDeletedVolumes(const apiClient& c) {
  // The list cleanup acts on: a reply without it is a list that could not
  // be read, never an account without deleted volumes.
  auto reply = c.Get("/v1/volumes/deleted/list", {}, api::Shape::listIn("deleted_volumes"));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return objectsIn(*reply, "deleted_volumes");
}

std::vector<json> deletedVolumes(const apiClient& c) { return listDeletedVolumes(c).value_or(std::vector<json>{}); }

sys::Result<std::optional<json>> deletedVolume(const apiClient& c, std::string_view ref) {
  std::vector<json> all = deletedVolumes(c);
  std::vector<NamedEntry> entries;
  entries.reserve(all.size());
  for (const json& d : all) entries.push_back({text::volumeIdOf(memberOf(d, "id")).value_or(0), field(d, "name")});
  const std::vector<std::size_t> matches = namedBy(entries, ref);
  if (matches.empty()) return std::optional<json>{};
  if (matches.size() > 1) return std::unexpected(ambiguous(ref, "deleted volumes", entries, matches));
  return std::optional<json>(std::move(all[matches[0]]));
}

std::string volPath(std::int64_t id, std::string_view suffix) { return fmt::format("/v1/volumes/{}{}", id, suffix); }


Shape changeOf(const api::Client& c, std::int64_t id, std::string name) {
  return api::volumeChange(c, id, std::move(name));
}

sys::Result<VolumeTarget> clientAndVolume(app& a, std::string_view ref) {
  auto client = a.api(false);
  if (!client) return std::unexpected(std::move(client.error()));
  auto v = resolveVolume(**client, ref);
  if (!v) return std::unexpected(std::move(v.error()));
  return VolumeTarget{*client, std::move(*v)};
}

sys::Result<std::optional<json>> readSetting(const VolumeTarget& t, const std::string& path, std::string_view what) {
  auto reply = t.client->Get(path, {}, Shape::lenient());
  if (!reply) return reply;
  const json m = text::objectOf(reply->value_or(json()));
  const json& named = text::memberOf(m, "volume");
  json who = named.is_object() ? named : json::object();
  if (named.is_string()) who["name"] = named;
  if (!text::idOfVolumeObject(who))
    if (const json& id = text::memberOf(m, "volume_id"); !id.is_null()) who["volume_id"] = id;
  const std::string name = api::volumeNameForRead(*t.client, who, t.vol.ID, t.vol.Name);
  const std::string other = text::ofAnotherVolume(who, t.vol.ID, name);
  if (other.empty()) return reply;
  return sys::fail(fmt::format("the service's {} of volume {} ({}) is of {}; it is not shown as this volume's", what,
                               text::quote(t.vol.Name), t.vol.ID, other));
}

}  // namespace vorn::cmd
