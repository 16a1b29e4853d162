/*
 * Drives the printer against a captured stream and compares what was written with exact text, in
 * the table, plain and JSON formats. A typical case builds an Out, calls print methods on it,
 * asserts that their status is good and reads the stream back. The earlier groups fix layout,
 * escaping and what quiet silences; the later ones fix which values of an answer are withheld, as
 * decided by the secrets object handed to the printer when it is built. The free functions that
 * parse a format name, turn JSON values into text or write raw bytes are tested directly. Two
 * tests write to /dev/full, so they need a system that has that device.
 */
#include "cli/internal/output/printer.hpp"

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "tests/support/scoped.hpp"

namespace vorn::output {
namespace {

using nlohmann::json;

using testsupport::Capture;

// The order of the members matters: cap is built first, so its file exists when p takes it, and it
// is destroyed last, so p never outlives the stream it writes to.
struct Out {
  Capture cap;
  Printer p;
  // shown names the members that a command displays on purpose, and own holds secrets that the
  // invocation itself brought along. With both left empty, withholding rests on the names and the
  // answer alone.
  explicit Out(Format f, bool quiet = false, const std::vector<std::string>& shown = {},
               std::vector<std::string> own = {})
      : p{cap.file(), f, quiet, std::make_shared<text::Secrets>(shown, std::move(own))} {}
  // Reading does not use up the capture: tests call this twice in a row, or after several prints,
  // and get everything written so far.
  std::string text() { return cap.text(); }
};

// The name is matched in any case but not trimmed, so " json" is refused, and an empty name means
// the table. The error quotes the input as it was typed, which is why both "xml" and "Xml" are
// tried: a message built from a lowered copy would fail on the second.
TEST(Parse, Formats) {
  struct C {
    std::string in;
    std::optional<Format> want;
  };
  for (const auto& c : std::vector<C>{{"", Format::Table},
                                      {"table", Format::Table},
                                      {"Table", Format::Table},
                                      {"JSON", Format::JSON},
                                      {"json", Format::JSON},
                                      {"pLaIn", Format::Plain},
                                      {"xml", std::nullopt},
                                      {" json", std::nullopt},
                                      {"Xml", std::nullopt}}) {
    auto f = Parse(c.in);
    if (c.want) {
      ASSERT_TRUE(f) << c.in;
      EXPECT_EQ(*f, *c.want);
    } else {
      ASSERT_FALSE(f) << c.in;
      EXPECT_EQ(f.error().text(), "unknown output format \"" + c.in + "\" (table, json, plain)");
    }
  }
}

// A column is as wide as its longest cell, header included, plus two spaces: "backups" is 7 wide,
// so "NAME" is padded to 9. The last column gets no padding, and a row without cells still prints
// an empty line here, unlike in plain form.
TEST(PrintTable, TableAlignsUnderUpperCaseHeaders) {
  Out o(Format::Table);
  ASSERT_TRUE(o.p.PrintTable({"name", "size"}, {{"backups", "1.0 GB"}, {"b", "2"}, {}}));
  EXPECT_EQ(o.text(),
            "NAME     SIZE\n"
            "backups  1.0 GB\n"
            "b        2\n"
            "\n");
}

// The accented cell is 5 bytes but 3 code points, so it takes 3 spaces to reach the column's width
// of 4 plus 2. Counting bytes would make the column 5 wide and shift all three lines.
TEST(PrintTable, TableCountsCodePoints) {
  Out o(Format::Table);
  ASSERT_TRUE(o.p.PrintTable({"a", "b"}, {{"\xc3\xa9t\xc3\xa9", "x"}, {"abcd", "y"}}));
  EXPECT_EQ(o.text(),
            "A     B\n"
            "\xc3\xa9t\xc3\xa9   x\n"
            "abcd  y\n");
}

// Plain form is meant for line-based tools: cells are joined by tabs, a row without cells is
// dropped and a cell beyond the header's columns is kept.
TEST(PrintTable, PlainSkipsHeaderAndEmptyRows) {
  Out o(Format::Plain);
  ASSERT_TRUE(o.p.PrintTable({"name", "size"}, {{"a", "1"}, {}, {"b", "2", "extra"}}));
  EXPECT_EQ(o.text(), "a\t1\nb\t2\textra\n");
}

TEST(PrintTable, TextFromTheServiceIsEscapedExceptInJSON) {
  // A tab would split a plain cell in two, the escape byte starts a colour sequence, and 0xff can
  // never occur in valid UTF-8.
  const std::string name = "x\ty\x1b[31m\xff";
  {
    Out o(Format::Table);
    ASSERT_TRUE(o.p.PrintTable({"name", "id"}, {{name, "1"}}));
    EXPECT_EQ(o.text().find('\x1b'), std::string::npos);
    // The leading newline ties the match to the start of the row below the header, and the two
    // spaces show that the gap between columns survives the longer, escaped text.
    EXPECT_NE(o.text().find("\nx\\ty\\x1b[31m\\xff  1\n"), std::string::npos) << o.text();
  }
  {
    Out o(Format::Plain);
    ASSERT_TRUE(o.p.PrintTable({"name", "id"}, {{name, "1"}}));
    EXPECT_EQ(o.text(), "x\\ty\\x1b[31m\\xff\t1\n");
  }
  {
    Out o(Format::Plain);
    // Keys are escaped as well as values. A raw newline in the key would turn one record into two
    // lines.
    ASSERT_TRUE(o.p.PrintKV({{"name", name}, {"k\n", "v"}}));
    EXPECT_EQ(o.text(), "name\tx\\ty\\x1b[31m\\xff\nk\\n\tv\n");
  }
  {
    Out o(Format::Table);
    ASSERT_TRUE(o.p.PrintKV({{"name", name}}));
    EXPECT_EQ(o.text(), "name: x\\ty\\x1b[31m\\xff\n");
  }
  {
    Out o(Format::JSON);
    // JSON brings its own escapes, so the text must reach it unchanged; escaping it first would
    // double each backslash. The 0xff byte is not in this input, as the JSON library's dump throws
    // on invalid UTF-8 unless told otherwise.
    ASSERT_TRUE(o.p.PrintTable({"name"}, {{"x\ty\x1b[31m"}}));
    EXPECT_EQ(o.text(), "[\n  {\n    \"name\": \"x\\ty\\u001b[31m\"\n  }\n]\n");
  }
}

// Success lines, notices and texts carry the service's words too: nothing in
// them may retitle or clear the terminal, or overwrite what came before.
TEST(PrintText, DoneAndNoticeEscapeTextFromTheService) {
  // Holds a sequence that sets the terminal's title, ended by a bell, then one that clears the
  // screen, then a byte that is not UTF-8.
  const std::string name = "a\x1b]0;owned\x07\x1b[2J\xff";
  const std::string shown = "a\\x1b]0;owned\\a\\x1b[2J\\xff";
  for (Format f : {Format::Table, Format::Plain}) {
    Out o(f);
    ASSERT_TRUE(o.p.Done(json{{"name", name}}, "deleted {}", name));
    // The newline belongs to the format string and stays a line break, while the tab belongs to an
    // argument and is escaped. Only the arguments are treated as foreign text.
    o.p.Notice("waiting for {}\nthen {}", name, "b\tc");
    // A text of several lines keeps its newlines and tabs, or its layout would be lost, but a
    // carriage return is escaped: left raw, it would let the "ok" part be drawn over the "FAIL"
    // part.
    ASSERT_TRUE(o.p.PrintText("  FAIL check access denied\r  ok   check accepted\n\tindented " + name + "\n"));
    EXPECT_EQ(o.text(), "deleted " + shown + "\n" + "waiting for " + shown + "\nthen b\\tc\n" +
                            "  FAIL check access denied\\r  ok   check accepted\n\tindented " + shown + "\n");
  }
  Out o(Format::JSON);
  // The first 12 bytes end with the second escape byte, which leaves out the invalid 0xff. In
  // JSON, Done prints its result instead of the message, and the Notice below leaves no trace in
  // the expected text.
  ASSERT_TRUE(o.p.Done(json{{"name", name.substr(0, 12)}}, "deleted {}", name));
  o.p.Notice("waiting for {}", name);
  ASSERT_TRUE(o.p.PrintText(name.substr(0, 12)));
  EXPECT_EQ(o.text(), "{\n  \"name\": \"a\\u001b]0;owned\\u0007\\u001b\"\n}\n"
                      "{\n  \"output\": \"a\\u001b]0;owned\\u0007\\u001b\"\n}\n");
}

TEST(PrintTable, JSONFromRowsOrRaw) {
  {
    Out o(Format::JSON);
    // Each row becomes an object keyed by the headers. The members come out sorted, "a" before
    // "b"; the third cell has no header and is dropped; the short second row simply lacks "a".
    ASSERT_TRUE(o.p.PrintTable({"b", "a"}, {{"1", "2", "3"}, {"x"}}));
    EXPECT_EQ(o.text(), "[\n  {\n    \"a\": \"2\",\n    \"b\": \"1\"\n  },\n  {\n    \"b\": \"x\"\n  }\n]\n");
  }
  {
    Out o(Format::JSON);
    // No rows still give an empty array, so a reader of the output has something to parse.
    ASSERT_TRUE(o.p.PrintTable({"a"}, {}));
    EXPECT_EQ(o.text(), "[]\n");
  }
  {
    Out o(Format::JSON);
    json raw = json::parse(R"([{"z":1,"a":"a<b&c>"}])");
    ASSERT_TRUE(o.p.PrintTable({"a"}, {{"ignored"}}, raw));
    EXPECT_EQ(o.text(), "[\n  {\n    \"a\": \"a<b&c>\",\n    \"z\": 1\n  }\n]\n");
  }
  {
    // A null raw value counts as none.
    Out o(Format::JSON);
    json raw;
    ASSERT_TRUE(o.p.PrintTable({"a"}, {{"1"}}, raw));
    EXPECT_EQ(o.text(), "[\n  {\n    \"a\": \"1\"\n  }\n]\n");
  }
}

TEST(PrintKV, ThreeForms) {
  // The repeated "name" shows how the forms differ: plain prints both pairs in order, while a JSON
  // object can hold one, and the later value wins.
  std::vector<KV> pairs = {{"name", "backups"}, {"size", "1.0 GB"}, {"name", "later"}};
  {
    Out o(Format::Table);
    // The colon follows the key directly and the padding comes after it: "encryption:" is 11 wide,
    // so "name:" is filled up to 12 before its value.
    ASSERT_TRUE(o.p.PrintKV({{"name", "backups"}, {"encryption", "on"}}));
    EXPECT_EQ(o.text(), "name:       backups\nencryption: on\n");
  }
  {
    Out o(Format::Plain);
    ASSERT_TRUE(o.p.PrintKV(pairs));
    EXPECT_EQ(o.text(), "name\tbackups\nsize\t1.0 GB\nname\tlater\n");
  }
  {
    Out o(Format::JSON);
    ASSERT_TRUE(o.p.PrintKV(pairs));
    EXPECT_EQ(o.text(), "{\n  \"name\": \"later\",\n  \"size\": \"1.0 GB\"\n}\n");
  }
  {
    Out o(Format::JSON, true);  // quiet does not silence results
    // An ordered record keeps "version" ahead of "commit"; a plain json object would sort them the
    // other way round. As with tables, the record given replaces the pairs.
    nlohmann::ordered_json rec;
    rec["version"] = "1.0";
    rec["commit"] = "abc";
    ASSERT_TRUE(o.p.PrintKV(pairs, rec));
    EXPECT_EQ(o.text(), "{\n  \"version\": \"1.0\",\n  \"commit\": \"abc\"\n}\n");
  }
}

// Trailing newlines shrink to one, and a text that is empty or made of newlines alone writes
// nothing. JSON leaves the newline inside the string, since there it is data and not layout.
TEST(PrintText, TrailingNewlines) {
  {
    Out o(Format::Table);
    ASSERT_TRUE(o.p.PrintText("hello\n\n\n"));
    ASSERT_TRUE(o.p.PrintText(""));
    ASSERT_TRUE(o.p.PrintText("\n\n"));
    EXPECT_EQ(o.text(), "hello\n");
  }
  {
    Out o(Format::JSON);
    ASSERT_TRUE(o.p.PrintText("a<b\n"));
    EXPECT_EQ(o.text(), "{\n  \"output\": \"a<b\\n\"\n}\n");
  }
}

// Quiet drops the message meant for people but not the JSON document, as the fifth row shows. With
// no result to print, JSON falls back to {"ok": true}, so a script gets a document either way.
TEST(Done, ByFormatAndQuiet) {
  json result = {{"id", 7}};
  struct C {
    Format f;
    bool quiet;
    bool withResult;
    std::string want;
  };
  for (const auto& c : std::vector<C>{
           {Format::Table, false, true, "deleted \"a\" (7)\n"},
           {Format::Plain, false, false, "deleted \"a\" (7)\n"},
           {Format::Table, true, true, ""},
           {Format::JSON, false, true, "{\n  \"id\": 7\n}\n"},
           {Format::JSON, true, true, "{\n  \"id\": 7\n}\n"},
           {Format::JSON, true, false, "{\n  \"ok\": true\n}\n"},
       }) {
    Out o(c.f, c.quiet);
    if (c.withResult)
      ASSERT_TRUE(o.p.Done(result, "deleted {} ({})", "\"a\"", 7));
    else
      ASSERT_TRUE(o.p.Done({}, "deleted {} ({})", "\"a\"", 7));
    EXPECT_EQ(o.text(), c.want);
  }
}

// JSON gets no notices even when quiet is off, because a line of words between documents would
// make the output unparseable.
TEST(Notice, OnlyForPeople) {
  for (auto [f, quiet, want] : std::vector<std::tuple<Format, bool, std::string>>{
           {Format::Table, false, "waiting 3\n"},
           {Format::Plain, false, "waiting 3\n"},
           {Format::Table, true, ""},
           {Format::JSON, false, ""}}) {
    Out o(f, quiet);
    o.p.Notice("waiting {}", 3);
    EXPECT_EQ(o.text(), want);
  }
}

TEST(PrintJSON, NoneAndWriteErrors) {
  Out o(Format::JSON);
  // An empty value is printed as null, which is still a valid document.
  ASSERT_TRUE(o.p.PrintJSON({}));
  EXPECT_EQ(o.text(), "null\n");

  // Each write to this device fails as if the disk were full. A stdio stream usually buffers, so a
  // few bytes fail only when flushed: the print methods have to push their bytes out before they
  // return, or the error would go unseen.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  for (Format f : {Format::Table, Format::Plain, Format::JSON}) {
    Printer p{full, f, false};
    EXPECT_FALSE(p.PrintTable({"a"}, {{"1"}})) << formatName(f);
    EXPECT_FALSE(p.PrintKV({{"a", "1"}})) << formatName(f);
    EXPECT_FALSE(p.PrintText("x")) << formatName(f);
  }
  std::fclose(full);
}

// Write goes around all that the printer does: no escaping, no trimming and no newline added, so a
// prompt can leave the cursor on its own line. Writing an empty string succeeds and leaves the
// stream as it was.
TEST(Write, RawBytesWhateverTheFormatAndTheWriteError) {
  Capture cap;
  const std::string raw = "\x1b[2J\x1b[Hvorn: a\tb\nno newline at the end [y/N] \xff";
  ASSERT_TRUE(Write(cap.file(), raw));
  ASSERT_TRUE(Write(cap.file(), ""));
  EXPECT_EQ(cap.text(), raw);

  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // The words after "write: " are the C library's text for a full device, so this comparison
  // depends on the platform and its language setting.
  auto st = Write(full, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write: No space left on device");
  std::fclose(full);
}

// Null gives an empty text, arrays are joined with commas and objects become compact JSON with
// sorted keys. Nesting is flattened: in [[1,2],null] the inner array gives "1,2" and the null
// gives nothing, hence "1,2,". The 17-digit integer is above 2^53 and is odd, so a detour through
// a double would change its last digit.
TEST(Str, Values) {
  struct C {
    std::string in;
    std::string want;
  };
  for (const auto& c : std::vector<C>{
           {"null", ""},
           {"true", "yes"},
           {"false", "no"},
           {"42", "42"},
           {"42.0", "42"},
           {"-0.0", "0"},
           {"0.5", "0.5"},
           {"0.25", "0.25"},
           {"1e21", "1e+21"},
           {"12345678901234567", "12345678901234567"},
           {"\"text\"", "text"},
           {"[1, \"a\", true]", "1,a,yes"},
           {"[]", ""},
           {"[[1,2],null]", "1,2,"},
           {"{\"b\":1,\"a\":\"x<y\"}", "{\"a\":\"x<y\",\"b\":1}"},
       }) {
    EXPECT_EQ(Str(json::parse(c.in)), c.want) << c.in;
  }
}

// Units step by 1000 and the unit is chosen before rounding: 999999 is 999.999 kB, which prints as
// "1000.0 kB" and not as "1.0 MB". Below 1000 the fraction is cut, so 999.9 gives "999 B". PB is
// the last unit, so 2.5e18 stays at 2500.0 PB. A string passes through unchanged.
TEST(Bytes, DecimalUnits) {
  struct C {
    std::string in;
    std::string want;
  };
  for (const auto& c : std::vector<C>{
           {"0", "0 B"},
           {"999", "999 B"},
           {"999.9", "999 B"},
           {"-5", "-5 B"},
           {"1000", "1.0 kB"},
           {"999999", "1000.0 kB"},
           {"1536000", "1.5 MB"},
           {"1e9", "1.0 GB"},
           {"1e12", "1.0 TB"},
           {"1e15", "1.0 PB"},
           {"2.5e18", "2500.0 PB"},
           {"\"12 GB\"", "12 GB"},
           {"null", ""},
       }) {
    EXPECT_EQ(Bytes(json::parse(c.in)), c.want) << c.in;
  }
}

// ---------------------------------------------------------------- credentials

// A reply of a store and a new token, as the service answers them.
json replyWithSecrets() {
  // The secrets sit at the top level, in a nested object, in an array of strings and in a record
  // inside an array. access_key_id and token_id have names close to those of credentials but only
  // identify them, so they have to survive.
  return json{{"id", 7},
              {"name", "s1"},
              {"secret_key", "sk-0123456789"},
              {"credentials", {{"access_key_id", "AKIA1"}, {"session_token", "st-0123456789"}}},
              {"tokens", json::array({"vt_list-one", "vt_list-two"})},
              {"items", json::array({json{{"token", "vt_0123456789"}, {"token_id", 3}}})}};
}

TEST(Credentials, NoFormOfOutputShowsAMemberOfAnAnswer) {
  const json reply = replyWithSecrets();
  for (Format f : {Format::Table, Format::JSON, Format::Plain}) {
    SCOPED_TRACE(std::string(formatName(f)));
    Out o(f);
    // A generic listing of the reply, as a command makes one.
    ASSERT_TRUE(o.p.PrintKV({{"name", "s1"},
                             {"secret_key", "sk-0123456789"},
                             {"credentials.session_token", "st-0123456789"},
                             {"credentials.access_key_id", "AKIA1"},
                             {"tokens", "vt_list-one,vt_list-two"},
                             {"items", Str(reply["items"])}},
                            f == Format::JSON ? Value(reply) : Value()));
    // The same reply goes through PrintJSON under each format, so the withholding cannot depend on
    // the format chosen.
    ASSERT_TRUE(o.p.PrintJSON(reply));
    const std::string out = o.text();
    for (const char* secret : {"sk-0123456789", "st-0123456789", "vt_0123456789", "vt_list-one"})
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
    EXPECT_NE(out.find("AKIA1"), std::string::npos) << out;
    EXPECT_NE(out.find("token_id"), std::string::npos) << out;
  }
  // A withheld member is taken out whole, not masked: "tokens" is gone together with its array,
  // while the record in "items" stays with its token_id.
  EXPECT_EQ(text::Secrets().value(reply).dump(),
            R"({"credentials":{"access_key_id":"AKIA1"},"id":7,"items":[{"token_id":3}],"name":"s1"})");
}

TEST(Credentials, WhatTheCommandShowsOnPurposeStays) {
  const json reply = replyWithSecrets();
  for (Format f : {Format::Table, Format::JSON}) {
    // Declaring "token" frees that name alone, so secret_key stays withheld. In JSON the reply
    // replaces the pairs, and its only "token" lies in items[0]: the declared name has to work
    // below the top level too.
    Out o(f, false, {"token"});
    ASSERT_TRUE(o.p.PrintKV({{"token", "vt_0123456789"}, {"secret_key", "sk-0123456789"}}, reply));
    const std::string out = o.text();
    EXPECT_NE(out.find("vt_0123456789"), std::string::npos) << out;
    EXPECT_EQ(out.find("sk-0123456789"), std::string::npos) << out;
  }
}

// A listing's pair is withheld as JSON withholds the member it stands for:
// counts and what describes a credential are shown in every form.
TEST(Credentials, AListingWithholdsAsJSONDoes) {
  // The type of a value counts as well as its name: "tokens" as the number 3 is a count and is
  // shown, but as the string "9" under "counted" it is withheld.
  const json reply = json::parse(R"({"tokens": 3, "secrets": 0, "limits": {"tokens": 5, "token": 77},
    "has_password": true, "token_value": "tv-secret", "jwt": "jwt-secret", "counted": {"tokens": "9"},
    "mixed": {"tokens": ["raw-secret", 8, {"id": 4}]}, "api_keys": ["ak-secret"]})");
  // A dotted key is followed as a path into the reply, with a number as the index into an array:
  // "mixed.tokens.1" stands for the 8 in the second place. The text of the pair alone would not
  // tell a number from a string.
  const std::vector<KV> pairs = {{"tokens", "3"},           {"secrets", "0"},
                                 {"limits.tokens", "5"},    {"limits.token", "77"},
                                 {"has_password", "yes"},   {"token_value", "tv-secret"},
                                 {"jwt", "jwt-secret"},     {"counted.tokens", "9"},
                                 {"mixed.tokens.0", "raw-secret"}, {"mixed.tokens.1", "8"},
                                 {"mixed.tokens.2.id", "4"}, {"api_keys", "ak-secret"},
                                 // Not a path of the reply: by its name, as a text.
                                 {"extra.tokens", "12"}, {"bearer", "b-secret"}};
  for (Format f : {Format::Table, Format::Plain, Format::JSON}) {
    SCOPED_TRACE(std::string(formatName(f)));
    Out o(f);
    ASSERT_TRUE(o.p.PrintKV(pairs, reply));
    const std::string out = o.text();
    // A number named like a credential is a setting or a count: shown.
    for (const char* secret : {"tv-secret", "jwt-secret", "raw-secret", "ak-secret", "b-secret"})
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
    EXPECT_NE(out.find("77"), std::string::npos) << out;
    if (f == Format::JSON) {
      const json back = json::parse(out);
      // Only the withheld member goes, not the object around it, so "counted" and "mixed" remain
      // as empty objects. Parsing the output first makes the comparison independent of layout and
      // member order.
      EXPECT_EQ(back, json::parse(R"({"tokens": 3, "secrets": 0, "limits": {"token": 77, "tokens": 5},
                                      "has_password": true, "counted": {}, "mixed": {}})"));
      continue;
    }
    // The separator marks the end of a printed key, so a search for "mixed.tokens.1" cannot be met
    // by a longer key that begins the same way.
    const std::string sep = f == Format::Plain ? "\t" : ":";
    for (const char* shown : {"tokens", "secrets", "limits.tokens", "has_password", "mixed.tokens.2.id"})
      EXPECT_NE(out.find(std::string(shown) + sep), std::string::npos) << shown << " in:\n" << out;
    // These pairs are looked up by key because values such as "8" could turn up elsewhere in the
    // output. The whole line is gone, key included.
    for (const char* withheld : {"counted.tokens", "mixed.tokens.1", "extra.tokens"})
      EXPECT_EQ(out.find(std::string(withheld) + sep), std::string::npos) << withheld << " in:\n" << out;
  }
}

// A record named like a credential: its generic member is withheld in every
// form, its id, label and date shown, so a token list is still a list.
TEST(Credentials, ARecordsSecretAtAnyDepth) {
  // "value", "key" and "pass" say little by themselves; the name of the record around them makes
  // them secret. The url is not named like a secret but carries one in its query, so the text of a
  // value must be judged too.
  const json reply = json::parse(R"({"token": {"value": "tv-one", "id": 4},
    "tokens": [{"id": 5, "label": "ci", "created_at": "2026-01-01", "value": "tv-two"}],
    "recovery": {"key": "rk-three"}, "credentials": [{"user": "u", "pass": "pw-four"}],
    "password2": "pw-five", "signing_key": "sk-six", "url": "https://h.example/x?token=tk-seven"})");
  const std::vector<KV> pairs = {{"token.value", "tv-one"},       {"token.id", "4"},
                                 {"tokens.0.id", "5"},            {"tokens.0.label", "ci"},
                                 {"tokens.0.created_at", "2026-01-01"}, {"tokens.0.value", "tv-two"},
                                 {"recovery.key", "rk-three"},    {"credentials.0.user", "u"},
                                 {"credentials.0.pass", "pw-four"}, {"password2", "pw-five"},
                                 {"signing_key", "sk-six"},       {"url", "https://h.example/x?token=tk-seven"}};
  for (Format f : {Format::Table, Format::Plain, Format::JSON}) {
    SCOPED_TRACE(std::string(formatName(f)));
    Out o(f);
    ASSERT_TRUE(o.p.PrintKV(pairs, reply));
    const std::string out = o.text();
    for (const char* secret : {"tv-one", "tv-two", "rk-three", "pw-four", "pw-five", "sk-six", "tk-seven"})
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
    for (const char* shown : {"2026-01-01", "ci"}) EXPECT_NE(out.find(shown), std::string::npos) << shown << out;
  }
}

// What is written is never searched for secrets: a number that holds a
// secret's digits stays a number, a name that equals a secret prints whole;
// a line of words quoting the answer's own secret does not show it.
TEST(Credentials, OutputIsLeftWhole) {
  // The first password's ten digits are also the first ten of size_bytes beside it, and the second
  // password equals its volume's name. Replacing secrets wherever they occur in the finished
  // output would break the number and hide the name.
  const json reply = json::parse(R"({"volumes": [
    {"name": "backups", "size_bytes": 107374182400, "chap_password": "1073741824"},
    {"name": "s3cret-2400", "size_bytes": 2400, "smb_password": "s3cret-2400"}]})");
  {
    Out o(Format::JSON);
    ASSERT_TRUE(o.p.PrintTable({"name", "size"}, {{"backups", "107374182400"}, {"s3cret-2400", "2400"}}, reply));
    // With exceptions turned off, a parse failure gives a discarded value, so the assertion can
    // print the broken output instead of ending the test with a throw.
    const json back = json::parse(o.text(), nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << o.text();
    EXPECT_EQ(back, text::Secrets().value(reply));
    EXPECT_EQ(back["volumes"][0]["size_bytes"], 107374182400);
    EXPECT_EQ(back["volumes"][1]["name"], "s3cret-2400");
    EXPECT_FALSE(back["volumes"][1].contains("smb_password"));
  }
  for (Format f : {Format::Table, Format::Plain}) {
    Out o(f);
    ASSERT_TRUE(o.p.PrintTable({"name", "size"}, {{"backups", "107374182400"}, {"s3cret-2400", "2400"}}, reply));
    // The argument equals the answer's smb_password, so the sentence hides it, although the same
    // text as a table cell is printed whole.
    ASSERT_TRUE(o.p.Done(reply, "renamed {}", "s3cret-2400"));
    ASSERT_TRUE(Write(o.cap.file(), "raw 1073741824\n"));
    const std::string out = o.text();
    EXPECT_NE(out.find("107374182400"), std::string::npos) << out;
    EXPECT_NE(out.find("renamed (hidden)"), std::string::npos) << out;
    EXPECT_NE(out.find("raw 1073741824"), std::string::npos) << out;
    // Only the table row can satisfy this: Done has hidden the name, and the raw line does not
    // contain it.
    EXPECT_NE(out.find("s3cret-2400"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vorn::output

namespace vorn::output {
namespace {

// Lines people paste (an appliance's steps): each text judged alone by the
// invocation's secrets object, a member shown on purpose whole, the lead
// ours; JSON prints the answer as every form shows it.
TEST(PrintLines, EachTextThroughTheSecretsRule) {
  const json reply = json::parse(R"({"run_command": "run --token vt_9f8e7d6c5b", "token": "vt_9f8e7d6c5b",
    "password": "pw-7a6b5c4d", "notes": ["uses pw-7a6b5c4d"]})");
  // A Line is a lead, a text to judge and, optionally, the name of the member that the text came
  // from. The last two texts are the same and differ only in that name, which decides whether the
  // token stays.
  const std::vector<Line> lines = {
      {"# 1. ", "clear the leftovers"},
      {"#    ", "uses pw-7a6b5c4d"},                                      // the answer's own withheld value
      {"", "curl -H 'Authorization: Bearer tok-own-4d3c2b1a'"},          // the invocation's own token
      {"", "tok-own-4d3c2b1a"},
      {"", "good"},                                                      // a short one, whole
      {"", "gone for good"},                                             // inside words it is words
      {"", "run --token vt_9f8e7d6c5b", "run_command"},                  // shown on purpose
      {"", "run --token vt_9f8e7d6c5b"},                                 // the same words elsewhere
  };
  // Quiet is on, and the lines are printed all the same: they are a result, not a notice.
  Out o(Format::Table, true, {"run_command"}, {"tok-own-4d3c2b1a", "good"});
  ASSERT_TRUE(o.p.PrintLines(lines, reply));
  EXPECT_EQ(o.text(),
            "# 1. clear the leftovers\n"
            "#    uses (hidden)\n"
            "curl -H 'Authorization: Bearer (hidden)'\n"
            "(hidden)\n"
            "(hidden)\n"
            "gone for good\n"
            "run --token vt_9f8e7d6c5b\n"
            "run --token (hidden)\n");
  Out j(Format::JSON, false, {"run_command"}, {"tok-own-4d3c2b1a"});
  // JSON prints the reply in place of the lines. token and password go as members, while the note
  // stays with only the quoted password masked, and run_command keeps its token because it was
  // declared.
  ASSERT_TRUE(j.p.PrintLines(lines, reply));
  const json back = json::parse(j.text());
  EXPECT_EQ(back["run_command"], "run --token vt_9f8e7d6c5b");
  EXPECT_FALSE(back.contains("token"));
  EXPECT_FALSE(back.contains("password"));
  EXPECT_EQ(back["notes"][0], "uses (hidden)");
}

// A column whose header names a member shown on purpose shows its cells
// whole; other cells judge their words.
TEST(PrintTable, ADeclaredColumnIsShownWhole) {
  const std::string link = "https://api.example.com/dl/7f3a9c?token=q8Zr2LmN4pXv";
  for (Format f : {Format::Table, Format::Plain, Format::JSON}) {
    Out o(f, false, {"link"});
    // No reply is passed, so the decision rests on the headers and the words of the cells. The
    // same token stays in the "link" column and is masked in "note": the declaration covers a
    // column, not a value.
    ASSERT_TRUE(o.p.PrintTable({"id", "link", "note"}, {{"1", link, "token=q8Zr2LmN4pXv"}}));
    EXPECT_NE(o.text().find(link), std::string::npos) << o.text();
    EXPECT_NE(o.text().find("token=(hidden)"), std::string::npos) << o.text();
  }
}

}  // namespace
}  // namespace vorn::output
