/*
 * Runs shapes against sample answers and checks three results: whether the answer fits, how the
 * shape describes itself, and the exact error text built from the request, the shape and the kind
 * of answer. A shared table of labelled answers feeds the tests that go through checkShape(), and
 * each label is also the wording expected from answerKind(). The tests that call fits() directly
 * start from one good object and spoil a single key at a time, so a refusal can be put down to
 * that key.
 */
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
  // Built once and handed out by reference, so the loops over it can bind to its entries. A label
  // has to match answerKind() word for word, because it also ends the expected error message.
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
    // Holds labels from wrongAnswers(), compared as text: a label changed there must change here
    // too, or the fitting answer is expected to fail.
    std::vector<std::string> fitting;  // kinds of the wrong answers that do fit
  };
  const std::vector<Case> cases = {
      {Shape::list(), "a list", {"an empty list"}},
      {Shape::listIn("users"), "an object with a \"users\" list", {}},
      {Shape::object({{"email", Type::Text}, {"is_admin", Type::Boolean}}),
       "an object with \"email\" (text), \"is_admin\" (true or false)",
       {}},
      {Shape::listIn("hubs", {{"state", Type::String}}), "an object with a \"hubs\" list, \"state\" (a string)", {}},
      {Shape::object({{"output", Type::String, "raw"}}), "an object with \"output\" or \"raw\" (a string)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.shape.describe(), c.expected);
    for (const auto& [kind, answer] : wrongAnswers()) {
      SCOPED_TRACE(kind);
      EXPECT_EQ(answerKind(answer), kind);
      auto st = checkShape(c.shape, "GET", "/v1/x", answer);
      // An answer that fits carries no error, so the loop moves on before the message is read.
      if (std::find(c.fitting.begin(), c.fitting.end(), kind) != c.fitting.end()) {
        EXPECT_TRUE(st);
        continue;
      }
      // ASSERT and not EXPECT: the next line reads st.error(), which is there only when the check
      // failed.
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
  // Each value sits at the edge of what its type allows: the number 7 counts as Text, an empty
  // string is still a String, and false is a Boolean that is present. The null under "extra" does
  // no harm because no need names that key.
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
  // An empty string is refused for "id" but accepted for "note" above: that is the difference
  // between Text and String. Values are not converted either, so "1" is no Number and "true" no
  // Boolean.
  for (const auto& b : std::vector<Bad>{{"id", ""}, {"id", nullptr}, {"id", true}, {"note", 3}, {"size", "1"},
                                        {"on", "true"}, {"in_use", json::array()}, {"notes", json::object()}}) {
    SCOPED_TRACE(b.key + "=" + b.value.dump());
    // A fresh copy each round keeps the other keys good. The same copy then loses the key
    // altogether, since missing must be refused just like wrongly typed.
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
  const Shape either = Shape::object({{"output", Type::String, "raw"}});
  EXPECT_TRUE(either.fits(json{{"raw", "done"}}));
  // One good key is enough: the empty "output" is a valid String, so the number under "raw" does
  // not matter. In the next check neither key holds a string.
  EXPECT_TRUE(either.fits(json{{"output", ""}, {"raw", 1}}));
  EXPECT_FALSE(either.fits(json{{"output", 1}, {"raw", nullptr}}));
  // A reply printed as it comes fits whatever it is.
  for (const auto& answer : {std::optional<json>(), std::optional<json>(json()), std::optional<json>(json::array()),
                             std::optional<json>(json{{"output", 5}}), std::optional<json>(json{{"policy", json::array()}})})
    EXPECT_TRUE(Shape::textReply().fits(answer));
}

TEST(Shape, NeedsInsideAnObjectAndTimesAreChecked) {
  // The third member, orKey, has to be written out here because inner follows it in the
  // initializer.
  const Shape s = Shape::object({{"desktop", Type::Object, "", {{"token", Type::Text}, {"expires_at", Type::Time}}},
                                 {"cli", Type::Object}});
  EXPECT_EQ(s.describe(), "an object with \"desktop\" (an object with \"token\" (text), \"expires_at\" (a time)), "
                          "\"cli\" (an object)");
  const json good = {{"desktop", {{"token", "vt_d"}, {"expires_at", "2026-03-01T09:00:00Z"}}}, {"cli", json::object()}};
  EXPECT_TRUE(s.fits(good));
  // A Time must be a string and a full date with time: the bare number fails on its type, and
  // "2026-03-01" fails because it has no time part.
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
  // A string under "desktop" fails at the outer type, before there is an object to look for
  // "token" in.
  EXPECT_FALSE(s.fits(json{{"desktop", "vt_d"}, {"cli", json::object()}}));
}

TEST(Shape, AnUnreadAnswerMayBeAnything) {
  // The table includes the missing body, so this also covers a change answered with no content.
  for (const auto& [kind, answer] : wrongAnswers()) EXPECT_TRUE(checkShape(Shape::unread(), "DELETE", "/v1/x", answer)) << kind;
}

// A reply read leniently is never refused for its shape: its reader counts
// what is missing as absent and anything but an object as an empty one.
TEST(Shape, ALenientReplyMayBeAnything) {
  EXPECT_EQ(Shape::lenient().describe(), "anything");
  for (const auto& [kind, answer] : wrongAnswers()) EXPECT_TRUE(checkShape(Shape::lenient(), "GET", "/v1/x", answer)) << kind;
}

}  // namespace
}  // namespace vorn::api
