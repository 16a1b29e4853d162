// Mounts on the Mac: each volume (or read-only view of one) is mounted over
// SMB or NFS from its appliance, in a folder under ~/Vornvale named after it.
// The mount table is the only record: every answer reads it again.
//
//   Mounts mounts(agent, engine, MountTools::system());
//   auto r = mounts.attach(ctx, {{"volume_id", 7}});       // {"volume_id","name","mountpoint","protocol"}
//   mounts.detachFolder(ctx, "media");
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/agent/engine.hpp"
#include "cli/internal/agent/mount_table.hpp"
#include "cli/internal/agent/tools.hpp"
#include "cli/internal/agent/wanted.hpp"
#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::agent {

// The programs the mounts use (system paths under VORNVALE_SYSTEM_ROOT).
struct MountTools {
  std::string mountSmbfs;  // /sbin/mount_smbfs
  std::string mountNfs;    // /sbin/mount_nfs
  std::string diskutil;    // /usr/sbin/diskutil
  std::string umount;      // /sbin/umount
  std::string mount;       // /sbin/mount: prints the mount table
  std::string security;    // /usr/bin/security: hands the SMB password to the mount tool
  ToolTimes times;         // how long each tool may take

  static MountTools system();
};

// ~/Vornvale.
std::string mountRoot();

// A volume or view name from the service or a peer, as one folder name under
// the mount root: letters, digits, "-" and "_" only (the command line's rule
// for volume names), so that the mount table shows the folder unambiguously.
sys::Status checkName(std::string_view what, std::string_view name);

// The line of the keychain tool's interactive mode that runs `words`: each
// word in double quotes, with backslash before a double quote or backslash
// in it. Words holding a line break or NUL cannot travel on one line: nullopt.
std::optional<std::string> keychainLine(const std::vector<std::string>& words);

// The user, host and port of an SMB mount source //user@host:port/share
// (the user percent-decoded); nullopt for any other source.
struct SMBServer {
  std::string user, host, port;
};
std::optional<SMBServer> smbServerOf(std::string_view source);

// The SMB server: "<container>.localhost" when the appliance gave no usable
// host of its own, else its host, else 127.0.0.1.
std::string smbHostFor(std::string_view container, std::string_view smbHost);

// smb://-style mount source without a password: //user@host:port/share, the
// user and the share percent-encoded.
std::string smbURL(std::string_view user, std::string_view host, std::string_view port, std::string_view share);

// The share a mount's source names: "<host>:/<share>" (NFS) or
// "//<user>@<host>:<port>/<share>" (SMB, percent-decoded); "" for any other.
std::string shareOf(std::string_view source);

// A folder is the object whose share is mounted there, never the object its
// name suggests: volume and view folders share one name space (a volume
// named docs-view-x and view x of docs), and a volume keeps its folder when
// the service renames it. The share of a volume is the name it was mounted
// under, the share of a view "view-" and the view's name; the wanted list
// says which volume id a volume folder holds.
//
// The folder under the mount root that holds volume `id`'s share: the
// wanted list's folder of the id, when that name's share is mounted there;
// else the folder of `name` (the name the service gives the volume now),
// when its share is mounted there and the wanted list gives that folder to
// no other volume. nullopt: none is mounted here.
std::optional<MountEntry> volumeFolder(const std::vector<MountEntry>& table, const std::vector<wantedMount>& wanted,
                                       int64_t id, const std::string& name);
// Why the mounted folder `e` is not the folder of an object whose share is
// `share` (volume `id`'s, or a view of it): it holds another share ("holds
// the share docs-view-x"), or the wanted list gives it to another volume
// ("holds volume 5's share"). "" when it is the object's.
std::string notItsFolder(const MountEntry& e, const std::string& share, const std::vector<wantedMount>& wanted,
                         int64_t id);
// The entry of the folder `folderName` under the mount root in `table`
// (the last mount there), or nullptr.
const MountEntry* mountedAt(const std::vector<MountEntry>& table, const std::string& folderName);
// The cause of an error that refused a folder holding another object's
// share: trying again does not help.
struct OtherFolder : sys::Cause {};

class Mounts {
 public:
  Mounts(Agent& agent, std::shared_ptr<const Engine> engine, MountTools tools);

  const MountTools& tools() const { return tools_; }
  // The wanted list, by which a volume's folder is found (set while the
  // agent is built, before serving; without it no folder is wanted).
  void setWanted(std::shared_ptr<const WantedMounts> wanted) { wanted_ = std::move(wanted); }
  std::vector<wantedMount> wantedList() const;

  // The mount table's entries under the mount root, or why it cannot be read
  // (the error of a mount tool that did not answer in time has the cause
  // ToolHung). A deadline of ctx is when the tool must be gone.
  sys::Result<std::vector<MountEntry>> table(const sys::Context& ctx = {}) const;
  // Never fails: a mount table that cannot be read reads as empty.
  std::vector<MountEntry> state() const;
  // mount.state: the table read within the deadline of ctx; a
  // mount tool that hangs fails the call, naming it, rather than reading as
  // nothing mounted. Any other failure reads as empty.
  sys::Result<std::vector<MountEntry>> answerState(const sys::Context& ctx) const;
  // mount.attach {volume_id, view?}: the folder and the share are named
  // from the volume's status (its name, read by whose.hpp's rule); a volume
  // whose share is mounted already answers with the folder holding it. A
  // status of another volume, an appliance the list gives another volume,
  // one the engine does not give this account, or a folder holding another
  // share (OtherFolder) mounts nothing.
  sys::Result<json> attach(const sys::Context& ctx, const json& params) const;
  // mount.detach {volume_id} (with or without its name) or {name}: by the id,
  // the folder holding the volume's share (volumeFolder; the service's name
  // for it is read only when the wanted list has no folder of the id); by a
  // name alone, that folder.
  sys::Result<json> detach(const sys::Context& ctx, const json& params) const;
  // Unmounts the folder `name` under the mount root, when mounted. With
  // `forGood` (the user detached it, or its volume goes) the SMB password
  // that its mount put into the keychain goes too. `unmounted`, when given,
  // is set to whether this call took a mount away (so that a caller whose
  // next step fails can put it back).
  sys::Result<json> detachFolder(const sys::Context& ctx, const std::string& name, bool forGood = false,
                                 bool* unmounted = nullptr) const;
  // Removes the SMB passwords kept for the server host:port (of every user).
  void forgetPasswords(const sys::Context& ctx, const std::string& host, const std::string& port) const;

  void publishState() const;

  static constexpr auto kPortLimit = std::chrono::seconds(60);

 private:
  sys::Result<sys::RunResult> runMountTool(const sys::Context& ctx, sys::RunOptions o) const;
  // What an attach mounts: volume `id` named `name` (or its view `view`),
  // its share, the folder, and whether that folder holds the share already.
  struct Target {
    int64_t id;
    std::string name, view, share, folder;
    bool mounted;
  };
  // `identity`: the appliance reply's, for the volume.
  sys::Result<json> attachSMB(const sys::Context& ctx, const api::Client& api, const json& identity, const Target& t) const;
  sys::Result<json> mountNFSDarwin(const sys::Context& ctx, const json& identity, const Target& t) const;

  Agent& agent_;
  std::shared_ptr<const Engine> engine_;
  MountTools tools_;
  std::shared_ptr<const WantedMounts> wanted_;
};

class WantedMounts;  // wanted.hpp
// mount.attach and mount.detach (each followed by the wanted-mount note:
// a volume attached is remembered, a detached one forgotten) and mount.state.
void registerMountMethods(Agent& agent, std::shared_ptr<const Mounts> mounts, std::shared_ptr<const WantedMounts> wanted);

}  // namespace vorn::agent
