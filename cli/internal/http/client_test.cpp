#include "cli/internal/http/client.hpp"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tests/support/record_server.hpp"

namespace vorn::http {
namespace {

using ::testing::HasSubstr;

// A plain HTTP server on 127.0.0.1 that redirects /go/<status>/<where>,
// redirects /again/<status> to itself once (as a balancer that asks again),
// and records what reached /target or /again the second time.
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
    auto again = [this, target](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        if (!askedAgain_) {
          askedAgain_ = true;
          res.status = std::stoi(req.matches[1]);
          res.set_header("Location", base() + req.path);
          return;
        }
      }
      target(req, res);
    };
    for (auto* route : {"/go/(\\d+)/(.*)"}) {
      server_.Get(route, redirect);
      server_.Post(route, redirect);
      server_.Delete(route, redirect);
    }
    for (auto* route : {"/again/(\\d+)"}) {
      server_.Get(route, again);
      server_.Post(route, again);
      server_.Delete(route, again);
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
    askedAgain_ = false;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Reached reached_;
  bool askedAgain_ = false;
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
// body, and take a change only to its own path; 301, 302 and 303 of a change
// are not followed (and it never arrives); credentials stay with their host.
TEST(HTTPClient, RedirectsKeepTheMethodOrFailAndCredentialsKeepToTheirHost) {
  Server s;
  Client c;
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    s.clear();
    const std::string again = s.base() + "/again/" + std::to_string(status);
    auto r = send(c, "POST", again);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->url, again);
    EXPECT_EQ(s.reached().method, "POST");
    EXPECT_EQ(s.reached().body, "payload");
    EXPECT_EQ(s.reached().authorization, "Bearer secret");
    // A read goes on to another path; a change does not, and is a failure.
    s.clear();
    r = send(c, "GET", s.base() + "/go/" + std::to_string(status) + "/same");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->url, s.base() + "/target");
    EXPECT_EQ(s.reached().method, "GET");
    for (const char* method : {"POST", "DELETE"}) {
      s.clear();
      r = send(c, method, s.base() + "/go/" + std::to_string(status) + "/same");
      ASSERT_FALSE(r) << method;
      ASSERT_NE(r.error().as<Failure>(), nullptr) << r.error().text();
      EXPECT_EQ(r.error().as<Failure>()->kind, Failure::Kind::OtherPath);
      EXPECT_TRUE(r.error().as<Failure>()->lasting());
      EXPECT_EQ(r.error().as<Failure>()->location, s.base() + "/target");
      EXPECT_EQ(s.reached().method, "");
    }
    // To another host the request and its body do not go.
    s.clear();
    r = send(c, "POST", s.base() + "/go/" + std::to_string(status) + "/other-host");
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().as<Failure>(), nullptr) << r.error().text();
    EXPECT_EQ(r.error().as<Failure>()->kind, Failure::Kind::OtherOrigin);
    EXPECT_EQ(s.reached().method, "");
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

// The origin rule, against real servers: one over TLS and another one over
// TLS, one plain and another plain one. A redirect never leads from https to
// plain http; what a request carries (a body, a change) goes on only within
// its origin; the token goes on only to its host, scheme and port. Where a
// redirect is refused, the server it pointed to gets nothing.
TEST(HTTPClient, RedirectsKeepToTheirOriginAndNeverLeaveHTTPS) {
  using testsupport::RecordServer;
  RecordServer tls(true), tls2(true), plain, plain2;
  Client c(Options{.extraCAs = tls.pem() + tls2.pem()});
  enum class To { Same, OtherPort, Localhost, OtherScheme };
  using Kind = Failure::Kind;
  struct Case {
    bool fromTLS;
    const char* method;
    std::vector<int> statuses;
    To to;
    std::optional<Kind> refused;  // nothing: followed
    bool token = false;           // followed with the Authorization header
  };
  const std::vector<int> all = {301, 302, 303, 307, 308}, keep = {307, 308};
  const Case cases[] = {
      {true, "GET", all, To::OtherScheme, Kind::LeavesHTTPS},
      {true, "POST", keep, To::OtherScheme, Kind::LeavesHTTPS},
      {true, "DELETE", keep, To::OtherScheme, Kind::LeavesHTTPS},
      {true, "GET", all, To::Same, std::nullopt, true},
      {true, "POST", keep, To::Same, Kind::OtherPath},
      {true, "GET", all, To::OtherPort, std::nullopt, false},
      {true, "POST", keep, To::OtherPort, Kind::OtherOrigin},
      {true, "PUT", keep, To::Localhost, Kind::OtherOrigin},
      {true, "DELETE", keep, To::OtherPort, Kind::OtherOrigin},
      {false, "GET", all, To::OtherPort, std::nullopt, false},
      {false, "GET", all, To::OtherScheme, std::nullopt, false},
      {false, "POST", keep, To::Same, Kind::OtherPath},
      {false, "POST", keep, To::OtherPort, Kind::OtherOrigin},
      {false, "POST", keep, To::OtherScheme, Kind::OtherOrigin},
      {false, "PATCH", keep, To::Localhost, Kind::OtherOrigin},
  };
  for (const auto& cs : cases) {
    RecordServer& from = cs.fromTLS ? tls : plain;
    RecordServer& target = cs.to == To::Same || cs.to == To::Localhost ? from
                           : cs.to == To::OtherPort                    ? (cs.fromTLS ? tls2 : plain2)
                           : cs.fromTLS                                ? plain
                                                                       : tls;
    const std::string where = (cs.to == To::Localhost ? target.localhostBase() : target.base()) + "/target";
    for (int status : cs.statuses) {
      SCOPED_TRACE(fmt::format("{} {}, answered {} to {}", cs.method, from.base(), status, where));
      from.answer("/go", {.status = status, .headers = {{"Location", where}}});
      for (auto* s : {&tls, &tls2, &plain, &plain2}) s->clear();
      auto r = send(c, cs.method, from.base() + "/go");
      std::vector<RecordServer::Seen> there;
      for (const auto& seen : target.seen())
        if (seen.path == "/target") there.push_back(seen);
      if (cs.refused) {
        ASSERT_FALSE(r) << "followed";
        const auto* f = r.error().as<Failure>();
        ASSERT_NE(f, nullptr) << r.error().text();
        EXPECT_EQ(f->kind, *cs.refused) << r.error().text();
        EXPECT_TRUE(f->lasting());
        EXPECT_EQ(f->status, status);
        EXPECT_EQ(f->location, where);
        EXPECT_THAT(r.error().text(), HasSubstr(where));
        EXPECT_TRUE(there.empty());
        continue;
      }
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->url, where);
      ASSERT_EQ(there.size(), 1u);
      const bool keeps = status == 307 || status == 308;
      EXPECT_EQ(there[0].method, keeps ? cs.method : std::string("GET"));
      EXPECT_EQ(there[0].body, keeps && std::string_view(cs.method) != "GET" ? "payload" : "");
      EXPECT_EQ(there[0].header("Authorization"), cs.token ? "Bearer secret" : "");
    }
  }
}

// Any 3xx that is not followed is a failure, never the answer: a status that
// is never followed, or one without a usable Location.
TEST(HTTPClient, ARedirectThatIsNotFollowedIsAFailure) {
  using testsupport::RecordServer;
  using Kind = Failure::Kind;
  struct Case {
    std::vector<int> statuses;
    std::optional<std::string> location;  // nothing: no Location header
    Kind kind;
    std::string reason;  // {} is the status
  };
  const std::vector<int> followed = {301, 302, 303, 307, 308};
  const Case cases[] = {
      {{300, 304, 305, 306, 399}, "/target", Kind::NotFollowed,
       "the server answered {}, a redirect status that is not followed"},
      {followed, std::nullopt, Kind::NoLocation, "the server answered {} without a usable Location"},
      {followed, "", Kind::NoLocation, "the server answered {} without a usable Location"},
      {followed, "http://[::1/x", Kind::BadLocation, "the server answered {} with an invalid Location \"http://[::1/x\""},
  };
  for (bool useTLS : {false, true}) {
    RecordServer server(useTLS);
    Client c(Options{.extraCAs = server.pem()});
    for (const auto& cs : cases) {
      for (int status : cs.statuses) {
        for (const char* method : {"GET", "DELETE"}) {
          SCOPED_TRACE(fmt::format("{} {} answered {} with Location {}", method, server.base(), status,
                                   cs.location.value_or("(none)")));
          RecordServer::Answer a{.status = status};
          if (cs.location) a.headers.emplace_back("Location", *cs.location);
          server.answer("/go", a);
          server.clear();
          std::string body;
          auto r = send(c, method, server.base() + "/go", &body);
          ASSERT_FALSE(r) << "answered " << r->status;
          const auto* f = r.error().as<Failure>();
          ASSERT_NE(f, nullptr) << r.error().text();
          EXPECT_EQ(f->kind, cs.kind);
          EXPECT_EQ(f->status, status);
          EXPECT_EQ(r.error().text(), fmt::format("{} {}/go: {}", method, server.base(),
                                                  fmt::format(fmt::runtime(cs.reason), status)));
          EXPECT_EQ(server.seen().size(), 1u);
          EXPECT_EQ(body, "");
        }
      }
    }
  }
}

// A redirect loop stops; for a change it says how often the request went out.
TEST(HTTPClient, ALoopStopsAndSaysHowOftenTheRequestWasDelivered) {
  testsupport::RecordServer server;
  Client c;
  server.answer("/loop", {.status = 307, .headers = {{"Location", "/loop"}}});
  for (const char* method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    server.clear();
    auto r = send(c, method, server.base() + "/loop");
    ASSERT_FALSE(r);
    const auto* f = r.error().as<Failure>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, Failure::Kind::Redirects);
    EXPECT_EQ(f->hops, 11);
    EXPECT_EQ(server.seen().size(), 11u);
    EXPECT_EQ(f->reason, std::string_view(method) == "POST"
                             ? "stopped after 10 redirects; the request was delivered 11 times"
                             : "stopped after 10 redirects");
  }
}

// A Host header the caller set names the first host: after a redirect to
// another host or port the header is that one's.
TEST(HTTPClient, TheCallersHostHeaderStaysWithTheFirstHost) {
  testsupport::RecordServer first, second;
  Client c;
  const std::string host = "127.0.0.1:" + std::to_string(first.port());
  first.answer("/go", {.status = 307, .headers = {{"Location", second.base() + "/there"}}});
  first.answer("/here", {.status = 307, .headers = {{"Location", "/there"}}});
  Request req{"GET", first.base() + "/go", {{"Host", host}}};
  auto r = c.perform({}, req, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(second.seen().size(), 1u);
  EXPECT_EQ(second.seen()[0].header("Host"), "127.0.0.1:" + std::to_string(second.port()));
  // Within the first host it is kept.
  first.clear();
  req.url = first.base() + "/here";
  r = c.perform({}, req, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(first.seen().size(), 2u);
  EXPECT_EQ(first.seen()[1].header("Host"), host);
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

// No transfer runs unbounded: a client whose options leave the limits out
// gets a time limit for the whole and a slowest rate; a server that trickles
// (ten bytes a second) runs into whichever is set tighter, and the failure
// says which.
TEST(HTTPClient, EveryTransferHasATimeLimitAndASlowestRate) {
  Client plain;
  EXPECT_EQ(plain.options().timeout, kDefaultTimeout);
  EXPECT_EQ(plain.options().lowSpeedTime, kDefaultStallTime);
  EXPECT_GE(plain.options().lowSpeedBytes, kMinLowSpeedBytes);

  httplib::Server server;
  server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 600) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return sink.write("x", 1);
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/trickle";
  struct Case {
    const char* what;
    Options opts;
    Failure::Kind kind;
    const char* reason;
  } cases[] = {
      {"time limit", Options{.timeout = std::chrono::seconds(1)}, Failure::Kind::TimedOut, "timed out"},
      {"slowest rate", Options{.lowSpeedBytes = 100, .lowSpeedTime = std::chrono::seconds(1)}, Failure::Kind::Stalled,
       "the transfer stalled (under 100 bytes/s for 1s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(c.opts);
    auto r = client.perform({}, Request{"GET", url, {}}, nullptr, nullptr);
    ASSERT_FALSE(r);
    const auto* f = r.error().as<Failure>();
    ASSERT_NE(f, nullptr) << r.error().text();
    EXPECT_EQ(f->kind, c.kind) << r.error().text();
    EXPECT_THAT(r.error().text(), HasSubstr(c.reason));
  }
  server.stop();
  t.join();
}

TEST(HTTPClient, OnlyCertificatesAreTakenFromAPEMText) {
  EXPECT_EQ(pemCertificates("no certificates here"), "");
  EXPECT_EQ(pemCertificates("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"), "");
}

}  // namespace
}  // namespace vorn::http
