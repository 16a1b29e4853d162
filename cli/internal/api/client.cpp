// The REST client, on http: JSON requests with a bearer token, the answers
// read whole (cut at 64 MiB; one cut there is not decoded), and every failure
// worded for the user. The
// request rules (schemes, redirects that keep their method or are not
// followed, the token kept to its host, proxy, CAs, time-outs) are http's.
#include "cli/internal/api/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "cli/internal/http/client.hpp"
#include "cli/internal/text/credential.hpp"
#include "cli/internal/api/shape.hpp"
#include "cli/internal/api/syntax.hpp"
#include "cli/internal/limits/service.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::api {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::size_t kMaxAnswer = 64 << 20;     // answers are cut at 64 MiB
constexpr std::size_t kMaxIdleHandles = 16;       // one host: 16 idle connections

// A header value holds no control character but tab (a line break would end
// the header and start another).
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Percent-encodes the bytes of a caller's path that cannot stand in a URL as
// they are (white space, controls, non-ASCII and the few unsafe marks). An
// already escaped path passes unchanged.
std::string urlSafePath(std::string_view path) {
  static constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || kUnsafe.find(static_cast<char>(c)) != std::string_view::npos)
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Only the URL's user information can tell whether it carries some, even when
// the rest of it does not parse: look for an "@" in the authority.
bool hasUserInfo(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  auto authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

// "Get", "Post", "Delete" ...: the caller's method as the operation of a
// failed request, its first letter kept and the rest in lower case.
std::string op(std::string_view method) {
  if (method.empty()) return "Get";
  std::string s = text::asciiLower(method);
  s[0] = method[0];
  return s;
}

// The secrets a request carries: the credential texts of its body and its
// bearer token.
std::vector<std::string> ownSecrets(const std::optional<json>& body, std::string_view token) {
  std::vector<std::string> own = body ? text::credentialTexts(*body) : std::vector<std::string>{};
  if (!token.empty()) own.emplace_back(token);
  return own;
}

// A refused change's error passed through the filter of what a message
// shows of an answer: the request's own secrets are replaced in the
// service's words and in the text quoting them.
sys::Error refused(const sys::Error& err, std::span<const std::string> own) {
  const auto* r = err.as<RefusedError>();
  if (!r) return err;
  RefusedError cause = *r;
  cause.Said = text::shownText(cause.Said, own);
  return sys::Error::typed(text::shownText(err.text(), own), std::move(cause));
}

}  // namespace

// ---------------------------------------------------------------------------

struct Client::Impl {
  nanoseconds timeout = limits::kServiceRequest;
  std::unique_ptr<http::Client> http;
};

// ---------------------------------------------------------------------------

std::string encodeQuery(const Query& query) {
  auto escape = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
        out += static_cast<char>(c);
      else if (c == ' ')
        out += '+';
      else
        out += fmt::format("%{:02X}", c);
    }
  };
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(query.size());
  for (const auto& kv : query) sorted.push_back(&kv);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* kv : sorted) {
    if (!out.empty()) out += '&';
    escape(out, kv->first);
    out += '=';
    escape(out, kv->second);
  }
  return out;
}

sys::Status applyTrust(const Settings& settings, http::Options& o) {
  if (!settings.CACert.empty()) {
    auto data = sys::readFile(settings.CACert, 64 << 20);
    if (!data) return sys::fail(data.error().wrap("ca_cert"));
    if (http::pemCertificates(*data).empty())
      return sys::fail(fmt::format("ca_cert {}: no PEM certificates found", settings.CACert));
    o.extraCAs = std::move(*data);
  }
  o.insecure = settings.Insecure;
  return {};
}

sys::Result<Client> New(const Settings& settings, std::string userAgent) {
  auto impl = std::make_shared<Client::Impl>();
  http::Options opts;
  if (auto st = applyTrust(settings, opts); !st) return sys::fail(st.error());
  impl->timeout = limits::serviceRequest();
  impl->http = std::make_unique<http::Client>(std::move(opts), kMaxIdleHandles);

  std::string base = settings.APIBase;
  while (base.ends_with('/')) base.pop_back();
  // Credentials belong in the token, never in the URL (which error texts show).
  auto parts = http::splitURL(base);
  if (hasUserInfo(base) || (parts && parts->userInfo))
    return sys::fail("the API base URL must not contain a user name or password");

  Client c;
  c.base_ = std::move(base);
  c.token_ = settings.Token;
  c.userAgent_ = std::move(userAgent);
  c.insecure_ = settings.Insecure;
  c.impl_ = std::move(impl);
  return c;
}

std::expected<json, std::string> Client::parse(std::string_view bytes) {
  // The syntax check first: it is cheap, and it words the reason as the
  // service's own tools would.
  if (auto why = jsonSyntaxError(bytes); !why.empty()) return std::unexpected(std::move(why));
  if (auto v = text::parseJSON(bytes)) return std::move(*v);
  return std::unexpected(std::string("a number is out of range"));
}

sys::Error Client::shapeError(std::string_view method, std::string_view path, std::string_view why) {
  return sys::Error(fmt::format("{} {}: unexpected answer shape: {}", method, path, why));
}

sys::Error Client::cutError(std::string_view method, std::string_view path) {
  return sys::Error(fmt::format("{} {}: the answer was cut at {} MiB; it is too long to read", method, path,
                                kMaxAnswer >> 20));
}

sys::Result<Client::Answer> Client::exchange(std::string_view method, std::string_view path, const Query& query,
                                             const std::optional<json>& body, const sys::Context& ctx,
                                             std::string_view name,
                                             const std::function<std::string()>& fresh) const {
  std::string url = base_ + urlSafePath(path);
  if (!query.empty()) url += "?" + encodeQuery(query);

  auto initial = http::splitURL(url);
  if (!initial)
    return sys::fail(fmt::format("{} {}: invalid request URL (check the api base)", method, path));

  const auto start = Clock::now();
  auto unreachable = [&](std::string_view hopURL, std::string_view why) {
    // The operation is the request as the caller made it; the URL is the
    // hop that failed.
    return sys::fail(fmt::format("cannot reach {}: {} \"{}\": {}", base_, op(method), hopURL, why));
  };
  auto timedOut = [&] {
    TimeoutError te;
    te.Method = std::string(method);
    te.Path = std::string(path);
    te.After = duration_cast<nanoseconds>(Clock::now() - start);
    return sys::fail(sys::Error::typed(te.text(), te));
  };

  if (initial->scheme != "http" && initial->scheme != "https")
    return unreachable(url, fmt::format("unsupported protocol scheme \"{}\"", initial->scheme));
  // A header value that could split the request is never sent; like any
  // other failure to send, it is reported as "cannot reach" (the value
  // itself, possibly a secret, is not shown).
  if (!token_.empty() && !validHeaderValue(token_))
    return unreachable(url, "invalid header field value for \"Authorization\"");
  if (!validHeaderValue(userAgent_)) return unreachable(url, "invalid header field value for \"User-Agent\"");
  if (ctx.cancelled()) return unreachable(url, sys::contextErrorText(ctx));

  http::Request req;
  req.method = std::string(method);
  req.url = url;
  if (body) req.body = text::encodeJSON(*body, {.indent = 0, .escapeHTML = true});
  req.bodyLimit = kMaxAnswer;
  req.headers = {{"Accept", "application/json"},
                 {"User-Agent", userAgent_},
                 {"Content-Type", req.body ? "application/json" : ""}};
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);

  sys::Context limited = ctx.withTimeout(duration_cast<Clock::duration>(impl_->timeout));
  std::string answer;
  auto resp = impl_->http->perform(limited, req, nullptr, [&](std::string_view piece) -> sys::Status {
    if (answer.empty()) answer.reserve(std::min<std::size_t>(piece.size() * 4, kMaxAnswer));
    answer.append(piece);
    return {};
  });
  if (!resp) {
    const auto* f = resp.error().as<http::Failure>();
    if (!f) return std::unexpected(std::move(resp.error()));
    using Kind = http::Failure::Kind;
    switch (f->kind) {
      case Kind::Cancelled:
        if (f->answered)
          return sys::fail(fmt::format("{} {}: reading the answer: {}", method, path, sys::contextErrorText(ctx)));
        return unreachable(f->url, sys::contextErrorText(ctx));
      case Kind::TimedOut:
        if (f->answered)
          return sys::fail(fmt::format(
              "{} {}: reading the answer: the time limit ran out while reading the body", method, path));
        return timedOut();
      case Kind::MethodChange:
        return sys::fail(fmt::format(
            "{} {}: the service redirected the request ({}) to {}, where it would arrive as a GET; not "
            "followed, so nothing was done there (set api_base to the address the service redirects to)",
            method, path, f->status, text::quote(f->location)));
      case Kind::LeavesHTTPS:
        return sys::fail(fmt::format(
            "{} {}: the service redirected the request ({}) from https to plain http ({}); not followed, so "
            "nothing was sent there",
            method, path, f->status, text::quote(f->location)));
      case Kind::OtherOrigin:
        return sys::fail(fmt::format(
            "{} {}: the service redirected the request ({}) to {}, another origin; not followed, so nothing "
            "was sent there",
            method, path, f->status, text::quote(f->location)));
      case Kind::OtherPath:
        return sys::fail(fmt::format(
            "{} {}: the service redirected the request ({}) to {}, another path, where it would act on something "
            "else; not followed, so nothing was sent there",
            method, path, f->status, text::quote(f->location)));
      case Kind::NoLocation:
        return sys::fail(fmt::format("{} {}: the service answered {} without a usable Location; nothing was done",
                                     method, path, f->status));
      case Kind::BadLocation:
        return sys::fail(fmt::format("{} {}: the service answered {} with an invalid Location {}; nothing was done",
                                     method, path, f->status, text::quote(f->location)));
      case Kind::NotFollowed:
        return sys::fail(fmt::format(
            "{} {}: the service answered {}, a redirect that is not followed; nothing was done", method, path,
            f->status));
      case Kind::Redirects:
        if (method == "GET" || method == "HEAD")
          return sys::fail(fmt::format("{} {}: stopped after {} redirects", method, path, f->hops - 1));
        return sys::fail(fmt::format(
            "{} {}: stopped after {} redirects; the request was delivered {} times, so it may have been "
            "carried out more than once",
            method, path, f->hops - 1, f->hops));
      default:
        if (f->answered) return sys::fail(fmt::format("{} {}: reading the answer: {}", method, path, f->reason));
        return unreachable(f->url, f->reason);
    }
  }

  if (resp->status >= 400) {
    Error e;
    e.Status = static_cast<int>(resp->status);
    // The service's words may quote what this request carried: its token,
    // or a secret of its body.
    e.Detail = detailOf(answer, ownSecrets(body, token_));
    e.Path = std::string(path);
    return sys::fail(sys::Error::typed(e.text(), e));
  }
  Answer a;
  a.cut = resp->truncated;
  a.status = static_cast<int>(resp->status);
  if (!text::trimSpace(answer).empty()) a.body = std::move(answer);
  // The answer to a change that says no is this request's failure, for
  // every caller; one that is not JSON is left to the caller's reading.
  // A caller that can learn the object's name anew is asked once: when it
  // gave none and the answer names the object by a text, or when the answer
  // names it otherwise than the name it gave.
  if (isChange(method, path) && a.body && !a.cut)
    if (auto value = parse(*a.body)) {
      const std::optional<json> judged(std::move(*value));
      std::string known(name);
      bool asked = false;
      if (known.empty() && fresh && needsName(method, path, body, judged)) known = fresh(), asked = true;
      auto st = checkChange(method, path, body, judged, known, a.status);
      // The answer names the object by a text only its name could judge, and
      // the name could not be learnt: whether it is this object is unknown.
      auto unconfirmed = [&] {
        UnconfirmedError cause;
        cause.Method = std::string(method);
        cause.Path = std::string(path);
        return sys::Error::typed(
            fmt::format("{} {}: the service's answer names the object by a name that could not be checked, as its "
                        "own name could not be learnt: the change may have been made and could not be confirmed",
                        method, path),
            std::move(cause));
      };
      if (st && asked && known.empty()) return sys::fail(unconfirmed());
      // Named otherwise than the name given: the name it has now decides (a
      // rename during the call); when that cannot be learnt, neither can
      // whether the answer is of another object.
      if (const auto* r = st ? nullptr : st.error().as<RefusedError>(); r && r->ByName && fresh && !asked) {
        const std::string again = fresh();
        if (again.empty()) return sys::fail(unconfirmed());
        if (again != known) st = checkChange(method, path, body, judged, again, a.status);
      }
      if (!st) return sys::fail(refused(st.error(), ownSecrets(body, token_)));
    }
  return a;
}

sys::Status Client::DoInto(std::string_view method, std::string_view path, const Query& query,
                           const std::optional<json>& body, std::nullptr_t,
                           const sys::Context& ctx) const {
  auto answer = exchange(method, path, query, body, ctx);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

sys::Status Client::DoInto(std::string_view method, std::string_view path, const Query& query,
                           const std::optional<json>& body, RawJSON* out,
                           const sys::Context& ctx) const {
  auto answer = exchange(method, path, query, body, ctx);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->body && out) out->bytes = std::move(*answer->body);
  return {};
}

sys::Result<std::optional<json>> Client::Do(std::string_view method, std::string_view path,
                                            const Query& query, const std::optional<json>& body,
                                            const sys::Context& ctx, std::string_view name,
                                            const std::function<std::string()>& fresh) const {
  auto answer = exchange(method, path, query, body, ctx, name, fresh);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->body) return std::optional<json>();
  if (answer->cut) return sys::fail(cutError(method, path));
  auto value = parse(*answer->body);
  if (!value)
    return sys::fail(fmt::format("{} {}: answer is not JSON: {}", method, path, value.error()));
  return std::optional<json>(std::move(*value));
}

sys::Result<std::optional<json>> Client::Do(std::string_view method, std::string_view path,
                                            const Query& query, const std::optional<json>& body,
                                            const Shape& shape, const sys::Context& ctx) const {
  auto answer = exchange(method, path, query, body, ctx, shape.actedOn(), shape.freshName());
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::optional<json> value;
  if (answer->body) {
    if (answer->cut) return sys::fail(cutError(method, path));
    auto parsed = parse(*answer->body);
    // An answer that is not JSON is of no shape at all: an HTML page is no answer.
    if (!parsed) {
      ShapeError cause;
      cause.Method = std::string(method);
      cause.Path = std::string(path);
      return sys::fail(sys::Error::typed(fmt::format("{} {}: answer is not JSON: {}", method, path, parsed.error()),
                                         std::move(cause)));
    }
    value = std::move(*parsed);
  }
  if (auto st = checkShape(shape, method, path, value); !st) return std::unexpected(std::move(st.error()));
  return value;
}

}  // namespace vorn::api
