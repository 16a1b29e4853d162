// A release server for tests: serves the files of a folder over HTTP on
// 127.0.0.1 (a free port), answers redirects set for other paths, and keeps
// the paths it was asked for.
//
//   ReleaseServer srv(dir.path());        // dir/dl/cli/latest.json -> GET /dl/cli/latest.json
//   std::string base = srv.url() + "/dl";
//   ... srv.requests() ...
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <algorithm>
#include <thread>
#include <vector>

namespace vorn::testsupport {

class ReleaseServer {
 public:
  explicit ReleaseServer(const std::string& root) {
    if (!server_.set_mount_point("/", root)) throw std::runtime_error("release server: no folder " + root);
    // Kept before the answer goes out: a client that has its answer finds
    // its request here (a logger runs only after the answer is written).
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      requests_.push_back(req.path);
      agents_.push_back(req.get_header_value("User-Agent"));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Paths that are no file: paced content, a redirect when one is set, else 404.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (auto p = paced_.find(req.path); p != paced_.end()) {
        auto [content, piece, every] = p->second;
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [content, piece, every](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   std::this_thread::sleep_for(every);
                                   std::size_t n = std::min(piece, content.size() - offset);
                                   return sink.write(content.data() + offset, n);
                                 });
        return;
      }
      auto it = redirects_.find(req.path);
      if (it == redirects_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_header("Location", it->second.second);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("release server: cannot listen");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> agents() const {
    std::lock_guard lock(mu_);
    return agents_;
  }
  // GET path answers `status` with a Location of `location` (where no file is).
  void redirect(const std::string& path, const std::string& location, int status = 302) {
    std::lock_guard lock(mu_);
    redirects_[path] = {status, location};
  }
  // GET path answers `content` a `piece` at a time, one every `every`: slow
  // but steady.
  void pace(const std::string& path, std::string content, std::size_t piece, std::chrono::milliseconds every) {
    std::lock_guard lock(mu_);
    paced_[path] = {std::move(content), piece, every};
  }
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
    agents_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_, agents_;
  std::map<std::string, std::pair<int, std::string>> redirects_;
  std::map<std::string, std::tuple<std::string, std::size_t, std::chrono::milliseconds>> paced_;
};

}  // namespace vorn::testsupport
