// HTTP(S) on libcurl: the one request set-up of every client here (the
// control-plane client, the updater, the object store and the export
// download).
//
// One client is shared by every thread of its user; each request runs on an
// easy handle of its own, taken from a small pool of idle handles so that
// connections (and TLS sessions) are reused. A request streams its answer
// through callbacks: the headers once, when the final answer's header block
// is complete, then the body in the pieces that arrive.
//
// The rules every request follows:
// - only http and https (https alone where the options say so), on every hop;
// - no signals (CURLOPT_NOSIGNAL), TLS 1.2 or later;
// - the proxy from the environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, either
//   case), never for a loopback host;
// - extra CAs trusted beside the system's, handed to libcurl as one bundle;
// - a time limit for the whole request (all hops) and a slowest rate, always
//   (defaults where the options leave them out), one for the headers of each
//   hop, the context's deadline and its cancellation;
// - redirects followed here, at most 10 hops, and only these: 301, 302, 303,
//   307 and 308 with a Location that parses. 307 and 308 keep the method and
//   the body; 301, 302 and 303 of anything but GET and HEAD are not followed
//   (the request would arrive as a GET); a request other than GET and HEAD
//   (one with a body, or a change) is carried on only within its origin
//   (scheme, host and port), and a change only to its own path and query
//   (elsewhere it would act on another object, and its answer would be read
//   as the first one's); no redirect leads from https to plain http;
//   credentials (Authorization) go only to the first host and its subdomains,
//   on the first scheme and port; a Host header the caller set goes only to
//   the first host and port;
// - a redirect that is not followed (any other 3xx, one without a usable
//   Location, or one refused above) is a failure, never the answer;
// - a body cap: the answer is cut there, which is not an error (the
//   response says so).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::http {

// What a client is given when its options leave the limit out: no transfer
// runs without a time limit for the whole and a slowest rate.
inline constexpr std::chrono::milliseconds kDefaultTimeout{std::chrono::hours(1)};
inline constexpr std::chrono::seconds kDefaultStallTime{300};
inline constexpr long kMinLowSpeedBytes = 1;

struct Options {
  // The whole request, every hop and the answer body included; zero:
  // kDefaultTimeout.
  std::chrono::milliseconds timeout{0};
  // Waiting for an answer's headers, on every hop; zero: no limit of its own.
  std::chrono::milliseconds headerTimeout{0};
  // A transfer slower than lowSpeedBytes per second (at least
  // kMinLowSpeedBytes) for lowSpeedTime fails; zero time: kDefaultStallTime.
  long lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
  bool httpsOnly = false;    // refuse http, also on redirects
  bool insecure = false;     // skip TLS certificate verification
  std::string extraCAs{};    // PEM certificates trusted beside the system's
  bool proxyFromEnv = true;  // false: no proxy whatever the environment says
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given; an empty value removes a header libcurl would add.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body{};  // absent: no content
  std::size_t bodyLimit = 0;         // the answer body is cut after this many bytes; zero: no cap
};

struct Response {
  long status = 0;
  std::string statusLine;  // "404 Not Found": code and reason
  std::string url;         // the URL that answered, after redirects
  // Header names in lower case, values trimmed, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  bool truncated = false;  // the body went on past the request's bodyLimit

  // The first value of a header (name in lower case), or "".
  std::string header(std::string_view lowerName) const;
  bool has(std::string_view lowerName) const;
};

// The typed cause of a failed request, beside its text
// ("<method> <url>: <reason>").
struct Failure : sys::Cause {
  enum class Kind {
    Transport,     // could not connect, send or read; reason from libcurl
    Cancelled,     // the context was cancelled
    TimedOut,      // the time limit or the context's deadline ran out
    NoHeaders,     // no answer headers within headerTimeout
    Stalled,       // slower than the lowest rate
    Refused,       // a scheme (first URL or a redirect) that is not allowed
    // A redirect that was not followed; status and location say which.
    Redirects,     // too many redirects (hops: how many times the request was sent)
    MethodChange,  // a 301, 302 or 303 that would turn the request into a GET
    LeavesHTTPS,   // from https to plain http
    OtherOrigin,   // a request with a body, or a change, sent on to another origin
    OtherPath,     // a change sent on to another path (or query) of its origin
    NoLocation,    // a redirect status without a Location, or an empty one
    BadLocation,   // a Location that does not parse (location: as it came)
    NotFollowed,   // a 3xx status that is never followed (300, 304, ...)
  };
  Kind kind = Kind::Transport;
  std::string url;         // the hop that failed
  bool answered = false;   // the final answer's headers had arrived
  std::string reason;      // libcurl's own words (its error buffer) or ours
  long status = 0;         // a redirect not followed: its status
  std::string location;    // where it pointed (resolved, or as it came when it does not parse)
  int hops = 0;            // how many times the request was sent
  bool untrusted = false;  // the server's certificate could not be verified

  // Whether the failure is an answer that another try would get again (a
  // refused scheme or a redirect that is not followed), not a passing fault.
  bool lasting() const { return kind >= Kind::Refused; }
};

class Client {
 public:
  explicit Client(Options opts = {}, std::size_t maxIdle = 32);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return opts_; }

  // onHeaders sees the final answer's status and headers before any of its
  // body; returning false ends the transfer there (not an error: the body is
  // left unread). onBody takes each piece of the body; an error it returns
  // ends the transfer with that error. Any other failure is a Failure:
  // "<method> <url>: <reason>"; a cancelled context "... context canceled".
  sys::Result<Response> perform(const sys::Context& ctx, const Request& req,
                                const std::function<bool(const Response&)>& onHeaders,
                                const std::function<sys::Status(std::string_view)>& onBody) const;

  struct Impl;

 private:
  Options opts_;
  std::unique_ptr<Impl> impl_;
};

// The certificates of a PEM text, written out again as PEM: every
// "CERTIFICATE" block without headers that parses; anything else is left out.
// Empty when there is none.
std::string pemCertificates(std::string_view pem);

// The parts of a URL a client looks at; nullopt when it does not parse.
struct URLParts {
  std::string scheme, host;  // lower case
  long port = 0;             // the scheme's default when the URL names none
  std::string path, query;   // as written ("/" when the URL has none; query without "?")
  bool userInfo = false;
};
std::optional<URLParts> splitURL(const std::string& url);

// Resolves ref against base (RFC 3986); nothing when either does not parse.
std::optional<std::string> resolveURL(const std::string& base, const std::string& ref);

}  // namespace vorn::http
