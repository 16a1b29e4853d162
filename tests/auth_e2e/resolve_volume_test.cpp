// resolveVolume and the deleted-volume lookups over real HTTP against the
// fake control plane.
#include <gtest/gtest.h>

#include <string>

#include "cli/internal/api/client.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::cmd {
namespace {

using fakes::FakeControlPlane;

// Runs resolveVolume over HTTP against a fake service started anew for each test, through a client
// signed in with tok-ann. A test first shapes the service's state with addVolume, nextId,
// deleteVolume or override, then resolves a reference and checks the volume found, or the error's
// text and exit code. tok-bob is there so that a volume the caller must not see can be added.
class ResolveVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    fake.addUser("tok-ann", "ann@example.com", false);
    fake.addUser("tok-bob", "bob@example.com", false);
    auto c = api::New(api::Settings{fake.url(), "tok-ann", "", false}, "vorn-test");
    ASSERT_TRUE(c) << c.error().text();
    client.emplace(std::move(*c));
  }
  void TearDown() override {
    client.reset();  // its idle connection would hold the server's stop back
    fake.stop();
  }

  // The next volume the fake creates gets this id.
  void nextId(std::int64_t id) {
    // Called just before addVolume wherever a test has to know the id beforehand, to write it into
    // a name, a reference or an expected message.
    fake.withState([id](FakeControlPlane::State& s) { s.nextId = id; });
  }

  // Moves a live volume to the deleted list.
  void deleteVolume(std::int64_t id, const std::string& when) {
    fake.withState([&](FakeControlPlane::State& s) {
      // A copy, so that deleted_at lands on the deleted record alone and the live one can be
      // erased afterwards. The id has to be that of a live volume: at() throws for one it does not
      // hold.
      auto v = s.volumes.at(id);
      v["deleted_at"] = when;
      s.deleted[id] = v;
      s.volumes.erase(id);
    });
  }

  // The exit code carried by the error, or -1 when it is of another kind, so that a comparison
  // fails instead of reading through a null pointer.
  static int codeOf(const sys::Error& e) {
    auto* x = e.as<exitError>();
    return x ? x->code : -1;
  }

  FakeControlPlane fake;
  // Optional because it can be built only in SetUp, from the running fake's URL, and has to be
  // gone in TearDown before the server stops.
  std::optional<api::Client> client;
};

TEST_F(ResolveVolume, ByNameThenId) {
  nextId(100);
  auto alpha = fake.addVolume("tok-ann", "alpha", 100000000000);
  auto named = fake.addVolume("tok-ann", "100", 200000000000);  // a name that is alpha's id
  ASSERT_EQ(alpha["id"], 100);

  auto byName = resolveVolume(*client, "alpha");
  ASSERT_TRUE(byName) << byName.error().text();
  EXPECT_EQ(byName->ID, 100);
  EXPECT_EQ(byName->SizeBytes, 1e11);
  EXPECT_EQ(byName->PresentationType, "nfs");
  EXPECT_FALSE(byName->Encryption);
  EXPECT_FALSE(byName->StorageTargetID);

  // This id is the name of no volume, so the name lookup finds nothing and the id lookup answers
  // with the volume called 100.
  auto byId = resolveVolume(*client, std::to_string(named["id"].get<std::int64_t>()));
  ASSERT_TRUE(byId) << byId.error().text();
  EXPECT_EQ(byId->Name, "100");

  // Names are case-sensitive.
  auto upper = resolveVolume(*client, "ALPHA");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().text(), "no volume named \"ALPHA\" (yours: alpha, 100)");
}

TEST_F(ResolveVolume, ANameWinsAndASharedNameIsRefused) {
  nextId(8);
  fake.addVolume("tok-ann", "alpha", 100000000000);           // id 8
  auto eight = fake.addVolume("tok-ann", "8", 100000000000);  // a name that is alpha's id
  auto twin1 = fake.addVolume("tok-ann", "twin", 100000000000);
  auto twin2 = fake.addVolume("tok-ann", "twin", 100000000000);
  auto self = fake.addVolume("tok-ann", "self", 100000000000);
  const auto idOf = [](const json& v) { return std::to_string(v["id"].get<std::int64_t>()); };
  // The id is known only once the volume is made, so the name is changed afterwards in the fake's
  // own state.
  fake.withState([&](FakeControlPlane::State& s) {  // a volume whose name is its own id
    s.volumes.at(self["id"].get<std::int64_t>())["name"] = idOf(self);
  });

  struct {
    std::string ref;
    std::string ids;
  } refused[] = {
      {"twin", idOf(twin1) + ", " + idOf(twin2)},
  };
  for (const auto& c : refused) {
    auto r = resolveVolume(*client, c.ref);
    ASSERT_FALSE(r) << c.ref << " resolved to " << r->ID;
    // An ambiguous name ends with 2, unlike a name that matches nothing, which ends with 4. The
    // message lists both ids, so that the user can pick one.
    EXPECT_EQ(codeOf(r.error()), 2) << c.ref;
    EXPECT_EQ(r.error().text(), "\"" + c.ref + "\" names 2 volumes (ids " + c.ids +
                                    "); nothing was done: give the id of the one you mean, or a name only it has");
  }

  // Each can still be named alone: by an id no other volume's name is, or a
  // name only it has; a volume named by its own id is one volume.
  for (const json* v : {&eight, &twin1, &twin2, &self}) {
    auto r = resolveVolume(*client, idOf(*v));
    ASSERT_TRUE(r) << idOf(*v) << ": " << r.error().text();
    EXPECT_EQ(r->ID, (*v)["id"].get<std::int64_t>());
  }
  // A name wins over an id: the text 8 is the volume named 8, not alpha, whose id is 8.
  auto named8 = resolveVolume(*client, "8");
  ASSERT_TRUE(named8) << named8.error().text();
  EXPECT_EQ(named8->ID, eight["id"].get<std::int64_t>());
  // The text 8 now leads to another volume, so alpha is reached by its own name, or by a spelling
  // of its id that is nobody's name, as below.
  auto alpha = resolveVolume(*client, "alpha");
  ASSERT_TRUE(alpha) << alpha.error().text();
  EXPECT_EQ(alpha->ID, 8);
  auto leadingZero = resolveVolume(*client, "08");  // no volume's name
  ASSERT_TRUE(leadingZero) << leadingZero.error().text();
  EXPECT_EQ(leadingZero->ID, 8);
}

TEST_F(ResolveVolume, LeadingZeroFindsTheId) {
  nextId(12);
  fake.addVolume("tok-ann", "twelve", 100000000000);
  // The digits are read as decimal: 012 is twelve. Taken as octal it would be 10, and no volume
  // would be found.
  auto v = resolveVolume(*client, "012");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->ID, 12);
  EXPECT_EQ(v->Name, "twelve");
  auto plus = resolveVolume(*client, "+12");
  ASSERT_TRUE(plus) << plus.error().text();
  EXPECT_EQ(plus->ID, 12);
}

TEST_F(ResolveVolume, DeletedVolumeIsExplained) {
  fake.addVolume("tok-ann", "alpha", 100000000000);
  // Set after alpha is made, so that gamma is the one that gets id 12, which the deletion and the
  // expected text below rely on.
  nextId(12);
  fake.addVolume("tok-ann", "gamma", 100000000000);
  deleteVolume(12, "2026-09-20T08:00:00Z");

  const std::string want =
      "volume {} was deleted on 2026-09-20T08:00:00Z (id 12). Its appliance may still be on the computer that ran "
      "it: `vorn appliance cleanup --names {}` prints the steps to clear it; `vorn volume deleted restore 12` "
      "brings the volume back.";
  for (std::string ref : {"gamma", "12"}) {
    auto r = resolveVolume(*client, ref);
    ASSERT_FALSE(r) << ref;
    EXPECT_EQ(codeOf(r.error()), 4);
    std::string expect = want;
    // Each replace fills the first {} still left: the quoted reference, then the bare one. For the
    // reference 12 the text begins with volume "12" and later has --names 12, while the id to
    // restore is 12 for both references.
    expect.replace(expect.find("{}"), 2, "\"" + ref + "\"");
    expect.replace(expect.find("{}"), 2, ref);
    EXPECT_EQ(r.error().text(), expect);
  }

  // A live volume of the same name is found first.
  nextId(40);
  fake.addVolume("tok-ann", "gamma", 100000000000);
  auto live = resolveVolume(*client, "gamma");
  ASSERT_TRUE(live) << live.error().text();
  // The id tells the two apart: the deleted gamma has 12, the live one 40.
  EXPECT_EQ(live->ID, 40);
}

TEST_F(ResolveVolume, NoMatchListsTheVolumes) {
  fake.addVolume("tok-ann", "alpha", 100000000000);
  fake.addVolume("tok-ann", "beta", 100000000000);
  fake.addVolume("tok-bob", "bobs", 100000000000);  // someone else's: not listed
  auto r = resolveVolume(*client, "gamma");
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), 4);
  EXPECT_EQ(r.error().text(), "no volume named \"gamma\" (yours: alpha, beta)");

  auto odd = resolveVolume(*client, "tab\there");
  ASSERT_FALSE(odd);
  // The reference holds a real tab, and the message shows it as a backslash and a t, so that
  // control characters do not reach the terminal as they are.
  EXPECT_EQ(odd.error().text(), "no volume named \"tab\\there\" (yours: alpha, beta)");
}

TEST_F(ResolveVolume, NoVolumes) {
  auto r = resolveVolume(*client, "gamma");
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), 4);
  EXPECT_EQ(r.error().text(), "no volume named \"gamma\" (you have no volumes)");

  // The deleted list failing counts as empty.
  fake.override({.method = "GET", .path = "/v1/volumes/deleted/list", .status = 500, .body = R"({"detail": "x"})"});
  auto again = resolveVolume(*client, "gamma");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "no volume named \"gamma\" (you have no volumes)");
}

TEST_F(ResolveVolume, ListFailureIsTheClientError) {
  fake.override({.method = "GET", .path = "/v1/volumes", .status = 403, .body = R"({"detail": "suspended"})"});
  auto r = resolveVolume(*client, "alpha");
  ASSERT_FALSE(r);
  // A list that could not be read says nothing about whether alpha exists, so the service's
  // refusal is passed on, status included, instead of a message that there is no such volume.
  EXPECT_EQ(r.error().text(), "forbidden: suspended");
  ASSERT_NE(r.error().as<api::Error>(), nullptr);
  EXPECT_EQ(r.error().as<api::Error>()->Status, 403);
}

TEST_F(ResolveVolume, OneOddRecordSpoilsNothing) {
  fake.addVolume("tok-ann", "alpha", 100000000000);
  nextId(30);
  fake.addVolume("tok-ann", "beta", 100000000000);
  fake.withState([](FakeControlPlane::State& s) {
    // Three fields of beta get a type they do not normally have: text for the size and the storage
    // target, and text in place of the appliance object.
    s.volumes.at(30)["size_bytes"] = "lots";
    s.volumes.at(30)["appliance"] = "gone";
    s.volumes.at(30)["storage_target_id"] = "3";
  });
  auto v = resolveVolume(*client, "beta");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->ID, 30);
  // A field that cannot be read falls back to an empty value, 0 or {}, and the volume still
  // resolves.
  EXPECT_EQ(v->SizeBytes, 0);
  EXPECT_EQ(v->Appliance, json::object());
  auto list = listVolumes(*client);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->volumes.size(), 2u);
  // beta was added second, hence index 1.
  EXPECT_EQ((*list->reply)[1]["size_bytes"], "lots");  // the reply itself is kept as sent
}

}  // namespace
}  // namespace vorn::cmd
