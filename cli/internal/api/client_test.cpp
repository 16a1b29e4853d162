// The REST client against the fake control plane, over real loopback HTTP and HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "cli/internal/api/client.hpp"
#include "cli/internal/config/config.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/support/scoped.hpp"

namespace vorn::api {
namespace {

using fakes::FakeControlPlane;
using Override = FakeControlPlane::Override;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kToken = "tok-customer";
constexpr const char* kUserAgent = "vorn-cli/1.2.3 (darwin-arm64)";

using EnvGuard = testsupport::ScopedEnv;

std::string tempFile(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() /
              (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::ofstream(path) << content;
  return path.string();
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.addUser(kToken, "ann@example.com", false);
    fake.addUser("tok-operator", "ops@example.com", true);
    ASSERT_TRUE(fake.start());
  }

  Client client(std::string token = kToken, Settings s = {}) {
    if (s.APIBase.empty()) s.APIBase = fake.url() + "/";
    s.Token = std::move(token);
    auto c = New(s, kUserAgent);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return *c;
  }

  FakeControlPlane fake;
};

// --- what goes on the wire -------------------------------------------------

TEST_F(ClientTest, GetSendsExactlyTheFixedHeadersAndNoBody) {
  auto c = client();
  EXPECT_EQ(c.Base(), fake.url());  // trailing "/" removed
  ASSERT_TRUE(c.Get("/v1/volumes", {}));
  auto r = fake.last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/v1/volumes");
  EXPECT_EQ(r.body, "");
  for (const char* h : {"Accept", "User-Agent", "Authorization"}) EXPECT_EQ(r.headerCount(h), 1u) << h;
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), kUserAgent);
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(r.hasHeader("Content-Type"));
  EXPECT_FALSE(r.hasHeader("Content-Length"));
  EXPECT_FALSE(r.hasHeader("Expect"));
}

TEST_F(ClientTest, BuiltFromAResolvedProfile) {
  config::Resolved res;
  res.APIBase = fake.url() + "//";
  res.Token = kToken;
  res.Name = "desktop";
  auto c = New(res, kUserAgent);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Base(), fake.url());
  EXPECT_EQ(c->Token(), kToken);
  EXPECT_EQ(c->UserAgent(), kUserAgent);
  EXPECT_FALSE(c->Insecure());
  auto who = c->Post("/v1/auth/whoami");
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ((**who)["email"], "ann@example.com");
}

TEST_F(ClientTest, NoTokenNoAuthorization) {
  auto c = client("");
  auto v = c.Get("/v1/version");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((**v)["build"], "fake");
  EXPECT_FALSE(fake.last().hasHeader("Authorization"));
}

TEST_F(ClientTest, Bodies) {
  auto c = client();
  struct Case {
    const char* what;
    std::function<sys::Result<std::optional<json>>()> send;
    const char* method;
    std::optional<std::string> body;  // nullopt: no Content-Type expected
    const char* contentLength;        // without a body: "0" or "" (none)
  };
  const Case cases[] = {
      {"Post without body sends {}", [&] { return c.Post("/v1/auth/whoami"); }, "POST", "{}", ""},
      {"Post with a JSON null sends null", [&] { return c.Post("/v1/auth/whoami", json(nullptr)); }, "POST",
       "null", ""},
      {"Post encodes compactly, keys sorted, HTML escaped",
       [&] { return c.Post("/v1/auth/whoami", json{{"b", "<a&b>"}, {"a", 1}, {"c", {1.5, true}}}); }, "POST",
       R"({"a":1,"b":"\u003ca\u0026b\u003e","c":[1.5,true]})", ""},
      {"Do POST without body sends nothing", [&] { return c.Do("POST", "/v1/auth/whoami", {}, std::nullopt); },
       "POST", std::nullopt, "0"},
      {"Put with body", [&] { return c.Put("/v1/volumes/1/iscsi", json{{"enabled", true}}); }, "PUT",
       R"({"enabled":true})", ""},
      {"Delete sends no body", [&] { return c.Delete("/v1/auth/tokens/999"); }, "DELETE", std::nullopt, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    (void)cs.send();
    auto r = fake.last();
    EXPECT_EQ(r.method, cs.method);
    if (cs.body) {
      EXPECT_EQ(r.body, *cs.body);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.headerCount("Content-Type"), 1u);
      EXPECT_EQ(r.header("Content-Length"), std::to_string(cs.body->size()));
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.hasHeader("Content-Type"));
      EXPECT_EQ(r.header("Content-Length"), cs.contentLength);
    }
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
}

TEST_F(ClientTest, QueryIsSortedAndFormEncoded) {
  auto c = client();
  (void)c.Get("/v1/volumes", {{"since", "7d"}, {"kinds", "a b"}, {"kinds", "c&d=e"}, {"name", "ü/+"}});
  auto r = fake.last();
  EXPECT_EQ(r.path, "/v1/volumes");
  EXPECT_EQ(r.query, "kinds=a+b&kinds=c%26d%3De&name=%C3%BC%2F%2B&since=7d");
  (void)c.Get("/v1/volumes", {});
  EXPECT_EQ(fake.last().target, "/v1/volumes");  // no "?" at all
  // A query the caller already wrote into the path passes unchanged.
  (void)c.Delete("/v1/auth/tokens/12?self=1");
  EXPECT_EQ(fake.last().target, "/v1/auth/tokens/12?self=1");
}

TEST_F(ClientTest, PathsReachTheServiceAsWritten) {
  auto c = client();
  for (const char* path : {"/v1/volumes/7/views/a%20b%2Fc/release", "/v1/volumes/deleted/%2E%2E/data",
                           "/v1/volumes/../admin/users", "/v1/volumes/./7"}) {
    (void)c.Post(path);
    EXPECT_EQ(fake.last().path, path);
  }
  // Bytes that cannot stand in a URL are escaped rather than refused.
  (void)c.Get("/v1/volumes/a b");
  EXPECT_EQ(fake.last().path, "/v1/volumes/a%20b");
}

// --- answers ---------------------------------------------------------------

TEST_F(ClientTest, EmptyAnswersGiveNoValue) {
  auto c = client();
  struct Case {
    const char* what;
    Override o;
    bool hasValue;
  };
  const Case cases[] = {
      {"204", Override::empty(204), false},
      {"empty 200", Override::raw(200, "", "application/json"), false},
      {"blank 200", Override::raw(200, " \r\n\t ", "application/json"), false},
      {"null", Override::raw(200, "null", "application/json"), true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    fake.override(cs.o);
    auto v = c.Get("/v1/volumes");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->has_value(), cs.hasValue);
    if (cs.hasValue) {
      EXPECT_TRUE((*v)->is_null());
    }
  }
}

TEST_F(ClientTest, IntegersKeepTheirDigits) {
  auto c = client();
  fake.override(Override::raw(200, R"({"id":9007199254740993,"big":18446744073709551615,"f":2.5})",
                              "application/json"));
  auto v = c.Get("/v1/volumes");
  ASSERT_TRUE(v);
  EXPECT_EQ((**v)["id"].get<std::int64_t>(), 9007199254740993);
  EXPECT_EQ((**v)["big"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ((**v)["f"].get<double>(), 2.5);
}

TEST_F(ClientTest, InvalidUTF8IsReplacedNotRefused) {
  auto c = client();
  fake.override(Override::raw(200, "{\"name\":\"a\xff" "b\"}", "application/json"));
  auto v = c.Get("/v1/volumes");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((**v)["name"], "a\xEF\xBF\xBD" "b");
}

// The shaped calls check the answer as it arrived, a 204 included, and give
// it back unchanged when it fits.
TEST_F(ClientTest, ShapedReadsRefuseAnswersOfAnotherShape) {
  auto c = client();
  const api::Shape users = api::Shape::listIn("users");
  struct Case {
    Override answer;
    std::string error;  // empty: it fits
  };
  const std::vector<Case> cases = {
      {Override::empty(204), "the service's answer to GET /v1/x is not an object with a \"users\" list (no body)"},
      {Override::raw(200, "null", "application/json"),
       "the service's answer to GET /v1/x is not an object with a \"users\" list (null)"},
      {Override::raw(200, R"({"detail":"maintenance"})", "application/json"),
       "the service's answer to GET /v1/x is not an object with a \"users\" list (an object saying \"maintenance\")"},
      {Override::raw(200, "<html></html>", "text/html"),
       "GET /v1/x: answer is not JSON: invalid character '<' looking for beginning of value"},
      {Override::raw(200, R"({"users":[{"id":1}],"more":2})", "application/json"), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    fake.override(k.answer);
    auto v = c.Get("/v1/x", {}, users);
    if (k.error.empty()) {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(**v, json::parse(R"({"users":[{"id":1}],"more":2})"));
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), k.error);
  }
  // A request whose answer is not read takes any.
  fake.override(Override::empty(204));
  EXPECT_TRUE(c.Delete("/v1/x", {}, api::Shape::unread()));
}

TEST_F(ClientTest, AnswerThatIsNotJSON) {
  auto c = client();
  fake.override(Override::raw(200, "hello", "text/plain"));
  auto v = c.Get("/v1/volumes");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "GET /v1/volumes: answer is not JSON: invalid character 'h' looking for beginning of value");
  // Too deeply nested for the decoder: said so, not blamed on a number.
  fake.override(Override::raw(200, std::string(10001, '[') + std::string(10001, ']'), "application/json"));
  v = c.Get("/v1/volumes");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "GET /v1/volumes: answer is not JSON: invalid character '[' exceeded max depth");

  struct Shape {
    std::string name;
    std::int64_t size = 0;
  };
  fake.override(Override::raw(200, "hello", "text/plain"));
  std::vector<std::string> names;
  auto st = c.DoInto("GET", "/v1/volumes", {}, std::nullopt, &names);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("GET /v1/volumes: unexpected answer shape: "));

  fake.override(Override::raw(200, R"({"a":1})", "application/json"));
  st = c.DoInto("GET", "/v1/volumes", {}, std::nullopt, &names);  // an object into a list
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("GET /v1/volumes: unexpected answer shape: "));

  fake.override(Override::raw(200, R"(["x","y"])", "application/json"));
  ASSERT_TRUE(c.DoInto("GET", "/v1/volumes", {}, std::nullopt, &names));
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));

  RawJSON raw;
  fake.override(Override::raw(200, " {\"b\":1, \"a\":2} ", "application/json"));
  ASSERT_TRUE(c.DoInto("GET", "/v1/volumes", {}, std::nullopt, &raw));
  EXPECT_EQ(raw.bytes, " {\"b\":1, \"a\":2} ");
}

TEST_F(ClientTest, AnswersAreCutAt64MiB) {
  auto c = client();
  const std::size_t cap = 64u << 20;
  auto o = Override::raw(200, "\"" + std::string(cap + 1000, 'a') + "\"", "application/json");
  o.times = 2;
  fake.override(std::move(o));
  RawJSON raw;
  ASSERT_TRUE(c.DoInto("GET", "/v1/volumes", {}, std::nullopt, &raw));
  EXPECT_EQ(raw.bytes.size(), cap);
  // Read whole, it says it was cut (it is no JSON document).
  auto v = c.Get("/v1/volumes");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "GET /v1/volumes: the answer was cut at 64 MiB; it is too long to read");
  // The client still works afterwards.
  EXPECT_TRUE(c.Get("/v1/volumes"));
}

// --- error answers ---------------------------------------------------------

TEST_F(ClientTest, DetailShapesOverHTTP) {
  auto c = client();
  const std::string html = Override::html(502, 1000).body.value();
  ASSERT_EQ(html.size(), 1000u);
  struct Case {
    const char* what;
    Override o;
    std::string detail;
  };
  const Case cases[] = {
      {"text", Override::detailText(409, "volume is busy"), "volume is busy"},
      {"list", Override::detailList(422, json::parse(R"([{"loc":["body","size_bytes"],"msg":"must be positive"},
                                                         {"loc":["query","name"],"msg":"required"}])")),
       "size_bytes: must be positive; name: required"},
      {"list with a bad item", Override::detailList(422, json::parse(R"([{"loc":["body","a"],"msg":"x"},{"loc":["body"]}])")),
       R"([{"loc":["body","a"],"msg":"x"},{"loc":["body"]}])"},
      {"null", Override::detailValue(500, nullptr), "null"},
      {"HTML page of 1,000 bytes", Override::html(502, 1000), html.substr(0, 400) + "\u2026"},
      {"empty", Override::empty(500), "(no detail)"},
      {"plain text", Override::raw(503, "  down for maintenance\n"), "down for maintenance"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    fake.override(cs.o);
    auto v = c.Get("/v1/volumes", {{"x", "1"}});
    ASSERT_FALSE(v);
    auto* e = v.error().as<Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, cs.o.status);
    EXPECT_EQ(e->Detail, cs.detail);
    EXPECT_EQ(e->Path, "/v1/volumes");
    EXPECT_EQ(v.error().text(), fmt::format("API error {} on /v1/volumes: {}", cs.o.status, cs.detail));
  }
}

TEST_F(ClientTest, StatusTextsAndTypedCauseThroughWrap) {
  auto c = client();
  struct Case {
    Override o;
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {Override::detailText(401, "token revoked"), "/v1/volumes",
       "not authorised: the token is missing, revoked or wrong (run `vorn auth login`)"},
      {Override::detailText(403, "not yours"), "/v1/volumes", "forbidden: not yours"},
      {Override::detailText(404, "volume not found"), "/v1/volumes/7", "not found: volume not found"},
      {Override::detailText(409, "volume is busy"), "/v1/volumes/7", "API error 409 on /v1/volumes/7: volume is busy"},
  };
  for (const auto& cs : cases) {
    fake.override(cs.o);
    auto v = c.Get(cs.path);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), cs.want);
    auto wrapped = v.error().wrap("listing volumes");
    ASSERT_NE(wrapped.as<Error>(), nullptr);
    EXPECT_EQ(wrapped.as<Error>()->Status, cs.o.status);
    EXPECT_EQ(wrapped.text(), "listing volumes: " + cs.want);
    EXPECT_EQ(wrapped.as<TimeoutError>(), nullptr);
  }
}

TEST_F(ClientTest, RealRoutesAnswerAuthAndAdminErrors) {
  // A wrong token gets the service's 401; a customer on /v1/admin gets 404.
  auto wrong = client("nope");
  auto v = wrong.Get("/v1/volumes");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().as<Error>()->Status, 401);
  auto customer = client();
  v = customer.Get("/v1/admin/users");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().as<Error>()->Status, 404);
  EXPECT_EQ(v.error().as<Error>()->Path, "/v1/admin/users");
  auto op = client("tok-operator");
  EXPECT_TRUE(op.Get("/v1/admin/users"));
}

// --- time-outs -------------------------------------------------------------

TEST_F(ClientTest, NoAnswerHeadersInTimeIsATimeoutWithTheHintOfItsPath) {
  EnvGuard env("VORN_API_TIMEOUT", "1s");
  auto c = client();
  fake.override({.method = "POST", .path = "/v1/volumes/7/grow", .delay = 5s});
  auto v = c.Post("/v1/volumes/7/grow", json{{"size_bytes", 1}});
  ASSERT_FALSE(v);
  auto* te = v.error().as<TimeoutError>();
  ASSERT_NE(te, nullptr) << v.error().text();
  EXPECT_EQ(te->Method, "POST");
  EXPECT_EQ(te->Path, "/v1/volumes/7/grow");
  EXPECT_GE(te->After, 900ms);  // libcurl counts its limit in whole milliseconds from its own start
  EXPECT_EQ(v.error().text(), te->text());
  EXPECT_THAT(v.error().text(), StartsWith("no answer from the control plane within "));
  EXPECT_THAT(v.error().text(),
              HasSubstr("s for POST /v1/volumes/7/grow. The resize keeps running on the appliance: "
                        "`vorn volume status <volume>` shows its progress and the new size once it is done."));
  EXPECT_EQ(v.error().as<Error>(), nullptr);
}

TEST_F(ClientTest, TimeRunningOutWhileReadingTheBodyIsAReadError) {
  EnvGuard env("VORN_API_TIMEOUT", "1s");
  auto c = client();
  Override o = Override::raw(200, R"({"volumes":[)" + std::string(2000, ' ') + "]}", "application/json");
  o.midBodyDelay = 5s;
  fake.override(o);
  auto v = c.Get("/v1/volumes/7/history");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().as<TimeoutError>(), nullptr) << v.error().text();
  EXPECT_EQ(v.error().text(),
            "GET /v1/volumes/7/history: reading the answer: the time limit ran out while reading the body");
}

TEST_F(ClientTest, CancellingTheContextAbortsTheRequest) {
  auto c = client();
  std::stop_source stop;
  sys::Context ctx{.stop = stop.get_token()};
  fake.override(Override::delayed(20s));
  std::jthread canceller([&] {
    while (fake.journal().empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto v = c.Get("/v1/volumes", {}, ctx);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().as<TimeoutError>(), nullptr);
  EXPECT_EQ(v.error().text(), "cannot reach " + fake.url() + ": Get \"" + fake.url() + "/v1/volumes\": context canceled");
  // Already cancelled: nothing is sent.
  fake.clearJournal();
  v = c.Get("/v1/volumes", {}, ctx);
  ASSERT_FALSE(v);
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(ClientTest, ContextDeadlineCountsAsTimeout) {
  auto c = client();
  fake.override(Override::delayed(20s));
  auto v = c.Get("/v1/stores", {}, sys::Context{}.withTimeout(300ms));
  ASSERT_FALSE(v);
  auto* te = v.error().as<TimeoutError>();
  ASSERT_NE(te, nullptr) << v.error().text();
  EXPECT_THAT(v.error().text(), HasSubstr("for GET /v1/stores. The bucket probe did not finish"));
}

// --- connection failures, redirects, base URL --------------------------------

TEST_F(ClientTest, UnreachableServiceIsNotATimeout) {
  FakeControlPlane gone;
  ASSERT_TRUE(gone.start());
  auto base = gone.url();
  gone.stop();
  auto c = client(kToken, Settings{.APIBase = base});
  auto v = c.Get("/v1/volumes");
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().text(), StartsWith("cannot reach " + base + ": Get \"" + base + "/v1/volumes\": "));
  EXPECT_EQ(v.error().as<TimeoutError>(), nullptr);
  EXPECT_EQ(v.error().as<Error>(), nullptr);
}

TEST_F(ClientTest, RedirectsToOtherSchemesAreRefused) {
  auto c = client();
  for (const char* target : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/x"}) {
    fake.clearJournal();
    fake.override(Override::redirect(302, target));
    auto v = c.Get("/v1/volumes");
    ASSERT_FALSE(v) << target;
    EXPECT_THAT(v.error().text(), StartsWith("cannot reach " + fake.url() + ": Get \"" + target + "\": "));
    EXPECT_THAT(v.error().text(), HasSubstr("unsupported protocol scheme"));
    EXPECT_EQ(fake.journal().size(), 1u);
  }
  // A POST sent on by a 307 fails as the caller's POST.
  fake.override(Override::redirect(307, "ftp://127.0.0.1/x"));
  auto v = c.Post("/v1/volumes", json{{"k", "v"}});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "cannot reach " + fake.url() + ": Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

// What each redirect status does to each method, against a real redirecting
// server: 307 and 308 keep the method and the body; 301, 302 and 303 are
// followed by a GET only, since they would turn any other request into a
// read that answers 200 while the change never reached the service. A change
// goes on only to its own path: sent to another, it would act on another
// object and its answer would be read as the first one's.
void checkRedirectRules(FakeControlPlane& fake, const Client& c) {
  for (int status : {301, 302, 303, 307, 308}) {
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      SCOPED_TRACE(fmt::format("{} answered {}", method, status));
      const bool isGet = std::string_view(method) == "GET";
      const bool keeps = status == 307 || status == 308;
      fake.clearOverrides();
      fake.clearJournal();
      fake.override({.path = "/v1/old", .status = status, .body = "", .contentType = "",
                     .headers = {{"Location", fake.url() + "/v1/moved"}}});
      fake.override({.path = "/v1/moved", .body = R"({"done":true})"});
      auto body = isGet ? std::optional<json>() : std::optional<json>(json{{"k", "v"}});
      auto v = c.Do(method, "/v1/old", {}, body);
      auto j = fake.journal();
      if (isGet) {
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ((**v)["done"], true);
        ASSERT_EQ(j.size(), 2u);
        EXPECT_EQ(j[1].method, method);
        EXPECT_EQ(j[1].path, "/v1/moved");
        EXPECT_EQ(j[1].body, "");
        EXPECT_EQ(j[1].header("Authorization"), std::string("Bearer ") + kToken);
      } else if (keeps) {
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().text(),
                  fmt::format("{} /v1/old: the service redirected the request ({}) to \"{}/v1/moved\", another "
                              "path, where it would act on something else; not followed, so nothing was sent there",
                              method, status, fake.url()));
        ASSERT_EQ(j.size(), 1u);
        // To its own path (once, as a balancer that asks again) it goes on,
        // with its body and token.
        fake.clearOverrides();
        fake.clearJournal();
        fake.override({.path = "/v1/old", .status = status, .body = "", .contentType = "",
                       .headers = {{"Location", fake.url() + "/v1/old"}}, .times = 1});
        fake.override({.path = "/v1/old", .body = R"({"done":true})"});
        v = c.Do(method, "/v1/old", {}, body);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ((**v)["done"], true);
        j = fake.journal();
        ASSERT_EQ(j.size(), 2u);
        EXPECT_EQ(j[1].method, method);
        EXPECT_EQ(j[1].path, "/v1/old");
        EXPECT_EQ(j[1].body, R"({"k":"v"})");
        EXPECT_EQ(j[1].header("Authorization"), std::string("Bearer ") + kToken);
      } else {
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().text(),
                  fmt::format("{} /v1/old: the service redirected the request ({}) to \"{}/v1/moved\", where it "
                              "would arrive as a GET; not followed, so nothing was done there (set api_base to the "
                              "address the service redirects to)",
                              method, status, fake.url()));
        EXPECT_EQ(v.error().as<Error>(), nullptr);
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0].method, method);
      }
    }
  }
  fake.clearOverrides();
}

TEST_F(ClientTest, RedirectsKeepTheMethodOrAreNotFollowed) { checkRedirectRules(fake, client()); }

TEST_F(ClientTest, RedirectsWithinTheServiceAreFollowed) {
  auto c = client();
  // A GET follows a 303 to a relative address.
  fake.clearJournal();
  fake.override(Override::redirect(307, "/v1/volumes"));
  auto v = c.Get("/v1/volumes/new");
  ASSERT_TRUE(v) << v.error().text();
  auto j = fake.journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1].path, "/v1/volumes");

  // A change moved to another object's path is not followed, and is no
  // success: the service's answer there would be about the other volume.
  fake.clearJournal();
  fake.override(Override::redirect(307, "/v1/volumes/8"));
  v = c.Delete("/v1/volumes/7");
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().text(), HasSubstr("another path"));
  ASSERT_EQ(fake.journal().size(), 1u);
  // Nor to its own path with another query.
  fake.clearJournal();
  fake.override(Override::redirect(307, "/v1/volumes/7?storage_gone=1"));
  v = c.Delete("/v1/volumes/7");
  ASSERT_FALSE(v);
  ASSERT_EQ(fake.journal().size(), 1u);

  fake.clearJournal();
  fake.override(Override::redirect(303, "/v1/volumes"));
  v = c.Get("/v1/volumes/new");
  ASSERT_TRUE(v) << v.error().text();
  j = fake.journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1].method, "GET");
  EXPECT_EQ(j[1].path, "/v1/volumes");
  EXPECT_EQ(j[1].body, "");
  EXPECT_FALSE(j[1].hasHeader("Content-Type"));

  // Endless redirects stop.
  fake.override({.path = "/v1/loop", .status = 302, .body = "", .headers = {{"Location", "/v1/loop"}}, .times = 100});
  v = c.Get("/v1/loop");
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().text(), HasSubstr("stopped after 10 redirects"));
  fake.clearOverrides();
}

// A loop of 307s on a change stops, and says how often the change went out.
TEST_F(ClientTest, ARedirectLoopSaysHowOftenAChangeWasDelivered) {
  auto c = client();
  fake.override({.path = "/v1/loop", .status = 307, .body = "", .headers = {{"Location", "/v1/loop"}}, .times = 100});
  auto v = c.Post("/v1/loop", json{{"k", "v"}});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(),
            "POST /v1/loop: stopped after 10 redirects; the request was delivered 11 times, so it may have been "
            "carried out more than once");
  EXPECT_EQ(fake.journal().size(), 11u);
  fake.clearOverrides();
}

TEST(NewClient, BaseURLWithUserInformationIsRefusedWithoutShowingIt) {
  for (const char* base : {"http://ann:s3cret-pw@127.0.0.1:9", "https://s3cret-user@api.example.com",
                           "https://ann:s3cret-pw@api.example.com/v1/", "http://s3cret@[::1]:8080"}) {
    auto c = New(Settings{.APIBase = base}, kUserAgent);
    ASSERT_FALSE(c) << base;
    EXPECT_THAT(c.error().text(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(c.error().text(), Not(HasSubstr("ann")));
    EXPECT_EQ(c.error().text(), "the API base URL must not contain a user name or password");
  }
  // An "@" in the path or query is not user information.
  EXPECT_TRUE(New(Settings{.APIBase = "https://api.example.com/a@b"}, kUserAgent));
}

TEST_F(ClientTest, TokenWithLineBreaksIsNotSent) {
  auto c = client("abc\r\nX-Injected: 1");
  fake.clearJournal();
  auto v = c.Get("/v1/volumes");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "cannot reach " + fake.url() + ": Get \"" + fake.url() +
                                  "/v1/volumes\": invalid header field value for \"Authorization\"");
  EXPECT_THAT(v.error().text(), Not(HasSubstr("X-Injected")));
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(ClientTest, ProxiesComeFromTheEnvironmentButNeverForLoopback) {
  // A proxy that does not exist: loopback requests still go straight through.
  {
    EnvGuard a("HTTP_PROXY", "http://127.0.0.1:9");
    EnvGuard b("http_proxy", "http://127.0.0.1:9");
    auto c = client();
    EXPECT_TRUE(c.Get("/v1/volumes"));
  }
  // The fake as the proxy of a remote name: the request reaches it in proxy form.
  {
    EnvGuard a("HTTP_PROXY", fake.url().c_str());
    EnvGuard b("NO_PROXY", nullptr);
    EnvGuard d("no_proxy", nullptr);
    auto c = client(kToken, Settings{.APIBase = "http://api.vorn.invalid"});
    (void)c.Get("/v1/volumes");
    EXPECT_EQ(fake.last().target, "http://api.vorn.invalid/v1/volumes");
  }
  // NO_PROXY names the host: no proxy, so the name must resolve (it does not).
  {
    EnvGuard a("HTTP_PROXY", fake.url().c_str());
    EnvGuard b("NO_PROXY", "vorn.invalid");
    fake.clearJournal();
    auto c = client(kToken, Settings{.APIBase = "http://api.vorn.invalid"});
    auto v = c.Get("/v1/volumes");
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().text(), StartsWith("cannot reach http://api.vorn.invalid: "));
    EXPECT_TRUE(fake.journal().empty());
  }
}

TEST_F(ClientTest, ManyThreadsShareOneClient) {
  auto c = client();
  constexpr int kThreads = 16, kEach = 25;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto v = t % 2 ? c.Get("/v1/volumes", {{"i", std::to_string(i)}}) : c.Post("/v1/auth/whoami");
          if (v) ++ok;
        }
      });
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(fake.journal().size(), static_cast<std::size_t>(kThreads * kEach));
}

// --- TLS -------------------------------------------------------------------

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.addUser(kToken, "ann@example.com", false);
    auto st = fake.start(true);
    ASSERT_TRUE(st) << st.error().text();
  }
  FakeControlPlane fake;
};

TEST_F(TLSTest, ExtraCATrustsTheServer) {
  auto c = New(Settings{.APIBase = fake.url(), .Token = kToken, .CACert = fake.caFile()}, kUserAgent);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(c->Insecure());
  auto v = c->Post("/v1/auth/whoami");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((**v)["email"], "ann@example.com");
  EXPECT_EQ(fake.last().body, "{}");
}

TEST_F(TLSTest, WithoutTheCAVerificationRefusesTheServer) {
  auto c = New(Settings{.APIBase = fake.url(), .Token = kToken}, kUserAgent);
  ASSERT_TRUE(c);
  auto v = c->Get("/v1/volumes");
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().text(), StartsWith("cannot reach " + fake.url() + ": Get \""));
  EXPECT_THAT(v.error().text(), HasSubstr("certificate"));
  EXPECT_EQ(v.error().as<TimeoutError>(), nullptr);
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(TLSTest, InsecureReachesTheServer) {
  auto c = New(Settings{.APIBase = fake.url(), .Token = kToken, .Insecure = true}, kUserAgent);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Insecure());
  auto v = c->Get("/v1/volumes");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE((*v)->is_array());
}

TEST_F(TLSTest, RedirectsKeepTheMethodOrAreNotFollowed) {
  auto c = New(Settings{.APIBase = fake.url(), .Token = kToken, .CACert = fake.caFile()}, kUserAgent);
  ASSERT_TRUE(c) << c.error().text();
  checkRedirectRules(fake, *c);
}

TEST_F(TLSTest, CAFileProblems) {
  auto missing = (std::filesystem::temp_directory_path() / "vorn-no-such-ca.pem").string();
  auto c = New(Settings{.APIBase = fake.url(), .CACert = missing}, kUserAgent);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text(), StartsWith("ca_cert: "));
  EXPECT_THAT(c.error().text(), HasSubstr(missing));

  struct Case {
    const char* what;
    std::string content;
  };
  std::ifstream key((std::filesystem::path(fake.caFile()).parent_path() / "ca.key").string());
  std::string keyPEM((std::istreambuf_iterator<char>(key)), {});
  const Case cases[] = {
      {"empty", ""},
      {"text", "not a certificate\n"},
      {"only a private key", keyPEM},
      {"a broken certificate block", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto path = tempFile("vorn-ca", cs.content);
    auto r = New(Settings{.APIBase = fake.url(), .CACert = path}, kUserAgent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ca_cert " + path + ": no PEM certificates found");
    std::filesystem::remove(path);
  }

  // Other blocks around the certificate are skipped.
  std::ifstream ca(fake.caFile());
  std::string caPEM((std::istreambuf_iterator<char>(ca)), {});
  auto path = tempFile("vorn-ca", "comment line\n" + keyPEM + caPEM);
  auto r = New(Settings{.APIBase = fake.url(), .CACert = path}, kUserAgent);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Get("/v1/version"));
  std::filesystem::remove(path);
}

// Redirects the client does not follow, each worded as what the service did,
// never as success: from https to plain http (the token never goes there), a
// change or a body to another origin (nothing goes there), a 3xx without a
// usable Location or one that is never followed.
TEST_F(TLSTest, RedirectsThatAreNotFollowedFailAndSendNothingOn) {
  FakeControlPlane plain;
  plain.addUser(kToken, "ann@example.com", false);
  ASSERT_TRUE(plain.start());
  auto c = New(Settings{.APIBase = fake.url(), .Token = kToken, .CACert = fake.caFile()}, kUserAgent);
  ASSERT_TRUE(c) << c.error().text();
  struct Case {
    std::string method;
    int status;
    std::optional<std::string> location;  // nothing: no Location header
    std::string err;
  };
  const std::string other = plain.url() + "/v1/x";  // plain http, another port
  const std::string otherTLS = "https://localhost:" + fake.url().substr(fake.url().rfind(':') + 1) + "/v1/x";
  const std::vector<Case> cases = {
      {"GET", 302, other,
       "GET /v1/x: the service redirected the request (302) from https to plain http (\"" + other +
           "\"); not followed, so nothing was sent there"},
      {"POST", 307, other,
       "POST /v1/x: the service redirected the request (307) from https to plain http (\"" + other +
           "\"); not followed, so nothing was sent there"},
      {"POST", 308, otherTLS,
       "POST /v1/x: the service redirected the request (308) to \"" + otherTLS +
           "\", another origin; not followed, so nothing was sent there"},
      {"DELETE", 307, otherTLS,
       "DELETE /v1/x: the service redirected the request (307) to \"" + otherTLS +
           "\", another origin; not followed, so nothing was sent there"},
      {"DELETE", 302, std::nullopt, "DELETE /v1/x: the service answered 302 without a usable Location; nothing was done"},
      {"GET", 301, "", "GET /v1/x: the service answered 301 without a usable Location; nothing was done"},
      {"GET", 303, "http://[::1/v1",
       "GET /v1/x: the service answered 303 with an invalid Location \"http://[::1/v1\"; nothing was done"},
      {"DELETE", 300, fake.url() + "/v1/y",
       "DELETE /v1/x: the service answered 300, a redirect that is not followed; nothing was done"},
      {"GET", 304, std::nullopt, "GET /v1/x: the service answered 304, a redirect that is not followed; nothing was done"},
      {"POST", 399, std::nullopt, "POST /v1/x: the service answered 399, a redirect that is not followed; nothing was done"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(fmt::format("{} answered {} to {}", cs.method, cs.status, cs.location.value_or("(none)")));
    fake.clearOverrides();
    fake.clearJournal();
    plain.clearJournal();
    FakeControlPlane::Override o{.path = "/v1/x", .status = cs.status, .body = ""};
    if (cs.location) o.headers.emplace_back("Location", *cs.location);
    fake.override(std::move(o));
    auto body = cs.method == "GET" || cs.method == "DELETE" ? std::optional<json>()
                                                           : std::optional<json>(json{{"secret_key", "s3cret"}});
    auto v = c->Do(cs.method, "/v1/x", {}, body);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), cs.err);
    EXPECT_EQ(v.error().as<Error>(), nullptr);
    EXPECT_EQ(fake.journal().size(), 1u);
    EXPECT_TRUE(plain.journal().empty());
  }
  fake.clearOverrides();
}

}  // namespace
}  // namespace vorn::api
