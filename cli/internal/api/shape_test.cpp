#include "cli/internal/api/shape.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::api {
namespace {

using json = nlohmann::json;

// The wrong answers a gateway, a proxy or a half-updated service gives.
const std::vector<std::pair<std::string, std::optional<json>>>& wrongAnswers() {
  static const std::vector<std::pair<std::string, std::optional<json>>> answers = {
      {"no body", std::nullopt},
      {"null", json(nullptr)},
      {"an empty object", json::object()},
      {"an empty list", json::array()},
      {"an object saying \"maintenance\"", json{{"detail", "maintenance"}}},
      {"a string", json("ok")},
      {"a number", json(7)},
      {"true or false", json(true)},
  };
  return answers;
}

TEST(Shape, EveryWrongAnswerIsNamedWithTheRequest) {
  struct Case {
    Shape shape;
    std::string expected;
    std::vector<std::string> fitting;  // kinds of the wrong answers that do fit
  };
  const std::vector<Case> cases = {
      {Shape::list(), "a list", {"an empty list"}},
      {Shape::listIn("users"), "an object with a \"users\" list", {}},
      {Shape::object({{"email", Type::Text}, {"is_admin", Type::Boolean}}),
       "an object with \"email\" (text), \"is_admin\" (true or false)",
       {}},
      {Shape::listIn("hubs", {{"state", Type::String}}), "an object with a \"hubs\" list, \"state\" (a string)", {}},
      {Shape::textReply(), "an object with \"output\" or \"raw\" (a string)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.shape.describe(), c.expected);
    for (const auto& [kind, answer] : wrongAnswers()) {
      SCOPED_TRACE(kind);
      EXPECT_EQ(answerKind(answer), kind);
      auto st = checkShape(c.shape, "GET", "/v1/x", answer);
      if (std::find(c.fitting.begin(), c.fitting.end(), kind) != c.fitting.end()) {
        EXPECT_TRUE(st);
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "the service's answer to GET /v1/x is not " + c.expected + " (" + kind + ")");
    }
  }
}

TEST(Shape, NeededKeysMustHoldTheirTypes) {
  const Shape s = Shape::object({{"id", Type::Text},
                                 {"note", Type::String},
                                 {"size", Type::Number},
                                 {"on", Type::Boolean},
                                 {"in_use", Type::Object},
                                 {"notes", Type::List}});
  const json good = {{"id", 7}, {"note", ""}, {"size", 1.5}, {"on", false}, {"in_use", json::object()},
                     {"notes", json::array()}, {"extra", nullptr}};
  EXPECT_TRUE(s.fits(good));
  json textID = good;
  textID["id"] = "vol-7";
  EXPECT_TRUE(s.fits(textID));
  struct Bad {
    std::string key;
    json value;
  };
  for (const auto& b : std::vector<Bad>{{"id", ""}, {"id", nullptr}, {"id", true}, {"note", 3}, {"size", "1"},
                                        {"on", "true"}, {"in_use", json::array()}, {"notes", json::object()}}) {
    SCOPED_TRACE(b.key + "=" + b.value.dump());
    json j = good;
    j[b.key] = b.value;
    EXPECT_FALSE(s.fits(j));
    j.erase(b.key);
    EXPECT_FALSE(s.fits(j));
  }
  // The list under a listIn key may be null (an empty list), never missing or another type.
  EXPECT_TRUE(Shape::listIn("users").fits(json{{"users", nullptr}}));
  EXPECT_FALSE(Shape::listIn("users").fits(json{{"users", json::object()}}));
  EXPECT_FALSE(Shape::list().fits(json{{"users", json::array()}}));
  // Either key of a pair will do.
  EXPECT_TRUE(Shape::textReply().fits(json{{"raw", "done"}}));
  EXPECT_TRUE(Shape::textReply().fits(json{{"output", ""}, {"raw", 1}}));
  EXPECT_FALSE(Shape::textReply().fits(json{{"output", 1}, {"raw", nullptr}}));
}

TEST(Shape, NeedsInsideAnObjectAndTimesAreChecked) {
  const Shape s = Shape::object({{"desktop", Type::Object, "", {{"token", Type::Text}, {"expires_at", Type::Time}}},
                                 {"cli", Type::Object}});
  EXPECT_EQ(s.describe(), "an object with \"desktop\" (an object with \"token\" (text), \"expires_at\" (a time)), "
                          "\"cli\" (an object)");
  const json good = {{"desktop", {{"token", "vt_d"}, {"expires_at", "2026-03-01T09:00:00Z"}}}, {"cli", json::object()}};
  EXPECT_TRUE(s.fits(good));
  for (const json& expiry : {json(nullptr), json(""), json("next week"), json(1767225600), json("2026-03-01")}) {
    SCOPED_TRACE(expiry.dump());
    json j = good;
    j["desktop"]["expires_at"] = expiry;
    EXPECT_FALSE(s.fits(j));
    j["desktop"].erase("expires_at");
    EXPECT_FALSE(s.fits(j));
  }
  json noToken = good;
  noToken["desktop"].erase("token");
  EXPECT_FALSE(s.fits(noToken));
  EXPECT_FALSE(s.fits(json{{"desktop", "vt_d"}, {"cli", json::object()}}));
}

TEST(Shape, AnUnreadAnswerMayBeAnything) {
  for (const auto& [kind, answer] : wrongAnswers()) EXPECT_TRUE(checkShape(Shape::unread(), "DELETE", "/v1/x", answer)) << kind;
}

// A change's answer, by the one rule: (a) an answer that says no fails
// (an error, "ok" or a declared flag in any word of no, another value than
// asked, another object); (b) where the message is built from members, an
// answer without them fails naming them; (c) anything else, 204 and {}
// included, is the service's success.
TEST(Shape, AChangeIsDoneUnlessItsAnswerSaysNo) {
  struct Case {
    std::string what;
    Shape shape;
    std::optional<json> answer;
    std::string why;  // empty: confirmed
  };
  // (c) with (a) on a flag and the object acted on: token 41.
  const Shape revoke = Shape::change({Confirm::flag("revoked"), Confirm::about(41)});
  // The same with the id as typed and the name known: volume 7, "docs".
  const Shape remove = Shape::change({Confirm::flag("deleted"), Confirm::about("7", "docs"), Confirm::volume(7, "docs")});
  // (b): a setting shown from the answer.
  const Shape reclaimOn = Shape::object({{"volume", Type::Text}}).confirms({Confirm::echo("enabled", true), Confirm::volume(7, "docs")});
  const Shape resize = Shape::change({Confirm::echoIfSaid("volume.size_bytes", 214748364800), Confirm::volume(7, "docs")});
  // (b): the recovery key.
  const Shape close = Shape::object({{"recovery_key", Type::Text}}).confirms({Confirm::flag("closed")});
  const Shape defaulted = Shape::object({}).confirms({Confirm::needs("default"), Confirm::flag("default")});
  const std::vector<Case> cases = {
      // (c)
      {"no body", revoke, std::nullopt, ""},
      {"an empty object", revoke, json::object(), ""},
      {"a gateway's words", revoke, json{{"detail", "accepted"}}, ""},
      {"a list", revoke, json::array(), ""},
      {"a record", revoke, json{{"id", 41}, {"label", "ci"}, {"revoked_at", "2026-01-01T00:00:00Z"}}, ""},
      {"revoked true", revoke, json{{"revoked", true}}, ""},
      {"revoked names the token", revoke, json{{"revoked", 41}}, ""},
      {"deleted names the volume", remove, json{{"deleted", 101}}, ""},
      {"the id as text", remove, json{{"id", "7"}, {"name", "docs"}}, ""},
      {"the volume as an object", remove, json{{"volume", {{"id", 7}, {"name", "docs"}}}}, ""},
      {"the volume by id", remove, json{{"volume", 7}}, ""},
      {"error null and ok true", revoke, json{{"ok", true}, {"error", nullptr}}, ""},
      {"an empty error", revoke, json{{"ok", "yes"}, {"error", ""}}, ""},
      // (a): no, in every spelling
      {"revoked false", revoke, json{{"revoked", false}, {"id", 41}}, "\"revoked\" is false"},
      {"revoked \"false\"", revoke, json{{"revoked", "false"}}, "\"revoked\" is \"false\""},
      {"revoked \"No\"", revoke, json{{"revoked", "No"}}, "\"revoked\" is \"No\""},
      {"revoked 0", revoke, json{{"revoked", 0}}, "\"revoked\" is 0"},
      {"an error beside the confirmation", revoke, json{{"revoked", true}, {"error", "hub unreachable"}},
       "it said \"hub unreachable\""},
      {"an error object", close, json{{"recovery_key", "K"}, {"error", {{"message", "quota"}}}}, "it said \"quota\""},
      {"an error without words", revoke, json{{"error", true}}, "its answer carries an error"},
      {"an error carrying a token", revoke, json{{"error", {{"code", 9}, {"token", "vt_secret_1"}}}},
       "it said \"{\\\"code\\\":9}\""},
      {"ok false", close, json{{"recovery_key", "K"}, {"ok", false}}, "it answered \"ok\": false"},
      {"ok \"false\"", revoke, json{{"ok", "false"}}, "it answered \"ok\": \"false\""},
      {"ok \"no\" with words", revoke, json{{"ok", "no"}, {"detail", "later"}}, "it said \"later\""},
      // (a): another object
      {"another token", revoke, json{{"id", 42}, {"revoked", true}}, "\"id\" is 42, not the one acted on (41)"},
      {"another volume by id", remove, json{{"id", 8}}, "\"id\" is 8, not the one acted on (\"docs\" (7))"},
      {"another volume by name", remove, json{{"name", "vault"}}, "\"name\" is \"vault\", not the one acted on (\"docs\" (7))"},
      {"another volume named", remove, json{{"volume", "vault"}}, "\"volume\" is \"vault\", not the one acted on (\"docs\" (7))"},
      {"another volume inside", remove, json{{"volume", {{"id", 8}}}}, "\"volume\" is {\"id\":8}, not the one acted on (\"docs\" (7))"},
      {"another volume's setting", reclaimOn, json{{"volume", "vault"}, {"enabled", true}},
       "\"volume\" is \"vault\", not the one acted on (\"docs\" (7))"},
      // (a) and (b): the value asked
      {"the value echoed", reclaimOn, json{{"volume", "docs"}, {"enabled", true}}, ""},
      {"the value echoed as a word", reclaimOn, json{{"volume", "docs"}, {"enabled", "true"}}, ""},
      {"the other value", reclaimOn, json{{"volume", "docs"}, {"enabled", false}}, "\"enabled\" is false, not true"},
      {"the other value as a word", reclaimOn, json{{"volume", "docs"}, {"enabled", "false"}}, "\"enabled\" is \"false\", not true"},
      {"the value left out", reclaimOn, json{{"volume", "docs"}}, "its answer (an object) has no \"enabled\""},
      {"an echo one level down", resize, json{{"volume", {{"size_bytes", 214748364800.0}, {"name", "docs"}}}}, ""},
      {"another size one level down", resize, json{{"volume", {{"size_bytes", 1}}}},
       "\"volume.size_bytes\" is 1, not 214748364800"},
      {"no size at all", resize, json::object(), ""},
      // (b): what the message is built from
      {"the key", close, json{{"recovery_key", "K"}, {"volumes", json::array()}}, ""},
      {"no key", close, json{{"closed", true}}, ""},  // the shape's own check (checkShape) refuses it
      {"closed false", close, json{{"recovery_key", "K"}, {"closed", "false"}}, "\"closed\" is \"false\""},
      {"the default said", defaulted, json{{"default", true}}, ""},
      {"the default left out", defaulted, json{{"profile", "vm"}}, "its answer (an object) has no \"default\""},
      {"the default denied", defaulted, json{{"default", false}}, "\"default\" is false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = checkConfirmed(c.shape, "POST", "/v1/x", c.answer);
    if (c.why.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "the service did not confirm POST /v1/x: " + c.why);
    ASSERT_NE(st.error().as<RefusedError>(), nullptr);
    EXPECT_NE(st.error().as<ShapeError>(), nullptr);
  }
  // (b) by shape: the key the message shows is needed.
  auto st = checkShape(close, "POST", "/v1/account/close", json{{"closed", true}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "the service's answer to POST /v1/account/close is not an object with \"recovery_key\" (text) (an object)");
  // A read is no change: its answer's words are its own.
  EXPECT_TRUE(checkConfirmed(Shape::object({}), "GET", "/v1/x", json{{"ok", false}, {"error", "x"}}));
}

}  // namespace
}  // namespace vorn::api
