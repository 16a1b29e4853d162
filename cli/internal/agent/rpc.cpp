#include "cli/internal/agent/rpc.hpp"

#include <charconv>

#include <fmt/format.h>

#include "cli/internal/api/client.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/jsondepth.hpp"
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
  // A change the service's answer says it did not make is the service's
  // error, in its own words when it gave any.
  if (auto* r = err.as<api::RefusedError>()) return RPCError(CodeREST, r->Said.empty() ? err.text() : r->Said, r->Status);
  // A service's answer the agent could not use is the agent's own finding.
  if (err.is<api::ShapeError>()) return RPCError(CodeLocal, err.text());
  return RPCError(CodeInternal, err.text());
}

namespace {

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

namespace {

// The reader of plain request lines: a cursor over the line.
struct PlainReader {
  const char* p;
  const char* end;

  void space() {
    const char* q = p;
    while (q != end && (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n')) ++q;
    p = q;
  }
  bool take(char c) {
    space();
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  bool word(std::string_view w) {
    if (static_cast<size_t>(end - p) < w.size() || std::string_view(p, w.size()) != w) return false;
    p += w.size();
    return true;
  }
  // A string of printable ASCII without escapes.
  std::optional<std::string_view> quoted() {
    space();
    if (p == end || *p != '"') return std::nullopt;
    const char* const start = p + 1;
    for (const char* q = start; q != end; ++q) {
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        p = q + 1;
        return std::string_view(start, static_cast<size_t>(q - start));
      }
      if (c < 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }
  // A string as above, an integer of at most 18 digits (not -0), true, false or null.
  bool scalar(json& out) {
    space();
    if (p == end) return false;
    const char c = *p;
    if (c == '"') {
      auto t = quoted();
      if (!t) return false;
      out = std::string(*t);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const bool negative = c == '-';
      const char* q = negative ? p + 1 : p;
      const char* const first = q;
      uint64_t v = 0;
      while (q != end && *q >= '0' && *q <= '9') v = v * 10 + static_cast<uint64_t>(*q++ - '0');
      const auto digits = q - first;
      if (digits == 0 || digits > 18 || (*first == '0' && (digits > 1 || negative))) return false;
      if (q != end && (*q == '.' || *q == 'e' || *q == 'E')) return false;
      p = q;
      if (negative)
        out = -static_cast<int64_t>(v);
      else
        out = v;
      return true;
    }
    if (word("true")) out = true;
    else if (word("false")) out = false;
    else if (word("null")) out = nullptr;
    else return false;
    return true;
  }
};

}  // namespace

std::optional<PlainRequest> readPlainRequest(std::string_view line) {
  // What it reads, nlohmann reads to the same values: the texts are printable
  // ASCII without escapes (so nothing for the clean-up before parsing to
  // change), the numbers integers of at most 18 digits (no -0, which is kept
  // as a float), no member of the envelope twice (the last would win).
  PlainReader in{line.data(), line.data() + line.size()};
  if (!in.take('{')) return std::nullopt;
  PlainRequest r;
  bool seen[4] = {};  // jsonrpc, id, method, params
  auto once = [&](int k) { return !std::exchange(seen[k], true); };
  if (!in.take('}')) {
    do {
      auto key = in.quoted();
      if (!key || !in.take(':')) return std::nullopt;
      if (*key == "params") {
        if (!once(3)) return std::nullopt;
        in.space();
        if (in.word("null")) continue;
        if (!in.take('{')) return std::nullopt;
        if (in.take('}')) continue;
        do {
          auto name = in.quoted();
          if (!name || !in.take(':')) return std::nullopt;
          json v;
          if (!in.scalar(v)) return std::nullopt;
          auto [at, added] = r.Params.emplace(*name, std::move(v));
          if (!added) return std::nullopt;
        } while (in.take(','));
        if (!in.take('}')) return std::nullopt;
        continue;
      }
      if (*key == "jsonrpc" || *key == "method") {
        const bool method = *key == "method";
        if (!once(method ? 2 : 0)) return std::nullopt;
        in.space();
        if (in.word("null")) continue;
        auto t = in.quoted();
        if (!t) return std::nullopt;
        (method ? r.Method : r.JSONRPC) = *t;
        continue;
      }
      json v;
      if (!in.scalar(v)) return std::nullopt;
      if (*key == "id") {
        if (!once(1)) return std::nullopt;
        r.ID = std::move(v);
      }
    } while (in.take(','));
    if (!in.take('}')) return std::nullopt;
  }
  in.space();
  if (in.p != in.end) return std::nullopt;
  return r;
}

Request PlainRequest::request() && {
  Request r;
  r.JSONRPC = JSONRPC;
  r.ID = std::move(ID);
  r.Method = Method;
  if (!Params.is_null()) r.Params = std::move(Params);
  return r;
}

std::expected<Request, RPCError> decodeRequest(std::string_view line) {
  // Most lines are plain enough to read without building a JSON tree; the
  // rest, malformed ones included, go through the JSON reader.
  if (auto plain = readPlainRequest(line)) return std::move(*plain).request();
  return parseRequest(line);
}

std::expected<Request, RPCError> parseRequest(std::string_view line) {
  // The JSON reader takes a NUL byte for the end of its input and skips a
  // leading byte-order mark; neither is JSON, and what follows a NUL would
  // otherwise pass unread.
  if (auto nul = line.find('\0'); nul != std::string_view::npos)
    return std::unexpected(notJSON(fmt::format("invalid character '\\x00' at byte {}", nul + 1)));
  if (line.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(notJSON("invalid character '\u00ef' looking for beginning of value"));
  if (text::jsonTooDeep(line))
    return std::unexpected(notJSON(fmt::format("nesting deeper than {} levels", text::kMaxJSONDepth)));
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
  std::string out;
  appendResponse(out, r);
  return out;
}

void appendReplyHead(std::string& out, const json& id) {
  out += R"({"jsonrpc":"2.0")";
  if (id.is_null()) return;
  out += R"(,"id":)";
  // Integers as the JSON writer writes them, without its walk.
  char digits[24];
  if (id.is_number_unsigned()) {
    out.append(digits, std::to_chars(digits, digits + sizeof digits, id.get<uint64_t>()).ptr);
  } else if (id.is_number_integer()) {
    out.append(digits, std::to_chars(digits, digits + sizeof digits, id.get<int64_t>()).ptr);
  } else {
    text::appendJSON(out, id, kCompact);
  }
}

void appendResponse(std::string& out, const Response& r) {
  appendReplyHead(out, r.ID);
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
}

}  // namespace vorn::agent
