// The HTTP client of the export engine: the object store's requests and the
// download of a link's parts, on libcurl.
//
// One client is shared by every thread of a preparation; each request runs on
// an easy handle of its own, taken from a small pool of idle handles so that
// connections are reused. A request streams its answer through callbacks: the
// headers once, when the final answer's header block is complete, then the
// body in the pieces that arrive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::http {

struct Options {
  // The whole request, answer body included; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Waiting for an answer's headers, on every hop; zero: no limit.
  std::chrono::milliseconds headerTimeout{0};
  // A transfer slower than lowSpeedBytes per second for lowSpeedTime fails;
  // zero time: never.
  long lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
  bool httpsOnly = false;       // refuse http, also on redirects
  bool insecure = false;        // skip TLS certificate verification
  std::string extraCAs;         // PEM certificates trusted beside the system's
  bool proxyFromEnv = true;     // false: no proxy whatever the environment says
  bool followRedirects = true;  // at most 10 hops
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Response {
  long status = 0;
  std::string statusLine;  // "404 Not Found": code and reason
  std::string url;         // the URL that answered, after redirects
  // Header names in lower case, values trimmed, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header (name in lower case), or "".
  std::string header(std::string_view lowerName) const;
  bool has(std::string_view lowerName) const;
};

class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return opts_; }

  // onHeaders sees the final answer's status and headers before any of its
  // body; returning false ends the transfer there (not an error: the body is
  // left unread). onBody takes each piece of the body; an error it returns
  // ends the transfer with that error. A transport failure is
  // "<method> <url>: <reason>"; a cancelled context "... context canceled".
  sys::Result<Response> perform(const sys::Context& ctx, const Request& req,
                                    const std::function<bool(const Response&)>& onHeaders,
                                    const std::function<sys::Status(std::string_view)>& onBody) const;

  struct Impl;

 private:
  Options opts_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::http
