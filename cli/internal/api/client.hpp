// The control-plane REST client: JSON over HTTP(S) with a bearer token.
//
// One Client per invocation (or per agent session), shared by every request
// and safe to use from many threads at once. Every failure comes back as a
// sys::Error; the typed causes api::Error (an answer with status 400 or more)
// and api::TimeoutError (no answer headers in time) survive wrap():
//
//   auto reply = client.Get("/v1/volumes", {});
//   if (!reply) {
//     if (auto* e = reply.error().as<api::Error>(); e && e->Status == 404) ...
//   }
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/api/shape.hpp"
#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::http {
struct Options;
}

namespace vorn::api {

using json = nlohmann::json;

// Query parameters in the caller's order; a key may repeat (one entry per
// value). Encoded with keys in ascending byte order, values of one key in the
// order given, form encoding ("+" for a space).
using Query = std::vector<std::pair<std::string, std::string>>;

// What a client needs of a resolved profile.
struct Settings {
  std::string APIBase{};  // control-plane base URL; trailing "/" is removed
  std::string Token{};    // bearer token; empty: no Authorization header
  std::string CACert{};   // PEM file of extra trusted CAs; empty: none
  bool Insecure = false;  // switch TLS certificate verification off
};

// An error answer of the service (HTTP status 400 or above).
struct Error : sys::Cause {
  int Status = 0;
  std::string Detail;  // from detailOf(body)
  std::string Path;    // the request path as the caller passed it (no base, no query)

  // The text the user sees:
  //   401: "not authorised: the token is missing, revoked or wrong (run `vorn auth login`)"
  //   403: "forbidden: <detail>"   404: "not found: <detail>"
  //   else "API error <status> on <path>: <detail>"
  std::string text() const;
};

// No answer headers within the time limit.
struct TimeoutError : sys::Cause {
  std::string Method;
  std::string Path;                    // as the caller passed it
  std::chrono::nanoseconds After{0};   // from sending to the failure

  // "no answer from the control plane within 30s for POST /v1/volumes/7/grow. <hint>"
  std::string text() const;
};

// Holder for an answer's raw bytes, copied unchanged (DoInto destination).
struct RawJSON {
  std::string bytes;
};

// The detail text of an error answer's body, through the one filter of
// what a message shows of an answer (text::shownValue and text::shownText,
// in vorn and the agent alike): its credential members left out, and each
// of `own` (the token and secrets of the request it answers) replaced
// whole where the service quotes it, also URL- or base64-encoded.
std::string detailOf(std::string_view body, std::span<const std::string> own = {});

// An error's words given as JSON (an answer's "detail" or "error") as a
// message shows them: text::shownValue, but a member holding a text of
// words or a list of them (each holding a blank, or of letters alone) is a
// field's message or messages ({"password": "must be 12 characters or
// more"}, {"name": ["required"]}), one rule for both forms, whatever the
// field's name: each shown through text::shownText (text::knownText where
// the field describes an object). A text of another shape under a
// credential's name ({"token": "vt_9f8e7d"}) is no message: withheld.
json shownWordsOf(const json& v, std::span<const std::string> own = {});

// The service's words an error ends with that have been through the rule
// of what a message shows where they were read (an error answer's detail,
// a refusal's words), or empty: text::Secrets::quoting does not guess at
// them twice.
std::string_view ruledWords(const sys::Error& err);

// "loc.path: msg; ..." for a list of {"loc": [...], "msg": "..."} items, or
// empty when any item is not of that shape (or the list is empty).
std::string validationErrors(const json& items);

// What to do next after a time-out of method on path.
std::string nextStepAfterTimeout(std::string_view method, std::string_view path);

class Client {
 public:
  const std::string& Base() const { return base_; }
  const std::string& Token() const { return token_; }
  const std::string& UserAgent() const { return userAgent_; }
  // Whether certificate verification is off.
  bool Insecure() const { return insecure_; }

  // Sends one request and fills `out` (nullptr, RawJSON*, json* or any type
  // nlohmann can convert to). `body` absent: no content; present: its JSON
  // text (a JSON null is sent as "null"). An empty or blank answer leaves
  // `out` untouched. A cancelled context aborts the request.
  sys::Status DoInto(std::string_view method, std::string_view path, const Query& query,
                     const std::optional<json>& body, std::nullptr_t out,
                     const sys::Context& ctx = {}) const;
  sys::Status DoInto(std::string_view method, std::string_view path, const Query& query,
                     const std::optional<json>& body, RawJSON* out,
                     const sys::Context& ctx = {}) const;
  template <class T>
  sys::Status DoInto(std::string_view method, std::string_view path, const Query& query,
                     const std::optional<json>& body, T* out, const sys::Context& ctx = {}) const {
    auto answer = exchange(method, path, query, body, ctx);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->body || !out) return {};  // empty or blank answer, or nowhere to put it
    if (answer->cut) return sys::fail(cutError(method, path));
    auto value = parse(*answer->body);
    if (!value) return sys::fail(shapeError(method, path, value.error()));
    try {
      if constexpr (std::is_same_v<T, json>)
        *out = std::move(*value);
      else
        value->get_to(*out);
    } catch (const std::exception& e) {
      return sys::fail(shapeError(method, path, e.what()));
    }
    return {};
  }

  // The decoded answer checked against the shape its reader expects
  // (shape.hpp): an answer of another shape (no body, null, a gateway's
  // {"detail": ...} object, a list for an object ...) is the error "the
  // service's answer to <method> <path> is not <shape> (<what it is>)". The
  // answer comes back as it was sent, for printing as JSON. Every command
  // reads the service through these. The answer to a change (changes.hpp)
  // that says no is the error of checkChange, before its shape is looked at.
  sys::Result<std::optional<json>> Do(std::string_view method, std::string_view path, const Query& query,
                                      const std::optional<json>& body, const Shape& shape,
                                      const sys::Context& ctx = {}) const;
  sys::Result<std::optional<json>> Get(std::string_view path, const Query& query, const Shape& shape,
                                       const sys::Context& ctx = {}) const {
    return Do("GET", path, query, std::nullopt, shape, ctx);
  }
  // A missing body is sent as "{}".
  sys::Result<std::optional<json>> Post(std::string_view path, const std::optional<json>& body, const Shape& shape,
                                        const sys::Context& ctx = {}) const {
    return Do("POST", path, {}, body ? body : std::optional<json>(json::object()), shape, ctx);
  }
  sys::Result<std::optional<json>> Put(std::string_view path, const std::optional<json>& body, const Shape& shape,
                                       const sys::Context& ctx = {}) const {
    return Do("PUT", path, {}, body, shape, ctx);
  }
  sys::Result<std::optional<json>> Delete(std::string_view path, const Query& query, const Shape& shape,
                                          const sys::Context& ctx = {}) const {
    return Do("DELETE", path, query, std::nullopt, shape, ctx);
  }

  // The decoded answer whatever its shape; std::nullopt for an empty or
  // blank one (204 and the like). Integers keep their exact 64-bit value.
  // For the agent, which passes answers on or reads them on its own terms;
  // the commands use the shaped calls above. The answer to a change is
  // judged by its row of the table (changes.hpp) here as there, with `name`
  // as Shape::on gives it.
  sys::Result<std::optional<json>> Do(std::string_view method, std::string_view path,
                                      const Query& query, const std::optional<json>& body,
                                      const sys::Context& ctx = {}, std::string_view name = {},
                                      const std::function<std::string()>& fresh = {}) const;

  sys::Result<std::optional<json>> Get(std::string_view path, const Query& query = {},
                                       const sys::Context& ctx = {}) const {
    return Do("GET", path, query, std::nullopt, ctx);
  }
  // A missing body is sent as "{}".
  sys::Result<std::optional<json>> Post(std::string_view path,
                                        const std::optional<json>& body = std::nullopt,
                                        const sys::Context& ctx = {}) const {
    return Do("POST", path, {}, body ? body : std::optional<json>(json::object()), ctx);
  }
  sys::Result<std::optional<json>> Put(std::string_view path, const std::optional<json>& body,
                                       const sys::Context& ctx = {}) const {
    return Do("PUT", path, {}, body, ctx);
  }
  sys::Result<std::optional<json>> Delete(std::string_view path, const Query& query = {},
                                          const sys::Context& ctx = {}) const {
    return Do("DELETE", path, query, std::nullopt, ctx);
  }

  struct Impl;  // connection settings and the pool of idle handles

 private:
  friend sys::Result<Client> New(const Settings&, std::string);
  struct Answer {
    std::optional<std::string> body;  // nothing when it is empty or only white space
    bool cut = false;                 // longer than the cap, cut there
    int status = 0;                   // the success status
  };
  // Steps shared by every request: send, follow redirects, read the answer
  // (capped), turn an error status into api::Error, and an answer to a
  // change that says no into the error of checkChange (`name`: the object
  // acted on, when the caller knows it; `fresh`: asked once for its name
  // anew when the answer names it otherwise).
  sys::Result<Answer> exchange(std::string_view method, std::string_view path, const Query& query,
                               const std::optional<json>& body, const sys::Context& ctx,
                               std::string_view name = {}, const std::function<std::string()>& fresh = {}) const;
  // JSON text to a value; the parser's message on failure.
  static std::expected<json, std::string> parse(std::string_view bytes);
  static sys::Error shapeError(std::string_view method, std::string_view path, std::string_view why);
  // An answer cut at the cap, where it had to be read whole.
  static sys::Error cutError(std::string_view method, std::string_view path);

  std::string base_;
  std::string token_;
  std::string userAgent_;
  bool insecure_ = false;
  std::shared_ptr<Impl> impl_;
};

// Puts the settings' trust in `o`: the CA file's certificates (read whole,
// at most 64 MiB) and whether TLS verification is off. Fails with
// "ca_cert: <read error>" or "ca_cert <path>: no PEM certificates found".
sys::Status applyTrust(const Settings& settings, http::Options& o);

// Builds a client from plain settings and the User-Agent text. Fails with
// "ca_cert: <read error>" or "ca_cert <path>: no PEM certificates found" for
// an unusable CA file, and refuses a base URL that carries user information
// (without repeating it).
sys::Result<Client> New(const Settings& settings, std::string userAgent);

// Any config::Resolved-like value with APIBase, Token, CACert and Insecure.
template <class Resolved>
  requires requires(const Resolved& r) {
    r.APIBase;
    r.Token;
    r.CACert;
    r.Insecure;
  }
sys::Result<Client> New(const Resolved& res, std::string userAgent) {
  return New(Settings{std::string(res.APIBase), std::string(res.Token), std::string(res.CACert),
                      static_cast<bool>(res.Insecure)},
             std::move(userAgent));
}

// The encoded query without "?" (empty for no entries).
std::string encodeQuery(const Query& query);

}  // namespace vorn::api
