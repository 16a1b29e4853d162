// The storage screen and add-store form, the orphan-appliance and ready-copy
// cards, and the advanced console: their rules as tables, and the screens
// against the scripted agent, offscreen.
#include "desktop/macos/volumes/Storage.hpp"

#include <QTest>

#include <algorithm>
#include <deque>

#include <gtest/gtest.h>

#include "desktop/macos/MainView.hpp"
#include "desktop/macos/Shell.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/operator/OpHubsView.hpp"
#include "desktop/macos/testing/ConnectedState.hpp"
#include "desktop/macos/timetravel/TimeTravel.hpp"
#include "desktop/macos/volumes/Advanced.hpp"
#include "desktop/macos/volumes/Console.hpp"
#include "desktop/macos/volumes/OrphanAppliancesCard.hpp"
#include "desktop/macos/volumes/ReadyCopiesCard.hpp"
#include "desktop/macos/volumes/VolumeTableModel.hpp"
#include "desktop/macos/volumes/VolumesView.hpp"
#include "tests/fakes/agent/fake_agent.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/testing/StateAccess.hpp"

namespace vornvale {
namespace {

using testing::waitUntil;
using vorn::fakes::Step;

// ---- rules ---------------------------------------------------------------

TEST(StoreForm, EndpointRuleFollowsProviderAndRegion) {
  // One form goes through all the steps, so each row starts from what the row before left behind.
  // Moving or removing a row changes the endpoints expected after it.
  StoreForm f;
  EXPECT_EQ(f.endpoint, "https://s3.us-east-1.amazonaws.com");
  struct Step {
    const char* provider;  // null: change the region instead
    const char* region;
    const char* endpoint;  // expected afterwards
  } steps[] = {
      {nullptr, "eu-west-1", "https://s3.eu-west-1.amazonaws.com"},
      {"minio", nullptr, "https://s3.eu-west-1.amazonaws.com"},  // left for the user
      {nullptr, "us-west-2", "https://s3.eu-west-1.amazonaws.com"},
      {"wasabi", nullptr, "https://s3.us-west-2.wasabisys.com"},
      {nullptr, "eu-central-1", "https://s3.us-west-2.wasabisys.com"},  // Wasabi ignores region edits
      {"other", nullptr, "https://s3.us-west-2.wasabisys.com"},
      {"wasabi", nullptr, "https://s3.eu-central-1.wasabisys.com"},
      {"aws", nullptr, "https://s3.eu-central-1.amazonaws.com"},
      {nullptr, " x ", "https://s3. x .amazonaws.com"},  // inserted as typed
      {nullptr, "", "https://s3..amazonaws.com"},
  };
  // Step is the local struct here and hides the fake agent's Step. The region is remembered even
  // when the endpoint ignores it: us-west-2 typed under minio changes nothing, yet picking wasabi
  // next gives s3.us-west-2. In the same way eu-central-1 only shows once wasabi is picked again
  // after "other".
  for (const Step& s : steps) {
    if (s.provider)
      f.setProvider(QString::fromUtf8(s.provider));
    else
      f.setRegion(QString::fromUtf8(s.region));
    EXPECT_EQ(f.endpoint.toStdString(), s.endpoint) << (s.provider ? s.provider : s.region);
  }
  // Picking the provider already chosen keeps a typed endpoint.
  f.endpoint = "https://typed.example";
  f.setProvider("aws");
  EXPECT_EQ(f.endpoint, "https://typed.example");
}

// Bucket, region and endpoint are trimmed only in the body, while name and both keys go out
// exactly as typed, since spaces may belong to a key.
TEST(StoreForm, BodyTrimsAndButtonsFollowTheTexts) {
  StoreForm f;
  // A new form already has an endpoint, so it is the empty bucket that blocks the test. Passing
  // true stands for a call in progress and blocks it too.
  EXPECT_FALSE(f.canTest(false));
  f.bucket = "  b\t";
  EXPECT_TRUE(f.canTest(false));
  EXPECT_FALSE(f.canTest(true));
  EXPECT_FALSE(f.canSave(false));
  // The name is checked untrimmed, so a single space is enough to allow saving, and the body sends
  // that space.
  f.name = " ";
  EXPECT_TRUE(f.canSave(false));
  f.endpoint = "\t https://e.example \n";
  f.region = " r ";
  f.accessKey = " AK ";
  f.secretKey = " SK ";
  const Json want = {{"name", " "},         {"provider", "aws"},       {"endpoint_url", "https://e.example \n"},
                     {"region", "r"},       {"bucket", "b"},           {"access_key", " AK "},
                     {"secret_key", " SK "}};
  EXPECT_EQ(f.body(), want);
  f.probe = {{"state", "verified"}};
  // Clearing forgets the name, bucket, keys and probe result but keeps provider, region and
  // endpoint, so another store at the same place needs less typing.
  f.clear();
  EXPECT_EQ(f.body(), (Json{{"name", ""}, {"provider", "aws"}, {"endpoint_url", "https://e.example \n"},
                            {"region", "r"}, {"bucket", ""}, {"access_key", ""}, {"secret_key", ""}}));
  EXPECT_TRUE(f.probe.empty());
  // With a bucket set again, the empty endpoint alone must block the test.
  f.endpoint.clear();
  f.bucket = "b";
  EXPECT_FALSE(f.canTest(false));
}

TEST(StoreForm, ProbeLinesAndRowTexts) {
  // A check may name itself by "name" or "check" and give its outcome as "result" or "state"; a
  // detail follows after " -- ". A plain string is shown as it is, and anything else without a
  // name as its JSON text, so 7 gives "7" and an empty object "{}".
  const Json probe = {{"state", "failed"},
                      {"checks", {{{"name", "bucket"}, {"result", "ok"}},
                                  {{"check", "versioning"}, {"state", "off"}, {"detail", "turn it on"}},
                                  "plain text", 7, Json::object()}}};
  EXPECT_EQ(probeHeadline(probe), "Test: failed");
  EXPECT_EQ(probeCheckLines(probe),
            (QStringList{"bucket: ok", "versioning: off -- turn it on", "plain text", "7", "{}"}));
  // A missing list of checks, or one that is not an array, gives no lines and no error.
  EXPECT_TRUE(probeCheckLines(Json{{"state", "verified"}}).isEmpty());
  EXPECT_TRUE(probeCheckLines(Json{{"checks", "x"}}).isEmpty());

  EXPECT_EQ(storeVolumeCount(0), "no volumes");
  EXPECT_EQ(storeVolumeCount(1), "1 volume");
  EXPECT_EQ(storeVolumeCount(3), "3 volumes");
  // The count is the length of the array. A bare number is not taken as a count, so 5 reads as no
  // volumes.
  EXPECT_EQ(storeVolumes(Json{{"volumes", {1}}}), 1);
  EXPECT_EQ(storeVolumes(Json{{"volumes", 5}}), 0);
  const Json s = {{"provider", "aws"}, {"bucket", "b"}, {"endpoint_url", "https://e"}, {"features", {"lock", 2}},
                  {"warnings", {"w1", "w2"}}};
  EXPECT_EQ(storeDetail(s), "aws \u00b7 b \u00b7 https://e");
  EXPECT_EQ(storeFeatures(s), "lock \u00b7 2");
  EXPECT_EQ(storeFeatures(Json::object()), "");
  EXPECT_EQ(storeWarnings(s), (QStringList{"w1", "w2"}));
  // The guide link is built on the "api" address in the given object, with a built-in address when
  // there is none.
  EXPECT_EQ(storeGuideLink(Json{{"api", "https://cp.example"}}), "https://cp.example/dashboard/stores/aws-guide");
  EXPECT_EQ(storeGuideLink(Json::object()), "https://api.vornvale.io/dashboard/stores/aws-guide");
}

TEST(Console, OffersForwardedMethodsThisAccountMayCall) {
  // The odd entries each test one rule: "admin" given as the text "true" does not make a method
  // admin-only, a local method is dropped for everyone, and an entry that is not an object stays
  // in the list with an empty name.
  const Json reply = Json::array({
      {{"name", "volumes.list"}, {"http", "GET"}},
      {{"name", "admin.hubs.list"}, {"http", "GET"}, {"admin", true}},
      {{"name", "agent.version"}, {"local", true}},
      {{"name", "b.second"}, {"admin", "true"}},
      {{"name", "b.second"}, {"http", "POST"}},
      "not an object",
      {{"name", "Z.upper"}},
  });
  auto names = [](const JsonList& l) {
    std::vector<std::string> out;
    for (const Json& m : l) out.push_back(str(m, "name").toStdString());
    return out;
  };
  // The account's flag must also be a real JSON true. The text "true" leaves this a customer, so
  // admin.hubs.list is missing. Names sort by character code, which puts "Z.upper" before
  // "b.second".
  const JsonList customer = consoleMethods(reply, Json{{"is_admin", "true"}});
  EXPECT_EQ(names(customer), (std::vector<std::string>{"", "Z.upper", "b.second", "b.second", "volumes.list"}));
  EXPECT_EQ(str(customer[3], "http"), "POST");  // equal names keep the agent's order
  const JsonList op = consoleMethods(reply, Json{{"is_admin", true}});
  EXPECT_EQ(names(op),
            (std::vector<std::string>{"", "Z.upper", "admin.hubs.list", "b.second", "b.second", "volumes.list"}));
  // A reply that is not a list offers nothing.
  EXPECT_TRUE(consoleMethods(Json::object(), Json::object()).empty());
}

TEST(Console, ConfirmationParamsAndOutput) {
  // Both the HTTP method and the name can call for a question. volumes.deleted.list asks although
  // it is a GET, because its name alone is enough, and x.y asks because of DELETE alone. Matching
  // is case-sensitive, so x.Delete with "delete" runs without asking.
  struct Case {
    Json m;
    bool ask;
  } cases[] = {
      {{{"name", "stores.delete"}, {"http", "DELETE"}}, true},
      {{{"name", "x.y"}, {"http", "DELETE"}}, true},
      {{{"name", "volumes.deleted.list"}, {"http", "GET"}}, true},
      {{{"name", "volumes.deleted.restore"}, {"http", "POST"}}, true},
      {{{"name", "volumes.purge"}, {"http", "POST"}}, true},
      {{{"name", "admin.hubs.retire"}, {"http", "POST"}}, true},
      {{{"name", "volumes.create"}, {"http", "POST"}}, false},
      {{{"name", "x.Delete"}, {"http", "delete"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(consoleNeedsConfirm(c.m), c.ask) << c.m.dump();

  // Field values are laid over the JSON text and stay strings: the field's "7" replaces the number
  // 5, while x, which has no field, is kept.
  EXPECT_EQ(consoleParams("{\"volume_id\": 5, \"x\": [1]}", {{"volume_id", "7"}}),
            (Json{{"volume_id", "7"}, {"x", {1}}}));
  // Text that does not parse, or that is not an object, counts as an empty object, so the fields
  // are still sent. An empty field is sent as an empty string and not left out.
  EXPECT_EQ(consoleParams("not json", {{"a", ""}}), (Json{{"a", ""}}));
  EXPECT_EQ(consoleParams("[1,2]", {}), Json::object());
  EXPECT_EQ(consoleParams("", {}), Json::object());

  // A null answer is shown as an empty object; a string keeps its quotes, so it can be told from
  // other output.
  EXPECT_EQ(consoleOutput(Json()), "{}");
  EXPECT_EQ(consoleOutput(Json("text")), "\"text\"");
  EXPECT_EQ(consoleOutput(Json{{"a", 1}}), "{\n  \"a\": 1\n}");
  // The byte 0xff is not valid UTF-8, and nlohmann's dump throws on such text by default. The
  // output must show the replacement character U+FFFD in its place.
  EXPECT_EQ(consoleOutput(Json(std::string("\xff"))), "\"\xef\xbf\xbd\"");
}

// ---- screens against the scripted agent ----------------------------------

class ScreenTest : public testing::ConnectedState {
 protected:
  // The sign-in answer is scripted before connecting, so the state finds a signed-in account as
  // soon as it asks. If connecting fails, the ASSERT makes gtest skip the test body.
  void SetUp() override {
    ConnectedState::SetUp();
    agent_.reply("auth.status", Step::result({{"signed_in", true}, {"email", "a@example.com"}}));
    ASSERT_TRUE(connect());
  }
  // The screen goes first, because the views hold a reference to the state that the base class
  // takes down.
  void TearDown() override {
    screen_.reset();
    ConnectedState::TearDown();
  }

  // Owns the screen under test. Tests keep a raw pointer of the concrete type beside it, which is
  // valid until the next reset.
  std::unique_ptr<QWidget> screen_;
};

// The two stores differ where it matters for removal: 7 has no volumes and may be removed, 8 still
// holds one and may not.
const Json kStores = Json::array({
    {{"id", 7}, {"name", "mine"}, {"state", "verified"}, {"provider", "aws"}, {"bucket", "b"},
     {"endpoint_url", "https://s3.x"}, {"volumes", Json::array()}},
    {{"id", 8}, {"name", "used"}, {"state", "pending"}, {"volumes", {{{"id", 1}}}}, {"warnings", {"no lock"}}},
});

TEST_F(ScreenTest, StorageListsStoresAndKeepsTheStateCurrent) {
  // The replies are used in order: the first answers the load the constructor starts, the other
  // two answer the load() calls below.
  agent_.replies("stores.list", {Step::result(kStores), Step::result(Json::object()), Step::error(-32000, "boom")});
  auto* v = new StorageView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  ASSERT_EQ(v->stores().size(), 2u);
  // The fetched list is also handed to the shared state, which must match the view's own.
  EXPECT_EQ(st_->stores(), JsonList(kStores.begin(), kStores.end()));
  ASSERT_EQ(v->removeButtons().size(), 2u);
  EXPECT_TRUE(v->removeButtons()[0]->isEnabled());
  EXPECT_FALSE(v->removeButtons()[1]->isEnabled());
  // The view is never shown in this test, so isVisible() would be false for every child.
  // isVisibleTo(v) tells whether the label would show if the view did.
  EXPECT_FALSE(v->emptyLabel()->isVisibleTo(v));

  // An object for a list reads as an empty list and clears nothing but the error.
  v->load();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(v->stores().empty());
  EXPECT_TRUE(st_->stores().empty());
  EXPECT_TRUE(v->emptyLabel()->isVisibleTo(v));
  EXPECT_FALSE(v->error());

  // A failed load keeps the list and shows its message.
  v->load();
  ASSERT_TRUE(settle());
  EXPECT_EQ(v->error(), QString("boom"));
  EXPECT_TRUE(v->errorLabel()->isVisibleTo(v));
  // The list is requested with no params at all, not with an empty object.
  EXPECT_EQ(agent_.calls("stores.list")[0].hasParams, false);
}

// The texts a screen shows, for a look at what it claims.
QStringList shownTexts(QWidget* w) {
  // Hidden labels stay children of the screen, so without the visibility check their texts would
  // count as shown.
  QStringList out;
  for (QLabel* l : w->findChildren<QLabel*>())
    if (l->isVisibleTo(w)) out << l->text();
  return out;
}

// A list the service could not give says so, with the reason and a retry,
// and never claims to be empty: the volumes (and the account box's figures),
// time travel, the stores and the hubs.
TEST_F(ScreenTest, AListThatCouldNotLoadSaysSoWithARetry) {
  // All four lists fail before any screen exists, so each screen has to draw its failure from its
  // very first state.
  agent_.reply("volumes.list", Step::error(-32000, "GET /v1/volumes: 503 Service Unavailable"));
  agent_.reply("account", Step::error(-32000, "GET /v1/account: 503 Service Unavailable"));
  agent_.reply("stores.list", Step::error(-32000, "GET /v1/stores: 503 Service Unavailable"));
  agent_.reply("admin.hubs.list", Step::error(-32000, "GET /v1/admin/hubs: 503 Service Unavailable"));
  bool done = false;
  st_->refresh([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  const QString volumesNotice = "Couldn't load your volumes: GET /v1/volumes: 503 Service Unavailable";

  MainView main(*st_);
  // Neither figure is known, so both are dashes; a zero would claim an empty account.
  EXPECT_EQ(main.capacityLabel()->text(), "\u2014 / \u2014");
  auto* volumes = new VolumesView(*st_);
  screen_.reset(volumes);
  volumes->resize(1000, 700);
  volumes->show();
  EXPECT_FALSE(volumes->emptyCard()->isVisibleTo(volumes));
  EXPECT_TRUE(volumes->loadFailure()->isVisibleTo(volumes));
  EXPECT_EQ(volumes->loadFailure()->notice()->text(), volumesNotice);
  EXPECT_EQ(volumes->summary()->text(), "Not loaded");
  EXPECT_FALSE(shownTexts(volumes).join("|").contains("No volumes yet"));

  auto* tt = new TimeTravelView(*st_);
  std::unique_ptr<QWidget> ttOwner(tt);
  // Deletes the widgets still waiting on deleteLater(), so the searches below find only those in
  // use.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(shownTexts(tt).join("|").contains("No volumes yet"));
  auto* ttFailure = tt->findChild<LoadFailure*>();
  ASSERT_NE(ttFailure, nullptr);
  EXPECT_EQ(ttFailure->notice()->text(), volumesNotice);

  auto* storage = new StorageView(*st_);
  // Has its own owner because screen_ must keep the volumes view alive for the retry further down.
  std::unique_ptr<QWidget> storageOwner(storage);
  ASSERT_TRUE(settle());
  EXPECT_FALSE(storage->emptyLabel()->isVisibleTo(storage));
  EXPECT_EQ(storage->loadFailure()->notice()->text(), "Couldn't load your stores: GET /v1/stores: 503 Service Unavailable");

  OpHubsView hubs(*st_);
  ASSERT_TRUE(settle());
  EXPECT_FALSE(shownTexts(&hubs).join("|").contains("No hubs registered."));
  ASSERT_NE(hubs.findChild<LoadFailure*>(), nullptr);
  EXPECT_EQ(hubs.findChild<LoadFailure*>()->notice()->text(),
            "Couldn't load the hubs: GET /v1/admin/hubs: 503 Service Unavailable");

  // Try again: the volumes come; the notice goes and the list shows.
  agent_.reply("volumes.list", Step::result(Json::array({{{"id", 1}, {"name", "photos"}, {"size_bytes", 1073741824}}})));
  QTest::mouseClick(volumes->loadFailure()->retryButton(), Qt::LeftButton);
  // Waits for the remaining calls as well as the volumes, so no late answer changes the screens
  // during the checks.
  ASSERT_TRUE(waitUntil([&] { return st_->volumes().size() == 1 && StateAccess::pendingCalls(*st_) == 0; }));
  EXPECT_FALSE(volumes->loadFailure()->isVisibleTo(volumes));
  EXPECT_EQ(volumes->filter()->rowCount(), 1);
  // The account call still fails, so only the used figure, taken from the one volume's 1073741824
  // bytes, appears; the total stays a dash.
  EXPECT_EQ(main.capacityLabel()->text(), gb(1073741824) + " / \u2014");

  // A later failure keeps the list and says it is stale.
  agent_.reply("volumes.list", Step::error(-32000, "GET /v1/volumes: 502 Bad Gateway"));
  // The flag is still true from the first refresh, and without this reset the wait below would
  // return at once.
  done = false;
  st_->refresh([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(volumes->filter()->rowCount(), 1);
  // Once a list has loaded, the wording changes from "Couldn't load" to "Couldn't refresh" and
  // says that the rows are old.
  EXPECT_EQ(volumes->loadFailure()->notice()->text(),
            "Couldn't refresh your volumes: GET /v1/volumes: 502 Bad Gateway. Showing what was last loaded.");
}

TEST_F(ScreenTest, StorageRemovalAsksThenDeletesAndReloadsEvenOnFailure) {
  agent_.reply("stores.list", Step::result(kStores));
  auto* v = new StorageView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());

  // The scripted answer is the index of the button pressed: 1 cancels and 0 confirms. Cancelling
  // must send nothing and must not leave the state busy.
  alerts_->answer(1);  // Cancel
  v->remove(0);
  EXPECT_EQ(agent_.count("stores.delete"), 0u);
  EXPECT_FALSE(st_->busy());
  ASSERT_EQ(alerts_->shown.size(), 1u);
  EXPECT_EQ(alerts_->shown[0].message, "Remove store mine?");

  // The two replies pair up with the two passes of the loop: the first removal succeeds, the
  // second is refused with 409, and the toast shows the outcome of each.
  agent_.replies("stores.delete", {Step::result(Json::object()), Step::error(-32000, "store in use", 409)});
  for (const char* notice : {"removed", "store in use"}) {
    // Forgets the calls of the pass before, so that the counts below are for this removal alone.
    agent_.clearCalls();
    alerts_->answer(0);
    bool done = false;
    v->remove(0, [&] { done = true; });
    // Busy is set before remove() returns, ahead of any answer, and is cleared by the time the
    // callback runs.
    EXPECT_TRUE(st_->busy());
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(st_->busy());
    EXPECT_EQ(st_->toast(), QString(notice));
    ASSERT_EQ(agent_.calls("stores.delete").size(), 1u);
    // Row 0 is translated to the store's id, so 7 is sent and not the row number.
    EXPECT_EQ(agent_.calls("stores.delete")[0].params, (Json{{"store_id", 7}}));
    // The list is fetched again even after a refusal, since a refusal may mean that the shown list
    // is out of date.
    EXPECT_EQ(agent_.count("stores.list"), 1u);
  }
}

TEST_F(ScreenTest, AddStoreSavesClosesAndForgetsTheCredentials) {
  agent_.reply("stores.list", Step::result(Json::array()));
  auto* v = new StorageView(*st_);
  screen_.reset(v);
  v->resize(900, 900);
  v->show();
  ASSERT_TRUE(settle());
  EXPECT_FALSE(v->formCard()->isVisible());
  QTest::mouseClick(v->addButton(), Qt::LeftButton);
  ASSERT_TRUE(v->formCard()->isVisible());
  // Name and bucket are still empty, so there is nothing to save yet.
  EXPECT_FALSE(v->saveButton()->isEnabled());
  QTest::keyClicks(v->nameField(), "home");
  QTest::keyClicks(v->bucketField(), " bkt ");
  QTest::keyClicks(v->accessField(), "AKIA");
  QTest::keyClicks(v->secretField(), "s3cret");
  // Typing adds to the end of the preset region: us-east-1 becomes us-east-1x, and under aws the
  // endpoint follows it.
  QTest::keyClicks(v->regionField(), "x");
  EXPECT_EQ(v->endpointField()->text(), "https://s3.us-east-1x.amazonaws.com");
  EXPECT_TRUE(v->saveButton()->isEnabled());

  // A probe reply fills the result box; a failed save keeps every text.
  agent_.reply("stores.probe",
               Step::result({{"state", "verified"}, {"checks", {{{"name", "versioning"}, {"result", "on"}}}}}));
  bool done = false;
  v->test([&] { done = true; });
  EXPECT_FALSE(v->saveButton()->isEnabled());  // busy
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_TRUE(v->probeBox()->isVisible());
  // The refusal has to leave the form open with the secret still in it; otherwise the user would
  // have to enter the credentials again.
  agent_.reply("stores.create", Step::error(-32000, "bucket has no Object Lock", 422));
  done = false;
  v->save([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(st_->toast(), QString("bucket has no Object Lock"));
  EXPECT_TRUE(v->adding());
  EXPECT_EQ(v->secretField()->text(), "s3cret");

  agent_.reply("stores.create", Step::result({{"id", 3}}));
  // Drops the refused attempt from the record, so the size check below counts the second save
  // only.
  agent_.clearCalls();
  done = false;
  v->save([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  ASSERT_EQ(agent_.calls("stores.create").size(), 1u);
  // The bucket typed as " bkt " arrives trimmed, and region and endpoint carry the added x.
  EXPECT_EQ(agent_.calls("stores.create")[0].params,
            (Json{{"name", "home"}, {"provider", "aws"}, {"endpoint_url", "https://s3.us-east-1x.amazonaws.com"},
                  {"region", "us-east-1x"}, {"bucket", "bkt"}, {"access_key", "AKIA"}, {"secret_key", "s3cret"}}));
  EXPECT_EQ(st_->toast(), QString("Store home saved; choose it when you create a volume."));
  EXPECT_FALSE(v->adding());
  EXPECT_FALSE(v->formCard()->isVisible());
  EXPECT_EQ(v->secretField()->text(), "");
  // The secret must be gone from the form's data as well as from the visible field.
  EXPECT_EQ(v->form().secretKey, "");
  EXPECT_EQ(v->form().region, "us-east-1x");  // provider, region and endpoint stay
  EXPECT_FALSE(v->probeBox()->isVisibleTo(v));
  EXPECT_EQ(agent_.count("stores.list"), 1u);
}

TEST_F(ScreenTest, OrphanAndCopyActions) {
  // Removing an orphan: notice first, then the call, then a refresh even on failure.
  agent_.reply("appliance.remove", Step::error(-32002, "vorn-x does not belong to the account"));
  alerts_->answer(0);
  bool done = false;
  st_->setOrphans({{{"container", "vorn-x"}}});  // each acts only on what is listed
  removeOrphan(*st_, "vorn-x", [&] { done = true; });
  // Checked before the event loop runs again, so this is the notice given ahead of the answer.
  EXPECT_EQ(st_->toast(), QString("Stopping vorn-x\u2026"));
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(agent_.calls("appliance.remove").at(0).params, (Json{{"container", "vorn-x"}}));
  EXPECT_EQ(st_->toast(), QString("vorn-x does not belong to the account"));
  EXPECT_GT(agent_.count("auth.status"), 0u);  // refreshed

  // Promoting: the name field starts with the copy's name; typed spaces go.
  const Json copy = {{"id", 41}, {"name", "db-copy"}, {"source_name", "db"}, {"rewind_to", ""}};
  // An empty rewind_to has no time to show, so the text falls back to "a chosen moment".
  EXPECT_EQ(readyCopyDetail(copy), "db as it was at a chosen moment \u00b7 fully copied");
  // Empty ports leave out the separator too, so the text does not end in a dangling dot.
  EXPECT_EQ(orphanDetail(Json{{"status", "Up 2 hours"}, {"ports", ""}}), "Up 2 hours");
  EXPECT_EQ(orphanDetail(Json{{"status", "Up"}, {"ports", "445/tcp"}}), "Up \u00b7 445/tcp");
  // Cancelling discards whatever was typed: "ignored" must not lead to a promote call.
  alerts_->answer(1, {"ignored"});
  st_->setReadyCopies({copy});
  ReadyCopiesCard card(*st_);
  card.promote(copy);
  EXPECT_EQ(agent_.count("recovery.promote"), 0u);
  ASSERT_EQ(alerts_->shown.back().fields.size(), 1u);
  EXPECT_EQ(alerts_->shown.back().fields[0].text, "db-copy");

  agent_.reply("recovery.promote", Step::result({{"id", 99}}));
  // Spaces and tabs around the name go while the one inside stays, so " \tnew db \t" is sent as
  // "new db".
  alerts_->answer(0, {" \tnew db \t"});
  done = false;
  // Listed again before each action, because the card acts only on a copy the state holds.
  st_->setReadyCopies({copy});
  card.promote(copy, [&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(agent_.calls("recovery.promote").at(0).params, (Json{{"recovery_id", 41}, {"new_name", "new db"}}));
  // The selection moves to the id in the reply, 99, and not to the recovery's own id, 41.
  EXPECT_EQ(st_->selectedVolume(), std::optional<std::int64_t>(99));
  EXPECT_EQ(st_->toast(), QString("new db is a volume now; click Mount to start it on this Mac."));

  agent_.reply("recovery.delete", Step::result(Json::object()));
  alerts_->answer(0);
  done = false;
  st_->setReadyCopies({copy});
  card.discard(copy, [&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(agent_.calls("recovery.delete").at(0).params, (Json{{"recovery_id", 41}}));
  EXPECT_EQ(st_->toast(), QString("discarded"));
}

TEST_F(ScreenTest, CardsListTheStateAndRedrawOnChange) {
  OrphanAppliancesCard orphans(*st_);
  ReadyCopiesCard copies(*st_);
  EXPECT_TRUE(orphans.removeButtons().empty());
  // The second orphan has no status and must still get its row. Nothing waits between setting the
  // state and counting the buttons, so the cards have to redraw within the setters.
  st_->setOrphans({{{"container", "vorn-a"}, {"status", "Up"}}, {{"container", "vorn-b"}}});
  st_->setReadyCopies({{{"id", 1}, {"name", "c"}}});
  EXPECT_EQ(orphans.removeButtons().size(), 2u);
  EXPECT_EQ(copies.promoteButtons().size(), 1u);
  EXPECT_EQ(copies.discardButtons().size(), 1u);
}

TEST_F(ScreenTest, AdvancedRunsWithFieldsOverJsonAndAsksBeforeDestroying) {
  agent_.reply("methods.list",
               Step::result(Json::array({{{"name", "volumes.status"}, {"http", "GET"}, {"path", "/v1/volumes/{volume_id}/status"},
                                          {"params", {"volume_id"}}},
                                         {{"name", "volumes.deleted.list"}, {"http", "GET"}, {"path", "/v1/volumes/deleted"},
                                          {"params", Json::array()}},
                                         {{"name", "admin.users.list"}, {"admin", true}},
                                         {{"name", "agent.version"}, {"local", true}}})));
  auto* v = new AdvancedView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  // Of the four methods, the admin one and the local one are left out. The other two are sorted by
  // name, so volumes.deleted.list is at 0 and volumes.status at 1, whatever order the agent sent.
  ASSERT_EQ(v->methods().size(), 2u);
  EXPECT_EQ(str(v->methods()[0], "name"), "volumes.deleted.list");

  v->pick(1);
  ASSERT_EQ(v->paramFields().size(), 1u);
  // The same parameter is given twice on purpose: the field's "12" must win over the 3 in the JSON
  // text, while cached, which has no field, goes through.
  v->jsonEditor()->setPlainText("{\"volume_id\": 3, \"cached\": true}");
  QTest::keyClicks(v->paramFields()[0], "12");
  agent_.reply("volumes.status", Step::result(Json()));
  bool done = false;
  v->run(*v->picked(), [&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(agent_.calls("volumes.status").at(0).params, (Json{{"volume_id", "12"}, {"cached", true}}));
  EXPECT_EQ(v->out(), "{}");
  EXPECT_TRUE(alerts_->shown.empty());

  // Another pick keeps the JSON text and clears the fields and the output.
  v->pick(0);
  EXPECT_EQ(v->out(), "");
  EXPECT_EQ(v->jsonEditor()->toPlainText(), "{\"volume_id\": 3, \"cached\": true}");
  // This method is only a GET, but its name makes the console ask first; answering 1 cancels, so
  // no call may go out.
  alerts_->answer(1);
  v->run(*v->picked());
  EXPECT_EQ(alerts_->shown.at(0).message, "Run volumes.deleted.list?");
  EXPECT_EQ(agent_.count("volumes.deleted.list"), 0u);

  agent_.reply("volumes.deleted.list", Step::error(-32000, "not signed in"));
  alerts_->answer(0);
  done = false;
  v->run(*v->picked(), [&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(v->out(), "error: not signed in");
  EXPECT_EQ(v->outputLabel()->text(), "error: not signed in");

  // An answer of several lines shows them, what it holds shown as written.
  agent_.reply("volumes.deleted.list", Step::result(Json{{"name", "a\u202eb"}, {"n", 1}}));
  alerts_->answer(0);
  done = false;
  v->run(*v->picked(), [&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // The object has two members and prints over four lines, so the label must keep the line breaks
  // and not fold them into one line.
  EXPECT_GE(v->outputLabel()->text().count(QLatin1Char('\n')), 2) << v->outputLabel()->text().toStdString();
  // U+202E reverses the direction of the text after it, so a name holding it could make the output
  // read as something else. The raw character must not reach the label.
  EXPECT_FALSE(v->outputLabel()->text().contains(QChar(0x202e)));
}

// The operation list at the sizes the app gives it, empty at first and
// loaded after it shows (as in the app): every name and request path in it
// shows whole or ends in "…" inside the list's visible width (the rows
// brought a scroll bar), whole in its tooltip.
TEST_F(ScreenTest, AdvancedListShowsRequestPathsWholeOrElidedWithinTheList) {
  Json methods = Json::array();
  const std::string longPath = "/v1/volumes/deleted/{volume_id}/data/records-only";
  for (int i = 0; i < 40; ++i)
    methods.push_back({{"name", i % 2 ? "volumes.deleted.records" : "volumes.get"},
                       {"http", i % 2 ? "DELETE" : "GET"},
                       {"path", i % 2 ? longPath : "/v1/volumes"},
                       {"params", Json::array()}});
  for (QSize size : {QSize(943, 760), QSize(1203, 900)}) {
    // The empty list answers the load the constructor starts, and the 40 methods answer the load()
    // made once the view has its size.
    agent_.replies("methods.list", {Step::result(Json::array()), Step::result(methods)});
    auto* v = new AdvancedView(*st_);
    screen_.reset(v);
    ASSERT_TRUE(settle());
    // Laid out while still empty, so the rows arrive in a list whose width was set without a
    // scroll bar.
    testing::renderWidget(v, size);
    ASSERT_EQ(v->list()->count(), 0);
    run([&](auto done) { v->load(done); });
    testing::drainEvents();
    QWidget* port = v->list()->viewport();
    const auto labels = port->findChildren<ElidedLabel*>();
    // 40 rows with two labels each, the name and the request path.
    ASSERT_EQ(labels.size(), 80);
    for (ElidedLabel* l : labels) {
      const QString full = l->fullText();
      SCOPED_TRACE(full.toStdString());
      EXPECT_EQ(l->toolTip(), full);
      // An elided text, without its final "…", must be the start of the full text, so cutting in
      // the middle or at the front fails.
      EXPECT_TRUE(l->text() == full || (l->text().endsWith(QStringLiteral("\u2026")) && full.startsWith(l->text().chopped(1))));
      EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->contentsRect().width());
      // Measures the label's right edge in the viewport's coordinates. A label can fit its own
      // text and still reach past the visible width, under the scroll bar.
      EXPECT_LE(l->mapTo(port, QPoint(l->width(), 0)).x(), port->width());
    }
    // Without this check, a list that elided every path would pass; the short path has room and
    // must appear whole.
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](ElidedLabel* l) { return l->text() == "GET /v1/volumes"; }));
  }
}

}  // namespace
}  // namespace vornvale

namespace vornvale {
namespace {

// Pictures of the screens with long names and many rows, written to the
// build folder to be looked at.
TEST_F(ScreenTest, ScreenshotsWithLongNamesAndManyRows) {
  // The rows mix the cases that strain the layout: every third name gets 60 extra letters, every
  // fourth store a long warning, and every fifth two volumes, so its remove button is off.
  Json stores = Json::array();
  for (int i = 0; i < 14; ++i)
    stores.push_back({{"id", i},
                      {"name", "store-" + std::to_string(i) + std::string(i % 3 == 0 ? 60 : 0, 'x')},
                      {"state", i % 2 ? "verified" : "checking"},
                      {"provider", "aws"},
                      {"bucket", "bucket-with-a-rather-long-name-" + std::to_string(i)},
                      {"endpoint_url", "https://s3.eu-central-1.amazonaws.com/a/very/long/endpoint/path/that/goes/on"},
                      {"features", {"versioning", "object lock", "sse-kms"}},
                      {"warnings", i % 4 == 0 ? Json{"Object Lock is off: history can be deleted by anyone holding "
                                                     "the bucket's keys, which defeats the point of history"}
                                              : Json::array()},
                      {"volumes", i % 5 == 0 ? Json{1, 2} : Json::array()}});
  agent_.reply("stores.list", Step::result(stores));
  auto* v = new StorageView(*st_);
  screen_.reset(v);
  ASSERT_TRUE(settle());
  v->openForm();
  v->resize(900, 1400);
  const QImage a = testing::renderWidget(v, QSize(900, 1400));
  // Saving returns false when the file cannot be written, so a missing picture fails the test. How
  // the picture looks is left to a person.
  EXPECT_TRUE(a.save(QString::fromUtf8(VORN_BINARY_DIR) + QStringLiteral("/storage-screen.png")));

  Json methods = Json::array();
  for (int i = 0; i < 40; ++i)
    methods.push_back({{"name", "volumes.some.rather.long.operation.name." + std::to_string(i)},
                       {"http", i % 3 ? "GET" : "DELETE"},
                       {"path", "/v1/volumes/{volume_id}/views/{view}/something/long"},
                       {"params", {"volume_id", "view"}}});
  agent_.reply("methods.list", Step::result(methods));
  auto* adv = new AdvancedView(*st_);
  screen_.reset(adv);
  ASSERT_TRUE(settle());
  // Names sort as text, so the order is 0, 1, 10, and index 2 is the operation ending in 10. As 10
  // % 3 is 1 it is a GET, and running it needs no scripted answer to a question.
  adv->pick(2);
  // The reply is scripted under the name found in the sorted list, and the stores serve again as a
  // long answer to fill the output.
  agent_.reply(str(adv->methods()[2], "name").toStdString(), Step::result(stores));
  bool done = false;
  adv->run(*adv->picked(), [&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  const QImage b = testing::renderWidget(adv, QSize(1000, 700));
  EXPECT_TRUE(b.save(QString::fromUtf8(VORN_BINARY_DIR) + QStringLiteral("/advanced-screen.png")));

  st_->setOrphans({{{"container", "vorn-" + std::string(50, 'o')}, {"status", "Up 3 days"}, {"ports", "0.0.0.0:10445->445/tcp"}}});
  st_->setReadyCopies({{{"id", 1}, {"name", "db-copy"}, {"source_name", "db"}, {"rewind_to", "2026-12-01T10:00:00Z"}}});
  auto* box = new QWidget;
  auto* l = new QVBoxLayout(box);
  // Adding the cards to the layout makes them children of the box, so deleting the box through
  // screen_ deletes them as well.
  l->addWidget(new OrphanAppliancesCard(*st_));
  l->addWidget(new ReadyCopiesCard(*st_));
  screen_.reset(box);
  const QImage c = testing::renderWidget(box, QSize(800, 360));
  EXPECT_TRUE(c.save(QString::fromUtf8(VORN_BINARY_DIR) + QStringLiteral("/leftover-cards.png")));
}

}  // namespace
}  // namespace vornvale
