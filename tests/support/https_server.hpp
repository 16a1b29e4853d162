// An HTTPS server on 127.0.0.1 for tests, with a certificate that openssl
// makes for it (pem() is what a client must trust): fixed answers by path,
// and files served with Range support that misbehave on request, one fault
// per request, in order. Link PkgConfig::HTTPLIB and OpenSSL::SSL.
#pragma once

#include <httplib.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"

namespace vorn::testsupport {

// How a part's next answers misbehave, one fault per request, in order.
// Overlong: the file followed by 1 MiB that is not part of it.
enum class Fault { None, IgnoreRange, WrongRange, Refuse416, Corrupt, Cut, NotFound, Stall, Overlong };

class HTTPSServer {
 public:
  HTTPSServer() {
    const std::string cert = tmp_ / "cert.pem", key = tmp_ / "key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                      "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                      key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    pem_ = testsupport::readFile(cert);
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HTTPSServer() {
    server_->stop();
    thread_.join();
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& pem() const { return pem_; }
  std::string certFile() const { return tmp_ / "cert.pem"; }

  // A route answering with a fixed status and body.
  void route(const std::string& path, int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(mu_);
    routes_[path] = {status, std::move(body), std::move(type)};
  }
  // A route answering status with a Location.
  void redirect(const std::string& path, int status, std::string location) {
    std::lock_guard lock(mu_);
    routes_[path] = {status, "", "text/plain", std::move(location)};
  }
  void file(const std::string& path, std::string data, std::vector<Fault> faults = {}) {
    std::lock_guard lock(mu_);
    files_[path] = {std::move(data), std::move(faults)};
  }
  // Called with each request's path before it is answered, on the server's
  // thread for that request (a hook may hold one request back).
  void before(std::function<void(const std::string&)> f) {
    std::lock_guard lock(mu_);
    before_ = std::move(f);
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  struct Route {
    int status;
    std::string body, type;
    std::string location{};  // sent as Location when not empty
  };
  struct File {
    std::string data;
    std::vector<Fault> faults;
  };

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    if (auto hook = before_) {
      lock.unlock();
      hook(req.path);
      lock.lock();
    }
    std::string range = req.get_header_value("Range");
    log_.push_back(req.path + (range.empty() ? "" : " " + range));
    if (auto r = routes_.find(req.path); r != routes_.end()) {
      res.status = r->second.status;
      if (!r->second.location.empty()) res.set_header("Location", r->second.location);
      res.set_content(r->second.body, r->second.type.c_str());
      return;
    }
    auto f = files_.find(req.path);
    if (f == files_.end()) {
      res.status = 404;
      return;
    }
    Fault fault = Fault::None;
    if (!f->second.faults.empty()) {
      fault = f->second.faults.front();
      f->second.faults.erase(f->second.faults.begin());
    }
    std::string data = f->second.data;
    lock.unlock();
    std::size_t from = 0;
    if (!range.empty()) from = std::stoul(range.substr(6));
    // Chunked, so that this server and not the library decides what a Range gets.
    auto send = [&res](int status, std::string body, bool cut) {
      res.status = status;
      res.set_chunked_content_provider("application/zip", [body, cut](std::size_t, httplib::DataSink& sink) {
        sink.write(body.data(), cut ? body.size() / 2 : body.size());
        if (cut) return false;
        sink.done();
        return true;
      });
    };
    switch (fault) {
      case Fault::IgnoreRange:
        return send(200, data, false);
      case Fault::WrongRange:
        res.set_header("Content-Range", fmt::format("bytes 0-{}/{}", data.size() - 1, data.size()));
        return send(206, data, false);
      case Fault::Refuse416:
        res.status = 416;
        return;
      case Fault::Corrupt:
        data[data.size() / 2] ^= 1;
        break;
      case Fault::NotFound:
        res.status = 404;
        return;
      case Fault::Stall:
        std::this_thread::sleep_for(std::chrono::seconds(4));
        break;
      case Fault::Overlong:
        data += std::string(1 << 20, 'z');
        break;
      default:
        break;
    }
    if (from > 0) {
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", from, data.size() - 1, data.size()));
      return send(206, data.substr(from), fault == Fault::Cut);
    }
    send(200, data, fault == Fault::Cut);
  }

  TempDir tmp_;
  std::string pem_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, File> files_;
  std::vector<std::string> log_;
  std::function<void(const std::string&)> before_;
};

}  // namespace vorn::testsupport
