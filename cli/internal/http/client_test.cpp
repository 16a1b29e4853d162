#include "cli/internal/http/client.hpp"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace vorn::http {
namespace {

using ::testing::HasSubstr;

// A plain HTTP server on 127.0.0.1 that redirects /go/<status>/<where> and
// records what reached /target.
class Server {
 public:
  Server() {
    server_.set_logger([](const httplib::Request&, const httplib::Response&) {});
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
      int status = std::stoi(req.matches[1]);
      std::string where = req.matches[2];
      std::string to = where == "other-host" ? "http://localhost:" + std::to_string(port_) + "/target"
                       : where == "ftp"      ? "ftp://127.0.0.1/target"
                                             : base() + "/target";
      res.status = status;
      res.set_header("Location", to);
    };
    auto target = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      reached_ = {req.method, req.body, req.get_header_value("Authorization")};
      res.set_content(std::string(5000, 'x'), "text/plain");
    };
    for (auto* route : {"/go/(\\d+)/(.*)"}) {
      server_.Get(route, redirect);
      server_.Post(route, redirect);
      server_.Delete(route, redirect);
    }
    server_.Get("/target", target);
    server_.Post("/target", target);
    server_.Delete("/target", target);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  struct Reached {
    std::string method, body, authorization;
  };
  Reached reached() {
    std::lock_guard lock(mu_);
    return reached_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    reached_ = {};
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Reached reached_;
};

sys::Result<Response> send(const Client& c, const std::string& method, const std::string& url,
                           std::string* body = nullptr, std::size_t limit = 0) {
  Request req;
  req.method = method;
  req.url = url;
  req.headers = {{"Authorization", "Bearer secret"}};
  if (method != "GET") req.body = "payload";
  req.bodyLimit = limit;
  return c.perform({}, req, nullptr, [&](std::string_view piece) -> sys::Status {
    if (body) body->append(piece);
    return {};
  });
}

// The redirect rule of every client: 307 and 308 keep the method and the
// body; 301, 302 and 303 of a change are not followed (and it never arrives);
// credentials stay with their host.
TEST(HTTPClient, RedirectsKeepTheMethodOrFailAndCredentialsKeepToTheirHost) {
  Server s;
  Client c;
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    s.clear();
    auto r = send(c, "POST", s.base() + "/go/" + std::to_string(status) + "/same");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->url, s.base() + "/target");
    EXPECT_EQ(s.reached().method, "POST");
    EXPECT_EQ(s.reached().body, "payload");
    EXPECT_EQ(s.reached().authorization, "Bearer secret");
    // To another host the request goes on, its credentials do not.
    s.clear();
    r = send(c, "POST", s.base() + "/go/" + std::to_string(status) + "/other-host");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(s.reached().method, "POST");
    EXPECT_EQ(s.reached().authorization, "");
  }
  for (int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    for (const char* method : {"POST", "DELETE"}) {
      s.clear();
      auto r = send(c, method, s.base() + "/go/" + std::to_string(status) + "/same");
      ASSERT_FALSE(r);
      const auto* f = r.error().as<Failure>();
      ASSERT_NE(f, nullptr) << r.error().text();
      EXPECT_EQ(f->kind, Failure::Kind::MethodChange);
      EXPECT_EQ(f->status, status);
      EXPECT_EQ(f->location, s.base() + "/target");
      EXPECT_EQ(s.reached().method, "");
    }
    s.clear();
    auto r = send(c, "GET", s.base() + "/go/" + std::to_string(status) + "/same");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(s.reached().method, "GET");
  }
  // Other schemes are refused on a redirect, and plain http where https is asked for.
  auto r = send(c, "GET", s.base() + "/go/302/ftp");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<Failure>(), nullptr);
  EXPECT_EQ(r.error().as<Failure>()->kind, Failure::Kind::Refused);
  EXPECT_EQ(r.error().as<Failure>()->url, "ftp://127.0.0.1/target");
  Client httpsOnly(Options{.httpsOnly = true});
  s.clear();
  r = send(httpsOnly, "GET", s.base() + "/target");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("unsupported protocol scheme \"http\""));
  EXPECT_EQ(s.reached().method, "");
}

TEST(HTTPClient, TheBodyIsCutAtTheCapWithoutAnError) {
  Server s;
  Client c;
  std::string body;
  auto r = send(c, "GET", s.base() + "/target", &body, 100);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(body, std::string(100, 'x'));
  body.clear();
  r = send(c, "GET", s.base() + "/target", &body);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(body.size(), 5000u);
}

TEST(HTTPClient, OnlyCertificatesAreTakenFromAPEMText) {
  EXPECT_EQ(pemCertificates("no certificates here"), "");
  EXPECT_EQ(pemCertificates("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"), "");
}

}  // namespace
}  // namespace vorn::http
