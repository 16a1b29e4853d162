// Volume removal and resize: change a volume on the control plane, then
// bring this Mac in line (unmount, remove the appliance, follow a resize and
// put the mount back). Also the point-in-time views, which open on the
// control plane and mount read-only here, and the appliance's iSCSI details.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::agent {

class Appliances;
class Engine;
class Mounts;
class WantedMounts;

// How long the long operations wait, and how often they look.
struct VolumeTiming {
  std::chrono::milliseconds poll = std::chrono::seconds(3);           // resize and view status
  std::chrono::milliseconds resizeLimit = std::chrono::minutes(20);
  std::chrono::milliseconds viewLimit = std::chrono::seconds(180);
  std::chrono::milliseconds retry = std::chrono::seconds(5);          // between mount attempts
};

class Volumes {
 public:
  Volumes(Agent& agent, std::shared_ptr<const Engine> engine, std::shared_ptr<const Mounts> mounts,
          std::shared_ptr<const Appliances> appliances, std::shared_ptr<const WantedMounts> wanted,
          VolumeTiming timing = {});

  sys::Result<json> remove(const sys::Context& ctx, const json& params) const;       // volumes.remove
  sys::Result<json> resize(const sys::Context& ctx, const json& params) const;       // volumes.resize
  sys::Result<json> openView(const sys::Context& ctx, const json& params) const;     // views.open
  sys::Result<json> closeView(const sys::Context& ctx, const json& params) const;    // views.close
  sys::Result<json> iscsiLocal(const sys::Context& ctx, const json& params) const;   // volumes.iscsi.local

  const Engine& engine() const { return *engine_; }

 private:
  // Attach as mount.attach does, up to `tries` times, waiting after each failure.
  sys::Result<json> attachTries(const sys::Context& ctx, const json& params, int tries) const;
  void progress(int64_t id, std::string message) const;
  // What the service holds now of what a change acted on, read once after
  // the change failed: whether it still holds it (or the read's error), and
  // the words for each ("the volume list still gives volume 7", "... no
  // longer gives ...").
  struct Held {
    std::function<sys::Result<bool>()> read;
    std::string still, gone;
  };
  // After a change that failed (`why`) once the folder of `params` (as
  // mount.attach takes them) was detached for it. The service said no: the
  // folder is mounted again and the answer is `why`; when that fails too, a
  // local error "<what> was not <done>: <why>; its folder could not be
  // mounted again: <reason>". No answer said whether it was made (no answer
  // in time, a lost connection, an answer that could not be read or
  // confirmed): the folder is mounted again only when `held` says the
  // service still holds it, and the error says the outcome is unknown
  // ("<what> may have been <done>: ... . The list will show it").
  sys::Error putBack(const sys::Context& ctx, const json& params, const std::string& what, std::string_view done,
                     sys::Error why, const Held& held) const;

  Agent& agent_;
  std::shared_ptr<const Engine> engine_;
  std::shared_ptr<const Mounts> mounts_;
  std::shared_ptr<const Appliances> appliances_;
  std::shared_ptr<const WantedMounts> wanted_;
  VolumeTiming timing_;
};

// The view name of views.open: `name` as given, else "tt-" and the digits of
// the timestamp, 17 characters at most.
std::string viewName(const std::string& name, const std::string& timestamp);

// What the appliance's log says of its iSCSI target: {target, chap_user, chap_password}.
json iscsiDetails(std::string_view log);

// volumes.resize, views.open, volumes.iscsi.local, volumes.remove, views.close.
void registerVolumeMethods(Agent& agent, std::shared_ptr<const Volumes> volumes);

}  // namespace vorn::agent
