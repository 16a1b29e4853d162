// A small S3-compatible store for tests: path-style GET of objects and
// ListObjectsV2, from memory, on 127.0.0.1. It checks no signature (the live
// tests against moto_server do) but records every request as it came, so a
// test can look at the request line and headers. Link PkgConfig::HTTPLIB.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::testsupport {

// Serves from a background thread while the test changes the contents from its own. Both routes
// pass through record(), which logs the request and offers it to the hook; only if the hook
// declines do list() and get() answer from the stored objects.
class FakeStore {
 public:
  struct Obj {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // sent with every GET of it
  };
  struct Seen {
    std::string method, target;  // target: path and query as sent
    httplib::Headers headers;
  };

  FakeStore() {
    // Matches a bucket with or without a trailing slash. The second route needs at least one
    // character after that slash, so "/b/" is a listing and "/b/k/x" fetches key "k/x".
    server_.Get(R"(/([^/?]+)/?)", [this](const httplib::Request& req, httplib::Response& res) { list(req, res); });
    server_.Get(R"(/([^/?]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) { get(req, res); });
    // Binding happens before the thread starts, so the port is known when the constructor ends;
    // the wait below makes sure the server is already running by then.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeStore() {
    // Stopping makes the listen call return, and the join must follow it: the thread uses this
    // object's members, and destroying a joinable std::thread ends the program.
    server_.stop();
    thread_.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void put(const std::string& bucket, const std::string& key, Obj o) {
    std::lock_guard lock(mu_);
    objects_[bucket][key] = std::move(o);
  }
  void remove(const std::string& bucket, const std::string& key) {
    std::lock_guard lock(mu_);
    objects_[bucket].erase(key);
  }
  // A hook that may answer a request itself (returns true) before the store does.
  void intercept(std::function<bool(const httplib::Request&, httplib::Response&)> f) {
    std::lock_guard lock(mu_);
    hook_ = std::move(f);
  }
  void pageSize(int n) { pageSize_ = n; }
  std::vector<Seen> seen() const {
    // Hands out a copy made under the lock, so the test can go through it while further requests
    // arrive.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static std::string escape(const std::string& s) {
    // Working character by character escapes each "&" once and never touches the entities just
    // added. Quotes can stay, as the results are used only as element text.
    std::string out;
    for (char c : s) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else out += c;
    }
    return out;
  }

  bool record(const httplib::Request& req, httplib::Response& res) {
    std::function<bool(const httplib::Request&, httplib::Response&)> hook;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.target, req.headers});
      // The hook is copied under the lock but called after its release, so it may itself call
      // put() or seen(); the mutex is not recursive and would otherwise deadlock.
      hook = hook_;
    }
    return hook && hook(req, res);
  }

  void list(const httplib::Request& req, httplib::Response& res) {
    if (record(req, res)) return;
    const std::string bucket = req.matches[1];
    const std::string prefix = req.get_param_value("prefix");
    const std::string token = req.get_param_value("continuation-token");
    std::vector<std::pair<std::string, Obj>> all;
    {
      std::lock_guard lock(mu_);
      // Keys come in the map's byte order, which keeps pages consistent. An unknown bucket is
      // created empty, so it lists as empty rather than as an error.
      for (const auto& [k, o] : objects_[bucket])
        if (k.starts_with(prefix)) all.emplace_back(k, o);
    }
    // Tokens hold "/" and "=" on purpose: a client must escape them.
    std::size_t from = 0;
    // The number after "=" is the index of the next key. With 2500 matches and pages of 1000, the
    // first token is "p/6=1000" and the second page starts at index 1000.
    if (!token.empty()) from = std::stoul(token.substr(token.find('=') + 1));
    // A token past the end yields an empty page that is not marked as truncated, so paging ends.
    std::size_t to = std::min(all.size(), from + static_cast<std::size_t>(pageSize_));
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    xml += "<Name>" + bucket + "</Name><IsTruncated>" + (to < all.size() ? "true" : "false") + "</IsTruncated>";
    if (to < all.size()) xml += "<NextContinuationToken>p/" + std::to_string(to % 7) + "=" + std::to_string(to) + "</NextContinuationToken>";
    for (std::size_t i = from; i < to; i++) {
      std::string etag;
      for (const auto& [h, v] : all[i].second.headers)
        if (h == "ETag") etag = v;
      xml += "<Contents><Key>" + escape(all[i].first) + "</Key><Size>" + std::to_string(all[i].second.body.size()) +
             "</Size><ETag>" + escape(etag) + "</ETag><Owner><ID>x</ID></Owner></Contents>";
    }
    xml += "</ListBucketResult>";
    res.set_content(xml, "application/xml");
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    if (record(req, res)) return;
    const std::string bucket = req.matches[1];
    const std::string key = req.matches[2];
    // Held until the end because o refers into the map, where a concurrent put() or remove() could
    // change it.
    std::lock_guard lock(mu_);
    auto b = objects_.find(bucket);
    if (b == objects_.end() || !b->second.count(key)) {
      res.status = 404;
      res.set_content("<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>",
                      "application/xml");
      return;
    }
    const Obj& o = b->second.at(key);
    for (const auto& [h, v] : o.headers) res.set_header(h, v);
    res.set_content(o.body, "application/octet-stream");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards the objects, the hook and the request log, which the server's threads share with the
  // test; mutable so that the const seen() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Obj>> objects_;
  std::function<bool(const httplib::Request&, httplib::Response&)> hook_;
  std::vector<Seen> seen_;
  int pageSize_ = 1000;
};

}  // namespace vorn::testsupport
