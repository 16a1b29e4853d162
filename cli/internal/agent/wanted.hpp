// Wanted mounts: the volumes the user mounted through the agent, kept in
// mounts.json in the agent's configuration folder, and put back once after
// the agent starts (when signed in and the engine runs).
//
//   WantedMounts wanted(wantedMountsPath());
//   wanted.remember(12, "media");
//   wanted.restore(ctx, agent, *engine, *mounts);   // the restore loop
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::agent {

class Engine;
class Mounts;

struct wantedMount {
  int64_t VolumeID = 0;  // "volume_id", read as every volume id is (text::volumeIdOf)
  std::string Name;      // "name": also the mount folder's name
  bool operator==(const wantedMount&) const = default;
};

// The folder name `list` has for volume `id` ("" when it has none).
std::string wantedName(const std::vector<wantedMount>& list, int64_t id);

// <configuration folder>/mounts.json
std::string wantedMountsPath();

class WantedMounts {
 public:
  explicit WantedMounts(std::string path);

  const std::string& path() const { return path_; }
  bool fileExists() const;

  // The list; a missing, unreadable or damaged file reads as empty.
  std::vector<wantedMount> read() const;
  // Writes the list (an empty one as null) through a temporary file.
  sys::Status write(const std::vector<wantedMount>& list) const;

  // Adds {id, name} unless the id is listed already (its name then stays);
  // another volume's entry of the same folder name goes (the folder holds
  // this volume's share now).
  // A list that could not be saved is an error "keeping the list of mounts: <cause>".
  sys::Status remember(int64_t volumeId, const std::string& name) const;
  // Drops the entries of that id (when above 0) and of that name (when not
  // empty); an error as remember's when the list could not be saved.
  sys::Status forget(int64_t volumeId, const std::string& name) const;
  // Writes the listed volumes that are mounted now. False when not signed in,
  // the volumes cannot be listed or the list cannot be saved (the restore
  // then tries again on its next pass).
  bool seed(const sys::Context& ctx, const Agent& agent, const Mounts& mounts) const;

  // How long the restore keeps trying after the start, and how often.
  struct Timing {
    std::chrono::milliseconds limit = std::chrono::minutes(20);
    std::chrono::milliseconds every = std::chrono::seconds(15);
  };
  // The restore loop; returns when done, when its time is up or when ctx is cancelled.
  void restore(const sys::Context& ctx, const Agent& agent, const Engine& engine, const Mounts& mounts,
               Timing timing) const;

 private:
  // write, its error saying what failed; mu_ held.
  sys::Status save(const std::vector<wantedMount>& list) const;

  std::string path_;
  mutable std::mutex mu_;  // every read-modify-write of the file
};

}  // namespace vorn::agent
