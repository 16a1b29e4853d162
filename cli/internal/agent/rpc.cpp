#include "cli/internal/agent/rpc.hpp"

#include <fmt/format.h>

#include "cli/internal/api/client.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::agent {

sys::Error paramError(std::string text) {
  sys::Error e(text);
  e.with(ParamError(std::move(text)));
  return e;
}

sys::Error localError(std::string text) {
  sys::Error e(text);
  e.with(LocalError(std::move(text)));
  return e;
}

sys::Error rpcError(int code, std::string message, int status) {
  sys::Error e(message);
  e.with(RPCError(code, std::move(message), status));
  return e;
}

RPCError toRPCError(const sys::Error& err) {
  if (auto* r = err.as<RPCError>()) return *r;
  if (auto* a = err.as<api::Error>()) return RPCError(CodeREST, a->Detail, a->Status);
  if (auto* p = err.as<ParamError>()) return RPCError(CodeInvalidParams, p->text);
  if (auto* l = err.as<LocalError>()) return RPCError(CodeLocal, l->text);
  return RPCError(CodeInternal, err.text());
}

namespace {

// Deeper nesting than this is refused before parsing: replies echo the id, and
// writing JSON recurses once per level.
constexpr int kMaxDepth = 512;

bool tooDeep(std::string_view s) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; keep the rest.
std::string readerMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    auto p = m.find("] ");
    if (p != std::string_view::npos) m.remove_prefix(p + 2);
  }
  return std::string(m);
}

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::null: return "null";
    default: return "a number";
  }
}

constexpr text::JSONStyle kCompact{.indent = 0};

RPCError notJSON(std::string msg) { return RPCError(CodeParse, "not JSON: " + msg); }

}  // namespace

std::expected<Request, RPCError> decodeRequest(std::string_view line) {
  // The JSON reader takes a NUL byte for the end of its input and skips a
  // leading byte-order mark; neither is JSON, and what follows a NUL would
  // otherwise pass unread.
  if (auto nul = line.find('\0'); nul != std::string_view::npos)
    return std::unexpected(notJSON(fmt::format("invalid character '\\x00' at byte {}", nul + 1)));
  if (line.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(notJSON("invalid character '\u00ef' looking for beginning of value"));
  if (tooDeep(line)) return std::unexpected(notJSON(fmt::format("nesting deeper than {} levels", kMaxDepth)));
  auto parsed = text::parseJSON(line);
  if (!parsed) {
    // The lenient reader gives no reason; the strict one names the place.
    try {
      [[maybe_unused]] json strict = json::parse(text::toValidUTF8(line));
    } catch (const std::exception& e) {
      return std::unexpected(notJSON(readerMessage(e)));
    }
    return std::unexpected(notJSON("invalid JSON"));
  }
  json v = std::move(*parsed);
  Request r;
  if (v.is_null()) return r;
  if (!v.is_object()) return std::unexpected(notJSON(fmt::format("cannot read {} as a request", kindOf(v))));
  if (auto it = v.find("jsonrpc"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(notJSON(fmt::format("jsonrpc: cannot read {} as text", kindOf(*it))));
    r.JSONRPC = it->get<std::string>();
  }
  if (auto it = v.find("id"); it != v.end()) r.ID = std::move(*it);
  if (auto it = v.find("method"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(notJSON(fmt::format("method: cannot read {} as text", kindOf(*it))));
    r.Method = it->get<std::string>();
  }
  if (auto it = v.find("params"); it != v.end() && !it->is_null()) {
    if (!it->is_object())
      return std::unexpected(notJSON(fmt::format("params: cannot read {} as named parameters", kindOf(*it))));
    r.Params = std::move(*it);
  }
  return r;
}

std::string encodeResponse(const Response& r) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (!r.ID.is_null()) {
    out += R"(,"id":)";
    text::appendJSON(out, r.ID, kCompact);
  }
  if (!r.Result.is_null()) {
    out += R"(,"result":)";
    text::appendJSON(out, r.Result, kCompact);
  }
  if (r.Error) {
    out += R"(,"error":{"code":)";
    out += std::to_string(r.Error->Code);
    out += R"(,"message":)";
    out += text::quoteJSON(r.Error->Message);
    if (r.Error->Status != 0) {
      out += R"(,"status":)";
      out += std::to_string(r.Error->Status);
    }
    out += '}';
  }
  if (!r.Event.empty()) {
    out += R"(,"event":)";
    out += text::quoteJSON(r.Event);
  }
  out += '}';
  return out;
}

}  // namespace vorn::agent
