// A plain HTTP front on 127.0.0.1 (a free port) that answers every request,
// whatever its method, with a redirect to the same target on another base
// address, as a front that moved a service to https does; it keeps the
// method of each request it turned away. Link PkgConfig::HTTPLIB.
//
//   RedirectFront front(fake.url(), 301);   // http://127.0.0.1:<port>/x -> <fake>/x
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testsupport {

class RedirectFront {
 public:
  RedirectFront(std::string to, int status) {
    auto handler = [this, to, status](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        methods_.push_back(req.method);
      }
      res.status = status;
      res.set_header("Location", to + req.target);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("redirect front: cannot listen");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~RedirectFront() {
    server_.stop();
    thread_.join();
  }
  RedirectFront(const RedirectFront&) = delete;
  RedirectFront& operator=(const RedirectFront&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> methods() const {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> methods_;
};

}  // namespace vorn::testsupport
