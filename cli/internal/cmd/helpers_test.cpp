/*
 * Checks the shared command helpers, mostly through tables of inputs paired with exact results or
 * exact error texts. The lookups run against tableClient, an in-memory client that answers by path
 * and records what was asked, so tests can also prove that a request was not made. Printing is
 * checked by handing a real Printer a temporary file through capture and reading the bytes back.
 * Each client is filled with its answers before the lookup under test runs, because a path without
 * one counts as a failure.
 */
#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/text/json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {
namespace {

using KVs = std::vector<output::KV>;

// Gives -1 for an error that carries no exitError, so a plain failure can't pass for one with a
// chosen exit code.
int exitCodeOf(const sys::Error& e) {
  auto* x = e.as<exitError>();
  return x ? x->code : -1;
}

// Covers the grammar, the unit arithmetic and both ends of the range. A case with an empty refused
// text must parse to want; the others must fail with exactly that text.
TEST(Helpers, ParseSize) {
  struct Case {
    std::string in;
    std::int64_t want;     // when ok
    std::string refused;   // exact message, empty when ok
  };
  // Errors from the pattern end with these examples. The 400-nines case lacks them because it
  // matches the pattern and fails later, in the number conversion.
  const std::string examples = " -- a number with a unit: 100GB, 2TB, 50GiB";
  std::vector<Case> cases = {
      {"100GB", 100000000000, ""},
      {"50GiB", 53687091200, ""},
      {"1.5t", 1500000000000, ""},
      {"2TiB", 2199023255552, ""},
      {"1g", 1000000000, ""},
      {" 2 TB ", 2000000000000, ""},
      {"2tb", 2000000000000, ""},
      {"2Tb", 2000000000000, ""},
      {"1000000000b", 1000000000, ""},
      {"1000000000B", 1000000000, ""},
      {"0.5TB", 500000000000, ""},
      {"1PiB", 1125899906842624, ""},
      {"1.0000000001G", 1000000000, ""},
      {"\t8\nPB\r", 8000000000000000, ""},
      {"1gi", 1073741824, ""},
      {"1000000\xE2\x84\xAA" "B", 1000000000, ""},        // KELVIN SIGN is a k without case
      {"1048576\xE2\x84\xAA" "iB", 1073741824, ""},
      {"1\xC3\xA9GB", 0, "cannot read size \"1\xC3\xA9GB\"" + examples},
      {"1GB\xFF", 0, "cannot read size \"1GB\\xff\"" + examples},
      {"953MiB", 0, "size \"953MiB\" is below the smallest volume, 1GB"},
      {"999999999b", 0, "size \"999999999b\" is below the smallest volume, 1GB"},
      {"0GB", 0, "size \"0GB\" is below the smallest volume, 1GB"},
      {"100", 0, "cannot read size \"100\"" + examples},
      {"1e12GB", 0, "cannot read size \"1e12GB\"" + examples},
      {"-1GB", 0, "cannot read size \"-1GB\"" + examples},
      {"1.GB", 0, "cannot read size \"1.GB\"" + examples},
      {".5TB", 0, "cannot read size \".5TB\"" + examples},
      {"1 0GB", 0, "cannot read size \"1 0GB\"" + examples},
      {"10XB", 0, "cannot read size \"10XB\"" + examples},
      {"10bb", 0, "cannot read size \"10bb\"" + examples},
      {"10GB\v", 0, "cannot read size \"10GB\\v\"" + examples},
      {"", 0, "cannot read size \"\"" + examples},
      {"9223372036854775808b", 0, "size \"9223372036854775808b\" is out of range"},
      {"8EB", 0, "cannot read size \"8EB\"" + examples},
      {"9224PB", 0, "size \"9224PB\" is out of range"},
      {"9223PB", 9223000000000000000, ""},
      {"8191PiB", 9222246136947933184, ""},
      {std::string(400, '9') + "PB", 0, "cannot read size \"" + std::string(400, '9') + "PB\""},
  };
  // The trace names the input in a failure message. A failed ASSERT leaves the whole test, so
  // later cases are then not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseSize(c.in);
    if (c.refused.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), c.refused);
      // Every refusal is a usage error, whether it comes from the pattern, the upper limit or the
      // 1GB floor.
      EXPECT_EQ(exitCodeOf(got.error()), 2);
    }
  }
}

// The same 953MiB that parseSize refuses is accepted here, as is zero: the floor belongs to
// parseSize alone. A unit is still required.
TEST(Helpers, ParseByteSizeHasNoFloor) {
  EXPECT_EQ(parseByteSize("953MiB").value(), 999292928);
  EXPECT_EQ(parseByteSize("0b").value(), 0);
  EXPECT_EQ(parseByteSize("1.5k").value(), 1500);
  ASSERT_FALSE(parseByteSize("12"));
  EXPECT_EQ(parseByteSize("12").error().text(), "cannot read size \"12\" -- a number with a unit: 100GB, 2TB, 50GiB");
}

// Only multiples of 2^30 bytes pass, so 50GiB does and 50GB, at 50000000000 bytes, does not.
TEST(Helpers, ParseResizeSize) {
  EXPECT_EQ(parseResizeSize("50GiB").value(), 53687091200);
  EXPECT_EQ(parseResizeSize("1TiB").value(), 1099511627776);
  struct Case {
    std::string in, refused;
  };
  // The 512MiB and "big" cases fail in the parsers underneath, so they show those messages and not
  // the whole-GiB one. 1.5GiB gets past them and is offered 1GiB or 2GiB.
  std::vector<Case> cases = {
      {"50GB", "a volume grows and shrinks in whole GiB: \"50GB\" is not one -- use 46GiB or 47GiB"},
      {"100GB", "a volume grows and shrinks in whole GiB: \"100GB\" is not one -- use 93GiB or 94GiB"},
      {"1GB", "a volume grows and shrinks in whole GiB: \"1GB\" is not one -- use 0GiB or 1GiB"},
      {"1.5GiB", "a volume grows and shrinks in whole GiB: \"1.5GiB\" is not one -- use 1GiB or 2GiB"},
      {"512MiB", "size \"512MiB\" is below the smallest volume, 1GB"},
      {"big", "cannot read size \"big\" -- a number with a unit: 100GB, 2TB, 50GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseResizeSize(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.refused);
    EXPECT_EQ(exitCodeOf(got.error()), 2);
  }
}

TEST(Helpers, IdInReadsANumberOrItsDecimalText) {
  // 41.0 counts as the whole number 41, yet the text "4e1" is refused: text has to be plain
  // digits, with no exponent, sign or blank. The twenty nines exceed int64 and must not wrap or
  // clamp to another id.
  const std::vector<std::pair<json, std::optional<std::int64_t>>> cases = {
      {41, 41},         {"41", 41},          {41.0, 41},          {"0", std::nullopt}, {"-4", std::nullopt},
      {"+4", std::nullopt}, {"4 1", std::nullopt}, {"", std::nullopt}, {"4e1", std::nullopt},
      {"99999999999999999999", std::nullopt}, {nullptr, std::nullopt}, {true, std::nullopt},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(idIn(json{{"token_id", v}}, "token_id"), want) << v.dump();
  // A missing key reads like a null one, not as an error.
  EXPECT_EQ(idIn(json::object(), "token_id"), std::nullopt);
}

TEST(Helpers, Flatten) {
  struct Case {
    const char* prefix;
    const char* in;
    KVs want;
  };
  // The rows are compared in order. Capital B precedes the underscore, which precedes a, as keys
  // sort by byte value. Top-level arrays and scalars keep the prefix as their key, even when it is
  // empty.
  std::vector<Case> cases = {
      {"", R"({"sync": {"percent": 40, "errors": ["a", "b"]}, "appliance": {"identity": {"name": "x"}}})",
       {{"appliance.identity.name", "x"}, {"sync.errors", "a,b"}, {"sync.percent", "40"}}},
      {"", R"({"a": [1, 2]})", {{"a", "1,2"}}},
      {"", R"({"a": [{"b": 1}, 2]})", {{"a.0.b", "1"}, {"a.1", "2"}}},
      {"", R"({"a": {}})", {}},
      {"", R"({"a": null})", {{"a", ""}}},
      {"", R"([{"b": 1}])", {{"0.b", "1"}}},
      {"", R"([1, "x", true])", {{"", "1,x,yes"}}},
      {"", R"({})", {}},
      {"", R"(null)", {{"", ""}}},
      {"p", R"({"B": 1, "a": 2.5, "_": false})", {{"p.B", "1"}, {"p._", "no"}, {"p.a", "2.5"}}},
      {"p", R"([[{"x": 1}], {"y": [3, {"z": "q"}]}])", {{"p.0.0.x", "1"}, {"p.1.y.0", "3"}, {"p.1.y.1.z", "q"}}},
      {"n", R"(12345678901234567)", {{"n", "12345678901234567"}}},
      {"", R"({"e": []})", {{"e", ""}}},
  };
  for (const auto& c : cases) {
    // The input alone identifies the case, as the prefix is not part of the trace.
    SCOPED_TRACE(c.in);
    KVs out;
    flatten(c.prefix, json::parse(c.in), out);
    EXPECT_EQ(out, c.want);
  }
  // Appends to what is there.
  KVs out{{"k", "v"}};
  flatten("x", json(1), out);
  EXPECT_EQ(out, (KVs{{"k", "v"}, {"x", "1"}}));
}

TEST(Helpers, KvFromMap) {
  struct Case {
    const char* in;
    std::vector<std::string> first;
    KVs want;
  };
  // In the first case "state" is requested but exists only below appliance, so the request has no
  // effect and the row appears as appliance.state in its sorted place. The third repeats "b" and
  // expects it once. The last is not an object and gives no rows.
  std::vector<Case> cases = {
      {R"({"name": "backups", "id": 7, "appliance": {"state": "up", "host": {"os": "macos"}}})",
       {"name", "state"},
       {{"name", "backups"}, {"appliance.host.os", "macos"}, {"appliance.state", "up"}, {"id", "7"}}},
      {R"({"b": 1, "a": true, "c": null})", {}, {{"a", "yes"}, {"b", "1"}, {"c", ""}}},
      {R"({"b": 1, "a": 2})", {"b", "b", "a"}, {{"b", "1"}, {"a", "2"}}},
      {R"({"empty": {}, "list": [{"x": 1}], "z": 0.25})",
       {"z"},
       {{"z", "0.25"}, {"list", "{\"x\":1}"}}},
      {R"([1, 2])", {"a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(kvFromMap(json::parse(c.in), c.first), c.want);
  }
}

TEST(Helpers, VolPathAndMarshal) {
  EXPECT_EQ(volPath(7, ""), "/v1/volumes/7");
  EXPECT_EQ(volPath(7), "/v1/volumes/7");
  EXPECT_EQ(volPath(7, "/grow"), "/v1/volumes/7/grow");
  // This is 2^53 + 1, which a double can't hold, so an id that passed through floating point would
  // end in 992 here.
  EXPECT_EQ(volPath(9007199254740993, "/status"), "/v1/volumes/9007199254740993/status");

  // The keys come out sorted and without blanks, whatever their order in the input.
  EXPECT_EQ(jsonMarshal(json::parse(R"({"b":[1,2.5],"a":"x"})")), R"({"a":"x","b":[1,2.5]})");
}

// Each field is checked on its own: one of the wrong kind falls back to its default and must not
// disturb its neighbours. get<volume>() reaches the from_json under test.
TEST(Helpers, VolumeReadsEachKeyLeniently) {
  auto v = json::parse(R"({"id": 12, "name": "alpha", "size_bytes": 100000000000, "presentation_type": "nfs",
    "encryption": "customer", "nbd_device": "nbd3", "created_at": "2026-01-02T03:04:05Z",
    "storage_target_id": 4, "appliance": {"container": "vorn-alpha"}, "extra": [1]})").get<volume>();
  EXPECT_EQ(v.ID, 12);
  EXPECT_EQ(v.Name, "alpha");
  EXPECT_EQ(v.SizeBytes, 1e11);
  EXPECT_EQ(v.PresentationType, "nfs");
  EXPECT_EQ(v.Encryption, std::optional<std::string>("customer"));
  EXPECT_EQ(v.NbdDevice, "nbd3");
  EXPECT_EQ(v.CreatedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(v.StorageTargetID, std::optional<std::int64_t>(4));
  EXPECT_EQ(v.Appliance["container"], "vorn-alpha");

  // Wrong kinds and nulls read as zero values; the rest of the record survives.
  auto w = json::parse(R"({"id": 9007199254740993, "name": 5, "size_bytes": "big", "encryption": null,
    "storage_target_id": "3", "appliance": [], "nbd_device": "nbd1"})").get<volume>();
  // An id above 2^53 has to survive exactly, as it is later put into request paths.
  EXPECT_EQ(w.ID, 9007199254740993);
  EXPECT_EQ(w.Name, "");
  EXPECT_EQ(w.SizeBytes, 0);
  EXPECT_FALSE(w.Encryption);
  EXPECT_FALSE(w.StorageTargetID);
  // The array given for the appliance is dropped, leaving the default empty object, so callers can
  // look up keys in it.
  EXPECT_EQ(w.Appliance, json::object());
  EXPECT_EQ(w.NbdDevice, "nbd1");

  // A bare number is no record at all, yet decoding it gives defaults and does not throw.
  auto z = json(42).get<volume>();
  EXPECT_EQ(z.ID, 0);
  EXPECT_EQ(z.Name, "");

  volume r;
  ASSERT_TRUE(reDecode(json::parse(R"({"id": 3, "name": "x"})"), r));
  EXPECT_EQ(r.ID, 3);
  std::vector<int> ints;
  // Text where integers are wanted makes reDecode report false, in contrast to the lenient volume
  // record above.
  EXPECT_FALSE(reDecode(json::parse(R"(["a"])"), ints));
}

// A REST client that answers from a table of paths, checking each answer
// against the reader's shape as api::Client does.
class tableClient : public apiClient {
 public:
  // An answer is either a failure or an optional body, so a test can tell a refused request from a
  // reply with no body.
  std::map<std::string, sys::Result<std::optional<json>>> answers;
  // Mutable because Get is const in the interface, and the record of calls still has to grow.
  mutable std::vector<std::string> asked;

  sys::Result<std::optional<json>> Get(std::string_view path, const api::Query&,
                                       const api::Shape& shape) const override {
    // The path is recorded before the lookup, so requests that have no answer show up in asked as
    // well.
    asked.emplace_back(path);
    auto it = answers.find(std::string(path));
    if (it == answers.end()) return sys::fail("no answer for " + std::string(path));
    // Only a successful answer is checked against the shape; a stored failure is handed back as it
    // is.
    if (it->second)
      if (auto st = api::checkShape(shape, "GET", path, *it->second); !st) return sys::fail(st.error());
    return it->second;
  }
  // Posting fails outright, so a lookup that tried to change something would make its test fail.
  sys::Result<std::optional<json>> Post(std::string_view path, const std::optional<json>&,
                                        const api::Shape&) const override {
    return sys::fail("unexpected POST " + std::string(path));
  }
};

TEST(Helpers, DeletedVolumesReadsAnyShape) {
  struct Case {
    sys::Result<std::optional<json>> answer;
    std::vector<json> want;
  };
  // Failure, no body and the wrong shapes all have to read as an empty list. In the last case 7
  // and null become empty objects, keeping three entries.
  std::vector<Case> cases = {
      {sys::fail("cannot reach"), {}},
      {std::optional<json>(), {}},
      {json::parse("[]"), {}},
      {json::parse(R"({"deleted_volumes": {"a": 1}})"), {}},
      {json::parse(R"({"other": []})"), {}},
      {json::parse(R"({"deleted_volumes": [{"name": "a", "id": 1}, 7, null]})"),
       {json::parse(R"({"name": "a", "id": 1})"), json::object(), json::object()}},
  };
  for (const auto& c : cases) {
    tableClient t;
    t.answers.emplace("/v1/volumes/deleted/list", c.answer);
    EXPECT_EQ(deletedVolumes(t), c.want);
  }

  tableClient t;
  t.answers.emplace("/v1/volumes/deleted/list",
                    json::parse(R"({"deleted_volumes": [{"name": "a", "id": 12.0}, {"name": "b", "id": 13}]})"));
  // The stored id 12.0 is the whole number 12, so the text "12" finds it. The text "12.0" does
  // not, because a reference must be whole-number text or an exact name.
  EXPECT_EQ((*deletedVolume(t, "12").value())["name"], "a");
  EXPECT_EQ((*deletedVolume(t, "b").value())["id"], 13);
  EXPECT_FALSE(deletedVolume(t, "12.0").value());
  EXPECT_FALSE(deletedVolume(t, "c").value());
}

// Deleted volumes are looked up by the rule of live ones: a text naming more
// than one is refused (exit code 2) with their ids, whichever comes first.
TEST(Helpers, DeletedVolumeNamedTwiceIsRefused) {
  // The text "22" is the name of volume 40 and the id of another, so it is ambiguous. "32" is not:
  // its record shares the name "old" but is alone in having that id. The entry with id "x" has no
  // usable id and can be reached by name only.
  tableClient t;
  t.answers.emplace("/v1/volumes/deleted/list", json::parse(R"({"deleted_volumes": [
      {"name": "old", "id": 31}, {"name": "old", "id": 32},
      {"name": "22", "id": 40}, {"name": "other", "id": 22}, {"name": "odd", "id": "x"}]})"));
  struct Case {
    std::string ref;
    std::string err;      // empty: found
    std::int64_t id = 0;  // the one found
  };
  for (const auto& c : std::vector<Case>{
           {"old", "\"old\" names 2 deleted volumes (ids 31, 32); nothing was done: give the id of the one you mean, "
                   "or a name only it has"},
           {"22", "\"22\" names 2 deleted volumes (ids 40, 22); nothing was done: give the id of the one you mean, "
                  "or a name only it has"},
           {"32", "", 32},
           {"other", "", 22},
           {"40", "", 40},
       }) {
    SCOPED_TRACE(c.ref);
    auto d = deletedVolume(t, c.ref);
    if (c.err.empty()) {
      // Two layers are tested: the lookup succeeded, and it found a record.
      ASSERT_TRUE(d && *d);
      EXPECT_EQ((**d)["id"], c.id);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), c.err);
      EXPECT_EQ(exitCodeOf(d.error()), 2);
    }
  }
  // resolveVolume, with no live volume by that text, refuses the same way.
  t.answers.emplace("/v1/volumes", json::parse(R"([{"name": "live", "id": 5}])"));
  // The live list holds only "live", so "old" gets as far as the deleted list and must bring back
  // that lookup's refusal word for word.
  auto v = resolveVolume(t, "old");
  ASSERT_FALSE(v);
  EXPECT_EQ(exitCodeOf(v.error()), 2);
  EXPECT_EQ(v.error().text(), deletedVolume(t, "old").error().text());
}

TEST(Helpers, ListVolumesShapes) {
  tableClient t;
  // An empty array is a valid answer, unlike the replies further down that are not lists.
  t.answers.emplace("/v1/volumes", json::array());
  auto empty = listVolumes(t);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->volumes.empty());

  // No list is no empty list, and never leads to a deleted namesake.
  struct Case {
    std::optional<json> answer;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "the service's answer to GET /v1/volumes is not a list (no body)"},
           {json(nullptr), "the service's answer to GET /v1/volumes is not a list (null)"},
           {json::parse(R"({"volumes": []})"), "the service's answer to GET /v1/volumes is not a list (an object)"},
           {json::parse(R"({"detail": "maintenance"})"),
            "the service's answer to GET /v1/volumes is not a list (an object saying \"maintenance\")"}}) {
    SCOPED_TRACE(c.error);
    tableClient bad;
    bad.answers.emplace("/v1/volumes", c.answer);
    // A deleted volume "a" is set up as bait: if a malformed live list were taken for an empty
    // one, resolveVolume would report "a" as deleted.
    bad.answers.emplace("/v1/volumes/deleted/list", json::parse(R"({"deleted_volumes": [{"name": "a", "id": 1}]})"));
    auto shaped = listVolumes(bad);
    ASSERT_FALSE(shaped);
    EXPECT_EQ(shaped.error().text(), c.error);
    auto resolved = resolveVolume(bad, "a");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().text(), c.error);
    // One request comes from listVolumes and one from resolveVolume; the deleted list must not
    // appear.
    EXPECT_EQ(bad.asked, (std::vector<std::string>{"/v1/volumes", "/v1/volumes"}));
  }

  // One odd record does not spoil the others.
  tableClient odd;
  odd.answers.emplace("/v1/volumes", json::parse(R"([{"id": 1, "name": "a", "size_bytes": "x"}, "junk",
                                                     {"id": 2, "name": "b", "appliance": "none"}])"));
  auto list = listVolumes(odd);
  ASSERT_TRUE(list) << list.error().text();
  // The "junk" entry still takes a place as a default record, so "b" stays at index 2, matching
  // the raw reply.
  ASSERT_EQ(list->volumes.size(), 3u);
  EXPECT_EQ(list->volumes[0].Name, "a");
  EXPECT_EQ(list->volumes[2].ID, 2);
  auto b = resolveVolume(odd, "b");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->ID, 2);

  // The list's own failure comes back unchanged.
  tableClient down;
  down.answers.emplace("/v1/volumes", sys::fail("cannot reach http://127.0.0.1:1: refused"));
  auto r = resolveVolume(down, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot reach http://127.0.0.1:1: refused");
  // After the live list fails, no second request may follow.
  EXPECT_EQ(down.asked, std::vector<std::string>{"/v1/volumes"});
}

TEST(Helpers, AVolumeWithoutAUsableIdIsNeverSentBack) {
  // Each odd id would once have been read as another number (7, 0, 2^63-1).
  for (const char* id : {"7.9", "\"42\"", "null", "1e300", "18446744073709551615", "0", "-7"}) {
    // The bad id sits beside a good 7. Reading 7.9 or -7 as 7 would make the two volumes
    // indistinguishable by id.
    tableClient t;
    t.answers.emplace("/v1/volumes", json::parse(std::string(R"([{"id": 7, "name": "other"}, {"id": )") + id +
                                                 R"(, "name": "scratch"}])"));
    auto v = resolveVolume(t, "scratch");
    ASSERT_FALSE(v) << id;
    // The message repeats the id as JSON, with its quotes for text, except that null reads "none".
    EXPECT_EQ(v.error().text(), fmt::format("volume \"scratch\" has no usable id in the volume list ({}); nothing "
                                            "was sent", std::string_view(id) == "null" ? std::string("none")
                                                                   : text::encodeJSON(json::parse(id), {.indent = 0})));
    EXPECT_EQ(v.error().as<exitError>(), nullptr);  // exit code 1
    // The name did match a live volume, so the deleted list is not consulted.
    EXPECT_EQ(t.asked, std::vector<std::string>{"/v1/volumes"});
    // The other volume's id still finds that volume only.
    auto other = resolveVolume(t, "7");
    ASSERT_TRUE(other) << id;
    EXPECT_EQ(other->Name, "other");
  }
  // Missing altogether.
  tableClient t;
  // A record without the id key gets the same "none" as one whose id is null.
  t.answers.emplace("/v1/volumes", json::parse(R"([{"name": "scratch"}])"));
  auto v = resolveVolume(t, "scratch");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "volume \"scratch\" has no usable id in the volume list (none); nothing was sent");
}

// The printer's output, read back from a temporary file.
struct capture {
  // The file is open for both writing and reading and is removed once closed, so nothing is left
  // behind.
  std::FILE* f = std::tmpfile();
  ~capture() { std::fclose(f); }
  std::string text() {
    // C streams need a flush or a reposition between writing and reading. Rewinding then starts
    // the read at the first byte the printer wrote.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
};

TEST(Helpers, TextResult) {
  struct Case {
    std::optional<json> reply;
    output::Format format;
    std::string want;
  };
  auto obj = [](const char* s) { return std::optional<json>(json::parse(s)); };
  // Text output ends in a single newline, so "done\n\n" prints as "done\n", and an empty text
  // prints nothing at all. In JSON format the whole reply is printed and the text field gets no
  // special treatment. Without a usable text field, table output falls back to JSON too.
  std::vector<Case> cases = {
      {std::nullopt, output::Format::Table, "null\n"},
      {std::nullopt, output::Format::Plain, "null\n"},
      {std::nullopt, output::Format::JSON, "null\n"},
      {obj(R"({"output": "done\n\n", "x": 1})"), output::Format::Table, "done\n"},
      {obj(R"({"output": "done", "x": 1})"), output::Format::JSON, "{\n  \"output\": \"done\",\n  \"x\": 1\n}\n"},
      {obj(R"({"raw": "raw text", "output": 3})"), output::Format::Plain, "raw text\n"},
      {obj(R"({"output": 3})"), output::Format::Table, "{\n  \"output\": 3\n}\n"},
      {obj(R"([1])"), output::Format::Table, "[\n  1\n]\n"},
      {obj(R"({"output": ""})"), output::Format::Table, ""},
  };
  for (const auto& c : cases) {
    // A fresh file for each case keeps one case's output out of the next.
    capture cap;
    output::Printer p{cap.f, c.format, false};
    // The status is checked first, so a failed write isn't mistaken for wrong text.
    ASSERT_TRUE(textResult(p, c.reply));
    EXPECT_EQ(cap.text(), c.want) << (c.reply ? c.reply->dump() : "none");
  }
}

}  // namespace
}  // namespace vorn::cmd
