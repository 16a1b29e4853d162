// A server on 127.0.0.1 (a free port), plain HTTP or HTTPS with a certificate
// that openssl makes for it (pem() is what a client must trust), that answers
// each path as it is told and records every request it gets, whatever its
// method: for tests of what a client sends where. A path it was not told
// about answers 200 "ok". Link vorn_test_support, PkgConfig::HTTPLIB and
// OpenSSL::SSL.
//
//   RecordServer tls(true), plain;
//   tls.answer("/a", {.status = 302, .headers = {{"Location", plain.base() + "/b"}}});
//   ... plain.seen().empty() ...
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/files.hpp"

namespace vorn::testsupport {

class RecordServer {
 public:
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
  };
  struct Seen {
    std::string method, path, body;
    httplib::Headers headers;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) > 0; }
  };

  explicit RecordServer(bool tls = false) : tls_(tls) {
    if (tls) {
      const std::string cert = tmp_ / "cert.pem", key = tmp_ / "key.pem";
      std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                        "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                        key + "' -out '" + cert + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
      pem_ = readFile(cert);
      server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->set_logger([](const httplib::Request&, const httplib::Response&) {});
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("record server: cannot listen");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordServer() {
    server_->stop();
    thread_.join();
  }
  RecordServer(const RecordServer&) = delete;
  RecordServer& operator=(const RecordServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  // The same server under the name localhost: another host to a client.
  std::string localhostBase() const {
    return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_);
  }
  const std::string& pem() const { return pem_; }

  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, req.body, req.headers});
    auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      res.set_content("ok", "text/plain");
      return;
    }
    res.status = it->second.status;
    for (const auto& [k, v] : it->second.headers) res.set_header(k, v);
    if (!it->second.body.empty()) res.set_content(it->second.body, "application/json");
  }

  bool tls_;
  TempDir tmp_;
  std::string pem_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

}  // namespace vorn::testsupport
