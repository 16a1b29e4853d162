// Appliance containers: one Docker container per volume inside the engine
// machine, installed by the control plane's run block and guarded by an
// ownership test against the signed-in account (the container's bucket
// label, or the bucket of the enrolment file inside it).
//
//   Appliances apps(agent, engine);
//   auto d = apps.deploy(ctx, {{"volume_id", 7}});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/agent/engine.hpp"
#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::agent {

// Appliance containers are named "vorn-...".
bool isApplianceName(std::string_view container);

// Whose an appliance is: the engine's word alone (the container's bucket
// label, else the bucket of the enrolment file inside it) against the
// signed-in account's bucket. Every door that reads or enters a container
// (its logs, a docker exec, a mount of its shares, a stop or removal) asks
// mustOwn first.
//
// The account's storage bucket ("" when signed out or unknown).
std::string accountBucket(const Agent& agent, const sys::Context& ctx);
// Whether the engine says `container` is the account's whose bucket is `bucket`.
bool ownedBy(const Engine& engine, const sys::Context& ctx, const std::string& container, const std::string& bucket);
// The error of a container the engine does not give the signed-in account.
sys::Error notOwned(const std::string& container);
// A local error naming the container (notOwned) unless the engine says the
// signed-in account owns it.
sys::Status mustOwn(const Agent& agent, const Engine& engine, const sys::Context& ctx, const std::string& container);

// What an appliance restart needs of the mounts: the folder holding volume
// `volumeId`'s share (named `name` by the caller), when one is mounted, and
// how to take it off and put it back.
struct RemountHooks {
  std::function<std::optional<std::string>(const std::string& name, int64_t volumeId)> folder;
  std::function<sys::Status(const sys::Context&, const std::string& name)> detach;
  std::function<sys::Result<json>(const sys::Context&, int64_t volumeId)> attach;
};

class Appliances {
 public:
  Appliances(Agent& agent, std::shared_ptr<const Engine> engine);

  // Set while the agent is built, before serving.
  void setRemount(RemountHooks hooks) { remount_ = std::move(hooks); }
  const Engine& engine() const { return *engine_; }

  // The ownership rule above, with this agent and engine.
  std::string accountBucket(const sys::Context& ctx) const { return agent::accountBucket(agent_, ctx); }
  bool ownedBy(const sys::Context& ctx, const std::string& container, const std::string& bucket) const {
    return agent::ownedBy(*engine_, ctx, container, bucket);
  }
  sys::Status mustOwn(const sys::Context& ctx, const std::string& container) const {
    return agent::mustOwn(agent_, *engine_, ctx, container);
  }
  // A local error unless the container is running now: one that has exited
  // is named with its state and the last line of its log.
  sys::Status mustRun(const sys::Context& ctx, const std::string& container) const;

  sys::Result<json> deploy(const sys::Context& ctx, const json& params) const;
  sys::Result<json> stop(const sys::Context& ctx, const json& params) const;
  sys::Result<json> remove(const sys::Context& ctx, const json& params) const;
  json list(const sys::Context& ctx) const;
  sys::Result<json> logs(const sys::Context& ctx, const json& params) const;
  sys::Result<json> restart(const sys::Context& ctx, const json& params) const;
  sys::Result<json> orphans(const sys::Context& ctx) const;

  // Tries of the remount after a restart, and the wait after each failure.
  static constexpr int kRemountTries = 24;
  static constexpr auto kRemountWait = std::chrono::seconds(5);

 private:
  void progress(const char* key, const json& who, std::string message) const;
  Agent& agent_;
  std::shared_ptr<const Engine> engine_;
  RemountHooks remount_;
};

// appliance.deploy, .stop, .remove, .restart, .list, .logs, .orphans.
void registerApplianceMethods(Agent& agent, std::shared_ptr<const Appliances> apps);

}  // namespace vorn::agent
