// The volume record and the lookups that turn what the user typed into a
// volume (live or deleted), and the volume path builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/api/client.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/apiclient.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

struct app;

// One live volume as GET /v1/volumes lists it. Read leniently: a missing key,
// null, or a value of the wrong kind leaves the zero value (nullopt for the
// optional fields, an empty object for the appliance). The id is read as
// every client reads a volume id (text::volumeIdOf): 0 when the service gave
// no usable one, and such a volume is never sent back (resolveVolume refuses it).
struct volume {
  std::int64_t ID = 0;                           // id; 0: none usable
  std::string Name;                              // name
  double SizeBytes = 0;                          // size_bytes
  std::string PresentationType;                  // presentation_type
  std::optional<std::string> Encryption;         // encryption; nullopt: not reported
  std::string NbdDevice;                         // nbd_device
  std::string CreatedAt;                         // created_at
  std::optional<std::int64_t> StorageTargetID;   // storage_target_id
  json Appliance = json::object();               // appliance, as sent
};

// The volume record read from one element of the list (lenient, never throws).
void from_json(const json& j, volume& v);

// GET /v1/volumes: the volumes and the decoded reply (for JSON printing).
struct VolumeList {
  std::vector<volume> volumes;
  std::optional<json> reply;
};
sys::Result<VolumeList> listVolumes(const apiClient& c);
inline sys::Result<VolumeList> listVolumes(const api::Client& c) { return listVolumes(apiOf(c)); }

// The volume `ref` names: by its name exactly, else by its id when `ref` is
// a whole number (a name wins over an id). A name that more than one volume
// has is refused with exit code 2 and their ids. A deleted (deletedVolume) or unknown volume fails with exit code 4 and
// its explanation.
sys::Result<volume> resolveVolume(const apiClient& c, std::string_view ref);
inline sys::Result<volume> resolveVolume(const api::Client& c, std::string_view ref) {
  return resolveVolume(apiOf(c), ref);
}

// GET /v1/volumes/deleted/list: the deleted-volume objects in order (a
// non-object element reads as an empty object), or the request's error (a
// reply without a "deleted_volumes" list included).
sys::Result<std::vector<json>> listDeletedVolumes(const apiClient& c);
// listDeletedVolumes, empty on any failure. Only a well-formed live list
// that lacks a name ever leads here.
std::vector<json> deletedVolumes(const apiClient& c);
// The deleted volume `ref` names, by the rule of resolveVolume: none, the
// one, or exit code 2 with their ids when it names more than one.
sys::Result<std::optional<json>> deletedVolume(const apiClient& c, std::string_view ref);

// "/v1/volumes/<id><suffix>".
std::string volPath(std::int64_t id, std::string_view suffix = "");

// The shape of a change of volume `id` named `name`, sent with `c`: its
// answer is judged with that name, and, when it names the volume otherwise,
// once more with the name the volume list gives the id now (another client
// may have renamed it meanwhile: its new name confirms the change).
Shape changeOf(const api::Client& c, std::int64_t id, std::string name);

// The REST client of the invocation and the volume that `ref` names
// (resolveVolume): exit code 3 without a token, 4 for no such volume.
struct VolumeTarget {
  const api::Client* client = nullptr;
  volume vol;
};
sys::Result<VolumeTarget> clientAndVolume(app& a, std::string_view ref);

// A setting of volume `t` read at `path` (read leniently), refused when it
// names another volume: by its "volume" (a name, or a record with its id) or
// its "volume_id", judged as every read is (text::ofAnotherVolume, with the
// name the list gives the id now where it names the volume otherwise).
// `what` names the setting in the message ("iSCSI setting").
sys::Result<std::optional<json>> readSetting(const VolumeTarget& t, const std::string& path, std::string_view what);

}  // namespace vorn::cmd
