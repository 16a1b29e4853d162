/*
 * Checks the agent's request decoding, reply encoding and error mapping, mostly through tables of
 * inputs and expected outputs. Decoding has two routes, a fast reader for plain lines and a full
 * JSON reader, and the central rule tested is that a line the fast one accepts means the same to
 * both. expectSameAsParser holds that rule; a hand-written table and a loop over randomly altered
 * lines both feed it. The remaining tests compare exact reply text and the code, message and
 * status that an error turns into.
 */
#include "cli/internal/agent/rpc.hpp"

#include <gtest/gtest.h>

#include <random>

#include "cli/internal/api/client.hpp"

namespace vorn::agent {
namespace {

// Passing nullptr as id or result makes a JSON null, which the encoder leaves out, so a test can
// ask for a reply holding only the members it cares about.
Response resp(json id, json result, std::optional<RPCError> err = std::nullopt, std::string event = "") {
  Response r;
  r.ID = std::move(id);
  r.Result = std::move(result);
  r.Error = std::move(err);
  r.Event = std::move(event);
  return r;
}

// Goes through decodeRequest, so the plain reader gets each line first. The refused rows, and the
// text "null", end in parseRequest, whose wording the prefixes match.
TEST(DecodeRequest, ShapesAndFailures) {
  struct Case {
    std::string line;
    bool ok;
    std::string method;  // when ok
    std::string messagePrefix;  // when not ok
  };
  // The rows sit on the edges of the rules. 512 nested arrays pass the depth check and are refused
  // only for being an array, while 513 fail on depth. The NUL row has 30 bytes of valid JSON
  // before the NUL, and positions count from 1, hence byte 31.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"agent.version"})", true, "agent.version", ""},
      {R"({"jsonrpc":"2.0","method":"m","params":null})", true, "m", ""},
      {"null", true, "", ""},
      {"{}", true, "", ""},
      {"[]", false, "", "not JSON: cannot read an array as a request"},
      {"5", false, "", "not JSON: cannot read a number as a request"},
      {R"({"jsonrpc":"2.0","method":"m","params":[1,2]})", false, "", "not JSON: params: cannot read an array"},
      {R"({"jsonrpc":"2.0","method":"m"} trailing)", false, "", "not JSON: "},
      {R"({"jsonrpc":2,"method":"m"})", false, "", "not JSON: jsonrpc: cannot read a number as text"},
      {R"({"jsonrpc":"2.0","method":["m"]})", false, "", "not JSON: method: cannot read an array as text"},
      {R"({"jsonrpc":"2.0",)", false, "", "not JSON: "},
      {std::string(600, '[') + std::string(600, ']'), false, "", "not JSON: nesting deeper than 512 levels"},
      {std::string(513, '[') + std::string(513, ']'), false, "", "not JSON: nesting deeper than 512 levels"},
      {std::string(512, '[') + std::string(512, ']'), false, "", "not JSON: cannot read an array as a request"},
      // The reader stops at a NUL byte: what follows must not pass unread.
      {std::string(R"({"jsonrpc":"2.0","method":"m"})") + '\0' + "garbage", false, "",
       "not JSON: invalid character '\\x00' at byte 31"},
      {std::string("\0", 1), false, "", "not JSON: invalid character '\\x00' at byte 1"},
      {"\xEF\xBB\xBF" R"({"jsonrpc":"2.0","method":"m"})", false, "",
       "not JSON: invalid character '\u00ef' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    // The nesting rows run to 1200 characters, so the trace shows only the start of a line.
    SCOPED_TRACE(c.line.substr(0, 80));
    auto r = decodeRequest(c.line);
    // The conditional is needed because error() may not be called on a result that holds a value.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message);
    if (c.ok) {
      EXPECT_EQ(r->Method, c.method);
      // Handlers can index Params without a check: absent and null params both leave the default
      // empty object in place.
      EXPECT_TRUE(r->Params.is_object());
    } else {
      EXPECT_EQ(r.error().Code, CodeParse);
      EXPECT_TRUE(r.error().Message.starts_with(c.messagePrefix)) << r.error().Message;
      // A row whose expected prefix is just "not JSON: " would also match a message with no reason
      // in it; this demands some text after the prefix.
      EXPECT_GT(r.error().Message.size(), std::string("not JSON: ").size());
    }
  }
}

TEST(DecodeRequest, InvalidUTF8IsReplacedNotRefused) {
  // The literal is split before the b because a hex escape takes every hex digit that follows, and
  // \xfeb would be one escape. Bytes above 0x7E make the plain reader give up, so the full reader
  // handles this line.
  auto r = decodeRequest("{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"name\":\"a\xff\xfe" "b\"}}");
  ASSERT_TRUE(r) << r.error().Message;
  std::string name = r->Params["name"].get<std::string>();
  EXPECT_EQ(name.front(), 'a');
  EXPECT_EQ(name.back(), 'b');
  // These three bytes are U+FFFD, the replacement character. How many of them stand in for the two
  // bad bytes is left open.
  EXPECT_NE(name.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(DecodeRequest, IdsKeepTheirValue) {
  // The id is 2^53 + 1, which a double cannot hold: a trip through floating point would return it
  // ending in 992.
  auto r = decodeRequest(R"({"jsonrpc":"2.0","id":9007199254740993,"method":"m"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(encodeResponse(resp(r->ID, nullptr)), R"({"jsonrpc":"2.0","id":9007199254740993})");
  r = decodeRequest(R"({"jsonrpc":"2.0","id":"abc","method":"m"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "abc");
}

// Same value and same kind of number all the way down (an unsigned 5 and a
// signed 5 compare equal, but a float 5 would be written "5.0" elsewhere).
bool sameJSON(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Keys are unique within an object, so equal sizes plus every key of a being found in b means
    // the key sets are the same.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !sameJSON(*it, b.at(it.key()))) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameJSON(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// What the plain reader reads must be what the JSON reader reads.
void expectSameAsParser(const std::string& line, const PlainRequest& plain) {
  // Must be parseRequest, not decodeRequest: the latter tries the plain reader first, and the
  // comparison would be of that reader with itself.
  auto full = parseRequest(line);
  ASSERT_TRUE(full) << "the JSON reader refuses what the plain reader took: " << full.error().Message;
  // request() moves out of the object it is called on, so it gets a copy. The copy's method text
  // still points into line, which has to outlive this call.
  Request r = PlainRequest(plain).request();
  EXPECT_EQ(r.JSONRPC, full->JSONRPC);
  EXPECT_EQ(r.Method, full->Method);
  EXPECT_TRUE(sameJSON(r.ID, full->ID)) << r.ID.dump() << " / " << full->ID.dump();
  EXPECT_TRUE(sameJSON(r.Params, full->Params)) << r.Params.dump() << " / " << full->Params.dump();
  EXPECT_EQ(encodeResponse(resp(r.ID, nullptr)), encodeResponse(resp(full->ID, nullptr)));
}

TEST(ReadPlainRequest, TakesTheCommonShapeAndLeavesTheRest) {
  const std::string head = R"({"jsonrpc":"2.0",)";
  struct Case {
    std::string line;
    bool plain;
  };
  // A false row says only that the plain reader steps aside, not that the line is bad: 1.5 is a
  // valid id, 01 is not JSON at all. The id rows of 18 and 19 digits mark the length limit.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"agent.version"})", true},
      {R"({ "method" : "m" , "id" : -17 , "jsonrpc" : "2.0" , "params" : { } })", true},
      {"{\t\"jsonrpc\":\"2.0\",\r\"method\":\"m\"}", true},
      {R"({"jsonrpc":"2.0","id":"abc","method":"m","params":{"a":1,"b":"x","c":true,"d":null,"e":-5}})", true},
      {R"({"jsonrpc":null,"id":null,"method":null,"params":null})", true},
      {R"({"jsonrpc":"2.0","id":0,"method":"m","extra":"kept out","more":123})", true},
      {R"({"jsonrpc":"2.0","id":999999999999999999,"method":"m"})", true},
      {R"({})", true},
      // Left to the JSON reader: what it may read otherwise, or refuses.
      {R"({"jsonrpc":"2.0","id":1000000000000000000,"method":"m"})", false},
      {R"({"jsonrpc":"2.0","id":-0,"method":"m"})", false},
      {R"({"jsonrpc":"2.0","id":01,"method":"m"})", false},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", false},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"m"})", false},
      {R"({"jsonrpc":"2.0","id":"a\"b","method":"m"})", false},
      {R"({"jsonrpc":"2.0","id":"\u0041","method":"m"})", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"caf\xC3\xA9\",\"method\":\"m\"}", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\x7F\",\"method\":\"m\"}", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\tb\",\"method\":\"m\"}", false},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})", false},
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"a":2}})", false},
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":{"b":1}}})", false},
      {R"({"jsonrpc":"2.0","method":"m","params":[1]})", false},
      {R"({"jsonrpc":"2.0","method":"m","extra":[1]})", false},
      {R"({"jsonrpc":2,"method":"m"})", false},
      {R"({"jsonrpc":"2.0","method":"m"} x)", false},
      {R"({"jsonrpc":"2.0","method":"m",})", false},
      {R"({"jsonrpc":"2.0","method":"m")", false},
      {R"({"jsonrpc":"2.0","id":tru,"method":"m"})", false},
      {R"({"jsonrpc":"2.0","id":1x,"method":"m"})", false},
      {"null", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto plain = readPlainRequest(c.line);
    ASSERT_EQ(plain.has_value(), c.plain);
    if (plain) expectSameAsParser(c.line, *plain);
  }
}

TEST(ReadPlainRequest, AgreesWithTheJSONReaderOnMangledLines) {
  // Lines near the common shape, a few bytes changed, inserted or dropped.
  const std::string seeds[] = {
      R"({"jsonrpc":"2.0","id":12,"method":"agent.version","params":{"a":1,"b":"x","c":true,"d":null,"e":-5}})",
      R"({"id":"q","method":"m","jsonrpc":"2.0","params":null,"x":false})",
  };
  // Mixes structural characters, digits, the letters of true, false and null, the backslash, a
  // control byte, DEL and a lone UTF-8 lead byte, so edits tend to hit a rule of the reader.
  const std::string alphabet = "{}[]\":,0123456789-+.eEnultrfas \t\\u\x01\x7F\xC3";
  // A fixed seed makes a failure repeatable. The standard fixes this generator's output, and
  // taking remainders avoids the distribution classes, whose results vary between libraries.
  std::mt19937 rng(20240611);
  int plain = 0, tried = 0;
  for (const std::string& seed : seeds) {
    for (int n = 0; n < 20000; ++n) {
      std::string line = seed;
      // One to three edits; the emptiness test keeps the remainder below from dividing by zero.
      for (int k = 1 + static_cast<int>(rng() % 3); k > 0 && !line.empty(); --k) {
        const size_t at = rng() % line.size();
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0: line[at] = c; break;
          case 1: line.insert(line.begin() + static_cast<ptrdiff_t>(at), c); break;
          default: line.erase(at, 1); break;
        }
      }
      ++tried;
      auto r = readPlainRequest(line);
      if (!r) continue;
      ++plain;
      SCOPED_TRACE(line);
      expectSameAsParser(line, *r);
      // A failed ASSERT inside the helper leaves only the helper, so the loop has to stop itself
      // or it could report thousands of lines.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Both sides of the border were tried.
  EXPECT_GT(plain, tried / 20);
  // Of 40000 lines, more than 2000 and fewer than 20000 must be plain. A reader that refused
  // everything would otherwise pass without a single comparison.
  EXPECT_LT(plain, tried / 2);
}

TEST(EncodeResponse, MembersInOrderAndOmittedWhenEmpty) {
  struct Case {
    Response r;
    std::string want;
  };
  // The ids cover different branches of the encoder: 1 is written as a signed integer, 2.5 and "x"
  // go through the JSON writer, and null is dropped. An empty array is not null, so it stays as a
  // result, and a status of 0 is left out.
  Case cases[] = {
      {Response{}, R"({"jsonrpc":"2.0"})"},
      {resp(1, json{{"b", 1}, {"a", "x<y"}}), R"({"jsonrpc":"2.0","id":1,"result":{"a":"x<y","b":1}})"},
      {resp(2.5, nullptr, RPCError(CodeREST, "volume is busy", 409)),
       R"({"jsonrpc":"2.0","id":2.5,"error":{"code":-32000,"message":"volume is busy","status":409}})"},
      {resp("x", nullptr, RPCError(CodeParse, "not JSON: \"q\"\n")),
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32700,"message":"not JSON: \"q\"\n"}})"},
      {resp(nullptr, json::array(), std::nullopt, "mount.changed"), R"({"jsonrpc":"2.0","result":[],"event":"mount.changed"})"},
      {resp(nullptr, 1000000.0), R"({"jsonrpc":"2.0","result":1000000})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeResponse(c.r), c.want);
}

TEST(ToRPCError, CausesSurviveWrapping) {
  api::Error rest;
  rest.Status = 404;
  rest.Detail = "no such volume";
  rest.Path = "/v1/volumes/7";
  struct Case {
    sys::Error err;
    RPCError want;
  };
  // Where a typed cause is found, the message is the cause's own and the wrapping prefix is gone.
  // The last row has no such cause, so it becomes CodeInternal and keeps the whole text, "ctx: "
  // included.
  Case cases[] = {
      {rpcError(CodeNotSignedIn, "not signed in").wrap("auth"), RPCError(CodeNotSignedIn, "not signed in")},
      {sys::Error::typed(rest.text(), rest).wrap("volumes"), RPCError(CodeREST, "no such volume", 404)},
      {paramError("volumes.status needs volume_id").wrap("x"), RPCError(CodeInvalidParams, "volumes.status needs volume_id")},
      {localError("mount failed"), RPCError(CodeLocal, "mount failed")},
      {sys::Error("cannot reach http://x: refused").wrap("ctx"), RPCError(CodeInternal, "ctx: cannot reach http://x: refused")},
  };
  for (const auto& c : cases) {
    RPCError got = toRPCError(c.err);
    EXPECT_EQ(got.Code, c.want.Code) << c.err.text();
    EXPECT_EQ(got.Message, c.want.Message);
    EXPECT_EQ(got.Status, c.want.Status);
  }
}

}  // namespace
}  // namespace vorn::agent
