// JSON-RPC 2.0 records of the agent socket, its error codes and event names,
// and the typed error causes that handlers return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/internal/sys/error.hpp"

namespace vorn::agent {

using json = nlohmann::json;

// Error codes of the agent socket.
inline constexpr int CodeParse = -32700;           // the line is not a request-shaped JSON object
inline constexpr int CodeInvalidRequest = -32600;  // jsonrpc is not "2.0" or the method is empty
inline constexpr int CodeMethodNotFound = -32601;  // unknown method, or operator-only for a customer
inline constexpr int CodeInvalidParams = -32602;   // a parameter is missing or unusable
inline constexpr int CodeInternal = -32603;        // any other failure inside the agent
inline constexpr int CodeREST = -32000;            // the control plane answered with an error
inline constexpr int CodeNotSignedIn = -32001;     // no session for a method that needs one
inline constexpr int CodeLocal = -32002;           // a local operation failed

// Events the agent publishes (payloads are given where they are published).
namespace events {
inline constexpr std::string_view AuthChanged = "auth.changed";            // the auth.status map
inline constexpr std::string_view VolumesChanged = "volumes.changed";      // GET /v1/volumes as sent
inline constexpr std::string_view VMChanged = "vm.changed";                // the vm.status record
inline constexpr std::string_view MountChanged = "mount.changed";          // the mount.state list
inline constexpr std::string_view VMProgress = "vm.progress";              // {"step","message"}
inline constexpr std::string_view ApplianceProgress = "appliance.progress";  // {"volume_id"|"container","message"}
inline constexpr std::string_view VolumesProgress = "volumes.progress";    // {"volume_id","message"}
}  // namespace events

// One line read from a connection. Absent "params" reads as an empty object.
struct Request {
  std::string JSONRPC;
  json ID;  // null when absent
  std::string Method;
  json Params = json::object();
};

// RPCError travels inside the agent as a typed cause of sys::Error, and on the
// wire as the "error" member of a reply.
struct RPCError : sys::Cause {
  int Code = 0;
  std::string Message;
  int Status = 0;  // HTTP status of a failed REST call; 0 = none

  RPCError() = default;
  RPCError(int code, std::string message, int status = 0)
      : Code(code), Message(std::move(message)), Status(status) {}
};

// One line written to a connection: a reply or an event. Empty members are
// left out of the JSON.
struct Response {
  json ID;                         // null: left out
  json Result;                     // null: left out
  std::optional<RPCError> Error;   // present only on failure
  std::string Event;               // present only in events
};

// A missing or unusable parameter (code -32602).
struct ParamError : sys::Cause {
  std::string text;
  explicit ParamError(std::string t) : text(std::move(t)) {}
};

// A failed local operation: engine, appliance, mount, file (code -32002).
struct LocalError : sys::Cause {
  std::string text;
  explicit LocalError(std::string t) : text(std::move(t)) {}
};

// Error values carrying the causes above; the text is the message.
sys::Error paramError(std::string text);
sys::Error localError(std::string text);
sys::Error rpcError(int code, std::string message, int status = 0);

// Maps an error to its JSON-RPC form, looking through wrapped causes:
// RPCError unchanged; REST error -> -32000 with detail and status;
// ParamError -> -32602; LocalError -> -32002; a change the service refused
// (api::RefusedError) -> -32000 with the service's words (else the error's
// text) and the success status its answer came with; anything else ->
// -32603 with the full text.
RPCError toRPCError(const sys::Error& err);

// A request line of the common shape, read without building a JSON tree: an
// object whose members are plain texts (printable ASCII, no escapes),
// integers, true, false or null, and "params" an object of such members.
// The texts point into the line.
struct PlainRequest {
  std::string_view JSONRPC;  // empty when absent or null
  json ID;                   // null when absent
  std::string_view Method;   // empty when absent or null
  json Params;               // null when absent, null or empty

  // The request the full reader makes of the same line.
  Request request() &&;
};

// nullopt for anything but the shape above, which decodeRequest leaves to the
// full reader (malformed lines included).
std::optional<PlainRequest> readPlainRequest(std::string_view line);

// Decodes one trimmed line. A failure is the -32700 reply's error (message
// "not JSON: ..."). The text "null" decodes to an empty request.
std::expected<Request, RPCError> decodeRequest(std::string_view line);
// The same with every line through the JSON reader.
std::expected<Request, RPCError> parseRequest(std::string_view line);

// The compact JSON line of a response (without the trailing line feed).
std::string encodeResponse(const Response& r);
// The same, appended to out.
void appendResponse(std::string& out, const Response& r);
// The opening that every reply's line starts with: {"jsonrpc":"2.0" and the
// id unless it is null. A reply with only a result goes on with
// ,"result":<value>}.
void appendReplyHead(std::string& out, const json& id);

}  // namespace vorn::agent
