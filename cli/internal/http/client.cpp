/*
 * Carries out HTTP requests over pooled libcurl handles and follows redirects in its own loop, so
 * that a hop is checked before the next request goes out. perform builds a fresh Transfer per hop
 * and hands it to libcurl's callbacks, which fill in the response, pass body bytes to the caller
 * and record why a transfer was broken off. After the transfer, perform reads those flags together
 * with libcurl's result code to choose between success, another hop and a typed Failure. One
 * deadline spans the whole chain of hops. The constructor settles limits, proxies and the CA
 * bundle beforehand, and perform reads them unchanged.
 */
#include "cli/internal/http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "cli/internal/http/handles.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr int kMaxRedirects = 10;
constexpr long kIdleSeconds = 90;  // idle connections closed after 90s

// The statuses a redirect is followed for.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isGetOrHead(const std::string& method) { return method == "GET" || method == "HEAD"; }

// Tells proxyFor which hosts are reached directly. The comparison is case-sensitive and relies on
// splitURL having lowercased the host; an IPv6 literal is accepted with or without its brackets.
bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") ||
         host == "[::1]" || host == "::1";
}

// Whether `sub` is `parent` or a subdomain of it (the rule for keeping
// credentials on a redirect).
bool domainOrSubdomain(const std::string& sub, const std::string& parent) {
  // The character before the suffix must be a dot. For parent "example.com" (11 characters),
  // "api.example.com" has a dot at index 15 - 11 - 1 = 3 and matches, while "notexample.com" has a
  // 't' at index 2 and does not.
  if (sub == parent) return true;
  if (sub.starts_with('[')) return false;  // IPv6 literal
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// The upper-case name wins; the lower-case one is read when the first gives an empty string, so a
// variable set to nothing does not hide the other.
std::string env(const char* upper, const char* lowerName) {
  auto v = sys::envOr(upper);
  return v.empty() ? sys::envOr(lowerName) : v;
}

// What the callbacks of one hop share.
struct Transfer {
  CURL* handle = nullptr;
  const sys::Context* ctx = nullptr;
  const Options* opts = nullptr;
  const Request* req = nullptr;
  const std::function<bool(const Response&)>* onHeaders = nullptr;
  const std::function<sys::Status(std::string_view)>* onBody = nullptr;
  Response resp;
  // Bytes accepted so far, counted against the request's bodyLimit.
  std::size_t bodyBytes = 0;
  bool following = false;         // this hop's answer is a redirect (3xx), never the answer
  bool headersDone = false;       // the final answer's header block has arrived
  bool headersDelivered = false;
  bool stopped = false;           // onHeaders asked to stop, or the cap was reached: not an error
  std::optional<sys::Error> bodyError;
  bool cancelled = false;
  bool headerTimedOut = false;
  // Cleared by the blank line that ends a header block of status 200 or above. Until then
  // onProgress measures the header timeout from waitSince, which starts anew with each hop and so
  // includes the time to connect.
  bool waitingHeaders = true;
  Clock::time_point waitSince = Clock::now();
};

// Called by libcurl once per header line, status line and closing blank line included. Returning
// anything but the full length would abort the transfer, so a line that fits no case is passed
// over.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new status line (after 1xx answers too)
    // Drops the headers of an earlier interim answer: after "100 Continue" and then "200 OK", just
    // the second block remains.
    t->resp.headers.clear();
    auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found" as the status line and 404 as the status. A
    // line without a space gives an empty text and status 0.
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : text::trimSpace(line.substr(sp + 1));
    t->resp.statusLine = std::string(rest);
    t->resp.status = std::atol(std::string(rest.substr(0, 3)).c_str());
  } else if (text::trimSpace(line).empty()) {
    // A 1xx block ends with a blank line too, but the real answer is still to come, so the header
    // timeout keeps running.
    if (t->resp.status >= 200) {
      // The whole 3xx range counts, 304 included. Statuses that are not real redirects are turned
      // into a NotFollowed failure later by followRedirect.
      t->following = t->resp.status >= 300 && t->resp.status < 400;
      t->headersDone = !t->following;
      t->waitingHeaders = false;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Names are stored in lower case, which Response::header and Response::has depend on for their
    // exact comparison.
    std::string name = text::asciiLower(text::trimSpace(line.substr(0, colon)));
    t->resp.headers.emplace_back(std::move(name), std::string(text::trimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// Hands the final headers to the caller once; false when it wants no body.
bool deliverHeaders(Transfer* t) {
  if (t->headersDelivered) return !t->stopped;
  t->headersDelivered = true;
  t->headersDone = true;
  t->waitingHeaders = false;
  char* url = nullptr;
  // libcurl owns this string and frees it with the handle, hence the copy into the response.
  if (curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t->resp.url = url;
  if (*t->onHeaders && !(*t->onHeaders)(t->resp)) t->stopped = true;
  return !t->stopped;
}

// Returning less than len makes libcurl stop with CURLE_WRITE_ERROR. That happens for three
// reasons, told apart in perform by bodyError and stopped: the caller wants no body, its onBody
// failed, or the cap was passed.
size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->following) return len;  // a redirect's own body is not the answer
  if (!deliverHeaders(t)) return 0;
  size_t take = len;
  // With a limit of 100 and 80 bytes already taken, a chunk of 50 is cut to 20 and the response is
  // marked truncated. A body of exactly 100 bytes is not, since 100 > 100 is false. A limit of 0
  // means no cap.
  if (t->req->bodyLimit > 0 && t->bodyBytes + take > t->req->bodyLimit) {
    take = t->req->bodyLimit - t->bodyBytes;
    t->resp.truncated = true;
  }
  if (*t->onBody && take > 0) {
    if (auto st = (*t->onBody)(std::string_view(data, take)); !st) {
      t->bodyError = st.error();
      return 0;
    }
  }
  t->bodyBytes += take;
  if (t->resp.truncated) {
    t->stopped = true;  // the rest is not wanted
    return 0;
  }
  return len;
}

// libcurl calls this during the transfer and about once a second while nothing moves, so a cancel
// or a missing answer is noticed even on a silent connection. A non-zero return aborts the
// transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx && t->ctx->cancelled()) {
    t->cancelled = true;
    return 1;
  }
  auto limit = t->opts->headerTimeout;
  if (limit.count() > 0 && t->waitingHeaders && Clock::now() - t->waitSince > limit) {
    t->headerTimedOut = true;
    return 1;
  }
  return 0;
}

// The system's CA bundle as libcurl would read it; nullopt when it names
// none or it cannot be read.
std::optional<std::string> systemBundle() {
  // A fresh handle is asked because it still carries libcurl's built-in default path. The path
  // belongs to the handle, so the file is read before the cleanup.
  std::optional<std::string> out;
  if (CURL* h = curl_easy_init()) {
    char* bundle = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle && ::access(bundle, R_OK) == 0) {
      if (auto data = sys::readFile(bundle, 64 << 20)) out = std::move(*data);
    }
    curl_easy_cleanup(h);
  }
  return out;
}

}  // namespace

// Gives the first match when a header is repeated. A missing header and an empty one both give "";
// has() tells them apart. The name must be passed in lower case.
std::string Response::header(std::string_view lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return "";
}

bool Response::has(std::string_view lowerName) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return kv.first == lowerName; });
}

// Gives nothing when libcurl cannot parse the URL. Unknown schemes are accepted here so that
// callers can name the scheme they refuse, and the path keeps its dot segments, matching
// CURLOPT_PATH_AS_IS in perform.
std::optional<URLParts> splitURL(const std::string& url) {
  curlGlobalInit();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<URLParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK) {
    URLParts p;
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      p.scheme = text::asciiLower(part);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      p.host = text::asciiLower(part);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      p.port = std::atol(part);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_PATH, &part, 0) == CURLUE_OK) {
      p.path = part;
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
      p.query = part;
      curl_free(part);
    }
    for (auto which : {CURLUPART_USER, CURLUPART_PASSWORD}) {
      if (curl_url_get(u, which, &part, 0) == CURLUE_OK) {
        p.userInfo = true;
        curl_free(part);
      }
    }
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

std::optional<std::string> resolveURL(const std::string& base, const std::string& ref) {
  curlGlobalInit();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Keeps the certificates of a PEM text and writes them out again in uniform form; keys, other
// blocks and text between them are dropped. Reading ends at the first block that fails or at the
// end of the data, and what was collected before that is returned.
std::string pemCertificates(std::string_view pem) {
  std::string out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &der, &len) != 1) break;
    // A block with PEM headers, such as an encrypted one, is left out: its bytes are not plain
    // DER.
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      // d2i_X509 moves the pointer it is given, so it gets a copy; der must still point to the
      // start for the write and the free below. The parsed certificate serves as a check alone.
      const unsigned char* p = der;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        X509_free(cert);
        if (BIO* w = BIO_new(BIO_s_mem())) {
          if (PEM_write_bio(w, "CERTIFICATE", "", der, len) > 0) {
            char* bytes = nullptr;
            // bytes points into the BIO's own memory, so the append has to come before BIO_free.
            long n = BIO_get_mem_data(w, &bytes);
            if (n > 0) out.append(bytes, static_cast<std::size_t>(n));
          }
          BIO_free(w);
        }
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  // The loop normally ends with a "no start line" error. OpenSSL keeps errors in a per-thread
  // queue, where a leftover entry could be taken for the failure of a later call.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

namespace {

// Whether a redirect answer is followed. Nothing when it is: url is then the
// next hop's, and method and body what goes there; otherwise why not.
std::optional<Failure> followRedirect(const Response& resp, int hop, const std::string& method,
                                      std::optional<std::string>& body, std::string& url, const URLParts& from) {
  const long status = resp.status;
  Failure f;
  f.status = status;
  // Moves f out, so it may be called once, as the last act before returning.
  auto refuse = [&](Failure::Kind kind, std::string reason) {
    f.kind = kind;
    f.reason = std::move(reason);
    return std::optional<Failure>(std::move(f));
  };
  if (!isRedirect(status))
    return refuse(Failure::Kind::NotFollowed,
                  fmt::format("the server answered {}, a redirect status that is not followed", status));
  const std::string location = resp.header("location");
  if (location.empty())
    return refuse(Failure::Kind::NoLocation, fmt::format("the server answered {} without a usable Location", status));
  // A Location may be relative, so it is resolved against the URL of the hop that sent it and not
  // against the first one.
  auto next = resolveURL(url, location);
  std::optional<URLParts> to = next ? splitURL(*next) : std::nullopt;
  if (!to || to->scheme.empty()) {
    f.location = location;
    return refuse(Failure::Kind::BadLocation,
                  fmt::format("the server answered {} with an invalid Location {}", status, text::quote(location)));
  }
  f.location = *next;
  const std::string shown = text::quote(*next);
  // hop counts from 0, so the answers of hops 0 to 9 may be followed and that of hop 10 is
  // refused: ten redirects, eleven requests. For a method other than GET or HEAD the message gives
  // that count, 11, because each delivery may have taken effect.
  if (hop + 1 > kMaxRedirects) {
    std::string reason = fmt::format("stopped after {} redirects", kMaxRedirects);
    if (!isGetOrHead(method)) reason += fmt::format("; the request was delivered {} times", hop + 1);
    return refuse(Failure::Kind::Redirects, std::move(reason));
  }
  if (to->scheme != "http" && to->scheme != "https") {
    url = std::move(*next);  // refused on the next hop, as a first URL's scheme is
    return std::nullopt;
  }
  // from is the hop that just answered, not the first URL, so a chain http, https, http is stopped
  // at its second step. Going up from http to https passes this check.
  if (from.scheme == "https" && to->scheme == "http")
    return refuse(Failure::Kind::LeavesHTTPS,
                  fmt::format("redirected ({}) from https to plain http ({}); not followed", status, shown));
  if (status == 301 || status == 302 || status == 303) {
    // These would resend the request as a GET: a change (DELETE, POST, ...)
    // would become a read, and its success a false report.
    if (!isGetOrHead(method))
      return refuse(Failure::Kind::MethodChange,
                    fmt::format("redirected ({}) to {}, where the request would arrive as a GET; not followed",
                                status, shown));
    // The method stays as it is, so a HEAD remains a HEAD. A body sent along with a GET is not
    // repeated to the new address.
    body.reset();
  } else if ((body || !isGetOrHead(method)) &&
             (to->scheme != from.scheme || to->host != from.host || to->port != from.port)) {
    // What the request carries (a body, a change) stays within its origin.
    return refuse(Failure::Kind::OtherOrigin,
                  fmt::format("redirected ({}) to {}, another origin, where a {} is not carried on; not followed",
                              status, shown, method));
  } else if (!isGetOrHead(method) && (to->path != from.path || to->query != from.query)) {
    // A change goes on only to what it was sent to: elsewhere it would act
    // on another object, and the answer would be taken for the first one's.
    return refuse(Failure::Kind::OtherPath,
                  fmt::format("redirected ({}) to {}, another path, where a {} is not carried on; not followed",
                              status, shown, method));
  }
  // url is written just when the redirect is followed; on a refusal perform still holds the
  // address that answered and reports it.
  url = std::move(*next);
  return std::nullopt;
}

}  // namespace

struct Client::Impl {
  // The system's CA bundle followed by the extra CAs; empty: the system's alone.
  std::string trust;
  bool noSystemRoots = false;  // the system's bundle is unreadable: trust only the extra CAs
  std::string httpProxy, httpsProxy, noProxy;
  HandlePool handles;

  explicit Impl(std::size_t maxIdle) : handles(maxIdle) {}

  // The choice goes by the scheme of the hop at hand, so perform asks again after a redirect. An
  // empty result means a direct connection.
  std::string proxyFor(const URLParts& u) const {
    if (isLoopbackHost(u.host)) return "";
    return u.scheme == "https" ? httpsProxy : httpProxy;
  }
};

Client::Client(Options opts, std::size_t maxIdle) : opts_(std::move(opts)), impl_(std::make_unique<Impl>(maxIdle)) {
  curlGlobalInit();
  // Every transfer ends: within a time limit for the whole, and when it
  // stalls, whatever the caller left unset.
  if (opts_.timeout.count() <= 0) opts_.timeout = kDefaultTimeout;
  if (opts_.lowSpeedTime.count() <= 0) opts_.lowSpeedTime = kDefaultStallTime;
  opts_.lowSpeedBytes = std::max(opts_.lowSpeedBytes, kMinLowSpeedBytes);
  if (opts_.proxyFromEnv) {
    impl_->httpProxy = env("HTTP_PROXY", "http_proxy");
    impl_->httpsProxy = env("HTTPS_PROXY", "https_proxy");
    impl_->noProxy = env("NO_PROXY", "no_proxy");
  }
  std::string extra = pemCertificates(opts_.extraCAs);
  // Without a usable extra certificate trust stays empty, and perform leaves libcurl's own CA
  // settings alone.
  if (extra.empty()) return;
  // libcurl takes one bundle in place of the system's file: the system's,
  // read here, with the extra ones after it.
  if (auto sys = systemBundle()) {
    impl_->trust = std::move(*sys);
    // Keeps the last END line of the system's bundle and the first BEGIN line of the extra ones
    // from running together on one line, which would spoil both.
    if (!impl_->trust.empty() && !impl_->trust.ends_with('\n')) impl_->trust += '\n';
  } else {
    impl_->noSystemRoots = true;
  }
  impl_->trust += extra;
}
Client::~Client() = default;

// Returns the final answer whatever its status outside 3xx: a 404 or 500 is a Response, not an
// error. Failures carry a typed Failure, except an error from onBody, which is handed back as the
// caller made it.
sys::Result<Response> Client::perform(const sys::Context& ctx, const Request& req,
                                      const std::function<bool(const Response&)>& onHeaders,
                                      const std::function<sys::Status(std::string_view)>& onBody) const {
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (opts_.timeout.count() > 0) deadline = start + opts_.timeout;
  // The earlier of the client's limit and the caller's deadline holds. It is fixed once, so
  // redirects use up the same time: with 30s in total, a first hop of 20s leaves 10s for the next.
  if (ctx.deadline && (!deadline || *ctx.deadline < *deadline)) deadline = *ctx.deadline;

  std::string method = req.method;
  std::string url = req.url;
  std::optional<std::string> body = req.body;
  auto initial = splitURL(url);
  // The message names the request as the caller made it, while Failure::url names the hop that
  // failed.
  auto fail = [&](Failure::Kind kind, std::string reason, const std::string& hopURL, bool answered = false,
                  bool untrusted = false) {
    Failure f;
    f.kind = kind;
    f.url = hopURL;
    f.answered = answered;
    f.untrusted = untrusted;
    f.reason = std::move(reason);
    std::string shown = f.reason;
    if (kind == Failure::Kind::Cancelled) shown = sys::contextErrorText(ctx);
    return sys::fail(sys::Error::typed(fmt::format("{} {}: {}", req.method, req.url, shown), std::move(f)));
  };
  if (ctx.cancelled()) return fail(Failure::Kind::Cancelled, sys::contextErrorText(ctx), url);
  if (!initial) return fail(Failure::Kind::Transport, "URL using bad/illegal format or missing URL", url);
  URLParts parts = *initial;
  bool sendCredentials = true;

  CURL* h = impl_->handles.acquire();
  if (!h) return fail(Failure::Kind::Transport, "libcurl is not available", url);
  bool reusable = true;
  // Gives the handle back on whichever return is taken. It holds a pointer to reusable, not a
  // copy, so that a later change to false still reaches the pool.
  struct Release {
    Impl* impl;
    CURL* h;
    bool* reusable;
    ~Release() { impl->handles.release(h, *reusable); }
  } release{impl_.get(), h, &reusable};

  // A Host header of the caller's names the first host and port.
  bool sendHost = true;

  for (int hop = 0;; ++hop) {
    // Checked at the top of the loop, so the first URL and redirect targets pass the same test;
    // followRedirect relies on this for foreign schemes.
    bool allowed = parts.scheme == "https" || (parts.scheme == "http" && !opts_.httpsOnly);
    if (!allowed) return fail(Failure::Kind::Refused, fmt::format("unsupported protocol scheme \"{}\"", parts.scheme), url);
    if (ctx.cancelled()) return fail(Failure::Kind::Cancelled, sys::contextErrorText(ctx), url);
    long leftMs = 0;
    if (deadline) {
      leftMs = static_cast<long>(duration_cast<milliseconds>(*deadline - Clock::now()).count());
      if (leftMs <= 0) return fail(Failure::Kind::TimedOut, "the time limit ran out", url);
    }

    Transfer t;
    t.handle = h;
    t.ctx = &ctx;
    t.opts = &opts_;
    t.req = &req;
    t.onHeaders = &onHeaders;
    t.onBody = &onBody;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) {
      // Credentials stay with the first host and its subdomains.
      if (!sendCredentials && text::iequalsASCII(k, "authorization")) continue;
      if (!sendHost && text::iequalsASCII(k, "host")) continue;
      // libcurl reads "Name:" without a value as an order to leave that header out, so an empty
      // value removes a header libcurl would add by itself.
      headers = curl_slist_append(headers, (v.empty() ? k + ":" : k + ": " + v).c_str());
    }
    // No "Expect" that the caller did not ask for.
    headers = curl_slist_append(headers, "Expect:");

    // Clears the options of the previous hop or request but keeps the handle's live connections,
    // so that they can be reused. The options below must therefore be set again on each round.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    const char* protocols = opts_.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Redirects are left to this loop; if libcurl followed them, the checks in followRedirect
    // would be passed over.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (opts_.insecure) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // NOCOPY makes libcurl read the bundle in place, so trust must stay unchanged during a
    // transfer. It is set in the constructor and not written afterwards.
    curl_blob blob{impl_->trust.data(), impl_->trust.size(), CURL_BLOB_NOCOPY};
    if (!impl_->trust.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      // Drops the built-in CA directory as well, leaving the extra CAs as the sole source of
      // trust.
      if (impl_->noSystemRoots) curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    auto proxy = impl_->proxyFor(parts);
    // Set even when empty: an empty string turns proxies off and keeps libcurl from reading the
    // proxy variables of the environment itself.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    // Otherwise a proxy's "200" to CONNECT would reach onHeader as if it were the server's answer
    // and end the wait for headers early.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!proxy.empty() && !impl_->noProxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, impl_->noProxy.c_str());
    // libcurl takes 0 as no limit at all, so the value must be at least 1.
    if (deadline) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, leftMs));
    if (opts_.lowSpeedTime.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, opts_.lowSpeedBytes);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts_.lowSpeedTime.count()));
    }
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // libcurl calls the progress function just when NOPROGRESS is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    static const char kEmpty[] = "";
    const bool bodyless = method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
                          method == "TRACE";
    if (method == "GET" && !body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD" && !body) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // CUSTOMREQUEST changes the verb alone; the options below decide whether content is sent.
      // POST needs no override because POSTFIELDS already selects it.
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (body) {
        // The explicit size lets a body with zero bytes in it go out whole. POSTFIELDS does not
        // copy, so body has to outlive the transfer, as it does by being declared outside the
        // loop.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      } else if (!bodyless) {
        // POST, PUT, PATCH without content still say "Content-Length: 0".
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, kEmpty);
      }
    }

    CURLcode rc = curl_easy_perform(h);
    // libcurl uses the header list without copying it, so it is freed after the transfer and not
    // before.
    curl_slist_free_all(headers);
    // errbuf ends with this round of the loop, while the handle lives on in the pool.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    // An answer without a body, such as one to HEAD or a 204, never reaches onBodyData, so its
    // headers are handed over here.
    if (rc == CURLE_OK && !t.following) deliverHeaders(&t);
    // Tested before rc, which is a mere write error in this case and would hide the caller's own
    // error.
    if (t.bodyError) {
      reusable = false;
      return sys::fail(*t.bodyError);
    }
    if (rc == CURLE_WRITE_ERROR && t.stopped) {
      rc = CURLE_OK;  // the caller wanted no more of the body; the connection is not reused
      reusable = false;
    }
    if (rc != CURLE_OK) {
      reusable = false;
      std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      if (t.cancelled) return fail(Failure::Kind::Cancelled, sys::contextErrorText(ctx), url, t.headersDone);
      if (t.headerTimedOut)
        return fail(Failure::Kind::NoHeaders,
                    fmt::format("no answer within {}s", opts_.headerTimeout.count() / 1000), url);
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        // The same code for the slowest rate and the time limit: which one
        // it was, libcurl's own words say.
        if (why.starts_with("Operation too slow"))
          return fail(Failure::Kind::Stalled,
                      fmt::format("the transfer stalled (under {} bytes/s for {}s)", opts_.lowSpeedBytes,
                                  opts_.lowSpeedTime.count()),
                      url, t.headersDone);
        Failure::Kind kind = Failure::Kind::TimedOut;
        // With a limit of 60s and a caller's deadline after 10s, the time used is below 60s and
        // the context's own text is reported.
        if (ctx.expired() && (!opts_.timeout.count() || Clock::now() - start < opts_.timeout)) {
          // The caller's deadline, not ours.
          return fail(kind, sys::contextErrorText(ctx), url, t.headersDone);
        }
        return fail(kind, why, url, t.headersDone);
      }
      return fail(Failure::Kind::Transport, why, url, t.headersDone, rc == CURLE_PEER_FAILED_VERIFICATION);
    }

    if (t.following) {
      if (auto refused = followRedirect(t.resp, hop, method, body, url, parts)) {
        Failure f = std::move(*refused);
        f.url = url;
        f.hops = hop + 1;
        std::string text = fmt::format("{} {}: {}", req.method, req.url, f.reason);
        return sys::fail(sys::Error::typed(std::move(text), std::move(f)));
      }
      auto nextParts = splitURL(url);  // parsed by followRedirect
      sendCredentials = sendCredentials && nextParts->scheme == initial->scheme && nextParts->port == initial->port &&
                        domainOrSubdomain(nextParts->host, initial->host);
      sendHost = sendHost && nextParts->host == initial->host && nextParts->port == initial->port;
      parts = std::move(*nextParts);
      continue;
    }
    return std::move(t.resp);
  }
}

}  // namespace vorn::http
