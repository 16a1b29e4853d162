// The volume screens' rules without widgets: the list's cells and selection,
// the card's figures and lines, the pickers' switching rules, the sheet's
// plan, checks and params, and the resize dialog's number reader.
#include "desktop/macos/volumes/VolumeRules.hpp"
#include "desktop/macos/core/Health.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <limits>

#include <gtest/gtest.h>

#include "desktop/macos/testing/FakeScheduler.hpp"
#include "desktop/macos/testing/TestApp.hpp"
#include "tests/support/status_cases.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"
#include "desktop/macos/testing/StateAccess.hpp"

namespace vornvale {
namespace {

// Each test in this fixture starts from its own AppState, with no volumes, statuses, mounts or
// account set, and feeds it through the setters that the rules later read back. Rules that need
// only plain values are tested further down without the fixture. Most checks are tables of inputs
// and exact expected texts, so a changed word, space or rounding in a rule shows up here first.
class Rules : public ::testing::Test {
 protected:
  // The test framework builds the members below before it calls SetUp, so `clock` and `st` already
  // exist when ensureApp runs.
  void SetUp() override { testing::ensureApp(); }
  // Has to stay above `st`: members are initialised in the order they are declared, and the
  // options of `st` copy this pointer.
  std::shared_ptr<FakeScheduler> clock = std::make_shared<FakeScheduler>();
  AppState st{AppState::Options{clock, [] { return std::string("/nonexistent"); }}};
};

// Builds a volume record. The keys of `extra` are written last, so a test can add fields or
// replace the id and name.
Json vol(std::int64_t id, const char* name, Json extra = Json::object()) {
  Json v = {{"id", id}, {"name", name}};
  for (auto& [k, x] : extra.items()) v[k] = x;
  return v;
}

TEST_F(Rules, SummaryCountsEveryVolume) {
  // Not read yet: no volumes is not known yet.
  EXPECT_EQ(volumesSummary(st), "Loading your volumes\u2026");
  // Setting an empty list counts as having loaded it, which is what turns the loading text into
  // "No volumes yet".
  st.setVolumes({});
  EXPECT_EQ(volumesSummary(st), "No volumes yet");
  st.setVolumes({vol(1, "a")});
  // No status yet protects nothing.
  EXPECT_EQ(volumesSummary(st), "1 volume \u00b7 1 status unknown");
  const Json synced = vorn::testsupport::syncedStatus(1);
  StateAccess::setStatuses(st, {{1, synced}});
  EXPECT_EQ(volumesSummary(st), "1 volume \u00b7 all protected");
  st.setVolumes({vol(1, "a"), vol(2, "b")});
  // Volume 1 is synced and volume 2 is online with 5 bytes pending. The phrase then names only the
  // state that is not protected, and in this case without a number in front of it.
  StateAccess::setStatuses(st, {{1, synced}, {2, Json{{"appliance", {{"online", true}, {"pending_bytes", 5}}}, {"offsite", {{"percent", 40}}}}}});
  EXPECT_EQ(volumesSummary(st), "2 volumes \u00b7 uploading");
  st.setVolumes({vol(1, "a"), vol(2, "b"), vol(3, "c")});
  // Both volumes have 5 bytes pending, but volume 1's appliance is offline, so it counts as not
  // running and not as uploading. Volume 3 has no status entry at all and is counted as unknown,
  // so the three figures add up to the three volumes.
  StateAccess::setStatuses(st, {{1, Json{{"appliance", {{"online", false}, {"pending_bytes", 5}}}}},
                  {2, Json{{"appliance", {{"online", true}, {"pending_bytes", 5}}}}}});
  EXPECT_EQ(volumesSummary(st), "3 volumes \u00b7 1 uploading, 1 not running, 1 status unknown");
}

TEST_F(Rules, SearchIsCaseInsensitiveAndUntrimmed) {
  // The last record has no name, so it is listed only while the search is empty. "two  spaces" has
  // a double space to show that blanks are searched for as typed: two blanks find it, while "
  // beta" does not find "Beta" because the leading blank is part of the search.
  const JsonList all = {vol(1, "alpha-1"), vol(2, "two  spaces"), vol(3, "Beta"), Json{{"id", 4}}};
  auto names = [](const JsonList& l) {
    QStringList out;
    for (const Json& v : l) out << str(v, "name");
    return out;
  };
  EXPECT_EQ(names(shownVolumes(all, "")).size(), 4);
  EXPECT_EQ(names(shownVolumes(all, "ALPHA")), QStringList{"alpha-1"});
  EXPECT_EQ(names(shownVolumes(all, "  ")), QStringList{"two  spaces"});
  EXPECT_EQ(names(shownVolumes(all, " beta")), QStringList{});
  EXPECT_EQ(names(shownVolumes(all, "zzz")), QStringList{});
}

TEST_F(Rules, UsedCell) {
  const QString tip = "Blocks written to this volume; its filesystem is on the computer that mounts the iSCSI disk";
  // A used_bytes of 0 gives way to the figure under sync.local, here 5 × 2^30 bytes, or "5 GB".
  // The "≈" and the tooltip come from the source being "blocks", and the tooltip stays even when
  // there is no figure to show. A number written as a string is read ("2147483648" is 2 GB), but a
  // string that is no number gives "unknown", not the dash of a missing figure.
  struct Case {
    Json status;
    Cell want;
  } cases[] = {
      {Json::object(), {"\u2014", ""}},
      {Json{{"usage", {{"used_bytes", 0}}}, {"sync", {{"local", {{"FS_USED_BYTES", 5368709120}}}}}}, {"5 GB", ""}},
      {Json{{"usage", {{"used_bytes", 1610612736}, {"source", "blocks"}}}}, {"\u2248 1.5 GB", tip}},
      {Json{{"usage", {{"source", "blocks"}}}}, {"\u2014", tip}},
      // A figure out of its range is unknown, never a size or none.
      {Json{{"usage", {{"used_bytes", -3}}}, {"sync", "not a map"}}, {"unknown", ""}},
      {Json{{"usage", {{"used_bytes", 1e300}}}}, {"unknown", ""}},
      {Json{{"sync", {{"local", {{"FS_USED_BYTES", "lots"}}}}}}, {"unknown", ""}},
      {Json{{"usage", {{"used_bytes", "2147483648"}}}}, {"2 GB", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(usedCell(c.status), c.want) << c.status.dump();
}

TEST_F(Rules, ShareAndEncryptionCells) {
  QTemporaryDir home;
  // The key file is looked up under the home directory, so a temporary HOME keeps the result
  // independent of any keys on the machine that runs the test.
  qputenv("HOME", home.path().toUtf8());
  QDir(home.path()).mkpath(".vorn");
  // The file is left empty, since the cells and key lines below depend on its being there and not
  // on what it holds.
  QFile key(home.path() + "/.vorn/vorn-base.key");
  ASSERT_TRUE(key.open(QIODevice::WriteOnly));
  key.close();
  // A mount is matched to its volume by name, and an empty mountpoint still counts as mounted.
  st.setMounts({Json{{"name", "docs"}, {"mountpoint", ""}}});
  EXPECT_EQ(shareCell(st, vol(1, "docs", {{"presentation_type", "smb"}})), "SMB \u00b7 mounted");
  EXPECT_EQ(shareCell(st, vol(2, "x", {{"presentation_type", "iscsi"}})), "ISCSI \u00b7 not mounted");
  // A record without a type leaves the part before the dot empty, so the text starts with a blank.
  EXPECT_EQ(shareCell(st, Json::object()), " \u00b7 not mounted");
  // The key file is named after key_volume when the record has one: "copy" looks for vorn-base.key
  // and finds it. The next volume has no key_volume, so its own name is used, and there is no key
  // file for "other".
  EXPECT_EQ(encryptionCell(st, vol(1, "copy", {{"encryption", "customer"}, {"key_volume", "base"}})), "On \u00b7 key here");
  EXPECT_EQ(encryptionCell(st, vol(1, "other", {{"encryption", "customer"}})), "On \u00b7 key elsewhere");
  // The encryption value is compared exactly, so a capital letter is enough to make the volume
  // count as not encrypted.
  EXPECT_EQ(encryptionCell(st, vol(1, "base", {{"encryption", "Customer"}})), "Off");
  EXPECT_EQ(encryptionCell(st, vol(1, "base")), "Off");
  // A name that could leave ~/.vorn is never looked up.
  EXPECT_EQ(encryptionCell(st, vol(1, "../.vorn/vorn-base", {{"encryption", "customer"}})), "On \u00b7 key elsewhere");
  const KeyLine k = keyLine(st, vol(1, "alpha-copy", {{"encryption", "customer"}, {"key_volume", "base"}}));
  EXPECT_TRUE(k.present);
  EXPECT_EQ(k.title, "Encrypted with a key only you hold \u00b7 key on this Mac");
  EXPECT_TRUE(k.body.startsWith("~/.vorn/vorn-base.key (the key of base, which this copy was made from) \u00b7 back"));
  // The key's volume is the volume itself here, so the body leaves out the note about which volume
  // the copy was made from.
  const KeyLine own = keyLine(st, vol(1, "solo", {{"encryption", "customer"}, {"key_volume", "solo"}}));
  EXPECT_FALSE(own.present);
  EXPECT_EQ(own.title, "Encrypted with a key only you hold \u00b7 key is NOT on this Mac");
  EXPECT_TRUE(own.body.startsWith("~/.vorn/vorn-solo.key \u00b7 back it up"));
  qunsetenv("HOME");
}

TEST_F(Rules, PickFirstKeepsAListedSelection) {
  EXPECT_EQ(pickFirst(st), std::nullopt);
  st.setVolumes({vol(5, "a"), vol(7, "b")});
  EXPECT_EQ(pickFirst(st), 5);
  st.setSelectedVolume(7);
  EXPECT_EQ(pickFirst(st), 7);
  // No listed volume has id 9. pickFirst falls back to the first id, but it only returns its
  // choice and leaves the state alone, so selectedRecord still looks for 9 and finds nothing.
  st.setSelectedVolume(9);
  EXPECT_EQ(pickFirst(st), 5);
  EXPECT_EQ(selectedRecord(st), std::nullopt);
  st.setSelectedVolume(7);
  EXPECT_EQ(str(*selectedRecord(st), "name"), "b");
}

TEST_F(Rules, CardFiguresAndPills) {
  // With nothing known yet, zero points and an empty date show as "…" like the waiting figure,
  // while a missing cache size shows as a dash.
  EXPECT_EQ(cardFigures(0, "", Json::object()), (Figures{"\u2026", "\u2026", "\u2014", "\u2026"}));
  // A pending figure that is present and zero reads "0 B", which keeps "nothing waits" apart from
  // "not known yet".
  EXPECT_EQ(cardFigures(3, "Mar 4", Json{{"appliance", {{"cache_bytes", 1073741824}, {"pending_bytes", 0}}}}),
            (Figures{"3", "Mar 4", "1 GB", "0 B"}));
  EXPECT_EQ(cardFigures(1, "x", Json{{"appliance", {{"pending_bytes", 1610612736}}}}).waiting, "1.5 GB");
  // Every figure of what waits counts; one out of its range makes it unknown.
  const struct {
    // The first row has nothing pending but a backlog of 48 × 2^20 bytes, so the backlog must
    // show. A backlog given only as 3 blocks has no size in bytes, so it reads "unknown" and not
    // "0 B". The string "0" is accepted as a number.
    Json status;
    const char* waiting;
  } waits[] = {
      {Json{{"appliance", {{"pending_bytes", 0}}}, {"sync", {{"writeback", {{"backlog_bytes", 50331648}, {"backlog_blocks", 12}}}}}},
       "48 MB"},
      {Json{{"appliance", {{"pending_bytes", 1610612736}}}, {"sync", {{"writeback", {{"backlog_bytes", 5}}}}}}, "1.5 GB"},
      {Json{{"appliance", {{"pending_bytes", -5}}}}, "unknown"},
      {Json{{"appliance", {{"pending_bytes", 1e300}}}}, "unknown"},
      {Json{{"appliance", {{"pending_bytes", "lots"}}}}, "unknown"},
      {Json{{"sync", {{"writeback", {{"backlog_blocks", 3}}}}}}, "unknown"},
      {Json{{"appliance", {{"pending_bytes", "0"}}}, {"sync", {{"writeback", {{"backlog_bytes", 0}}}}}}, "0 B"},
  };
  for (const auto& w : waits) EXPECT_EQ(cardFigures(1, "x", w.status).waiting, w.waiting) << w.status.dump();
  // The pill follows the verdict, not its label.
  namespace vh = vorn::health;
  VolumeHealth h;
  h.verdict.state = vh::Synced{};
  h.label = {"100% \u00b7 synced", Theme::ok};
  EXPECT_EQ(offsitePill(h), (PillLook{"Protected", Theme::okBg, Theme::okText}));
  h.verdict.state = vh::Unknown{"x"};
  // Each label carries the ok colour, yet the pill takes only its text and sets the warn colours
  // itself. The last label claims to be synced and still gets the warn look, because the verdict
  // is Unknown.
  for (const char* t : {"connecting", "not started \u00b7 Mount to start", "status unknown", "100% \u00b7 synced"}) {
    h.label = {t, Theme::ok};
    EXPECT_EQ(offsitePill(h), (PillLook{t, kWarnBg, Theme::warn}));
  }
}

TEST_F(Rules, PresentationPanel) {
  EXPECT_EQ(presentationOf("iscsi"), Presentation::iscsi);
  // Combined and versioned types count as mountable too. The match on "iscsi" is exact, so the
  // upper-case spelling and an empty type below fall through to the note.
  for (const char* t : {"smb", "nfs", "nfs4", "nfs+smb"}) EXPECT_EQ(presentationOf(t), Presentation::none) << t;
  EXPECT_EQ(presentationOf("ISCSI"), Presentation::note);
  EXPECT_EQ(presentationOf(""), Presentation::note);
  EXPECT_EQ(servingNote("ISCSI"),
            "On a Mac, Vornvale mounts SMB and NFS volumes; this ISCSI volume is served to other machines on your network.");
  EXPECT_TRUE(servingNote("").contains("this  volume"));
  EXPECT_EQ(folderLineText(std::nullopt, "docs"), "~/Vornvale/docs (when mounted)");
  EXPECT_EQ(folderLineText(QString("/m/docs"), "docs"), "/m/docs");
}

TEST(CompressionRules, SwitchingRules) {
  // `from` serves only the failure message, since the rule sees just the new algorithm and the
  // level. Going to deflate, 12 is over the limit and becomes 6, while 9 is kept. Going to zstd, 6
  // becomes 3, while 8 and 9 are kept. "off" keeps 19, so a later switch to deflate still has to
  // bring it down to 6. A level of 0 is kept, as the rule does not clamp to the stepper's range.
  struct Case {
    const char* from;
    std::int64_t level;
    const char* to;
    std::int64_t want;
  } cases[] = {
      {"zstd", 12, "deflate", 6}, {"deflate", 6, "zstd", 3},  {"zstd", 6, "deflate", 6}, {"zstd", 9, "deflate", 9},
      {"deflate", 9, "zstd", 9},  {"zstd", 19, "off", 19},    {"off", 19, "deflate", 6}, {"off", 19, "zstd", 19},
      {"zstd", 10, "deflate", 6}, {"deflate", 8, "zstd", 8},  {"", 15, "deflate", 6},     {"zstd", 0, "deflate", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(levelAfterSwitch(c.to, c.level), c.want) << c.from << " " << c.level << " -> " << c.to;
  EXPECT_EQ(levelRange("deflate"), (std::pair<std::int64_t, std::int64_t>{1, 9}));
  EXPECT_EQ(levelRange("zstd"), (std::pair<std::int64_t, std::int64_t>{1, 19}));
  EXPECT_EQ(levelRange(""), (std::pair<std::int64_t, std::int64_t>{1, 19}));
  // An empty algorithm shares deflate's caption, although its level range above is the wider one,
  // up to 19.
  EXPECT_EQ(compressionCaption(""), compressionCaption("deflate"));
  EXPECT_EQ(compressionCaption("off"), "Blocks upload as they are.");
}

TEST(WritebackRules, ProfilesAndSteppers) {
  // Four items while creating, because "custom" is offered only for an existing volume, where it
  // comes last.
  EXPECT_EQ(writebackProfiles(true).size(), 4u);
  EXPECT_EQ(writebackProfiles(false).back().label, "Custom");
  EXPECT_EQ(writebackDescription("nonsense"), writebackProfiles(true).front().description);
  EXPECT_EQ(writebackDescription("custom"),
            "No write waits longer than the last figure; that bounds how far the offsite copy can fall behind.");
  EXPECT_EQ(quietStepper(15).label, "quiet 15 s");
  EXPECT_EQ(idleStepper(0).label, "idle 0 s");
  EXPECT_EQ(maxAgeStepper(10).label, "at most 10 min");
  // Clicks stay within the range; a loaded value outside it stays until a
  // click brings it back.
  struct Case {
    // In the range 1 to 3600, a click down from 5000 gives 4999, still too high, so the value
    // lands on 3600. A click up from 5000 changes nothing. The last row starts at the largest
    // 64-bit value, where adding the delta before checking the range would overflow.
    std::int64_t value;
    int delta;
    std::int64_t want;
  } cases[] = {{1, -1, 1}, {1, 1, 2}, {3600, 1, 3600}, {5000, 1, 5000}, {5000, -1, 3600}, {0, -1, 0}, {0, 1, 1},
               {std::numeric_limits<std::int64_t>::max(), 1, std::numeric_limits<std::int64_t>::max()}};
  for (const Case& c : cases) EXPECT_EQ(stepValue(c.value, c.delta, 1, 3600), c.want) << c.value << " " << c.delta;
}

TEST_F(Rules, PlanLineAndSlider) {
  // Sets only the capacity and freeGB, so the slider and plan line must work from those two;
  // freeBytes stays 0 and `loaded` stays false.
  auto plan = [&](double freeGB, std::int64_t capacity = 100 * kGiB) {
    Plan p;
    p.capacity = capacity;
    p.freeGB = freeGB;
    return p;
  };
  EXPECT_EQ(sliderMax(plan(12.7)), 12);
  EXPECT_EQ(sliderMax(plan(5.5)), 5);
  // Half a GB rounds down to 0 and is raised to 2, the lowest top the slider can have; a negative
  // free space ends up at 2 as well.
  EXPECT_EQ(sliderMax(plan(0.5)), 2);
  EXPECT_EQ(sliderMax(plan(-40)), 2);
  EXPECT_EQ(planLine(plan(12.7)), (Label{"12 GB left on your plan. History is kept inside this space.", Theme::text}));
  EXPECT_EQ(planLine(plan(0.5)),
            (Label{"Your plan is fully allocated; resize or delete a volume first.", Theme::danger}));
  EXPECT_EQ(planLine(plan(0, 0)), (Label{"Loading your plan\u2026", Theme::text}));

  // From the state: capacity minus the sizes of the volumes.
  st.setAccount(Json{{"purchased_capacity_bytes", 20 * kGiB}});
  // 20 − 7 − 0.3 leaves 12.7 GB. The integer division drops a fraction of a byte from the second
  // size, which is why the check below allows a small tolerance.
  st.setVolumes({Json{{"size_bytes", 7 * kGiB}}, Json{{"size_bytes", kGiB * 3 / 10}}});
  const Plan p = planOf(st);
  EXPECT_NEAR(p.freeGB, 12.7, 1e-9);
  st.setVolumes({Json{{"size_bytes", std::numeric_limits<std::int64_t>::max()}}, Json{{"size_bytes", 1}}});
  EXPECT_LT(planOf(st).freeBytes, 0);  // saturates instead of wrapping round to a huge free space
  EXPECT_LT(planOf(st).freeGB, 0);
}

// A plan that loaded without a capacity, or could not be loaded, has no
// "left" figure: it says so, the slider is not held to 2 GB, and the size
// goes to the service. Sizes past the 64-bit range do not wrap the free space.
TEST_F(Rules, PlansWithoutCapacity) {
  // The three plans all have a capacity of 0 and differ only in why: still loading, loaded without
  // one, and failed to load. Only the last two are open, so only they let a size through
  // unchecked.
  Plan loading;
  Plan none;
  none.loaded = true;
  Plan failed;
  failed.loadError = QString("GET /v1/account: 503");
  EXPECT_FALSE(loading.open());
  EXPECT_TRUE(none.open());
  EXPECT_TRUE(failed.open());
  EXPECT_EQ(planLine(none),
            (Label{"Your plan has no set capacity; the service checks the size when it creates the volume.", Theme::text}));
  EXPECT_EQ(planLine(failed), (Label{"Couldn't load your plan: GET /v1/account: 503. The service checks the size when "
                                     "it creates the volume.",
                                     Theme::danger}));
  EXPECT_EQ(sliderMax(none), kOpenPlanSliderGB);
  EXPECT_EQ(sliderMax(loading), 2);
  NewVolumeForm f;
  f.name = "docs";
  // Far more than the freeGB of 0 in these plans, so the form passes only if an open plan skips
  // the comparison with the space left.
  f.size = 500;
  EXPECT_EQ(createRefusal(f, none), std::nullopt);
  EXPECT_EQ(createRefusal(f, failed), std::nullopt);
  EXPECT_TRUE(createRefusal(f, loading));
  f.name = " ";
  EXPECT_EQ(createRefusal(f, none), "Give the volume a name.");

  // From the state: an account without a capacity is a loaded one.
  st.setAccount(Json::object());
  EXPECT_TRUE(planOf(st).open());
  // Both figures are above the signed 64-bit maximum of about 9.22e18, but their difference of
  // 8e18 fits. Cutting each to that maximum before subtracting would give a free space of 0.
  st.setAccount(Json{{"purchased_capacity_bytes", std::uint64_t{18000000000000000000ULL}}});
  st.setVolumes({Json{{"size_bytes", std::uint64_t{10000000000000000000ULL}}}});
  EXPECT_NEAR(planOf(st).freeGB, 8e18 / 1073741824.0, 1e3);
}

TEST_F(Rules, CreateChecks) {
  auto plan = [](double freeGB, std::int64_t capacity = 100 * kGiB) {
    Plan p;
    p.capacity = capacity;
    p.freeGB = freeGB;
    return p;
  };
  auto form = [](const char* name, double size) {
    NewVolumeForm f;
    f.name = name;
    f.size = size;
    return f;
  };
  // The name is checked before the plan, so an empty name is reported even while the capacity is
  // unknown. The message gives the free space in whole GB and never below 0: 5.5 reads 5 and −3.5
  // reads 0. A size of 1 passes with 0.5 GB free, while 2 is refused.
  struct Case {
    NewVolumeForm f;
    Plan p;
    std::optional<QString> want;
  } cases[] = {
      {form("docs", 10), plan(12.7), std::nullopt},
      {form("docs", 10), plan(5.5), "Only 5 GB are left on your plan."},
      {form("docs", 5), plan(5.5), std::nullopt},
      {form("docs", 1), plan(0.5), std::nullopt},
      {form("docs", 2), plan(0.5), "Only 0 GB are left on your plan."},
      {form("docs", 2), plan(-3.5), "Only 0 GB are left on your plan."},
      {form("  \t ", 1), plan(12.7), "Give the volume a name."},
      {form("", 1), plan(0, 0), "Give the volume a name."},
      // Unknown capacity: no "left" figure is made up.
      {form("docs", 10), plan(-3, 0),
       "Your plan has not loaded yet, so the space left is not known; try again in a moment."},
  };
  for (const Case& c : cases) EXPECT_EQ(createRefusal(c.f, c.p), c.want) << c.f.name.toStdString() << " " << c.f.size;
}

TEST(CreateParams, Table) {
  // The name has blanks and a tab around it, so every row also checks that the params carry it
  // trimmed.
  auto with = [](std::function<void(NewVolumeForm&)> edit) {
    NewVolumeForm f;
    f.name = "  Docs\t";
    edit(f);
    return createParams(f);
  };
  const Json base = {{"name", "Docs"}, {"size_bytes", 10737418240}, {"presentation_type", "smb"}};
  auto plus = [&](Json extra) {
    Json j = base;
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  };
  // Values left at the form's defaults are not sent: zstd at level 3, store 0 and an empty profile
  // leave no key. "off" goes without a level, and "custom" is not sent as a profile. A size of 5.9
  // is cut to 5 whole GB, 5368709120 bytes.
  struct Case {
    std::function<void(NewVolumeForm&)> edit;
    Json want;
  } cases[] = {
      {[](NewVolumeForm&) {}, base},
      {[](NewVolumeForm& f) { f.compLevel = 9; }, plus({{"compression", "zstd"}, {"compression_level", 9}})},
      {[](NewVolumeForm& f) { f.compAlg = "off"; }, plus({{"compression", "off"}})},
      {[](NewVolumeForm& f) { f.compAlg = "deflate"; f.compLevel = 6; },
       plus({{"compression", "deflate"}, {"compression_level", 6}})},
      {[](NewVolumeForm& f) { f.wbProfile = "files"; }, plus({{"writeback_profile", "files"}})},
      {[](NewVolumeForm& f) { f.wbProfile = "custom"; }, base},
      {[](NewVolumeForm& f) { f.storeID = 7; }, plus({{"storage_target_id", 7}})},
      {[](NewVolumeForm& f) { f.encrypt = true; f.proto = "iscsi"; f.size = 5.9; },
       Json{{"name", "Docs"}, {"size_bytes", 5368709120}, {"presentation_type", "iscsi"}, {"encryption", "customer"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(with(c.edit), c.want) << c.want.dump();
}

TEST(CreateParams, StoreEntriesAndMountSwitch) {
  const auto entries = storeEntries({Json{{"id", 7}, {"name", "lab"}, {"provider", "minio"}, {"bucket", "b1"}, {"state", "verified"}},
                                     Json{{"id", 9}, {"name", "cold"}, {"provider", "aws"}, {"bucket", "b2"}, {"state", "pending"}}});
  ASSERT_EQ(entries.size(), 3u);
  // Tag 0 equals the form's default storeID, for which createParams sends no storage target.
  EXPECT_EQ(entries[0].first, 0);
  EXPECT_TRUE(entries[0].second.endsWith(" hosted storage"));
  EXPECT_EQ(entries[1], (std::pair<std::int64_t, QString>{7, "Your store lab -- minio/b1"}));
  // A state other than "verified" is added in parentheses; the verified store above shows none.
  EXPECT_EQ(entries[2], (std::pair<std::int64_t, QString>{9, "Your store cold -- aws/b2 (pending)"}));
  EXPECT_EQ(mountSwitchText(""), "Mount on this Mac (~/Vornvale/name)");
  // The typed name is shown with its blanks, unlike in createParams, which trims it.
  EXPECT_EQ(mountSwitchText(" x "), "Mount on this Mac (~/Vornvale/ x )");
}

TEST(Resize, WholeNumberReader) {
  // Leading zeros are plain decimal, so "007" is 7. Digits of other scripts are refused, as are
  // blanks, units and a sign on its own. Both ends of the signed 64-bit range are accepted and one
  // step past either is not; the lowest value has no positive counterpart, so it cannot be read as
  // a positive number and then negated.
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"20", 20},         {"+20", 20},    {"-3", -3},     {"0", 0},      {"007", 7},
      {"12.5", {}},       {" 12", {}},    {"12 ", {}},    {"12GB", {}},  {"", {}},
      {"+", {}},          {"-", {}},      {"+-1", {}},    {"\u0661\u0662", {}},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", {}}, {"-9223372036854775809", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseWholeNumber(QString::fromUtf8(c.text)), c.want) << c.text;
  EXPECT_EQ(gbToBytes(20), 21474836480);
  // The largest size that fits: 2^33 − 1 GB is 2^63 − 2^30 bytes.
  EXPECT_EQ(gbToBytes(8589934591), 8589934591 * kGiB);
  EXPECT_EQ(gbToBytes(8589934592), std::nullopt);  // 2^33 GB is 2^63 bytes: does not fit
  // The negative side reaches one GB further, since −2^33 GB is exactly −2^63 bytes, the lowest
  // 64-bit value.
  EXPECT_EQ(gbToBytes(-8589934592), std::numeric_limits<std::int64_t>::min());
}

// The notice after a delete says what the agent answered of the appliance,
// and only that.
TEST(Delete, NoticeSaysWhatTheAgentAnswered) {
  const struct {
    // Only a real boolean counts as an answer: the string "yes" gives the same notice as a missing
    // key. The agent's note is added when the appliance was not removed, and without a note the
    // text says that none was removed.
    Json reply;
    const char* notice;
  } cases[] = {
      {{{"deleted", true}, {"appliance_removed", true}}, "deleted docs; its appliance is removed from this Mac"},
      {{{"deleted", true}, {"appliance_removed", false}, {"note", "the volume is deleted; its appliance vorn-7 could not be removed here: engine stopped"}},
       "deleted docs; its appliance is not removed from this Mac: the volume is deleted; its appliance vorn-7 could not "
       "be removed here: engine stopped"},
      {{{"deleted", true}, {"appliance_removed", false}}, "deleted docs; no appliance was removed from this Mac"},
      {{{"deleted", true}}, "deleted docs; the agent did not say whether its appliance is removed from this Mac"},
      {{{"appliance_removed", "yes"}}, "deleted docs; the agent did not say whether its appliance is removed from this Mac"},
  };
  for (const auto& c : cases) EXPECT_EQ(removedNotice(QStringLiteral("docs"), c.reply), QString::fromUtf8(c.notice)) << c.reply.dump();
}

}  // namespace
}  // namespace vornvale
