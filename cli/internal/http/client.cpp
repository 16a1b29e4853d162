#include "cli/internal/http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "cli/internal/http/handles.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdleHandles = 32;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks of one request share.
struct Transfer {
  const Client* client = nullptr;
  const sys::Context* ctx = nullptr;
  const std::function<bool(const Response&)>* onHeaders = nullptr;
  const std::function<sys::Status(std::string_view)>* onBody = nullptr;
  Response resp;
  bool hasLocation = false;
  bool headersDelivered = false;
  bool stopped = false;           // onHeaders asked to stop: not an error
  std::optional<sys::Error> bodyError;
  bool cancelled = false;
  bool headerTimedOut = false;
  bool waitingHeaders = true;
  Clock::time_point waitSince = Clock::now();
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new status line (1xx, redirects and the final one)
    t->resp.headers.clear();
    t->hasLocation = false;
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : text::trimSpace(line.substr(sp + 1));
    t->resp.statusLine = std::string(rest);
    t->resp.status = std::atol(std::string(rest.substr(0, 3)).c_str());
  } else if (text::trimSpace(line).empty()) {
    if (t->resp.status >= 200) {
      bool followed = t->client->options().followRedirects && isRedirect(t->resp.status) && t->hasLocation;
      t->waitingHeaders = followed;
      t->waitSince = Clock::now();
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = lower(text::trimSpace(line.substr(0, colon)));
    if (name == "location") t->hasLocation = true;
    t->resp.headers.emplace_back(std::move(name), std::string(text::trimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// Hands the final headers to the caller once; false when it wants no body.
bool deliverHeaders(Transfer* t, CURL* h) {
  if (t->headersDelivered) return !t->stopped;
  t->headersDelivered = true;
  t->waitingHeaders = false;
  char* url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t->resp.url = url;
  if (*t->onHeaders && !(*t->onHeaders)(t->resp)) t->stopped = true;
  return !t->stopped;
}

struct BodyCtx {
  Transfer* t;
  CURL* h;
};

size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<BodyCtx*>(user);
  size_t len = size * n;
  if (!deliverHeaders(b->t, b->h)) return 0;
  if (*b->t->onBody) {
    if (auto st = (*b->t->onBody)(std::string_view(data, len)); !st) {
      b->t->bodyError = st.error();
      return 0;
    }
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx && t->ctx->done()) {
    t->cancelled = true;
    return 1;
  }
  auto limit = t->client->options().headerTimeout;
  if (limit.count() > 0 && t->waitingHeaders && Clock::now() - t->waitSince > limit) {
    t->headerTimedOut = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::string Response::header(std::string_view lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return "";
}

bool Response::has(std::string_view lowerName) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return kv.first == lowerName; });
}

struct Client::Impl {
  std::string trust;  // the system's CA bundle followed by the extra CAs; empty: the system's alone
  HandlePool handles{kMaxIdleHandles};
};

Client::Client(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  curlGlobalInit();
  if (opts_.extraCAs.empty()) return;
  // libcurl takes one bundle: the system's, read here, with the extra ones after it.
  if (CURL* h = curl_easy_init()) {
    char* bundle = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle) {
      if (auto sys = sys::readFile(bundle, 64 << 20)) impl_->trust = std::move(*sys);
    }
    curl_easy_cleanup(h);
  }
  if (!impl_->trust.empty() && !impl_->trust.ends_with('\n')) impl_->trust += '\n';
  impl_->trust += opts_.extraCAs;
}
Client::~Client() = default;

sys::Result<Response> Client::perform(const sys::Context& ctx, const Request& req,
                                              const std::function<bool(const Response&)>& onHeaders,
                                              const std::function<sys::Status(std::string_view)>& onBody) const {
  auto failure = [&](std::string_view why) {
    return sys::fail(fmt::format("{} {}: {}", req.method, req.url, why));
  };
  if (ctx.done()) return failure(sys::contextErrorText(ctx));
  CURL* h = impl_->handles.acquire();
  if (!h) return failure("libcurl is not available");
  curl_easy_reset(h);

  Transfer t;
  t.client = this;
  t.ctx = &ctx;
  t.onHeaders = &onHeaders;
  t.onBody = &onBody;
  BodyCtx body{&t, h};

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No "Expect" or "Accept" that the caller did not ask for.
  headers = curl_slist_append(headers, "Expect:");

  const char* protocols = opts_.httpsOnly ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method == "GET" ? nullptr : req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opts_.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (opts_.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  if (auto left = ctx.remaining()) {
    long ms = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()));
    if (opts_.timeout.count() == 0 || ms < opts_.timeout.count()) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  }
  if (opts_.lowSpeedTime.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, opts_.lowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts_.lowSpeedTime.count()));
  }
  if (opts_.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!impl_->trust.empty()) {
    curl_blob blob{impl_->trust.data(), impl_->trust.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!opts_.proxyFromEnv) curl_easy_setopt(h, CURLOPT_PROXY, "");

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);

  if (rc == CURLE_OK) deliverHeaders(&t, h);
  bool ok = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (t.stopped || t.bodyError));
  impl_->handles.release(h, rc == CURLE_OK);
  if (t.bodyError) return sys::fail(*t.bodyError);
  if (ok) return std::move(t.resp);
  if (t.cancelled) return failure(sys::contextErrorText(ctx));
  if (t.headerTimedOut)
    return failure(fmt::format("no answer within {}s", opts_.headerTimeout.count() / 1000));
  if (rc == CURLE_OPERATION_TIMEDOUT && opts_.lowSpeedTime.count() > 0 && opts_.timeout.count() == 0 &&
      !ctx.deadline)
    return failure(fmt::format("the transfer stalled (under {} bytes/s for {}s)", opts_.lowSpeedBytes,
                               opts_.lowSpeedTime.count()));
  return failure(curl_easy_strerror(rc));
}

}  // namespace vorn::http
