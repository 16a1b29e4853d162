// Pieces shared by the resource commands: the volume record and the lookups
// that turn what the user typed into a volume, the volume path builder, the
// size parsers, and the ways of printing generic replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/api/client.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/sys/error.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

using json = nlohmann::json;
// Every read of the service states the shape it expects of the answer.
using api::Shape;
using api::Type;

struct app;

// One live volume as GET /v1/volumes lists it. Read leniently: a missing key,
// null, or a value of the wrong kind leaves the zero value (nullopt for the
// optional fields, an empty object for the appliance). The id alone is read
// strictly (text::idOf): 0 when the service gave no usable one, and such a
// volume is never sent back (resolveVolume refuses it).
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

// The REST client as the lookups use it: every read states the shape it
// expects (api::Shape), checked in api before a field is read. api::Client
// fits through apiOf(); tests may implement it directly.
class apiClient {
 public:
  virtual ~apiClient() = default;
  // The decoded reply (nullopt for an empty one where the shape allows it) or
  // the client's error.
  virtual sys::Result<std::optional<json>> Get(std::string_view path, const api::Query& query,
                                               const api::Shape& shape) const = 0;
  virtual sys::Result<std::optional<json>> Post(std::string_view path, const std::optional<json>& body,
                                                const api::Shape& shape) const = 0;
};

// apiClient over an api::Client (which must outlive it).
class clientRef final : public apiClient {
 public:
  explicit clientRef(const api::Client& c) : c_(c) {}
  sys::Result<std::optional<json>> Get(std::string_view path, const api::Query& query,
                                       const api::Shape& shape) const override {
    return c_.Get(path, query, shape);
  }
  sys::Result<std::optional<json>> Post(std::string_view path, const std::optional<json>& body,
                                        const api::Shape& shape) const override {
    return c_.Post(path, body, shape);
  }

 private:
  const api::Client& c_;
};
inline clientRef apiOf(const api::Client& c) { return clientRef(c); }

// GET /v1/volumes: the volumes and the decoded reply (for JSON printing).
struct volumeList {
  std::vector<volume> volumes;
  std::optional<json> reply;
};
sys::Result<volumeList> listVolumes(const apiClient& c);
inline sys::Result<volumeList> listVolumes(const api::Client& c) { return listVolumes(apiOf(c)); }

// The volume `ref` names: by its name exactly, or by its id when `ref` is a
// whole number. A text that names more than one volume (a name shared, or
// one volume's name and another's id) is refused with exit code 2 and their
// ids. A deleted (deletedVolume) or unknown volume fails with exit code 4 and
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

// The compact JSON text of v.
std::string jsonMarshal(const json& v);

// Re-reads a generic value as T (the value's JSON decoded into T); the
// decoder's complaint as the error.
template <class T>
sys::Status reDecode(const json& v, T& out) {
  try {
    out = v.get<T>();
  } catch (const std::exception& e) {
    return sys::fail(e.what());
  }
  return {};
}

// A size with a unit ("100GB", "50GiB", " 2 tb", "1000000000b") in bytes,
// with no lower limit: "cannot read size %q -- ..." or "size %q is out of
// range" (exit code 2). The export commands take sizes through this.
sys::Result<std::int64_t> parseByteSize(std::string_view s);
// parseByteSize, refusing anything below 1 GB ("size %q is below the
// smallest volume, 1GB").
sys::Result<std::int64_t> parseSize(std::string_view s);
// parseSize, and the result must be a whole number of GiB.
sys::Result<std::int64_t> parseResizeSize(std::string_view s);

// Prints a reply's "output" (or "raw") text, the whole reply as the raw
// value; a reply without either prints as JSON whatever the format.
sys::Status textResult(app& a, const std::optional<json>& reply);
sys::Status textResult(const output::Printer& p, const std::optional<json>& reply);
// textResult of the answer to a change: an answer that says nothing (none,
// null, {}) is the change done, shown as `line` (what was asked).
sys::Status changeResult(app& a, const std::optional<json>& reply, std::string_view line);

// Says on standard error, in every form and under --quiet, what a change
// that was done did not return and what to do next: "vorn: <text>".
void notReturned(app& a, std::string_view text);
// The id at obj[key]: a whole number, or its decimal text ("41"); nullopt
// for anything else.
std::optional<std::int64_t> idIn(const json& obj, std::string_view key);
// The text of obj[key], or `asked` when the answer leaves it out.
std::string fieldOr(const json& obj, std::string_view key, std::string_view asked);

// Key/value pairs of an object: the `first` keys that exist, in order, then
// the others in byte order; object values are flattened into dotted keys.
std::vector<output::KV> kvFromMap(const json& m, const std::vector<std::string>& first = {});

// Appends the pairs of `value` under `prefix` (dotted keys for objects, and
// indexes for lists that hold objects).
void flatten(std::string_view prefix, const json& value, std::vector<output::KV>& out);

// The elements of a reply checked as a list (api::Shape::list()), each
// element that is not an object read as an empty one.
std::vector<json> listOf(const std::optional<json>& reply);

// The elements of reply[key] when the reply is an object holding a list
// there, each element that is not an object read as an empty one; no
// elements for any other shape.
std::vector<json> objectsIn(const std::optional<json>& reply, std::string_view key);

// The display texts (output::Str) of the elements of obj[key]; none when
// obj is no object or holds no list there.
std::vector<std::string> textsIn(const json& obj, std::string_view key);

// The display text (output::Str) of obj[key]; "" when obj is no object or
// lacks the key.
std::string field(const json& obj, std::string_view key);

using text::memberOf;  // text/json.hpp

// One line of an answer, typed at the terminal or piped in: up to a newline
// or the end of input (a read error ends it too), without the newline. At
// most kAnswerLineMax bytes are kept: a longer line is cut there, with
// `whole` false, so that endless input (/dev/zero) cannot hold the reader.
inline constexpr std::size_t kAnswerLineMax = 64 * 1024;
struct answerLine {
  std::string text;
  bool whole = true;
};
answerLine readAnswerLine(std::FILE* in);

// The REST client of the invocation and the volume that `ref` names
// (resolveVolume): exit code 3 without a token, 4 for no such volume.
struct volumeTarget {
  const api::Client* client = nullptr;
  volume vol;
};
sys::Result<volumeTarget> clientAndVolume(app& a, std::string_view ref);


}  // namespace vorn::cmd
