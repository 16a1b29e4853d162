#include "cli/internal/agent/rpc.hpp"

#include <gtest/gtest.h>

#include "cli/internal/api/client.hpp"

namespace vorn::agent {
namespace {

Response resp(json id, json result, std::optional<RPCError> err = std::nullopt, std::string event = "") {
  Response r;
  r.ID = std::move(id);
  r.Result = std::move(result);
  r.Error = std::move(err);
  r.Event = std::move(event);
  return r;
}

TEST(DecodeRequest, ShapesAndFailures) {
  struct Case {
    std::string line;
    bool ok;
    std::string method;  // when ok
    std::string messagePrefix;  // when not ok
  };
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
      // The reader stops at a NUL byte: what follows must not pass unread.
      {std::string(R"({"jsonrpc":"2.0","method":"m"})") + '\0' + "garbage", false, "",
       "not JSON: invalid character '\\x00' at byte 31"},
      {std::string("\0", 1), false, "", "not JSON: invalid character '\\x00' at byte 1"},
      {"\xEF\xBB\xBF" R"({"jsonrpc":"2.0","method":"m"})", false, "",
       "not JSON: invalid character '\u00ef' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    auto r = decodeRequest(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message);
    if (c.ok) {
      EXPECT_EQ(r->Method, c.method);
      EXPECT_TRUE(r->Params.is_object());
    } else {
      EXPECT_EQ(r.error().Code, CodeParse);
      EXPECT_TRUE(r.error().Message.starts_with(c.messagePrefix)) << r.error().Message;
      EXPECT_GT(r.error().Message.size(), std::string("not JSON: ").size());
    }
  }
}

TEST(DecodeRequest, InvalidUTF8IsReplacedNotRefused) {
  auto r = decodeRequest("{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"name\":\"a\xff\xfe" "b\"}}");
  ASSERT_TRUE(r) << r.error().Message;
  std::string name = r->Params["name"].get<std::string>();
  EXPECT_EQ(name.front(), 'a');
  EXPECT_EQ(name.back(), 'b');
  EXPECT_NE(name.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(DecodeRequest, IdsKeepTheirValue) {
  auto r = decodeRequest(R"({"jsonrpc":"2.0","id":9007199254740993,"method":"m"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(encodeResponse(resp(r->ID, nullptr)), R"({"jsonrpc":"2.0","id":9007199254740993})");
  r = decodeRequest(R"({"jsonrpc":"2.0","id":"abc","method":"m"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "abc");
}

TEST(EncodeResponse, MembersInOrderAndOmittedWhenEmpty) {
  struct Case {
    Response r;
    std::string want;
  };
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
