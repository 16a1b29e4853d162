#include "cli/internal/cmd/batch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/cmd/config/common.hpp"

namespace vorn::cmd {
namespace {

using Words = std::vector<std::string>;

TEST(SplitArgs, SplitsLikeASimpleShell) {
  struct Case {
    std::string line;
    Words want;
  };
  const Case cases[] = {
      {"volume list", {"volume", "list"}},
      {"  volume \t list  ", {"volume", "list"}},
      {R"(snapshot create "my vol" --label it\'s)", {"snapshot", "create", "my vol", "--label", "it's"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"(x "" y)", {"x", "", "y"}},
      {"''", {""}},
      {R"('a\b "c"')", {R"(a\b "c")"}},
      {R"("a\"b\\c\d")", {R"(a"b\cd)"}},
      {R"(a\ b)", {"a b"}},
      {"\\", {}},
      {"a \\", {"a"}},
      {"", {}},
      {"naïve 'ü x'", {"naïve", "ü x"}},
  };
  for (const auto& c : cases) {
    auto got = splitArgs(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.line;
  }
  for (std::string open : {"'abc", "\"abc", "a 'b c", R"("x\)"}) {
    auto got = splitArgs(open);
    ASSERT_FALSE(got) << open;
    EXPECT_EQ(got.error().text(), "unterminated quote");
  }
}

TEST(EchoedLine, HidesTheSecretsWrittenOnTheLine) {
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {"volume list --token tok-ann-1", "volume list --token (hidden)"},
      {"volume list --token=tok-ann-1 -o json", "volume list --token=(hidden) -o json"},
      {R"(volume list --token 'tok ann' --yes)", "volume list --token (hidden) --yes"},
      {R"(volume list --token "tok\"ann" x)", "volume list --token (hidden) x"},
      {R"(volume list --token to\k)", "volume list --token (hidden)"},
      // The secret quoted elsewhere on the line goes too; the word stays one.
      {R"(snapshot create docs --label "for tok-ann-1 only" --token tok-ann-1)",
       R"(snapshot create docs --label "for (hidden) only" --token (hidden))"},
      {"store probe --secret-key sk-1 --access-key ak-1", "store probe --secret-key (hidden) --access-key ak-1"},
      {"vorn config set token tok-2", "vorn config set token (hidden)"},
      {"account reclaim --key abcde-fghjk-mnpqr-stvwx-yz234",
       "account reclaim --key (hidden)"},
      {"account reclaim --key 'ABCDE FGHJK MNPQR STVWX YZ234'", "account reclaim --key (hidden)"},
      // A key file is no secret.
      {"export open 12 --key /home/ann/.vorn/vorn-docs.key", "export open 12 --key /home/ann/.vorn/vorn-docs.key"},
      // Nothing secret, or nothing read after "--": the line as written.
      {"volume   list  'a b'", "volume   list  'a b'"},
      {"volume list -- --token x", "volume list -- --token x"},
      {"volume list 'open", "volume list 'open"},
  };
  for (const auto& c : cases) EXPECT_EQ(echoedLine(c.line), c.want) << c.line;
}

TEST(InheritedGlobals, HandsDownWhatTheLineDoesNotSetItself) {
  app a;
  a.g.output = "table";
  EXPECT_EQ(inheritedGlobals(a, {"volume", "list"}), (Words{"--output", "table"}));

  a.g = {.profile = "lab", .apiBase = "http://h", .token = "t", .caCert = "ca.pem", .insecure = true,
         .output = "json", .quiet = true, .yes = true};
  EXPECT_EQ(inheritedGlobals(a, {"volume", "list"}),
            (Words{"--yes", "--quiet", "--output", "json", "--profile", "lab", "--api", "http://h", "--token", "t",
                   "--ca-cert", "ca.pem", "--insecure"}));

  struct Case {
    Words line;
    std::string dropped;
  };
  const Case cases[] = {
      {{"--yes=false"}, "--yes"},      {{"x", "-y"}, "--yes"},        {{"-q"}, "--quiet"},
      {{"--quiet=false"}, "--quiet"},  {{"-o", "plain"}, "--output"}, {{"-o=plain"}, "--output"},
      {{"--output=plain"}, "--output"}, {{"--profile=x"}, "--profile"}, {{"--api", "u"}, "--api"},
      {{"--token=u"}, "--token"},      {{"--ca-cert", "c"}, "--ca-cert"}, {{"--insecure=false"}, "--insecure"},
  };
  for (const auto& c : cases) {
    Words got = inheritedGlobals(a, c.line);
    EXPECT_THAT(got, ::testing::Not(::testing::Contains(c.dropped))) << c.line[0];
    EXPECT_EQ(got.size(), c.dropped == "--yes" || c.dropped == "--quiet" || c.dropped == "--insecure" ? 12u : 11u)
        << c.line[0];
  }
  // Combined or attached short flags are not recognised: the entry stays
  // (the line's own later value wins in the parser).
  EXPECT_THAT(inheritedGlobals(a, {"-ojson"}), ::testing::Contains("--output"));
  EXPECT_THAT(inheritedGlobals(a, {"-qy"}), ::testing::Contains("--yes"));
  // A prefix is not a spelling.
  EXPECT_THAT(inheritedGlobals(a, {"--yesterday"}), ::testing::Contains("--yes"));
}

TEST(MaskToken, NeverShowsMuchOfAToken) {
  EXPECT_EQ(maskToken(""), "(none)");
  EXPECT_EQ(maskToken("a"), "****");
  EXPECT_EQ(maskToken("0123456789"), "****");
  EXPECT_EQ(maskToken("0123456789a"), "01…");                  // 11 bytes: a quarter at most
  EXPECT_EQ(maskToken("0123456789abcdef"), "0123…");           // 16
  EXPECT_EQ(maskToken(std::string(39, 'x')), "xxxx…");
  std::string longTok = "vorn_tok_" + std::string(27, 'k') + "WXYZ";  // 40 bytes
  EXPECT_EQ(maskToken(longTok), "vorn_t…WXYZ");
}

}  // namespace
}  // namespace vorn::cmd
