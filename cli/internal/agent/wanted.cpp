#include "cli/internal/agent/wanted.hpp"

#include <sys/stat.h>

#include <map>

#include "cli/internal/agent/engine.hpp"
#include "cli/internal/agent/mount.hpp"
#include "cli/internal/agent/params.hpp"
#include "cli/internal/agent/session.hpp"
#include "cli/internal/agent/tokenstore.hpp"
#include "cli/internal/api/client.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/sys/sleep.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/whose.hpp"

namespace vorn::agent {

std::string wantedName(const std::vector<wantedMount>& list, int64_t id) {
  for (const auto& m : list)
    if (m.VolumeID == id) return m.Name;
  return {};
}

std::string wantedMountsPath() { return sys::joinPath({ConfigDir(), "mounts.json"}); }

WantedMounts::WantedMounts(std::string path) : path_(std::move(path)) {}

bool WantedMounts::fileExists() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0;
}

std::vector<wantedMount> WantedMounts::read() const {
  std::vector<wantedMount> out;
  auto data = sys::readFile(path_, 16u << 20);
  if (!data) return out;
  auto j = text::parseJSON(*data);
  if (!j || !j->is_array()) return out;
  // An entry whose id reads as no id names no volume.
  for (const auto& e : *j)
    if (auto id = text::volumeIdOf(text::memberOf(e, "volume_id"))) out.push_back({*id, memberText(e, "name")});
  return out;
}

sys::Status WantedMounts::write(const std::vector<wantedMount>& list) const {
  nlohmann::ordered_json j;  // null when empty
  for (const auto& m : list) j.push_back({{"volume_id", m.VolumeID}, {"name", m.Name}});
  auto slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (auto dir = sys::ensurePrivateDir(path_.substr(0, slash)); !dir) return dir;
  return sys::writeFileAtomic(path_, j.dump(2), 0600);
}

sys::Status WantedMounts::save(const std::vector<wantedMount>& list) const {
  if (auto st = write(list); !st) return sys::fail(st.error().wrap("keeping the list of mounts"));
  return {};
}

sys::Status WantedMounts::remember(int64_t volumeId, const std::string& name) const {
  if (volumeId <= 0 || name.empty()) return {};
  std::lock_guard lock(mu_);
  auto list = read();
  for (const auto& m : list)
    if (m.VolumeID == volumeId) return {};
  // The folder holds this volume's share now: an entry giving it to another
  // volume is stale (that volume was renamed and is not mounted there).
  std::erase_if(list, [&](const wantedMount& m) { return m.Name == name; });
  list.push_back({volumeId, name});
  return save(list);
}

sys::Status WantedMounts::forget(int64_t volumeId, const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<wantedMount> kept;
  for (auto& m : read()) {
    if (volumeId > 0 && m.VolumeID == volumeId) continue;
    if (!name.empty() && m.Name == name) continue;
    kept.push_back(std::move(m));
  }
  return save(kept);
}

bool WantedMounts::seed(const sys::Context& ctx, const Agent& agent, const Mounts& mounts) const {
  auto client = signedInClient(agent);
  if (!client) return false;
  // Seeded only from a list of volumes: another answer would save an empty
  // list, and no mount would come back.
  auto volumes = (*client)->Get("/v1/volumes", {}, api::Shape::list(), ctx);
  if (!volumes) return false;
  std::map<std::string, int64_t> ids;
  if (*volumes && (*volumes)->is_array())
    for (const auto& v : **volumes)
      if (auto id = text::volumeIdOf(text::memberOf(v, "id"))) ids[memberText(v, "name")] = *id;
  std::vector<wantedMount> list;
  for (const auto& e : mounts.state())
    if (auto it = ids.find(e.name); it != ids.end()) list.push_back({it->second, e.name});
  std::lock_guard lock(mu_);
  if (auto st = save(list); !st) {
    agent.log().printf("wanted mounts: {}", st.error().text());
    return false;
  }
  return true;
}

void WantedMounts::restore(const sys::Context& ctx, const Agent& agent, const Engine& engine, const Mounts& mounts,
                           Timing timing) const {
  const auto deadline = sys::Context::Clock::now() + timing.limit;
  bool pastFirst = false;
  for (;;) {
    if (sys::Context::Clock::now() >= deadline) return;
    if (!sys::sleepFor(ctx, timing.every)) return;
    if (!pastFirst && !fileExists() && !seed(ctx, agent, mounts)) continue;
    auto list = read();
    if (list.empty()) return;
    pastFirst = true;
    if (!agent.current() || !engine.status(ctx).running()) continue;

    // A wanted volume is there when its folder holds its share.
    const std::vector<MountEntry> there = mounts.state();
    bool pending = false;
    for (const auto& m : list) {
      if (volumeFolder(there, list, m.VolumeID, "")) continue;
      auto r = mounts.attach(ctx, json{{"volume_id", m.VolumeID}});
      if (r) continue;  // attach published mount.changed
      // A volume the service no longer has is dropped for good.
      // (A list that cannot be saved keeps it: the next pass drops it again.)
      if (auto* e = r.error().as<api::Error>(); e && e->Status == 404) {
        if (auto st = forget(m.VolumeID, ""); !st) {
          agent.log().printf("wanted mounts: {}", st.error().text());
          pending = true;
        }
      } else {
        pending = true;
      }
    }
    if (!pending) return;
  }
}

}  // namespace vorn::agent
