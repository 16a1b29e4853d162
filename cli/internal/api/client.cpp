// The REST client on libcurl.
//
// Each request runs on an easy handle of its own, taken from a small pool of
// idle handles so that connections (and TLS sessions) are reused; a handle
// is never used by two requests at once. Redirects are followed here rather
// than by libcurl, so that every hop is checked (http and https only), a
// request keeps its method and body (one that a redirect would turn into a
// GET is not followed), the bearer token stays with its host, and "no answer
// headers yet" can be told apart from "stopped while reading the body" on
// every hop.
#include "cli/internal/api/client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "cli/internal/http/handles.hpp"
#include "cli/internal/api/syntax.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/text/duration.hpp"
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
constexpr long kIdleSeconds = 90;                 // idle connections closed after 90s
constexpr int kMaxRedirects = 10;
constexpr nanoseconds kDefaultTimeout = std::chrono::seconds(30);

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Go's net/http refuses header values with control characters other than tab.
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

// The parts of a URL that the client looks at.
struct URLParts {
  std::string scheme, host;
  bool userInfo = false;
};

std::optional<URLParts> splitURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<URLParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) ==
      CURLUE_OK) {
    URLParts p;
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      p.scheme = lower(part);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      p.host = lower(part);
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
  std::string s = lower(method);
  s[0] = method[0];
  return s;
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") ||
         host == "[::1]" || host == "::1";
}

// Whether `sub` is `parent` or a subdomain of it (Go's rule for keeping
// credentials on a redirect).
bool domainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.starts_with('[')) return false;  // IPv6 literal
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

std::string env(const char* upper, const char* lowerName) {
  auto v = sys::envOr(upper);
  return v.empty() ? sys::envOr(lowerName) : v;
}

}  // namespace

// ---------------------------------------------------------------------------

struct Client::Impl {
  bool insecure = false;
  nanoseconds timeout = kDefaultTimeout;
  std::vector<X509*> extraCAs;  // owned
  bool noSystemRoots = false;   // the platform bundle is unreadable: trust only extraCAs
  std::string httpProxy, httpsProxy, noProxy;

  http::HandlePool handles{kMaxIdleHandles};

  ~Impl() {
    for (auto* c : extraCAs) X509_free(c);
  }

  CURL* acquire() { return handles.acquire(); }
  void release(CURL* h, bool reusable) { handles.release(h, reusable); }

  std::string proxyFor(const URLParts& u) const {
    if (isLoopbackHost(u.host)) return "";
    return u.scheme == "https" ? httpsProxy : httpProxy;
  }
};

namespace {

// Adds the extra CAs to the trust store of every TLS context curl makes.
CURLcode addExtraCAs(CURL*, void* sslctx, void* user) {
  auto* impl = static_cast<Client::Impl*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (X509* c : impl->extraCAs) X509_STORE_add_cert(store, c);  // a duplicate is harmless
  ERR_clear_error();
  return CURLE_OK;
}

// The certificates of a PEM text: every "CERTIFICATE" block without headers
// that parses; anything else is skipped.
std::vector<X509*> pemCertificates(const std::string& data) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &der, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      const unsigned char* p = der;
      if (X509* cert = d2i_X509(nullptr, &p, len)) out.push_back(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// One hop of a request: what the callbacks collect.
struct Transfer {
  CURL* handle = nullptr;
  const sys::Context* ctx = nullptr;
  std::string body;
  bool truncated = false;
  long status = 0;
  bool headersDone = false;  // the final header block of this hop has arrived
  bool hasLocation = false;  // ... and it names a Location
  bool cancelled = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new status line (after 1xx answers too)
    t->headersDone = false;
    t->hasLocation = false;
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->headersDone = true;
  } else if (line.size() > 9 && lower(line.substr(0, 9)) == "location:") {
    t->hasLocation = true;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.empty()) {
    // Room for the whole announced answer at once (up to the cap).
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0)
      t->body.reserve(std::min<std::size_t>(static_cast<std::size_t>(announced), kMaxAnswer));
  }
  size_t room = kMaxAnswer - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // stop reading: the rest is not wanted
  }
  t->body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx && t->ctx->cancelled()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---------------------------------------------------------------------------

std::chrono::nanoseconds Timeout() {
  auto v = sys::envOr("VORN_API_TIMEOUT");
  if (v.empty()) return kDefaultTimeout;
  auto d = text::parseDuration(v);
  if (!d || d->count() <= 0) return kDefaultTimeout;
  return *d;
}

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

sys::Result<Client> New(const Settings& settings, std::string userAgent) {
  http::curlGlobalInit();
  auto impl = std::make_shared<Client::Impl>();

  if (!settings.CACert.empty()) {
    auto data = sys::readFile(settings.CACert, 64 << 20);
    if (!data) return sys::fail(data.error().wrap("ca_cert"));
    impl->extraCAs = pemCertificates(*data);
    if (impl->extraCAs.empty())
      return sys::fail(fmt::format("ca_cert {}: no PEM certificates found", settings.CACert));
    // Without a readable platform bundle the pool is the file's certificates alone.
    if (CURL* h = curl_easy_init()) {
      char* bundle = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle &&
          ::access(bundle, R_OK) != 0)
        impl->noSystemRoots = true;
      curl_easy_cleanup(h);
    }
  }
  impl->insecure = settings.Insecure;
  impl->timeout = Timeout();
  impl->httpProxy = env("HTTP_PROXY", "http_proxy");
  impl->httpsProxy = env("HTTPS_PROXY", "https_proxy");
  impl->noProxy = env("NO_PROXY", "no_proxy");

  std::string base = settings.APIBase;
  while (base.ends_with('/')) base.pop_back();
  // Credentials belong in the token, never in the URL (which error texts show).
  auto parts = splitURL(base);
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

sys::Result<std::optional<std::string>> Client::exchange(std::string_view method,
                                                         std::string_view path, const Query& query,
                                                         const std::optional<json>& body,
                                                         const sys::Context& ctx) const {
  std::string url = base_ + urlSafePath(path);
  if (!query.empty()) url += "?" + encodeQuery(query);

  auto initial = splitURL(url);
  if (!initial)
    return sys::fail(fmt::format("{} {}: invalid request URL (check the api base)", method, path));

  std::optional<std::string> payload;
  if (body) payload = text::encodeJSON(*body, {.indent = 0, .escapeHTML = true});

  const auto start = Clock::now();
  auto deadline = start + duration_cast<Clock::duration>(impl_->timeout);
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;

  std::string hopMethod(method);
  std::string hopURL = url;
  URLParts hopParts = *initial;
  bool sendAuth = !token_.empty();

  CURL* h = impl_->acquire();
  if (!h) return sys::fail(fmt::format("cannot reach {}: out of memory", base_));
  bool reusable = true;
  struct Release {
    Impl* impl;
    CURL* h;
    bool* reusable;
    ~Release() { impl->release(h, *reusable); }
  } release{impl_.get(), h, &reusable};

  auto unreachable = [&](std::string_view why) {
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

  for (int hop = 0;; ++hop) {
    if (hopParts.scheme != "http" && hopParts.scheme != "https")
      return unreachable(fmt::format("unsupported protocol scheme \"{}\"", hopParts.scheme));
    // A header value that could split the request is never sent; like any
    // other failure to send, it is reported as "cannot reach" (the value
    // itself, possibly a secret, is not shown).
    if (sendAuth && !validHeaderValue(token_))
      return unreachable("invalid header field value for \"Authorization\"");
    if (!validHeaderValue(userAgent_))
      return unreachable("invalid header field value for \"User-Agent\"");
    if (ctx.cancelled()) return unreachable(sys::contextErrorText(ctx));

    auto left = duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timedOut();

    Transfer t;
    t.handle = h;
    t.ctx = &ctx;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    auto add = [&](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
    add("Accept: application/json");
    add(userAgent_.empty() ? "User-Agent:" : "User-Agent: " + userAgent_);
    add(payload ? "Content-Type: application/json" : "Content-Type:");
    if (sendAuth) add("Authorization: Bearer " + token_);
    add("Expect:");

    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, hopURL.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (impl_->insecure) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!impl_->extraCAs.empty()) {
      if (impl_->noSystemRoots) {
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      }
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addExtraCAs);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_.get());
    }
    auto proxy = impl_->proxyFor(hopParts);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!proxy.empty() && !impl_->noProxy.empty())
      curl_easy_setopt(h, CURLOPT_NOPROXY, impl_->noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    static const char kEmpty[] = "";
    const bool bodyless = hopMethod == "GET" || hopMethod == "HEAD" || hopMethod == "DELETE" ||
                          hopMethod == "OPTIONS" || hopMethod == "TRACE";
    if (hopMethod == "GET" && !payload) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hopMethod == "HEAD" && !payload) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (hopMethod != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hopMethod.c_str());
      if (payload) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload->data());
      } else if (!bodyless) {
        // POST, PUT, PATCH without content still say "Content-Length: 0".
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, kEmpty);
      }
    }

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Headers that end a hop in a redirect to follow are not the answer yet.
    bool answered = t.headersDone && !(isRedirect(t.status) && t.hasLocation);
    if (rc == CURLE_WRITE_ERROR && t.truncated) {
      rc = CURLE_OK;  // the answer is cut at the cap; the connection is not reused
      reusable = false;
    }
    if (rc != CURLE_OK) {
      reusable = false;
      if (t.cancelled) {
        if (answered)
          return sys::fail(fmt::format("{} {}: reading the answer: {}", method, path,
                                       sys::contextErrorText(ctx)));
        return unreachable(sys::contextErrorText(ctx));
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        if (answered)
          return sys::fail(fmt::format(
              "{} {}: reading the answer: the time limit ran out while reading the body", method, path));
        return timedOut();
      }
      if (answered)
        return sys::fail(fmt::format("{} {}: reading the answer: {}", method, path, why));
      return unreachable(why);
    }

    if (isRedirect(t.status)) {
      char* next = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
        if (hop + 1 > kMaxRedirects) return unreachable(fmt::format("stopped after {} redirects", kMaxRedirects));
        std::string nextURL = next;
        auto parts = splitURL(nextURL);
        if (!parts) return unreachable("redirected to an invalid URL");
        if (t.status == 301 || t.status == 302 || t.status == 303) {
          // These would resend the request as a GET: a change (DELETE, POST,
          // ...) would become a read, and its success a false report.
          if (hopMethod != "GET" && hopMethod != "HEAD")
            return sys::fail(fmt::format(
                "{} {}: the service redirected the request ({}) to {}, where it would arrive as a GET; not "
                "followed, so nothing was done there (set api_base to the address the service redirects to)",
                method, path, t.status, text::quote(nextURL)));
          payload.reset();
        }
        sendAuth = sendAuth && domainOrSubdomain(parts->host, initial->host);
        hopURL = std::move(nextURL);
        hopParts = std::move(*parts);
        continue;
      }
      // A redirect status without a Location is the answer.
    }

    if (t.status >= 400) {
      Error e;
      e.Status = static_cast<int>(t.status);
      e.Detail = detailOf(t.body);
      e.Path = std::string(path);
      return sys::fail(sys::Error::typed(e.text(), e));
    }
    if (text::trimSpace(t.body).empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(t.body));
  }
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
  if (*answer && out) out->bytes = std::move(**answer);
  return {};
}

sys::Result<std::optional<json>> Client::Do(std::string_view method, std::string_view path,
                                            const Query& query, const std::optional<json>& body,
                                            const sys::Context& ctx) const {
  RawJSON raw;
  if (auto st = DoInto(method, path, query, body, &raw, ctx); !st)
    return std::unexpected(std::move(st.error()));
  if (raw.bytes.empty()) return std::optional<json>();
  auto value = parse(raw.bytes);
  if (!value)
    return sys::fail(fmt::format("{} {}: answer is not JSON: {}", method, path, value.error()));
  return std::optional<json>(std::move(*value));
}

}  // namespace vorn::api
