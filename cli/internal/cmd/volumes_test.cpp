/*
 * Pins down how volume lookups read the service's JSON and turn a typed name or id into one
 * volume. A fake client answers GETs from a table and records the paths asked, so a test can check
 * both the result and which requests led to it. Live volumes are tried first and deleted ones only
 * when the live list was read and holds no match. Unreadable fields fall back to zero values,
 * while an unreadable list, an ambiguous name or an unusable id is an error.
 */
#include "cli/internal/cmd/volumes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {
namespace {

// Gives -1 for an error that carries no exitError, so comparing with an expected code fails the
// test instead of dereferencing null.
int exitCodeOf(const sys::Error& e) {
  auto* x = e.as<exitError>();
  return x ? x->code : -1;
}

TEST(VolumeLookups, VolPathAndMarshal) {
  EXPECT_EQ(volPath(7, ""), "/v1/volumes/7");
  EXPECT_EQ(volPath(7), "/v1/volumes/7");
  EXPECT_EQ(volPath(7, "/grow"), "/v1/volumes/7/grow");
  // 2^53 + 1 is the first whole number a double cannot hold; an id that passed through floating
  // point would come out ending in 992.
  EXPECT_EQ(volPath(9007199254740993, "/status"), "/v1/volumes/9007199254740993/status");

  // Keys come out sorted and without spaces: b stands first in the input and a first in the
  // output.
  EXPECT_EQ(jsonMarshal(json::parse(R"({"b":[1,2.5],"a":"x"})")), R"({"a":"x","b":[1,2.5]})");
}

TEST(VolumeLookups, VolumeReadsEachKeyLeniently) {
  auto v = json::parse(R"({"id": 12, "name": "alpha", "size_bytes": 100000000000, "presentation_type": "nfs",
    "encryption": "customer", "nbd_device": "nbd3", "created_at": "2026-01-02T03:04:05Z",
    "storage_target_id": 4, "appliance": {"container": "vorn-alpha"}, "extra": [1]})").get<volume>();
  EXPECT_EQ(v.ID, 12);
  EXPECT_EQ(v.Name, "alpha");
  EXPECT_EQ(v.SizeBytes, 1e11);
  EXPECT_EQ(v.PresentationType, "nfs");
  // Encryption and StorageTargetID are optionals, so "not given" stays distinct from an empty text
  // or a zero.
  EXPECT_EQ(v.Encryption, std::optional<std::string>("customer"));
  EXPECT_EQ(v.NbdDevice, "nbd3");
  EXPECT_EQ(v.CreatedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(v.StorageTargetID, std::optional<std::int64_t>(4));
  EXPECT_EQ(v.Appliance["container"], "vorn-alpha");

  // Wrong kinds and nulls read as zero values; the rest of the record survives.
  auto w = json::parse(R"({"id": 9007199254740993, "name": 5, "size_bytes": "big", "encryption": null,
    "storage_target_id": "3", "appliance": [], "nbd_device": "nbd1"})").get<volume>();
  EXPECT_EQ(w.ID, 9007199254740993);
  EXPECT_EQ(w.Name, "");
  EXPECT_EQ(w.SizeBytes, 0);
  EXPECT_FALSE(w.Encryption);
  // The text "3" is not converted here: a string where a number belongs leaves the optional empty.
  EXPECT_FALSE(w.StorageTargetID);
  // An array in place of the appliance object becomes an empty object, so looking up a key in it
  // still works.
  EXPECT_EQ(w.Appliance, json::object());
  EXPECT_EQ(w.NbdDevice, "nbd1");

  // A value that is no object at all gives a record of zero values rather than an exception.
  auto z = json(42).get<volume>();
  EXPECT_EQ(z.ID, 0);
  EXPECT_EQ(z.Name, "");

  volume r;
  ASSERT_TRUE(reDecode(json::parse(R"({"id": 3, "name": "x"})"), r));
  EXPECT_EQ(r.ID, 3);
  std::vector<int> ints;
  // A kind that does not fit, here a text for an int, is reported through the result and not
  // thrown.
  EXPECT_FALSE(reDecode(json::parse(R"(["a"])"), ints));
}

// A REST client that answers from a table of paths, checking each answer
// against the reader's shape as api::Client does.
class TableClient : public apiClient {
 public:
  // Each entry can be one of three things: an error (the request failed), an empty optional (an
  // answer without a body) or a JSON value.
  std::map<std::string, sys::Result<std::optional<json>>> answers;
  // Mutable because Get is const; holds the paths in the order they were asked, repeats included.
  mutable std::vector<std::string> asked;

  sys::Result<std::optional<json>> Get(std::string_view path, const api::Query&,
                                       const api::Shape& shape) const override {
    asked.emplace_back(path);
    auto it = answers.find(std::string(path));
    if (it == answers.end()) return sys::fail("no answer for " + std::string(path));
    // Only a successful answer is checked. A shape mismatch turns it into an error, while a stored
    // error skips the check and is returned as it was put in.
    if (it->second)
      if (auto st = api::checkShape(shape, "GET", path, *it->second); !st) return sys::fail(st.error());
    return it->second;
  }
  sys::Result<std::optional<json>> Post(std::string_view path, const std::optional<json>&,
                                        const api::Shape&) const override {
    // Looking a volume up must not change anything, so a POST makes the lookup fail.
    return sys::fail("unexpected POST " + std::string(path));
  }
};

TEST(VolumeLookups, DeletedVolumesReadsAnyShape) {
  struct Case {
    sys::Result<std::optional<json>> answer;
    std::vector<json> want;
  };
  // A failed request, a missing body and a wrong shape all give an empty list. Inside a proper
  // list, entries that are no objects become empty objects, so the last case keeps its three
  // places.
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
    TableClient t;
    t.answers.emplace("/v1/volumes/deleted/list", c.answer);
    EXPECT_EQ(deletedVolumes(t), c.want);
  }

  TableClient t;
  t.answers.emplace("/v1/volumes/deleted/list",
                    json::parse(R"({"deleted_volumes": [{"name": "a", "id": 12.0}, {"name": "b", "id": 13}]})"));
  EXPECT_EQ((*deletedVolume(t, "12").value())["name"], "a");
  EXPECT_EQ((*deletedVolume(t, "b").value())["id"], 13);
  // Ids are matched by their whole-number digits: 12.0 in the answer is found by "12" but not by
  // "12.0".
  EXPECT_FALSE(deletedVolume(t, "12.0").value());
  // Finding nothing is a success holding an empty optional, not an error; value() would throw on
  // an error.
  EXPECT_FALSE(deletedVolume(t, "c").value());
}

// Deleted volumes are looked up by the rule of live ones: a text naming more
// than one is refused (exit code 2) with their ids, whichever comes first.
TEST(VolumeLookups, DeletedVolumeNamedTwiceIsRefused) {
  TableClient t;
  // "22" is the name of volume 40 and also the id of "other", which sets up the contest between
  // name and id. The unusable id "x" must not disturb lookups of the other records.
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
           {"22", "", 40},  // a name wins over another's id
           {"32", "", 32},
           {"other", "", 22},
           {"40", "", 40},
       }) {
    SCOPED_TRACE(c.ref);
    auto d = deletedVolume(t, c.ref);
    if (c.err.empty()) {
      // The first test rules out an error, the second an empty optional; the double dereference
      // below needs both.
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
  auto v = resolveVolume(t, "old");
  ASSERT_FALSE(v);
  EXPECT_EQ(exitCodeOf(v.error()), 2);
  EXPECT_EQ(v.error().text(), deletedVolume(t, "old").error().text());
}

TEST(VolumeLookups, ListVolumesShapes) {
  TableClient t;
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
    TableClient bad;
    // The optional keeps an answer without a body apart from a JSON null; the two give different
    // messages.
    bad.answers.emplace("/v1/volumes", c.answer);
    // A deleted "a" lies ready, so a lookup that wrongly went on to the deleted list would find it
    // and be noticed.
    bad.answers.emplace("/v1/volumes/deleted/list", json::parse(R"({"deleted_volumes": [{"name": "a", "id": 1}]})"));
    auto shaped = listVolumes(bad);
    ASSERT_FALSE(shaped);
    EXPECT_EQ(shaped.error().text(), c.error);
    auto resolved = resolveVolume(bad, "a");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().text(), c.error);
    // One request from listVolumes and one from resolveVolume; the deleted list was not asked for.
    EXPECT_EQ(bad.asked, (std::vector<std::string>{"/v1/volumes", "/v1/volumes"}));
  }

  // One odd record does not spoil the others.
  TableClient odd;
  odd.answers.emplace("/v1/volumes", json::parse(R"([{"id": 1, "name": "a", "size_bytes": "x"}, "junk",
                                                     {"id": 2, "name": "b", "appliance": "none"}])"));
  auto list = listVolumes(odd);
  ASSERT_TRUE(list) << list.error().text();
  // "junk" keeps its place as a record, so positions match the answer and the volume with id 2 is
  // at index 2.
  ASSERT_EQ(list->volumes.size(), 3u);
  EXPECT_EQ(list->volumes[0].Name, "a");
  EXPECT_EQ(list->volumes[2].ID, 2);
  auto b = resolveVolume(odd, "b");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->ID, 2);

  // The list's own failure comes back unchanged.
  TableClient down;
  down.answers.emplace("/v1/volumes", sys::fail("cannot reach http://127.0.0.1:1: refused"));
  auto r = resolveVolume(down, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot reach http://127.0.0.1:1: refused");
  EXPECT_EQ(down.asked, std::vector<std::string>{"/v1/volumes"});
}

TEST(VolumeLookups, AVolumeWithoutAUsableIdIsNeverSentBack) {
  // Each odd id would once have been read as another number (7, 0, 2^63-1).
  for (const char* id : {"7.9", "\"4.2\"", "\" 42\"", "true", "null", "1e300", "18446744073709551615", "0", "-7"}) {
    TableClient t;
    // The id is spliced in as raw JSON, so the quotes inside the C++ literals make those cases
    // texts rather than numbers.
    t.answers.emplace("/v1/volumes", json::parse(std::string(R"([{"id": 7, "name": "other"}, {"id": )") + id +
                                                 R"(, "name": "scratch"}])"));
    auto v = resolveVolume(t, "scratch");
    ASSERT_FALSE(v) << id;
    // The message shows the id as JSON, quotes included for a text; a null reads as "none".
    EXPECT_EQ(v.error().text(), fmt::format("volume \"scratch\" has no usable id in the volume list ({}); nothing "
                                            "was sent", std::string_view(id) == "null" ? std::string("none")
                                                                   : text::encodeJSON(json::parse(id), {.indent = 0})));
    EXPECT_EQ(v.error().as<exitError>(), nullptr);  // exit code 1
    // The refusal comes straight after the live list, without trying the deleted one.
    EXPECT_EQ(t.asked, std::vector<std::string>{"/v1/volumes"});
    // The other volume's id still finds that volume only.
    auto other = resolveVolume(t, "7");
    // With 7.9 in the second record, truncating ids would make "7" match both volumes.
    ASSERT_TRUE(other) << id;
    EXPECT_EQ(other->Name, "other");
  }
  // Its digits as text are the id, as the agent and the app read it.
  {
    TableClient t;
    t.answers.emplace("/v1/volumes", json::parse(R"([{"id": 7, "name": "other"}, {"id": "42", "name": "scratch"}])"));
    auto v = resolveVolume(t, "scratch");
    ASSERT_TRUE(v) << v.error().text();
    // Plain digits in a text are accepted, unlike " 42" with its leading space above.
    EXPECT_EQ(v->ID, 42);
  }
  // Missing altogether.
  TableClient t;
  t.answers.emplace("/v1/volumes", json::parse(R"([{"name": "scratch"}])"));
  auto v = resolveVolume(t, "scratch");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "volume \"scratch\" has no usable id in the volume list (none); nothing was sent");
}

}  // namespace
}  // namespace vorn::cmd
