/*
 * Checks the validators and normalisers against tables of values. A row holds the input and either
 * nothing, meaning it is accepted, or the exact message of the refusal. Status checks go through
 * expectStatus and the folding functions through runNorm; both also require an exitError with code
 * 2 behind a refusal. The messages are compared in full, so a change to any tested wording has to
 * be made here as well.
 */
#include "cli/internal/cmd/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {
namespace {

// One case: the value, and the exact message when it is refused (nullopt: accepted).
struct Case {
  std::string value;
  std::optional<std::string> refused;
};

// fn only labels the trace; the caller has already run the check and passes its outcome in got.
void expectStatus(const sys::Status& got, const Case& c, const char* fn) {
  SCOPED_TRACE(std::string(fn) + " of \"" + c.value + "\"");
  if (!c.refused) {
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return;
  }
  // ASSERT leaves this function only, so the caller's loop still goes on to the next row.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), *c.refused);
  const auto* ee = got.error().as<exitError>();
  // Has to stop here on null, because the next line reads through the pointer.
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->code, 2);
}

// Builds values of an exact length, used to test both sides of a size limit.
std::string rep(char c, size_t n) { return std::string(n, c); }

TEST(Validate, CheckName) {
  // Puts the value between quotes unescaped, so it suits only values that quoting leaves
  // unchanged. The rows with a tab or a newline spell out their escaped message instead.
  auto msg = [](std::string v) {
    return "volume name \"" + v + "\": letters, digits, - and _ only, 1 to 64 characters";
  };
  // An empty {} in the second place is nullopt, an accepted value. Lengths 64 and 65 stand on
  // either side of the limit, and the newline row shows that $ does not overlook a final line
  // break.
  std::vector<Case> cases = {
      {"backups", {}},
      {"a", {}},
      {rep('x', 64), {}},
      {"-leading-hyphen", {}},
      {"_under_", {}},
      {"Mixed-Case_09", {}},
      {rep('x', 65), msg(rep('x', 65))},
      {"", msg("")},
      {"with.dot", msg("with.dot")},
      {" space", msg(" space")},
      {"tab\there", "volume name \"tab\\there\": letters, digits, - and _ only, 1 to 64 characters"},
      {"name\n", "volume name \"name\\n\": letters, digits, - and _ only, 1 to 64 characters"},
      {"caf\xc3\xa9", msg("caf\xc3\xa9")},
  };
  for (const auto& c : cases) expectStatus(checkName("volume name", c.value), c, "checkName");
  // The label is the caller's.
  auto r = checkName("--as", "a b");
  // A second label shows that the start of the message comes from the argument and is not fixed in
  // the function.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "--as \"a b\": letters, digits, - and _ only, 1 to 64 characters");
}

TEST(Validate, CheckPromoteName) {
  auto msg = [](std::string v) {
    return "--name \"" + v + "\": a letter or digit, then letters, digits, - and _, up to 31 characters";
  };
  // "a" plus 30 letters is the longest accepted name, 31 characters; one more is refused. Unlike
  // in checkName, a leading _ or - is refused.
  std::vector<Case> cases = {
      {"hub1", {}},
      {"a" + rep('b', 30), {}},
      {"9-x_y", {}},
      {"a" + rep('b', 31), msg("a" + rep('b', 31))},
      {"_hub", msg("_hub")},
      {"-hub", msg("-hub")},
      {"", msg("")},
  };
  for (const auto& c : cases) expectStatus(checkPromoteName(c.value), c, "checkPromoteName");
}

TEST(Validate, CheckID) {
  auto msg = [](std::string v) { return "vorn recovery delete wants a numeric id, not \"" + v + "\" (list them first)"; };
  // 18 digits pass and 19 fail. The row " 12" shows that an id is not trimmed before the test.
  std::vector<Case> cases = {
      {"1", {}},
      {"123456789012345678", {}},
      {"0", msg("0")},
      {"012", msg("012")},
      {"-5", msg("-5")},
      {"1234567890123456789", msg("1234567890123456789")},
      {"12a", msg("12a")},
      {"", msg("")},
      {" 12", msg(" 12")},
  };
  for (const auto& c : cases) expectStatus(checkID("vorn recovery delete", c.value), c, "checkID");
}

TEST(Validate, CheckLabel) {
  auto msg = [](std::string v) {
    return "--label \"" + v + "\": letters, digits, space, . _ and - only, up to 128 characters";
  };
  // The empty label is accepted, unlike an empty name. A blank is allowed but a tab is not, so the
  // class holds the space itself and not white space in general.
  std::vector<Case> cases = {
      {"", {}},
      {"laptop of Ann_2.0 - office", {}},
      {rep('l', 128), {}},
      {rep('l', 129), msg(rep('l', 129))},
      {"tab\there", "--label \"tab\\there\": letters, digits, space, . _ and - only, up to 128 characters"},
      {"a/b", msg("a/b")},
  };
  for (const auto& c : cases) expectStatus(checkLabel(c.value), c, "checkLabel");
}

TEST(Validate, CheckPolicy) {
  auto msg = [](std::string v) {
    return "policy \"" + v +
           "\": six comma-separated numbers, e.g. 30,36,14,8,12,3 (see `vorn history set --help`)";
  };
  // Five and seven numbers fail on either side of the required six. The other refusals cover a
  // blank after a comma, a minus sign, a point without digits after it and an empty place.
  std::vector<Case> cases = {
      {"30,36,14,8,12,3", {}},
      {"1.5,36,14,8,12,3", {}},
      {"0,0,0,0,0,0.25", {}},
      {"30,36,14,8,12", msg("30,36,14,8,12")},
      {"30,36,14,8,12,3,1", msg("30,36,14,8,12,3,1")},
      {"30, 36,14,8,12,3", msg("30, 36,14,8,12,3")},
      {"-30,36,14,8,12,3", msg("-30,36,14,8,12,3")},
      {"30,36,14,8,12,3.", msg("30,36,14,8,12,3.")},
      {"30,,14,8,12,3", msg("30,,14,8,12,3")},
  };
  for (const auto& c : cases) expectStatus(checkPolicy(c.value), c, "checkPolicy");
}

TEST(Validate, CheckEmail) {
  auto msg = [](std::string v) { return "\"" + v + "\" does not look like an email address"; };
  // The row with bytes outside ASCII passes, as the pattern excludes only @ and white space. Of
  // the refusals, two have a second @, one a blank, and three lack a dot with text on both sides.
  std::vector<Case> cases = {
      {"ann@example.com", {}},
      {"a.b+c@sub.example.co", {}},
      {"ann@ex\xc3\xa4mple.com", {}},
      {"ann@@example.com", msg("ann@@example.com")},
      {"a@b@example.com", msg("a@b@example.com")},
      {"ann smith@example.com", msg("ann smith@example.com")},
      {"ann@example", msg("ann@example")},
      {"ann@.com", msg("ann@.com")},
      {"ann@example.", msg("ann@example.")},
      {"", msg("")},
  };
  for (const auto& c : cases) expectStatus(checkEmail(c.value), c, "checkEmail");
}

TEST(Validate, CheckHostAddress) {
  auto msg = [](std::string v) { return "--address \"" + v + "\": a hostname or IP address"; };
  // One letter plus 252 makes 253 characters, the longest address accepted; the table adds a
  // single character to go over it.
  std::string long253 = "h" + rep('a', 252);
  // "fd00::1" passes while "::1" and "[fd00::1]" fail, since the first character must be a letter
  // or digit. "hub..example.com" fits the pattern and is refused by the separate search for a
  // double dot.
  std::vector<Case> cases = {
      {"hub-1.example.com", {}},
      {"10.0.0.7", {}},
      {"fd00::1", {}},
      {long253, {}},
      {long253 + "a", msg(long253 + "a")},
      {"hub..example.com", msg("hub..example.com")},
      {"::1", msg("::1")},
      {"[fd00::1]", msg("[fd00::1]")},
      {"-hub", msg("-hub")},
      {".hub", msg(".hub")},
      {"", msg("")},
      {"hub_1", msg("hub_1")},
  };
  for (const auto& c : cases) expectStatus(checkHostAddress(c.value), c, "checkHostAddress");
}

TEST(Validate, CheckTimestamp) {
  auto msg = [](std::string v) {
    return "cannot read time \"" + v +
           "\": use an ISO-8601 UTC timestamp like 2026-09-20T08:00:00Z, or an offset back from now like 90s, "
           "45m, 6h, 2d";
  };
  // Month 13 and hour 99 are accepted on purpose in this table: only the form is tested. An offset
  // needs a whole number and one of s, m, h or d, so "2w" and "1.5h" fail, and a timestamp must
  // end in Z.
  std::vector<Case> cases = {
      {"2026-09-20T08:00:00Z", {}},
      {"2026-09-20T08:00:00.123456Z", {}},
      {"90s", {}},
      {"0d", {}},
      {"2026-13-20T99:00:00Z", {}},
      {"2026-09-20T08:00:00", msg("2026-09-20T08:00:00")},
      {"2026-09-20 08:00:00Z", msg("2026-09-20 08:00:00Z")},
      {"2026-09-20T08:00:00+02:00", msg("2026-09-20T08:00:00+02:00")},
      {"2w", msg("2w")},
      {"1.5h", msg("1.5h")},
      {"2026-09-20T08:00:00Z\n", "cannot read time \"2026-09-20T08:00:00Z\\n\": use an ISO-8601 UTC timestamp "
                                 "like 2026-09-20T08:00:00Z, or an offset back from now like 90s, 45m, 6h, 2d"},
      {"", msg("")},
  };
  for (const auto& c : cases) expectStatus(checkTimestamp(c.value), c, "checkTimestamp");
}

TEST(Validate, CheckSince) {
  auto msg = [](std::string v) {
    return "--since \"" + v + "\": use an offset like 90m, 24h, 7d, or an ISO-8601 UTC timestamp";
  };
  // "2026-09-20T" and "2026-09-20Tanything" pass because the date form is tested only up to the T.
  // The offset form is tested to its end, so the blank in "24h " is enough to refuse it.
  std::vector<Case> cases = {
      {"24h", {}},
      {"2026-09-20T", {}},
      {"2026-09-20T08:00:00+02:00", {}},
      {"2026-09-20Tanything", {}},
      {"", msg("")},
      {"yesterday", msg("yesterday")},
      {"2026-09-20", msg("2026-09-20")},
      {"24h ", msg("24h ")},
  };
  for (const auto& c : cases) expectStatus(checkSince(c.value), c, "checkSince");
}

TEST(Validate, CheckCleanupNames) {
  // Empty pieces are skipped, so an empty list and one of commas and blanks both pass. Blanks and
  // tabs around a name are trimmed, which is why the message for " -beta " shows "-beta". The last
  // row has 65 characters, one over the limit.
  std::vector<Case> cases = {
      {"", {}},
      {" alpha , beta,,gamma ", {}},
      {", ,", {}},
      {"alpha\t,\tbeta", {}},
      {"alpha, -beta ,gamma",
       "--names: \"-beta\" is not a volume name (a letter or digit, then letters, digits, - and _)"},
      {"alpha,b.c", "--names: \"b.c\" is not a volume name (a letter or digit, then letters, digits, - and _)"},
      {"x" + rep('y', 64), "--names: \"x" + rep('y', 64) +
                               "\" is not a volume name (a letter or digit, then letters, digits, - and _)"},
  };
  for (const auto& c : cases) expectStatus(checkCleanupNames(c.value), c, "checkCleanupNames");
}

// A normaliser case: the value, the normalised result, or the exact refusal.
struct NormCase {
  std::string value;
  // Not looked at when refused is set; those rows leave it empty.
  std::string want;           // when accepted
  std::optional<std::string> refused;
};

// Takes the function itself, not an outcome, and calls it for each row. The ASSERTs return from
// this function, so a row that is accepted or refused against expectation ends the whole table; a
// wrong text is only recorded and the loop goes on.
void runNorm(const std::function<sys::Result<std::string>(std::string_view)>& fn, const char* name,
             const std::vector<NormCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name) + " of \"" + c.value + "\"");
    auto got = fn(c.value);
    if (c.refused) {
      // On failure this prints the value that was accepted by mistake.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), *c.refused);
      ASSERT_NE(got.error().as<exitError>(), nullptr);
      EXPECT_EQ(got.error().as<exitError>()->code, 2);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Validate, CheckPresentation) {
  auto msg = [](std::string v) { return "--type \"" + v + "\": use nfs, smb, iscsi, none or nfs+smb"; };
  // The no-break space in front of smb is trimmed like an ordinary blank. In the last row the
  // message keeps the blanks and capitals, as a refusal quotes the value from before folding.
  runNorm(checkPresentation, "checkPresentation",
          {
              {"  NFS ", "nfs", {}},
              {"NFS+SMB", "nfs+smb", {}},
              {"iscsi", "iscsi", {}},
              {"None", "none", {}},
              {"\xc2\xa0smb\t", "smb", {}},
              {"\xC4\xB0SCS\xC4\xB0", "iscsi", {}},  // capital I with dot above folds to i
              {"smb+nfs", "", msg("smb+nfs")},
              {"", "", msg("")},
              {" SMB+NFS ", "", msg(" SMB+NFS ")},
          });
}

TEST(Validate, ParseEncryption) {
  auto msg = [](std::string v) { return "--encryption \"" + v + "\": use customer (a key only you hold) or none"; };
  // The literal with the KELVIN SIGN is split in two because E is a hexadecimal digit: written
  // together, it would be read as part of the escape before it. An empty want in an accepted row
  // is the result for no encryption, not a missing value.
  runNorm(parseEncryption, "parseEncryption",
          {
              {"Customer-Key", "customer", {}},
              {"customer", "customer", {}},
              {"CUSTOMERKEY", "customer", {}},
              {" customer_key ", "customer", {}},
              {"NONE", "", {}},
              {"off", "", {}},
              {"no", "", {}},
              {"plain", "", {}},
              {"", "", {}},
              {"   ", "", {}},
              {"CUSTOMER\xE2\x84\xAA" "EY", "customer", {}},  // KELVIN SIGN folds to k
              {"yes", "", msg("yes")},
              {"custom\xC3\xA9r", "", msg("custom\xC3\xA9r")},
          });
}

TEST(Validate, HostOS) {
  auto msg = [](std::string v) { return "--os \"" + v + "\": use linux, macos or windows"; };
  runNorm(hostOS, "hostOS",
          {
              {"", "macos", {}},
              {"DarWin", "macos", {}},
              {"osx", "macos", {}},
              {"mac", "macos", {}},
              {" WIN ", "windows", {}},
              {"Windows", "windows", {}},
              {"linux", "linux", {}},
              {"L\xC4\xB0NUX", "linux", {}},
              {"W\xC4\xB0N", "windows", {}},
              {"ubuntu", "", msg("ubuntu")},
              {"\xEF\xBC\xAC\xEF\xBC\xA9\xEF\xBC\xAE\xEF\xBC\xB5\xEF\xBC\xB8", "",
               msg("\xEF\xBC\xAC\xEF\xBC\xA9\xEF\xBC\xAE\xEF\xBC\xB5\xEF\xBC\xB8")},
          });
}

TEST(Validate, NormaliseRecoveryKey) {
  // One fixed text serves all refusals, because the message does not contain the key.
  const std::string msg =
      "--key must be the recovery key shown when the account was closed: 25 letters and digits, usually written "
      "XXXXX-XXXXX-XXXXX-XXXXX-XXXXX";
  // The accepted rows show dashes, blanks and a final newline being removed. Among the refusals,
  // six end in a character the key alphabet lacks (0, 1, i, l, o, u), then come keys of 24 and 26
  // characters and an empty one.
  runNorm(normaliseRecoveryKey, "normaliseRecoveryKey",
          {
              {"abcde-fghjk-mnpqr-stvwx-yz234", "ABCDEFGHJKMNPQRSTVWXYZ234", {}},
              {" abcde fghjk mnpqr stvwx yz234\n", "ABCDEFGHJKMNPQRSTVWXYZ234", {}},
              {"56789-ABCDE-FGHJK-MNPQR-STVWX", "56789ABCDEFGHJKMNPQRSTVWX", {}},
              {"abcde-fghjk-mnpqr-\xC5\xBFtvwx-yz234", "ABCDEFGHJKMNPQRSTVWXYZ234", {}},  // long s folds to S
              {"abcde-fghjk-mnpqr-stvwx-yz230", "", msg},
              {"abcde-fghjk-mnpqr-stvwx-yz231", "", msg},
              {"abcde-fghjk-mnpqr-stvwx-yz23i", "", msg},
              {"abcde-fghjk-mnpqr-stvwx-yz23l", "", msg},
              {"abcde-fghjk-mnpqr-stvwx-yz23o", "", msg},
              {"abcde-fghjk-mnpqr-stvwx-yz23u", "", msg},
              {"abcde-fghjk-mnpqr-stvwx-yz23", "", msg},
              {"abcde-fghjk-mnpqr-stvwx-yz2345", "", msg},
              {"", "", msg},
          });
}

TEST(Validate, CheckProvider) {
  // Starts with the quote that closes the value, so a row only adds the flag name, the opening
  // quote and the value in front.
  const std::string tail = "\": use aws, wasabi, minio, weka, other";
  std::vector<Case> cases = {
      {"aws", {}}, {"wasabi", {}}, {"minio", {}}, {"weka", {}}, {"other", {}},
      {"AWS", "--provider \"AWS" + tail},
      {" aws", "--provider \" aws" + tail},
      {"", "--provider \"" + tail},
  };
  for (const auto& c : cases) expectStatus(checkProvider(c.value), c, "checkProvider");
}

TEST(Validate, CheckStore) {
  // Holds the arguments of checkStore in their order, so a row reads like a call.
  struct StoreCase {
    std::string name, provider, endpoint, bucket, region;
    bool needName;
    std::optional<std::string> refused;
  };
  const std::string ok = "https://s3.example.com";
  // Rows with several bad settings fix the order of the tests. With everything empty, the provider
  // is reported when no name is needed and the name when one is; "-lab" is reported although its
  // bucket "b" is too short as well. The bucket rows use 2 and 64 characters, just outside the
  // limits.
  std::vector<StoreCase> cases = {
      {"lab", "minio", ok, "my-bucket", "us-east-1", true, {}},
      {"", "aws", ok, "bkt.with.dots", "eu-west-3", false, {}},
      {"", "", "", "", "", false, "--provider \"\": use aws, wasabi, minio, weka, other"},
      {"", "", "", "", "", true,
       "--name \"\": a letter or digit, then letters, digits, - and _, up to 64 characters"},
      {"-lab", "aws", ok, "b", "r", true,
       "--name \"-lab\": a letter or digit, then letters, digits, - and _, up to 64 characters"},
      {"lab", "aws", "", "bkt", "r", true, "--endpoint is required (the S3 endpoint URL)"},
      {"lab", "aws", "s3.example.com", "bkt", "r", true,
       "--endpoint \"s3.example.com\": must be a full http:// or https:// URL"},
      {"lab", "aws", "ftp://s3.example.com", "bkt", "r", true,
       "--endpoint \"ftp://s3.example.com\": must be a full http:// or https:// URL"},
      {"lab", "aws", ok, "", "r", true, "--bucket is required"},
      {"lab", "aws", ok, "ab", "r", true,
       "--bucket \"ab\": lower-case letters, digits, . and -, 3 to 63 characters"},
      {"lab", "aws", ok, "Bucket", "r", true,
       "--bucket \"Bucket\": lower-case letters, digits, . and -, 3 to 63 characters"},
      {"lab", "aws", ok, "a" + rep('b', 63), "r", true,
       "--bucket \"a" + rep('b', 63) + "\": lower-case letters, digits, . and -, 3 to 63 characters"},
      {"lab", "aws", ok, "bkt", "", true, "--region \"\" looks wrong"},
      {"lab", "aws", ok, "bkt", "us east", true, "--region \"us east\" looks wrong"},
  };
  for (const auto& c : cases) {
    // expectStatus wants a single value, so the five settings are joined with | to identify the
    // row in a failure trace. The joined text is never passed to checkStore.
    Case view{c.name + "|" + c.provider + "|" + c.endpoint + "|" + c.bucket + "|" + c.region, c.refused};
    expectStatus(checkStore(c.name, c.provider, c.endpoint, c.bucket, c.region, c.needName), view, "checkStore");
  }
}

TEST(Validate, Seg) {
  struct SegCase {
    std::string in, want;
  };
  // A slash becomes %2F, so a value cannot turn into two segments, while : @ $ & + = stay as they
  // are. Text outside ASCII is encoded byte by byte, é giving %C3%A9. The row with a NUL passes
  // its length of 5, because a plain literal would end at that byte.
  std::vector<SegCase> cases = {
      {"a b/c", "a%20b%2Fc"},
      {"user:pass@Host2", "user:pass@Host2"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"$&+:=@", "$&+:=@"},
      {";,?%#", "%3B%2C%3F%25%23"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"", ""},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(seg(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorn::cmd
