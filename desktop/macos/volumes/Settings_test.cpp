// The card's settings rows and iSCSI card against the scripted agent:
// loading once per saved setting, saves and their params, the restart and
// fetch sequence, replies for a volume no longer shown, the iSCSI secret,
// CHAP confirmation, portal and this Mac's address.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

#include <set>

#include <gtest/gtest.h>

#include "cli/internal/text/compare.hpp"
#include "cli/internal/text/json.hpp"
#include "desktop/macos/testing/ConnectedState.hpp"
#include "desktop/macos/testing/FakeScheduler.hpp"
#include "desktop/macos/volumes/CompressionPicker.hpp"
#include "desktop/macos/volumes/CompressionRow.hpp"
#include "desktop/macos/volumes/IscsiCard.hpp"
#include "desktop/macos/volumes/ReclaimRow.hpp"
#include "desktop/macos/volumes/SettingRow.hpp"
#include "desktop/macos/volumes/VolumeSection.hpp"
#include "desktop/macos/volumes/VolumesView.hpp"
#include "desktop/macos/volumes/SettingsRules.hpp"
#include "desktop/macos/volumes/WritebackPicker.hpp"
#include "desktop/macos/volumes/WritebackRow.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"
#include "desktop/macos/volumes/SettingCompare.hpp"

namespace vornvale {
namespace {

using testing::waitUntil;
using vorn::fakes::Step;

class Settings : public testing::ConnectedState {
 protected:
  void SetUp() override {
    ConnectedState::SetUp();
    agent_.reply("auth.status", Step::result({{"signed_in", true}}));
    ASSERT_TRUE(connect(clock_));
  }
  void TearDown() override {
    widgets_.clear();
    ConnectedState::TearDown();
    clock_->dropPending();
  }
  template <class W>
  W* keep(W* w) {
    widgets_.emplace_back(w);
    w->setAttribute(Qt::WA_DontShowOnScreen);
    w->resize(900, 600);
    w->show();
    return w;
  }
  QString toast() const { return st_->toast().value_or(QString()); }
  // An upload timing row of volume `v`, loaded with `loaded`, `pick`ed and
  // saved once, the save answered with `reply`.
  WritebackRow* writebackSaved(const Json& v, const Json& loaded, const QString& pick, const Json& reply) {
    agent_.reply("volumes.writeback", Step::result(loaded));
    auto* wb = keep(new WritebackRow(*st_));
    wb->setInputs(num(v, "id"), v);
    EXPECT_TRUE(settle());
    wb->picker()->setProfile(pick);
    agent_.reply("volumes.writeback.set", Step::result(reply));
    const std::size_t sent = agent_.count("volumes.writeback.set");
    wb->save();
    EXPECT_TRUE(waitUntil([&] { return agent_.count("volumes.writeback.set") == sent + 1 && !st_->busy(); }));
    EXPECT_TRUE(settle());
    return wb;
  }
  // A compression row of volume `v`, loaded, with `alg` and `level` picked.
  CompressionRow* compressionPicked(const Json& v, const char* alg, std::int64_t level) {
    auto* r = keep(new CompressionRow(*st_));
    r->setInputs(num(v, "id"), v, Json::object(), true);
    EXPECT_TRUE(settle());
    r->picker()->setAlg(alg);
    r->picker()->setLevel(level);
    return r;
  }
  // The next reading a row or card takes for a save not given back.
  void nextReading() {
    clock_->advance(kConfirmEvery);
    testing::drainEvents();
    EXPECT_TRUE(settle());
  }
  // Every reading a row or card takes for a save not given back, until the
  // wait has run out.
  void waitOut() {
    for (int i = 0; i <= kConfirmReads; ++i) nextReading();
  }
  // Volume 5, "docs", an iSCSI volume, listed as the rows act on it.
  Json listDocs() {
    const Json v = {{"id", 5}, {"name", "docs"}, {"presentation_type", "iscsi"}};
    agent_.reply("volumes.list", Step::result(Json::array({v})));
    st_->setVolumes({v});
    return v;
  }
  // A row drawn by `show` with the setting `loaded`, its save pressed once
  // and answered with `reply`.
  template <class Shown>
  Shown savedOnce(const char* read, const Json& loaded, const std::function<Shown()>& show, const char* set,
                  const Json& reply) {
    agent_.clearCalls();
    st_->show(QString());
    agent_.reply(read, Step::result(loaded));
    const Shown shown = show();
    agent_.reply(set, Step::result(reply));
    shown.press();
    EXPECT_TRUE(waitUntil([&] { return agent_.count(set) == 1 && !st_->busy(); }));
    EXPECT_TRUE(settle());
    return shown;
  }
  // The upload timing of a named profile as the service reads it, the
  // volume following its share type's default or not.
  static Json timing(const char* profile, bool byDefault = false) {
    const std::string p = profile;
    const int quiet = p == "files" ? 15 : p == "database" ? 5 : 30, idle = p == "files" ? 5 : p == "database" ? 2 : 10,
              maxAge = p == "files" ? 600 : p == "database" ? 300 : 900;
    return {{"profile", p}, {"default", byDefault}, {"quiet_seconds", quiet}, {"idle_seconds", idle},
            {"max_age_seconds", maxAge}};
  }
  static Json iscsiReading() {
    return {{"target", "iqn.x"}, {"portal", "127.0.0.1"}, {"port", 3260}, {"portal_is_set", false},
            {"chap", true}, {"chap_password", "s"}};
  }

  std::shared_ptr<FakeScheduler> clock_ = std::make_shared<FakeScheduler>();
  std::vector<std::unique_ptr<QWidget>> widgets_;
};

TEST_F(Settings, RowsLoadOncePerSavedSetting) {
  agent_.reply("volumes.compression", Step::result({{"compression", "zstd"}, {"level", 3}}));
  agent_.reply("volumes.writeback", Step::result({{"profile", "vm"}, {"quiet_seconds", 30}, {"idle_seconds", 10},
                                                  {"max_age_seconds", 89}}));
  agent_.reply("volumes.reclaim", Step::result({{"enabled", true}}));
  auto* comp = keep(new CompressionRow(*st_));
  auto* wb = keep(new WritebackRow(*st_));
  auto* rc = keep(new ReclaimRow(*st_));
  Json v = {{"id", 5}, {"name", "docs"}, {"compression", "deflate"}, {"writeback_profile", "vm"}, {"reclaim", true}};
  for (int i = 0; i < 3; ++i) {
    comp->setInputs(5, v, Json::object(), true);
    wb->setInputs(5, v);
    rc->setInputs(5, v);
  }
  ASSERT_TRUE(settle());
  EXPECT_EQ(agent_.count("volumes.compression"), 1u);
  EXPECT_EQ(agent_.count("volumes.writeback"), 1u);
  EXPECT_EQ(agent_.count("volumes.reclaim"), 1u);
  EXPECT_EQ(comp->picker()->alg(), "deflate");
  EXPECT_EQ(comp->picker()->level(), 6);
  EXPECT_EQ(wb->picker()->profile(), "vm");
  EXPECT_EQ(wb->picker()->maxAgeMin(), 1);
  EXPECT_EQ(wb->summary()->text(),
            "Uploads wait 30 s after a block's last write and 10 s without any write, never longer than 89 s.");
  // An unsaved choice survives a redraw with the same saved setting.
  comp->picker()->setAlg("off");
  comp->setInputs(5, v, Json::object(), true);
  EXPECT_EQ(comp->picker()->alg(), "off");
  // Another saved setting loads again.
  v["compression"] = "zstd";
  v["compression_level"] = 9;
  v["writeback_profile"] = "files";
  v["reclaim"] = false;
  comp->setInputs(5, v, Json::object(), true);
  wb->setInputs(5, v);
  rc->setInputs(5, v);
  ASSERT_TRUE(settle());
  EXPECT_EQ(comp->picker()->alg(), "zstd");
  EXPECT_EQ(comp->picker()->level(), 9);
  EXPECT_EQ(agent_.count("volumes.compression"), 2u);
  EXPECT_EQ(agent_.count("volumes.writeback"), 2u);
  EXPECT_EQ(agent_.count("volumes.reclaim"), 2u);
  EXPECT_EQ(agent_.calls("volumes.writeback")[1].params, (Json{{"volume_id", 5}}));
}

TEST_F(Settings, CompressionSaveRestartAndFetch) {
  // Loaded, read again right before the save (unchanged), then after the restart.
  agent_.replies("volumes.compression", {Step::result({{"compression", "zstd"}, {"level", 3}}),
                                         Step::result({{"compression", "zstd"}, {"level", 3}}),
                                         Step::result({{"compression", "zstd"}, {"level", 9}, {"in_use", {{"compression", "zstd"}, {"level", 9}}}})});
  agent_.reply("volumes.compression.set",
               Step::result({{"restart_needed", true}, {"compression", "zstd"}, {"level", 9},
                             {"in_use", {{"compression", "zstd"}, {"level", 3}}}}));
  agent_.reply("appliance.restart", Step::result({{"restarted", "vorn-5"}}));
  auto* row = keep(new CompressionRow(*st_));
  const Json v = {{"id", 5}, {"name", "docs"}, {"appliance", {{"container", "vorn-5"}}}};
  // A row acts only for a volume listed as it shows it.
  agent_.reply("volumes.list", Step::result(Json::array({v})));
  st_->setVolumes({v});
  row->setInputs(5, v, Json{{"ratio", 2}}, true);
  ASSERT_TRUE(settle());
  row->picker()->setLevel(9);
  row->save();
  ASSERT_TRUE(waitUntil([&] { return agent_.count("volumes.compression.set") == 1 && !st_->busy(); }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(agent_.calls("volumes.compression.set")[0].params,
            (Json{{"volume_id", 5}, {"compression", "zstd"}, {"level", 9}, {"target_name", "docs"}}));
  EXPECT_EQ(row->applianceLine()->text(), "Saved zstd 9. The appliance still uses zstd 3 until it restarts.");
  EXPECT_TRUE(row->restartButton()->isVisibleTo(row));
  EXPECT_EQ(row->note(), std::nullopt);

  row->restart();
  ASSERT_TRUE(waitUntil([&] { return toast() == "appliance restarted with the new compression"; }));
  EXPECT_EQ(agent_.calls("appliance.restart")[0].params,
            (Json{{"container", "vorn-5"}, {"volume_id", 5}, {"name", "docs"}}));
  ASSERT_TRUE(settle());
  EXPECT_EQ(agent_.count("volumes.compression"), 2u);
  clock_->advance(2.9);
  testing::drainEvents();
  EXPECT_EQ(agent_.count("volumes.compression"), 2u);
  clock_->advance(0.1);
  ASSERT_TRUE(agent_.waitForCalls("volumes.compression", 3));
  ASSERT_TRUE(waitUntil([&] { return row->applianceLine()->text() == "In use: zstd 9."; }));

  // Without a container only the warning shows.
  agent_.reply("volumes.compression", Step::result({{"restart_needed", true}, {"compression", "off"}}));
  auto* bare = keep(new CompressionRow(*st_));
  bare->setInputs(6, Json{{"id", 6}}, Json::object(), false);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(bare->applianceLine()->isVisibleTo(bare));
  EXPECT_FALSE(bare->restartButton()->isVisibleTo(bare));
  EXPECT_FALSE(bare->savingsLine()->isVisibleTo(bare));
}

// While a save is on its way nothing can be picked: a choice made then
// could not be sent and would stand beside the save's note as if saved.
TEST_F(Settings, ThePickerWaitsWhileASaveIsOnItsWay) {
  const Json v = {{"id", 5}, {"name", "docs"}};
  agent_.reply("volumes.list", Step::result(Json::array({v})));
  st_->setVolumes({v});
  agent_.reply("volumes.compression", Step::result({{"compression", "zstd"}, {"level", 3}}));
  agent_.reply("volumes.compression.set", Step::result({{"compression", "zstd"}, {"level", 9}}).heldBy("c"));
  agent_.reply("volumes.writeback", Step::result({{"profile", "files"}, {"default", true}}));
  agent_.reply("volumes.writeback.set", Step::result({{"profile", "database"}, {"default", false}}).heldBy("w"));
  auto* compression = keep(new CompressionRow(*st_));
  auto* writeback = keep(new WritebackRow(*st_));
  compression->setInputs(5, v, Json::object(), true);
  writeback->setInputs(5, v);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(compression->picker()->isEnabled());
  EXPECT_TRUE(writeback->picker()->isEnabled());

  compression->picker()->setLevel(9);
  compression->save();
  ASSERT_TRUE(waitUntil([&] { return st_->busy(); }));
  EXPECT_FALSE(compression->picker()->isEnabled());
  EXPECT_FALSE(writeback->picker()->isEnabled());
  agent_.release("c");
  ASSERT_TRUE(waitUntil([&] { return !st_->busy(); }));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(compression->picker()->isEnabled());
  EXPECT_TRUE(writeback->picker()->isEnabled());

  writeback->picker()->setProfile(QStringLiteral("database"));
  writeback->save();
  ASSERT_TRUE(waitUntil([&] { return st_->busy(); }));
  EXPECT_FALSE(writeback->picker()->isEnabled());
  agent_.release("w");
  ASSERT_TRUE(waitUntil([&] { return !st_->busy(); }));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(writeback->picker()->isEnabled());
}

TEST_F(Settings, WritebackAndReclaimSaves) {
  agent_.reply("volumes.writeback", Step::result({{"profile", "files"}, {"default", true}}));
  agent_.reply("volumes.writeback.set", Step::result({{"applies", "at the next start"}}));
  agent_.reply("volumes.reclaim", Step::result({{"limits", {"a", 2}}}));
  agent_.reply("volumes.reclaim.set", Step::result({{"enabled", false}, {"applies", "now"}}));
  agent_.reply("volumes.reclaim.now", Step::result(Json::object()));
  auto* wb = keep(new WritebackRow(*st_));
  auto* rc = keep(new ReclaimRow(*st_));
  const Json v = {{"id", 8}, {"presentation_type", "smb"}};
  agent_.reply("volumes.list", Step::result(Json::array({v})));
  st_->setVolumes({v});
  wb->setInputs(8, v);
  rc->setInputs(8, v);
  ASSERT_TRUE(settle());
  EXPECT_EQ(wb->picker()->profile(), "");
  wb->picker()->setProfile("custom");
  wb->picker()->setFigures(30, 10, 15);
  wb->save();
  ASSERT_TRUE(waitUntil([&] { return wb->note() == QString("at the next start"); }));
  EXPECT_EQ(agent_.calls("volumes.writeback.set")[0].params,
            (Json{{"volume_id", 8}, {"profile", "custom"}, {"quiet_seconds", 30}, {"idle_seconds", 10}, {"max_age_seconds", 900}}));
  ASSERT_TRUE(settle());

  EXPECT_EQ(rc->switchButton()->text(), "Switch off");
  EXPECT_TRUE(rc->nowButton()->isVisibleTo(rc));
  rc->toggle();
  ASSERT_TRUE(waitUntil([&] { return rc->note() == QString("now"); }));
  EXPECT_EQ(agent_.calls("volumes.reclaim.set")[0].params, (Json{{"volume_id", 8}, {"enabled", false}}));
  EXPECT_EQ(rc->switchButton()->text(), "Switch on");
  ASSERT_TRUE(settle());
  rc->now();
  ASSERT_TRUE(waitUntil([&] { return toast() == "freed space handed back"; }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(rc->note(), QString("0 GB handed back; the store frees it at the next upload"));
  EXPECT_EQ(agent_.count("volumes.reclaim"), 3u);  // read again before the switch, loaded again after the reclaim

  // A note of the service's words in one long run wraps within the row.
  const std::string longRun(200, 'x');
  agent_.reply("volumes.reclaim.set", Step::result({{"enabled", true}, {"applies", longRun}}));
  rc->toggle();
  ASSERT_TRUE(waitUntil([&] { return rc->note() == QString::fromStdString(longRun); }));
  ASSERT_TRUE(settle());
  const QLabel* noteLabel = nullptr;
  for (const QLabel* l : rc->findChildren<QLabel*>())
    if (QString(l->text()).remove(QChar(0x200B)) == QString::fromStdString(longRun)) noteLabel = l;
  ASSERT_NE(noteLabel, nullptr);
  EXPECT_EQ(rc->width(), 900);  // not widened by the note
  const QRect inside = noteLabel->contentsRect();
  EXPECT_LE(noteLabel->fontMetrics()
                .boundingRect(QRect(0, 0, inside.width(), 1 << 20), Qt::TextWordWrap, noteLabel->text())
                .width(),
            inside.width());

  // iSCSI: no "Reclaim now".
  rc->setInputs(9, Json{{"id", 9}, {"presentation_type", "iscsi"}});
  EXPECT_FALSE(rc->nowButton()->isVisibleTo(rc));
}

// A reply that comes back after the row moved to another volume is dropped,
// and nothing of the first volume stays shown for the second.
// Another client changed the setting since the row drew it: the save reads
// it again first, sends nothing, tells what it is now, and the row shows it.
TEST_F(Settings, ASaveOverAnotherClientsChangeSendsNothingAndTellsWhatItIsNow) {
  const Json v = {{"id", 5}, {"name", "docs"}};
  agent_.reply("volumes.list", Step::result(Json::array({v})));
  st_->setVolumes({v});
  agent_.replies("volumes.compression", {Step::result({{"compression", "zstd"}, {"level", 3}}),
                                         Step::result({{"compression", "deflate"}, {"level", 6}})});
  auto* comp = keep(new CompressionRow(*st_));
  comp->setInputs(5, v, Json::object(), true);
  ASSERT_TRUE(settle());
  comp->picker()->setLevel(4);
  comp->save();
  ASSERT_TRUE(waitUntil([&] { return agent_.count("volumes.compression") == 2; }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(agent_.count("volumes.compression.set"), 0u);
  EXPECT_EQ(toast(), "docs changed meanwhile: its upload compression is now deflate 6, not zstd 3; nothing was changed");
  EXPECT_EQ(comp->picker()->alg(), "deflate");
  EXPECT_EQ(comp->picker()->level(), 6);

  agent_.replies("volumes.writeback", {Step::result({{"profile", "vm"}, {"quiet_seconds", 5}, {"idle_seconds", 2},
                                                     {"max_age_seconds", 300}}),
                                       Step::result({{"profile", "files"}, {"quiet_seconds", 5}, {"idle_seconds", 2},
                                                     {"max_age_seconds", 300}})});
  auto* wb = keep(new WritebackRow(*st_));
  wb->setInputs(5, v);
  ASSERT_TRUE(settle());
  wb->save();
  ASSERT_TRUE(waitUntil([&] { return agent_.count("volumes.writeback") == 2; }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(agent_.count("volumes.writeback.set"), 0u);
  EXPECT_TRUE(toast().startsWith("docs changed meanwhile: its upload timing is now files")) << toast().toStdString();
  EXPECT_EQ(wb->picker()->profile(), "files");
}

// Every setting a card saves through the agent, and the save's own reading
// of it right before sending, which compares the service's setting with
// the one it last gave or confirmed, each member as the change table
// compares it.
struct SettingCase {
  const char* row;
  const char* set;     // the method that saves it
  const char* member;  // the parameter that carries it
  vorn::text::Compare as;  // how the member compares
  Json loaded;         // the service's setting as the row first reads it
  Json stored;         // as the service reads it after the save
  Json otherForm;      // a save's reply giving the value saved in another form
  Json otherClient;    // as another client left it between the reading and the save
  const char* nowIs;   // that one, as the notice tells it
  const char* was;     // the one loaded, likewise
  Json unseen;         // the one loaded, changed only where the card shows nothing
};

std::vector<SettingCase> settingCases() {
  const Json iscsi = {{"target", "iqn.x"}, {"portal", "127.0.0.1"}, {"port", 3260}, {"portal_is_set", false},
                      {"chap", true}, {"chap_password", "s"}};
  auto with = [&iscsi](Json more) {
    Json d = iscsi;
    d.update(more);
    return d;
  };
  return {
      {"its upload compression", "volumes.compression.set", "compression", vorn::text::Compare::Fold, {{"compression", "zstd"}, {"level", 3}},
       {{"compression", "zstd"}, {"level", 5}}, {{"compression", "ZSTD"}, {"level", "5"}},
       {{"compression", "deflate"}, {"level", 6}}, "deflate 6", "zstd 3",
       {{"compression", "zstd"}, {"level", 3.0}, {"restart_needed", true}, {"applies", "from the next start"},
        {"notes", "a note"}}},
      {"its upload timing", "volumes.writeback.set", "profile", vorn::text::Compare::Fold,
       {{"profile", "vm"}, {"default", false}, {"quiet_seconds", 30}, {"idle_seconds", 10}, {"max_age_seconds", 900}},
       {{"profile", "database"}, {"default", false}, {"quiet_seconds", 5}, {"idle_seconds", 2}, {"max_age_seconds", 300}},
       {{"profile", "Database"}, {"default", "no"}, {"quiet_seconds", "5"}},
       {{"profile", "files"}, {"default", false}, {"quiet_seconds", 15}, {"idle_seconds", 5}, {"max_age_seconds", 600}},
       "files \u00b7 15 s / 5 s / 10 min", "vm \u00b7 30 s / 10 s / 15 min",
       {{"profile", "VM"}, {"default", false}, {"quiet_seconds", 30.0}, {"idle_seconds", 10}, {"max_age_seconds", 900},
        {"in_use", {{"quiet_seconds", 5}}}, {"applies", "at once"}, {"notes", "a note"}}},
      {"its space reclaim", "volumes.reclaim.set", "enabled", vorn::text::Compare::Flag, {{"enabled", true}},
       {{"enabled", false}}, {{"enabled", "no"}}, {{"enabled", false}}, "off", "on",
       {{"enabled", true}, {"default", true}, {"applies", "at once"}}},
      {"its portal", "volumes.iscsi.set", "portal", vorn::text::Compare::Portal, iscsi,
       with({{"portal", "10.0.0.9"}, {"portal_is_set", true}}),
       {{"portal", "10.0.0.9"}, {"port", "3260"}, {"portal_is_set", "true"}},
       with({{"portal", "10.0.0.7"}, {"portal_is_set", true}}), "10.0.0.7", "unset",
       with({{"portal", "127.0.0.1:3260"}, {"applies", "at once"}})},
      {"its CHAP", "volumes.iscsi.set", "chap", vorn::text::Compare::Flag, iscsi, with({{"chap", false}}),
       {{"chap", "no"}}, with({{"chap", false}}), "off", "required", with({{"chap", "yes"}, {"notes", "a note"}})},
  };
}

TEST_F(Settings, ASaveIsJudgedByTheSettingNotByTheReplyAsDrawn) {
  const Json v = {{"id", 5}, {"name", "docs"}, {"presentation_type", "iscsi"}};
  agent_.reply("volumes.list", Step::result(Json::array({v})));
  st_->setVolumes({v});
  // The row of a case, shown for volume 5 with its setting loaded, and how
  // its save is pressed with the value the test saves.
  struct Shown {
    QWidget* widget;
    std::function<void()> press;
    std::function<Json()> details;
  };
  auto show = [&](const SettingCase& c) -> Shown {
    const std::string set = c.set;
    if (set == "volumes.compression.set") {
      agent_.reply("volumes.compression", Step::result(c.loaded));
      auto* row = keep(new CompressionRow(*st_));
      row->setInputs(5, v, Json::object(), true);
      EXPECT_TRUE(settle());
      row->picker()->setAlg("zstd");
      row->picker()->setLevel(5);
      return {row, [row] { row->save(); }, [row] { return row->details(); }};
    }
    if (set == "volumes.writeback.set") {
      agent_.reply("volumes.writeback", Step::result(c.loaded));
      auto* row = keep(new WritebackRow(*st_));
      row->setInputs(5, v);
      EXPECT_TRUE(settle());
      row->picker()->setProfile("database");
      return {row, [row] { row->save(); }, [row] { return row->details(); }};
    }
    if (set == "volumes.reclaim.set") {
      agent_.reply("volumes.reclaim", Step::result(c.loaded));
      auto* row = keep(new ReclaimRow(*st_));
      row->setInputs(5, v);
      EXPECT_TRUE(settle());
      return {row, [row] { row->toggle(); }, [row] { return row->details(); }};
    }
    agent_.reply("volumes.iscsi", Step::result(c.loaded));
    auto* card = keep(new IscsiCard(*st_));
    card->setVolumeID(5);
    EXPECT_TRUE(settle());
    if (std::string(c.member) == "portal") {
      card->portalField()->setText("10.0.0.9:3260");
      return {card, [card] { card->save(); }, [card] { return card->details(); }};
    }
    return {card,
            [this, card] {
              alerts_->answer(0);  // turning CHAP off asks first: "Turn off"
              card->chapSwitch()->click();
            },
            [card] { return card->details(); }};
  };
  const char* readOf[] = {"volumes.compression", "volumes.writeback", "volumes.reclaim", "volumes.iscsi"};
  auto rereads = [&](const Json& setting) {
    for (const char* m : readOf) agent_.reply(m, Step::result(setting));
  };

  for (const SettingCase& c : settingCases()) {
    const Json bare = {{"volume", "docs"}, {"applies", "at once"}};
    // A save answered with the setting left out, or in another form, then
    // a second save of the same row while nobody changed anything: sent.
    for (const Json& reply : {bare, c.otherForm}) {
      SCOPED_TRACE(std::string(c.row) + " answered " + reply.dump());
      agent_.clearCalls();
      st_->show(QString());
      const Shown row = show(c);
      rereads(c.loaded);
      agent_.reply(c.set, Step::result(reply));
      row.press();
      ASSERT_TRUE(waitUntil([&] { return agent_.count(c.set) == 1 && !st_->busy(); }));
      ASSERT_TRUE(settle());
      const Json sent = agent_.calls(c.set)[0].params;
      ASSERT_TRUE(sent.contains(c.member)) << sent.dump();
      // The row shows the value saved, as the reply gives it or as sent.
      const Json shown = row.details();
      EXPECT_TRUE(vorn::text::sameValue(shown.value(c.member, Json()), sent[c.member], c.as)) << shown.dump();
      const bool leftOut = reply == bare;
      if (leftOut) {
        // Not given back: no other save goes until a reading gives it.
        row.press();
        ASSERT_TRUE(waitUntil([&] { return toast().contains("is not confirmed as saved yet"); }));
        ASSERT_TRUE(settle());
        EXPECT_EQ(agent_.count(c.set), 1u);
        rereads(c.stored);
        nextReading();
      }
      rereads(c.stored);
      row.press();
      ASSERT_TRUE(waitUntil([&] { return agent_.count(c.set) == 2 && !st_->busy(); })) << toast().toStdString();
      ASSERT_TRUE(settle());
      EXPECT_FALSE(toast().contains("changed meanwhile")) << toast().toStdString();
      // A reading that leaves the setting out claims no change of it; a save
      // left out waits for the readings to run out first.
      rereads(Json{{"volume", "docs"}});
      if (leftOut) waitOut();
      row.press();
      ASSERT_TRUE(waitUntil([&] { return agent_.count(c.set) == 3 && !st_->busy(); })) << toast().toStdString();
      ASSERT_TRUE(settle());
      EXPECT_FALSE(toast().contains("changed meanwhile")) << toast().toStdString();
    }
    {
      // Changed only in what the card neither shows nor saves, or in the
      // same words: no change, the save goes.
      SCOPED_TRACE(std::string(c.row) + " changed unseen");
      agent_.clearCalls();
      st_->show(QString());
      const Shown row = show(c);
      rereads(c.unseen);
      agent_.reply(c.set, Step::result(c.unseen));
      row.press();
      ASSERT_TRUE(waitUntil([&] { return agent_.count(c.set) == 1 && !st_->busy(); })) << toast().toStdString();
      ASSERT_TRUE(settle());
      EXPECT_FALSE(toast().contains("changed meanwhile")) << toast().toStdString();
    }
    // Another client changed it between the reading and the save: told,
    // and nothing sent.
    SCOPED_TRACE(std::string(c.row) + " changed by another client");
    agent_.clearCalls();
    st_->show(QString());
    const Shown row = show(c);
    rereads(c.otherClient);
    row.press();
    ASSERT_TRUE(waitUntil([&] { return toast().contains("changed meanwhile"); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(agent_.count(c.set), 0u);
    EXPECT_EQ(toast(), QString("docs changed meanwhile: ") + c.row + " is now " + QString::fromUtf8(c.nowIs) +
                           ", not " + QString::fromUtf8(c.was) + "; nothing was changed")
        << toast().toStdString();
  }
}

// A save whose reply leaves the setting out is drawn as saved while the
// readings the row takes for it leave the setting out; one that gives
// another setting is shown, and said not to be the one saved. No save goes
// meanwhile, and the user is told why; once the readings have run out the
// setting the service gave stands, the note with it, and the next save goes
// over it without blaming another client.
TEST_F(Settings, ASettingKeptFromASaveLastsUntilAReadingGivesIt) {
  const Json v = listDocs();
  const Json iscsi = iscsiReading();
  // A row or the iSCSI card, shown for volume 5 with its value to save
  // picked: how the card hands it its volume again after a refresh, how its
  // save is pressed, what it keeps and shows, and its note.
  struct Shown {
    std::function<void()> again, press;
    std::function<Json()> kept, details;
    std::function<QString()> note;
    bool lasting = true;  // the note stays (a row's); the card's is a notice
  };
  auto row = [&](auto* r, std::function<void()> again, std::function<void()> press) {
    return Shown{again, press, [r] { return r->kept(); }, [r] { return r->details(); },
                 [r] { return r->note().value_or(QString()); }};
  };
  auto card = [&](bool chap) {
    auto* c = keep(new IscsiCard(*st_));
    c->setVolumeID(5);
    EXPECT_TRUE(settle());
    std::function<void()> press = [c] {
      c->portalField()->setText("10.0.0.9");
      c->save();
    };
    if (chap)
      press = [this, c] {
        alerts_->answer(0);  // turning CHAP off asks first: "Turn off"
        c->chapSwitch()->click();
      };
    // Of what the card keeps, the setting saved.
    auto kept = [c, chap] {
      Json k = Json::object();
      for (const char* m : chap ? std::vector<const char*>{"chap"} : std::vector<const char*>{"portal", "portal_is_set"})
        k[m] = c->kept().value(m, Json());
      return k;
    };
    return Shown{[c] { c->setVolumeID(5); }, press, kept, [c] { return c->details(); }, [this] { return toast(); },
                 false};
  };
  struct Case {
    const char* read;
    const char* set;
    Json loaded;
    std::function<Shown()> show;
    const char* note;
  } cases[] = {
      {"volumes.compression", "volumes.compression.set", {{"compression", "zstd"}, {"level", 3}},
       [&] {
         auto* r = compressionPicked(v, "deflate", 3);
         return row(r, [r, v] { r->setInputs(5, v, Json::object(), true); }, [r] { r->save(); });
       },
       "The service gives zstd 3, not the deflate 3 saved."},
      {"volumes.writeback", "volumes.writeback.set",
       {{"profile", "vm"}, {"default", false}, {"quiet_seconds", 30}, {"idle_seconds", 10}, {"max_age_seconds", 900}},
       [&] {
         auto* r = keep(new WritebackRow(*st_));
         r->setInputs(5, v);
         EXPECT_TRUE(settle());
         r->picker()->setProfile("database");
         return row(r, [r, v] { r->setInputs(5, v); }, [r] { r->save(); });
       },
       "The service gives vm \u00b7 30 s / 10 s / 15 min, not the database saved."},
      {"volumes.reclaim", "volumes.reclaim.set", {{"enabled", true}},
       [&] {
         auto* r = keep(new ReclaimRow(*st_));
         r->setInputs(5, v);
         EXPECT_TRUE(settle());
         return row(r, [r, v] { r->setInputs(5, v); }, [r] { r->toggle(); });
       },
       "The service gives on, not the off saved."},
      {"volumes.iscsi", "volumes.iscsi.set", iscsi, [&] { return card(false); },
       "The service gives unset, not the 10.0.0.9 saved."},
      {"volumes.iscsi", "volumes.iscsi.set", iscsi, [&] { return card(true); },
       "The service gives required, not the off saved."},
  };
  const Json bare = {{"volume", "docs"}, {"applies", "at once"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const Shown shown = savedOnce(c.read, c.loaded, c.show, c.set, bare);
    ASSERT_FALSE(HasFailure());
    const Json saved = shown.kept();
    const std::size_t reads = agent_.count(c.read);
    // Handed its volume again (a refresh): no reading of its own.
    shown.again();
    ASSERT_TRUE(settle());
    EXPECT_EQ(agent_.count(c.read), reads);
    // Readings that leave the setting out: still drawn as saved.
    agent_.reply(c.read, Step::result(bare));
    for (int i = 0; i < 2; ++i) {
      nextReading();
      EXPECT_EQ(shown.kept(), saved);
    }
    EXPECT_EQ(agent_.count(c.read), reads + 2);
    // A reading that gives another setting: the service's setting, and the
    // difference said; the row reads on, since the service may still take it.
    agent_.reply(c.read, Step::result(c.loaded));
    nextReading();
    EXPECT_EQ(shown.details(), c.loaded);
    EXPECT_EQ(shown.note(), QString::fromUtf8(c.note));
    // Meanwhile no save goes over it: said why.
    st_->show(QString());
    shown.press();
    ASSERT_TRUE(waitUntil([&] { return toast().contains("is not confirmed as saved yet"); })) << toast().toStdString();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(toast().startsWith("docs: its ")) << toast().toStdString();
    EXPECT_TRUE(toast().endsWith("; nothing was sent")) << toast().toStdString();
    EXPECT_EQ(agent_.count(c.set), 1u);
    // The readings run out with the same answer: the note stays, the
    // reading stands, and nothing is read any more.
    waitOut();
    const std::size_t after = agent_.count(c.read);
    EXPECT_EQ(after, reads + kConfirmReads);
    if (shown.lasting) EXPECT_EQ(shown.note(), QString::fromUtf8(c.note));
    EXPECT_EQ(shown.details(), c.loaded);
    nextReading();
    EXPECT_EQ(agent_.count(c.read), after);
    // The next save goes over the setting the user was shown.
    shown.press();
    ASSERT_TRUE(waitUntil([&] { return agent_.count(c.set) == 2 && !st_->busy(); })) << toast().toStdString();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(toast().contains("changed meanwhile")) << toast().toStdString();
    widgets_.clear();  // no reading of this one's save runs into the next case
  }
}

// A member either reading leaves out is compared with nothing, even where
// a reading counts its absence as a value (CHAP is on unless said off).
TEST(SettingMembers, AMemberEitherReadingLeavesOutClaimsNoChange) {
  const DrawnSetting chap{
      "volumes.iscsi", QStringLiteral("its CHAP"),
      [](const Json& s) {
        return vorn::text::flag(s, "chap", vorn::text::Spellings::Words).value_or(true) ? QStringLiteral("required")
                                                                                        : QStringLiteral("off");
      },
      {{"chap", vorn::text::Compare::Flag,
        [](const Json& d) { return vorn::text::flag(d, "chap", vorn::text::Spellings::Words).value_or(true); }}}};
  const Json silent = {{"target", "iqn.x"}}, on = {{"chap", true}}, offInWords = {{"chap", "no"}};
  EXPECT_TRUE(sameSetting(chap, settingIn(chap, silent), settingIn(chap, on)));
  EXPECT_TRUE(sameSetting(chap, settingIn(chap, silent), settingIn(chap, offInWords)));
  EXPECT_TRUE(sameSetting(chap, settingIn(chap, on), settingIn(chap, silent)));
  EXPECT_TRUE(sameSetting(chap, settingIn(chap, on), settingIn(chap, Json{{"chap", "yes"}})));
  EXPECT_FALSE(sameSetting(chap, settingIn(chap, on), settingIn(chap, offInWords)));
}

// Each member compares by its value, never through the card's words for the
// setting, which may round it ("1.5 h" for 90 and 91 min); the default flag
// is a member like the others.
TEST(SettingMembers, EachMemberComparesByItsValueNotByTheLabel) {
  const DrawnSetting timing{
      "volumes.writeback", QStringLiteral("its upload timing"),
      [](const Json& s) { return str(s, "profile").toLower() + QStringLiteral(" ") + secs(num(s, "max_age_seconds")); },
      {{"profile", vorn::text::Compare::Fold},
       {"max_age_seconds", vorn::text::Compare::Number},
       {"default", vorn::text::Compare::Flag}}};
  const Json kept = {{"profile", "files"}, {"max_age_seconds", 5400}, {"default", true}};
  const struct {
    Json now;
    bool same;
  } cases[] = {
      {{{"profile", "files"}, {"max_age_seconds", 5400}, {"default", false}}, false},   // pinned, no more the default
      {{{"profile", " FILES"}, {"max_age_seconds", 5400}, {"default", true}}, true},    // a word without case
      {{{"profile", "files"}, {"max_age_seconds", "5400"}, {"default", true}}, true},   // the same number
      {{{"profile", "files"}, {"max_age_seconds", 5400.0}, {"default", true}}, true},
      {{{"profile", "files"}, {"max_age_seconds", 5460}, {"default", true}}, false},    // "1.5 h" both
      {{{"profile", "vm"}, {"max_age_seconds", 5400}, {"default", true}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sameSetting(timing, settingIn(timing, kept), settingIn(timing, c.now)), c.same) << c.now.dump();
}

// The check before a save, for every setting a card saves: what the card
// drew (a reading, the app's own save and the readings taken for it), and
// what the save's own reading finds then. The save goes over the setting
// last read, or the app's own save once a reading gave it back; while the
// app's own save is not given back no save goes (said why); once its
// readings have run out, what they gave stands. Any other value of a member
// the card shows or saves refuses the save, named in the card's unit, the
// default flag included both ways.
TEST_F(Settings, TheReadingBeforeASaveComparesEachMemberTheCardShowsAndSaves) {
  const Json v = {{"id", 5}, {"name", "docs"}};
  st_->setVolumes({v});
  const Json none;  // no save
  const char* const waits = "";  // the save waits for its own to be given back
  struct Case {
    const char* what;
    Json params, reply;    // the app's own save (null params: none)
    JsonList between;      // readings taken after that save
    bool runOut;           // the readings for it ran out after those
    Json now;              // the reading right before the next save
    const char* told;      // after "docs changed meanwhile: "; null: the save goes; `waits`
  };
  struct Row {
    const DrawnSetting& setting;
    Json loaded;
    std::vector<Case> cases;
  };
  const Json bare = {{"volume", "docs"}, {"applies", "the appliance applies it within a second"}};
  const Json custom = {{"profile", "custom"}, {"default", false}, {"quiet_seconds", 16}, {"idle_seconds", 5},
                       {"max_age_seconds", 5400}, {"in_use", {{"quiet_seconds", 16}}}};
  auto timing = [&](Json more) {
    Json d = custom;
    d.update(more);
    return d;
  };
  const Json database = {{"profile", "database"}, {"default", false}, {"quiet_seconds", 5}, {"idle_seconds", 2},
                         {"max_age_seconds", 300}};
  const Json files = {{"profile", "files"}, {"default", false}, {"quiet_seconds", 15}, {"idle_seconds", 5},
                      {"max_age_seconds", 600}};
  Json byDefault = files;  // the share type's default, File share
  byDefault["default"] = true;
  const Json portal = {{"target", "iqn.x"}, {"portal", "nas.lan"}, {"port", 3260}, {"portal_is_set", true},
                       {"chap", true}, {"chap_user", "vorn"}, {"notes", {"a"}}};
  auto iscsi = [&](Json more) {
    Json d = portal;
    d.update(more);
    return d;
  };
  const Json zstd3 = {{"compression", "zstd"}, {"level", 3}};
  const Json deflate6 = {{"compression", "deflate"}, {"level", 6}};
  const Json deflate7 = {{"compression", "deflate"}, {"level", 7}};
  const Row rows[] = {
      {writebackSetting(), custom,
       {{"a value the label rounds the same (1.5 h)", none, none, {}, false, timing({{"max_age_seconds", 5460}}),
         "its upload timing's max age is now 91 min, not 90 min"},
        {"a unit the card converts: the same whole minute", none, none, {}, false, timing({{"max_age_seconds", 5410}}),
         "its upload timing's max age is now 5410 s, not 5400 s"},
        {"the same figures written otherwise", none, none, {}, false,
         timing({{"max_age_seconds", 5400.0}, {"quiet_seconds", "16"}, {"idle_seconds", 5.0}, {"profile", " Custom"}}),
         nullptr},
        {"a figure the card shows", none, none, {}, false, timing({{"quiet_seconds", 17}}),
         "its upload timing's quiet time is now 17 s, not 16 s"},
        {"another profile", none, none, {}, false, timing({{"profile", "vm"}}),
         "its upload timing is now vm \u00b7 16 s / 5 s / 90 min, not custom \u00b7 16 s / 5 s / 90 min"},
        {"switched to the default, the figures the same", none, none, {}, false, timing({{"default", true}}),
         "its upload timing is now default \u00b7 16 s / 5 s / 90 min, not custom \u00b7 16 s / 5 s / 90 min"},
        {"members the card does not show", none, none, {}, false,
         timing({{"applies", "now"}, {"notes", {"n"}}, {"in_use", {{"quiet_seconds", 99}}}}), nullptr},
        {"the app's own save given back late", {{"profile", "database"}}, bare, {custom, database}, false, database,
         nullptr},
        {"the app's own save given back late, in another case", {{"profile", "database"}}, bare,
         {timing({{"profile", "DATABASE"}})}, false, timing({{"profile", "database"}}), nullptr},
        {"the app's own save not given back at all", {{"profile", "database"}}, bare, {custom}, true, custom, nullptr},
        {"another client's change while the app's own save is not given back", {{"profile", "database"}}, bare, {},
         false, files, waits},
        {"another client's change back to the last reading, the readings run out", {{"profile", "database"}}, bare,
         {custom}, true, files, "its upload timing is now files \u00b7 15 s / 5 s / 10 min, not custom \u00b7 16 s / 5 s / 90 min"},
        {"no reading gave the save: drawn as saved", {{"profile", "database"}}, bare, {bare}, true, files,
         "its upload timing is now files \u00b7 15 s / 5 s / 10 min, not database"},
        {"another client's change after the save was given back", {{"profile", "database"}}, bare, {database}, false,
         files, "its upload timing is now files \u00b7 15 s / 5 s / 10 min, not database \u00b7 5 s / 2 s / 5 min"},
        {"the default saved, answered with `applies` alone, then given back", {{"profile", "default"}}, bare,
         {byDefault}, false, byDefault, nullptr},
        {"the default saved and given back, then pinned elsewhere", {{"profile", "default"}}, bare, {byDefault}, false,
         files, "its upload timing is now files \u00b7 15 s / 5 s / 10 min, not default \u00b7 15 s / 5 s / 10 min"},
        {"the default saved, another client's database meanwhile", {{"profile", "default"}}, bare, {byDefault}, false,
         database, "its upload timing is now database \u00b7 5 s / 2 s / 5 min, not default \u00b7 15 s / 5 s / 10 min"}}},
      // Following the default: pinned to the same profile by another client.
      {writebackSetting(), byDefault,
       {{"pinned to the profile the default names", none, none, {}, false, files,
         "its upload timing is now files \u00b7 15 s / 5 s / 10 min, not default \u00b7 15 s / 5 s / 10 min"},
        {"the default naming another profile, the figures the same", none, none, {}, false,
         Json{{"profile", "vm"}, {"default", true}, {"quiet_seconds", 15}, {"idle_seconds", 5}, {"max_age_seconds", 600}},
         nullptr},
        {"the default, written otherwise", none, none, {}, false, Json{{"default", true}, {"profile", "FILES"}}, nullptr}}},
      {compressionSetting(), zstd3,
       {{"the same level written otherwise", none, none, {}, false, {{"compression", "ZSTD"}, {"level", "3"}}, nullptr},
        {"another level", none, none, {}, false, {{"compression", "zstd"}, {"level", 4}},
         "its upload compression is now zstd 4, not zstd 3"},
        {"members the card does not show", none, none, {}, false,
         {{"compression", "zstd"}, {"level", 3.0}, {"restart_needed", true}, {"in_use", {{"level", 9}}}, {"applies", "x"}},
         nullptr},
        {"the app's own save given back late", {{"compression", "off"}}, bare, {zstd3, {{"compression", "off"}, {"level", 3}}},
         false, {{"compression", "off"}, {"level", 3}}, nullptr},
        {"the app's own save not given back at all", {{"compression", "off"}}, bare, {zstd3}, true, zstd3, nullptr},
        {"a save while the app's own waits", {{"compression", "off"}}, bare, {zstd3}, false, zstd3, waits},
        {"another client's change while the app's own save is not given back", {{"compression", "off"}}, bare, {},
         false, {{"compression", "deflate"}, {"level", 4}}, waits},
        {"applied, then put back to the last reading by another client", {{"compression", "deflate"}, {"level", 7}}, bare,
         {deflate6, deflate6}, true, deflate6, nullptr},
        {"given back, then put back to the last reading by another client", {{"compression", "deflate"}, {"level", 7}},
         bare, {deflate7}, false, deflate6, "its upload compression is now deflate 6, not deflate 7"}}},
      {reclaimSetting(), {{"enabled", true}, {"default", true}},
       {{"the same flag written otherwise", none, none, {}, false, {{"enabled", "yes"}, {"default", true}}, nullptr},
        {"members the card does not show", none, none, {}, false,
         {{"enabled", true}, {"default", true}, {"limits", {"x"}}, {"last_reclaim", {{"bytes", 9}}}, {"in_use", {{"enabled", false}}}},
         nullptr},
        {"no more the default, the switch the same", none, none, {}, false, {{"enabled", true}, {"default", false}},
         "its space reclaim is now on, not on (the default)"},
        {"switched off", none, none, {}, false, {{"enabled", false}}, "its space reclaim is now off, not on (the default)"},
        {"the app's own save given back late", {{"enabled", false}}, bare, {{{"enabled", true}}, {{"enabled", "no"}}},
         false, {{"enabled", "no"}, {"default", false}}, nullptr},
        {"the app's own save not given back at all", {{"enabled", false}}, bare, {{{"enabled", true}}}, true,
         {{"enabled", true}}, nullptr},
        {"switched back after the reply gave the save", {{"enabled", false}}, {{"enabled", false}}, {}, false,
         {{"enabled", true}}, "its space reclaim is now on, not off"},
        {"a value the card reads as unknown", none, none, {}, false, {{"enabled", "sometimes"}},
         "its space reclaim is now unknown, not on (the default)"}}},
      {reclaimSetting(), {{"enabled", false}, {"default", false}},
       {{"the default now, the switch the same", none, none, {}, false, {{"enabled", false}, {"default", true}},
         "its space reclaim is now off (the default), not off"},
        {"the same, the default flag left out", none, none, {}, false, {{"enabled", false}}, nullptr}}},
      {reclaimSetting(), {{"enabled", "sometimes"}},
       {{"switched off over a value the card read as unknown", none, none, {}, false, {{"enabled", false}},
         "its space reclaim is now off, not unknown"},
        {"the value the card read as unknown, as it was", none, none, {}, false, {{"enabled", "sometimes"}}, nullptr}}},
      {portalSetting(), portal,
       {{"the port written into the portal", none, none, {}, false, iscsi({{"portal", "NAS.lan:3260"}, {"port", nullptr}}),
         nullptr},
        {"the port as text", none, none, {}, false, iscsi({{"port", "3260"}}), nullptr},
        {"another port, the label reading the same", none, none, {}, false, iscsi({{"port", 3261}}),
         "its portal is now nas.lan:3261, not nas.lan:3260"},
        {"another host", none, none, {}, false, iscsi({{"portal", "10.0.0.7"}}), "its portal is now 10.0.0.7, not nas.lan"},
        {"members the card does not save", none, none, {}, false,
         iscsi({{"target", "iqn.y"}, {"chap_user", "other"}, {"notes", {"b"}}, {"lun", 1}}), nullptr},
        {"the app's own save given back late", {{"portal", ""}}, bare, {portal, iscsi({{"portal_is_set", false}})}, false,
         iscsi({{"portal_is_set", false}}), nullptr},
        {"another client's change while the app's own save is not given back", {{"portal", "10.0.0.5"}}, bare, {},
         false, iscsi({{"portal", "10.0.0.7"}}), waits}}},
      {chapSetting(), portal,
       {{"the same flag written otherwise", none, none, {}, false, iscsi({{"chap", "true"}}), nullptr},
        {"turned off", none, none, {}, false, iscsi({{"chap", false}}), "its CHAP is now off, not required"},
        {"a value the card reads as unknown", none, none, {}, false, iscsi({{"chap", "maybe"}}),
         "its CHAP is now unknown, not required"},
        {"the app's own save given back late", {{"chap", false}}, bare, {portal, iscsi({{"chap", "no"}})}, false,
         iscsi({{"chap", "no"}}), nullptr},
        {"the app's own save not given back at all", {{"chap", false}}, bare, {portal}, true, portal, nullptr},
        {"a save while the app's own waits", {{"chap", false}}, bare, {portal}, false, iscsi({{"chap", false}}), waits}}},
      {chapSetting(), iscsi({{"chap", 2}}),
       {{"turned off over a value the card read as unknown", none, none, {}, false, iscsi({{"chap", false}}),
         "its CHAP is now off, not unknown"}}},
  };
  for (const Row& row : rows)
    for (const Case& c : row.cases) {
      SCOPED_TRACE(row.setting.what.toStdString() + " from " + row.loaded.dump() + ": " + c.what);
      SettingMemory memory(row.setting);
      memory.take(settingIn(row.setting, row.loaded));
      if (!c.params.is_null()) {
        const Json saved = settingSaved(row.setting, c.params, c.reply);
        memory.saved(saved, givesSetting(row.setting, saved, settingIn(row.setting, c.reply)));
      }
      for (const Json& reading : c.between) memory.take(settingIn(row.setting, reading));
      if (c.runOut) memory.expire();
      const auto why = stillConfirming("docs", row.setting, memory);
      if (c.told == waits) {
        EXPECT_TRUE(why.has_value());
        continue;
      }
      EXPECT_EQ(why, std::nullopt);
      auto now = std::make_shared<std::optional<Json>>();
      const Chosen chosen = chooseSetting(*st_, v, memory, row.setting, now);
      EXPECT_EQ(chosen.whatChanged(), std::nullopt);  // as drawn until read again
      ASSERT_TRUE(chosen.reread);
      *now = c.now;
      const auto told = chosen.whatChanged();
      if (!c.told)
        EXPECT_EQ(told, std::nullopt);
      else
        EXPECT_EQ(told.value_or(QString()),
                  QString("docs changed meanwhile: ") + QString::fromUtf8(c.told) + "; nothing was changed");
    }
}

// Another client set the max age to 91 min, which the summary rounds to
// "1.5 h" as it does 90 min: the save reads it first, sends nothing, names
// the member in the picker's unit, and the picker takes it.
TEST_F(Settings, AMaxAgeTheLabelRoundsTheSameIsNotSavedOver) {
  const Json v = {{"id", 5}, {"name", "docs"}};
  agent_.reply("volumes.list", Step::result(Json::array({v})));
  st_->setVolumes({v});
  const Json timing = {{"profile", "custom"}, {"quiet_seconds", 16}, {"idle_seconds", 5}, {"max_age_seconds", 5400}};
  Json other = timing;
  other["max_age_seconds"] = 5460;
  agent_.replies("volumes.writeback", {Step::result(timing), Step::result(other)});
  auto* wb = keep(new WritebackRow(*st_));
  wb->setInputs(5, v);
  ASSERT_TRUE(settle());
  EXPECT_EQ(wb->summary()->text(),
            "Uploads wait 16 s after a block's last write and 5 s without any write, never longer than 1.5 h.");
  wb->picker()->setFigures(17, 5, 90);
  wb->save();
  ASSERT_TRUE(waitUntil([&] { return toast().contains("changed meanwhile"); }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(agent_.count("volumes.writeback.set"), 0u);
  EXPECT_EQ(toast(), "docs changed meanwhile: its upload timing's max age is now 91 min, not 90 min; nothing was changed");
  EXPECT_EQ(wb->picker()->quiet(), 16);
  EXPECT_EQ(wb->picker()->maxAgeMin(), 91);
}

// A save whose reply leaves the setting out, and a reading after it that
// failed: the next save still reads the setting first. A reading that fails
// or does not come in time sends nothing and says so; another client's
// change sends nothing either.
TEST_F(Settings, EverySaveReadsTheSettingFirstAndAFailedReadingSendsNothing) {
  const Json v = listDocs();
  const Json iscsi = iscsiReading();
  struct Shown {
    std::function<void()> again, press;
  };
  struct Case {
    const char* read;
    const char* set;
    Json loaded;
    std::function<Shown()> show;
    Json other;  // another client's change; null for a flag, whose only other value is the one saved
  } cases[] = {
      {"volumes.compression", "volumes.compression.set", {{"compression", "zstd"}, {"level", 3}},
       [&] {
         auto* r = keep(new CompressionRow(*st_));
         r->setInputs(5, v, Json::object(), true);
         EXPECT_TRUE(settle());
         r->picker()->setAlg("off");
         return Shown{[r, v] { r->setInputs(5, v, Json::object(), true); }, [r] { r->save(); }};
       },
       {{"compression", "deflate"}, {"level", 4}}},
      {"volumes.writeback", "volumes.writeback.set", {{"profile", "vm"}},
       [&] {
         auto* r = keep(new WritebackRow(*st_));
         r->setInputs(5, v);
         EXPECT_TRUE(settle());
         r->picker()->setProfile("files");
         return Shown{[r, v] { r->setInputs(5, v); }, [r] { r->save(); }};
       },
       {{"profile", "database"}}},
      {"volumes.reclaim", "volumes.reclaim.set", {{"enabled", true}},
       [&] {
         auto* r = keep(new ReclaimRow(*st_));
         r->setInputs(5, v);
         EXPECT_TRUE(settle());
         return Shown{[r, v] { r->setInputs(5, v); }, [r] { r->toggle(); }};
       },
       nullptr},
      {"volumes.iscsi", "volumes.iscsi.set", iscsi,
       [&] {
         auto* c = keep(new IscsiCard(*st_));
         c->setVolumeID(5);
         EXPECT_TRUE(settle());
         return Shown{[c] { c->setVolumeID(5); }, [c] {
                        c->portalField()->setText("10.0.0.9");
                        c->save();
                      }};
       },
       {{"portal", "10.0.0.7"}, {"portal_is_set", true}}},
      {"volumes.iscsi", "volumes.iscsi.set", iscsi,
       [&] {
         auto* c = keep(new IscsiCard(*st_));
         c->setVolumeID(5);
         EXPECT_TRUE(settle());
         return Shown{[c] { c->setVolumeID(5); }, [this, c] {
                        // Turning CHAP off asks first: "Turn off".
                        if (c->chapSwitch()->isChecked()) alerts_->answer(0);
                        c->chapSwitch()->click();
                      }};
       },
       nullptr},
  };
  const Json bare = {{"volume", "docs"}, {"applies", "at once"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set + std::string(" ") + c.loaded.dump());
    agent_.clearScripts();
    agent_.reply("volumes.list", Step::result(Json::array({v})));
    agent_.reply("auth.status", Step::result({{"signed_in", true}}));
    const Shown shown = savedOnce(c.read, c.loaded, c.show, c.set, bare);
    ASSERT_FALSE(HasFailure());
    // The readings after the save fail, until they run out.
    agent_.reply(c.read, Step::error(-32000, "appliance unreachable", 502));
    shown.again();
    waitOut();
    const std::size_t reads = agent_.count(c.read);
    // The save's own reading fails: nothing sent, and said.
    st_->show(QString());
    shown.press();
    ASSERT_TRUE(waitUntil([&] { return toast().startsWith("Couldn't read docs again: "); })) << toast().toStdString();
    ASSERT_TRUE(settle());
    EXPECT_EQ(agent_.count(c.read), reads + 1);
    EXPECT_EQ(toast(), "Couldn't read docs again: appliance unreachable; nothing was changed");
    EXPECT_EQ(agent_.count(c.set), 1u);
    // It does not come in time: nothing sent, and said.
    st_->show(QString());
    agent_.reply(c.read, Step::silence());
    shown.press();
    ASSERT_TRUE(agent_.waitForCalls(c.read, reads + 2));
    // The agent's own bound on the method, past the 30 s asked.
    for (int i = 0; i < 20 && !toast().startsWith("Couldn't read docs again: "); ++i) {
      clock_->advance(30);
      testing::drainEvents();
    }
    ASSERT_TRUE(waitUntil([&] { return toast().startsWith("Couldn't read docs again: "); })) << toast().toStdString();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(toast().endsWith("; nothing was changed")) << toast().toStdString();
    EXPECT_EQ(agent_.count(c.set), 1u);
    // It answers with nothing read (an empty record, no record): nothing sent, and said.
    for (const Json& empty : {Json::object(), Json(), Json::array()}) {
      st_->show(QString());
      agent_.reply(c.read, Step::result(empty));
      shown.press();
      ASSERT_TRUE(waitUntil([&] { return toast().startsWith("Couldn't read docs again: "); })) << toast().toStdString();
      ASSERT_TRUE(settle());
      EXPECT_TRUE(toast().contains("the reply gave nothing of its ")) << toast().toStdString();
      EXPECT_EQ(agent_.count(c.set), 1u) << empty.dump();
    }
    if (c.other.is_null()) continue;
    // Another client's change: nothing sent.
    Json other = c.loaded;
    other.update(c.other);
    agent_.reply(c.read, Step::result(other));
    shown.press();
    ASSERT_TRUE(waitUntil([&] { return toast().contains("changed meanwhile"); })) << toast().toStdString();
    ASSERT_TRUE(settle());
    EXPECT_EQ(agent_.count(c.set), 1u);
  }
}

// The service takes the app's own save a moment after its reply: the
// reading the row takes at once still gives the setting before it, said so;
// a save meanwhile is not sent, and the user is told why; a later reading
// gives the save and the row shows it with no note, and the next save goes.
// Without that later reading, once the readings have run out, the setting
// the service gave stands, and the next save goes over it.
TEST_F(Settings, TheAppsOwnSaveGivenBackLateIsNoOtherClientsChange) {
  Json v = {{"id", 5}, {"name", "docs"}, {"writeback_profile", "files"}};
  agent_.reply("volumes.list", Step::result(Json::array({v})));
  st_->setVolumes({v});
  const Json files = {{"profile", "files"}, {"quiet_seconds", 15}, {"idle_seconds", 5}, {"max_age_seconds", 600}};
  const Json database = {{"profile", "database"}, {"quiet_seconds", 5}, {"idle_seconds", 2}, {"max_age_seconds", 300}};
  const Json bare = {{"volume", "docs"}, {"applies", "the appliance applies it within a second"}};
  for (const bool laterReading : {true, false}) {
    SCOPED_TRACE(laterReading ? "a later reading" : "no later reading");
    agent_.clearCalls();
    st_->show(QString());
    v["writeback_profile"] = "files";
    WritebackRow* wb = writebackSaved(v, files, "database", bare);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(wb->note(), QString("the appliance applies it within a second"));
    nextReading();  // not yet
    EXPECT_EQ(wb->note(), QString("The service gives files \u00b7 15 s / 5 s / 10 min, not the database saved."));
    EXPECT_EQ(wb->picker()->profile(), "files");
    // The user picks again and saves meanwhile: not sent, and said why.
    wb->picker()->setProfile("vm");
    wb->save();
    ASSERT_TRUE(settle());
    EXPECT_EQ(toast(), "docs: its upload timing is not confirmed as saved yet (database); nothing was sent");
    EXPECT_EQ(agent_.count("volumes.writeback.set"), 1u);
    // A reading of the same setting again leaves the user's pick alone.
    nextReading();
    EXPECT_EQ(wb->picker()->profile(), "vm");
    if (laterReading) {
      agent_.reply("volumes.writeback", Step::result(database));
      nextReading();
      EXPECT_EQ(wb->note(), std::nullopt);
      EXPECT_EQ(wb->picker()->profile(), "database");
      EXPECT_EQ(str(wb->details(), "profile"), "database");
      wb->picker()->setProfile("vm");
    } else {
      waitOut();
      EXPECT_EQ(wb->note(), QString("The service gives files \u00b7 15 s / 5 s / 10 min, not the database saved."));
      EXPECT_EQ(wb->picker()->profile(), "vm");
    }
    wb->save();
    ASSERT_TRUE(waitUntil([&] { return agent_.count("volumes.writeback.set") == 2 && !st_->busy(); }))
        << toast().toStdString();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(toast().contains("changed meanwhile")) << toast().toStdString();
    EXPECT_EQ(agent_.calls("volumes.writeback.set")[1].params.value("profile", ""), "vm");
  }
}

// The card shows "Default for the share type"; another client pins the
// profile the default names (the same figures), or the other way round:
// the user's save of Database reads the setting first, sends nothing, says
// what it is now, and the picker takes it.
TEST_F(Settings, ASwitchToOrFromTheDefaultIsAnotherClientsChange) {
  const Json v = listDocs();
  const Json files = timing("files"), byDefault = timing("files", true);
  const struct {
    Json loaded, other;
    QString picked, told;
  } cases[] = {
      {byDefault, files, "files", "its upload timing is now files \u00b7 15 s / 5 s / 10 min, not default \u00b7 15 s / 5 s / 10 min"},
      {files, byDefault, "", "its upload timing is now default \u00b7 15 s / 5 s / 10 min, not files \u00b7 15 s / 5 s / 10 min"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loaded.dump());
    agent_.clearCalls();
    st_->show(QString());
    agent_.replies("volumes.writeback", {Step::result(c.loaded), Step::result(c.other)});
    auto* wb = keep(new WritebackRow(*st_));
    wb->setInputs(5, v);
    ASSERT_TRUE(settle());
    EXPECT_EQ(wb->picker()->profile(), c.loaded == byDefault ? "" : "files");
    wb->picker()->setProfile("database");
    wb->save();
    ASSERT_TRUE(waitUntil([&] { return toast().contains("changed meanwhile"); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(agent_.count("volumes.writeback.set"), 0u);
    EXPECT_EQ(toast(), "docs changed meanwhile: " + c.told + "; nothing was changed");
    EXPECT_EQ(wb->picker()->profile(), c.picked);
  }
}

// A save of "Default for the share type" answered with `applies` alone: the
// row reads until a reading gives the default back, then compares every
// later save with that reading, so another client's Database is not saved
// over.
TEST_F(Settings, TheDefaultSavedAndAnsweredWithoutTheSettingIsReadUntilGivenBack) {
  const Json v = listDocs();
  const Json byDefault = timing("files", true), database = timing("database");
  const Json applies = {{"applies", "from the next upload"}};
  WritebackRow* wb = writebackSaved(v, database, "", applies);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(agent_.calls("volumes.writeback.set")[0].params.value("profile", ""), "default");
  EXPECT_EQ(wb->kept(), (Json{{"default", true}}));
  agent_.reply("volumes.writeback", Step::result(byDefault));
  nextReading();
  EXPECT_EQ(wb->note(), QString("from the next upload"));
  EXPECT_EQ(wb->picker()->profile(), "");
  // Given back: nothing more is read for it.
  const std::size_t reads = agent_.count("volumes.writeback");
  waitOut();
  EXPECT_EQ(agent_.count("volumes.writeback"), reads);
  // Another client's Database since: the next save sends nothing.
  agent_.reply("volumes.writeback", Step::result(database));
  wb->picker()->setProfile("files");
  wb->save();
  ASSERT_TRUE(waitUntil([&] { return toast().contains("changed meanwhile"); }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(agent_.count("volumes.writeback.set"), 1u);
  EXPECT_EQ(toast(),
            "docs changed meanwhile: its upload timing is now database \u00b7 5 s / 2 s / 5 min, not default \u00b7 15 s / "
            "5 s / 10 min; nothing was changed");
}

// While a save is not given back the row reads the setting again and
// again: a reading of the same setting leaves what the user is choosing (a
// picker, the portal field) as the user set it; one that draws the setting
// otherwise (another client's) is taken.
TEST_F(Settings, AReadingOfTheSameSettingLeavesTheUsersPick) {
  const Json v = listDocs();
  const Json iscsi = iscsiReading();
  const Json bare = {{"volume", "docs"}, {"applies", "at once"}};
  struct Shown {
    std::function<void()> pick;
    std::function<bool()> picked;  // still as the user set it
    std::function<void()> press;
  };
  const struct {
    const char* read;
    const char* set;
    Json loaded, other;  // the setting as first read, and another client's
    std::function<Shown()> show;
  } cases[] = {
      {"volumes.compression", "volumes.compression.set", {{"compression", "zstd"}, {"level", 3}},
       {{"compression", "zstd"}, {"level", 9}},
       [&] {
         auto* r = compressionPicked(v, "deflate", 6);
         return Shown{[r] { r->picker()->setLevel(8); }, [r] { return r->picker()->level() == 8; },
                      [r] { r->save(); }};
       }},
      {"volumes.writeback", "volumes.writeback.set", {{"profile", "vm"}, {"default", false}},
       {{"profile", "database"}, {"default", false}},
       [&] {
         auto* r = keep(new WritebackRow(*st_));
         r->setInputs(5, v);
         EXPECT_TRUE(settle());
         r->picker()->setProfile("files");
         return Shown{[r] { r->picker()->setProfile("custom"); }, [r] { return r->picker()->profile() == "custom"; },
                      [r] { r->save(); }};
       }},
      {"volumes.iscsi", "volumes.iscsi.set", iscsi, [&] {
         Json d = iscsi;
         d["portal"] = "10.0.0.7";
         d["portal_is_set"] = true;
         return d;
       }(),
       [&] {
         auto* c = keep(new IscsiCard(*st_));
         c->setVolumeID(5);
         EXPECT_TRUE(settle());
         c->portalField()->setText("10.0.0.9");
         return Shown{[c] { c->portalField()->setText("10.0.0.10"); },
                      [c] { return c->portalField()->text() == "10.0.0.10"; }, [c] { c->save(); }};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    const Shown shown = savedOnce(c.read, c.loaded, c.show, c.set, bare);
    ASSERT_FALSE(HasFailure());
    shown.pick();
    // Readings that leave the setting out, then give the setting as first
    // read (not the one saved): the pick stays.
    agent_.reply(c.read, Step::result(bare));
    nextReading();
    EXPECT_TRUE(shown.picked());
    agent_.reply(c.read, Step::result(c.loaded));
    nextReading();
    shown.pick();
    nextReading();
    nextReading();
    EXPECT_TRUE(shown.picked());
    // Another client's setting is drawn otherwise: the controls take it.
    agent_.reply(c.read, Step::result(c.other));
    nextReading();
    EXPECT_FALSE(shown.picked());
    widgets_.clear();
  }
}

// Every control of a card's setting rows and iSCSI card that saves a
// setting through the agent is a case of the table above.
TEST_F(Settings, EverySettingSavedByACardIsInTheTable) {
  const Json v = {{"id", 5}, {"name", "docs"}, {"presentation_type", "iscsi"}};
  agent_.reply("volumes.list", Step::result(Json::array({v})));
  st_->setVolumes({v});
  st_->setSelectedVolume(5);
  // Every save reads its setting first (a record that leaves every member out).
  for (const char* read : {"volumes.compression", "volumes.writeback", "volumes.reclaim", "volumes.iscsi"})
    agent_.reply(read, Step::result({{"volume", "docs"}}));
  auto* view = keep(new VolumesView(*st_));
  ASSERT_TRUE(settle());
  ASSERT_NE(view->card(), nullptr);
  testing::drainEvents();
  std::vector<QWidget*> panels;
  for (QWidget* w : view->card()->findChildren<QWidget*>())
    if (dynamic_cast<SettingRow*>(w) || dynamic_cast<IscsiCard*>(w)) panels.push_back(w);
  ASSERT_EQ(panels.size(), 4u);  // compression, upload timing, space reclaim, iSCSI
  std::set<std::pair<std::string, std::string>> pressed;
  for (QWidget* panel : panels)
    for (QAbstractButton* b : panel->findChildren<QAbstractButton*>()) {
      agent_.clearCalls();
      alerts_->answer(0);
      b->click();
      ASSERT_TRUE(settle());
      testing::drainEvents();
      for (const auto& call : agent_.calls()) {
        if (!call.method.ends_with(".set")) continue;
        std::string what;
        for (const auto& [key, value] : call.params.items())
          if (key != "volume_id" && key != "target_name") what += (what.empty() ? "" : ",") + key;
        pressed.insert({call.method, what});
      }
    }
  std::set<std::pair<std::string, std::string>> covered;
  for (const SettingCase& c : settingCases())
    for (const auto& p : pressed)
      if (p.first == c.set && ("," + p.second + ",").find("," + std::string(c.member) + ",") != std::string::npos)
        covered.insert(p);
  EXPECT_EQ(covered, pressed);
  EXPECT_EQ(pressed.size(), settingCases().size());
}

TEST_F(Settings, SwitchingVolumesDropsReplyInFlight) {
  auto* wb = keep(new WritebackRow(*st_));
  auto* card = keep(new IscsiCard(*st_));
  // Volume 3's reply is held, volume 4's comes at once.
  agent_.reply("volumes.writeback", Step::result({{"profile", "vm"}}).heldBy("three"));
  wb->setInputs(3, Json{{"id", 3}});
  ASSERT_TRUE(agent_.waitForCalls("volumes.writeback", 1));
  agent_.reply("volumes.writeback", Step::result({{"profile", "files"}}));
  wb->setInputs(4, Json{{"id", 4}});
  ASSERT_TRUE(waitUntil([&] { return wb->picker()->profile() == "files"; }));
  agent_.release("three");
  ASSERT_TRUE(settle());
  EXPECT_EQ(wb->picker()->profile(), "files");
  EXPECT_EQ(str(wb->details(), "profile"), "files");

  // A secret found for one volume is gone when the card shows another.
  agent_.reply("volumes.iscsi", Step::result({{"target", "iqn.four"}, {"chap_password", ""}}));
  agent_.reply("volumes.iscsi.local", Step::result({{"chap_password", "four-secret"}}));
  card->setVolumeID(4);
  ASSERT_TRUE(waitUntil([&] { return card->localSecret() == QString("four-secret"); }));
  card->toggleSecret();
  agent_.clearScripts();
  agent_.reply("volumes.iscsi", Step::result({{"target", "iqn.five"}, {"chap_password", ""}}).heldBy("five"));
  agent_.reply("volumes.iscsi.local", Step::result({{"chap_password", "five-secret"}}).heldBy("five"));
  card->setVolumeID(5);
  ASSERT_TRUE(agent_.waitForCalls("volumes.iscsi", 2));
  agent_.clearScripts();
  agent_.reply("volumes.iscsi", Step::result({{"target", "iqn.six"}, {"chap_password", ""}}));
  agent_.reply("volumes.iscsi.local", Step::error(-32002, "this volume has no appliance yet"));
  card->setVolumeID(6);
  ASSERT_TRUE(waitUntil([&] { return str(card->details(), "target") == "iqn.six"; }));
  agent_.release("five");
  ASSERT_TRUE(settle());
  EXPECT_EQ(str(card->details(), "target"), "iqn.six");
  EXPECT_EQ(card->localSecret(), std::nullopt);  // neither 4's nor 5's secret shows for 6
  EXPECT_FALSE(card->secretShown());
}

TEST_F(Settings, IscsiSecretChapAndPortal) {
  agent_.reply("volumes.iscsi", Step::result({{"target", "iqn.2026-09.io.vornvale:docs"},
                                              {"portal", "127.0.0.1"},
                                              {"port", 3260},
                                              {"portal_is_set", false},
                                              {"lun", 0},
                                              {"chap_user", "vorn"},
                                              {"commands", {{"linux", {"iscsiadm -p <CHAP secret>"}}}},
                                              {"notes", {"first", nullptr}}}));
  agent_.reply("volumes.iscsi.local", Step::result({{"chap_password", "log-secret"}}));
  st_->setVolumes({Json{{"id", 3}, {"name", "vol-3"}}});  // CHAP is turned off only for a listed volume
  auto* card = keep(new IscsiCard(*st_));
  card->setVolumeID(3);
  ASSERT_TRUE(waitUntil([&] { return card->localSecret() == QString("log-secret"); }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(card->secretLabel()->text(), maskedSecret());
  EXPECT_TRUE(card->secretRemark()->isVisibleTo(card));
  EXPECT_EQ(card->linesText("linux"), "iscsiadm -p " + maskedSecret());  // masked while the secret is
  card->copySecret();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "log-secret");
  card->copyLines("linux");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "iscsiadm -p log-secret");
  card->toggleSecret();
  EXPECT_EQ(card->secretLabel()->text(), "log-secret");
  EXPECT_EQ(card->linesText("linux"), "iscsiadm -p log-secret");
  card->copyRow("Portal");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "127.0.0.1:3260");
  EXPECT_EQ(toast(), "Copied.");
  EXPECT_EQ(card->portalField()->text(), "");

  // Turning CHAP off asks first; Cancel sends nothing and the switch stays on.
  alerts_->answer(1);
  card->chapSwitch()->click();
  EXPECT_EQ(alerts_->shown.back().message, "Turn CHAP off?");
  EXPECT_TRUE(card->chapSwitch()->isChecked());
  EXPECT_EQ(agent_.count("volumes.iscsi.set"), 0u);
  const Json off = {{"target", "iqn.x"}, {"chap", false}};
  agent_.reply("volumes.iscsi.set", Step::result(off));
  alerts_->answer(0);
  card->chapSwitch()->click();
  ASSERT_TRUE(waitUntil([&] { return toast() == "CHAP is off: the target is open."; }));
  EXPECT_EQ(agent_.calls("volumes.iscsi.set")[0].params, (Json{{"volume_id", 3}, {"chap", false}, {"target_name", "vol-3"}}));
  EXPECT_FALSE(card->chapSwitch()->isChecked());
  EXPECT_FALSE(card->chapRows()->isVisibleTo(card));
  ASSERT_TRUE(settle());
  // Another client turned CHAP on again meanwhile: switching it on sends
  // nothing, and the card shows it as it is now.
  const std::size_t asked = alerts_->shown.size();
  agent_.reply("volumes.iscsi", Step::result({{"target", "iqn.x"}, {"chap", true}}));
  card->chapSwitch()->click();
  ASSERT_TRUE(waitUntil([&] { return toast().contains("changed meanwhile"); }));
  EXPECT_EQ(toast(), "vol-3 changed meanwhile: its CHAP is now required, not off; nothing was changed");
  EXPECT_EQ(agent_.count("volumes.iscsi.set"), 1u);
  EXPECT_TRUE(card->chapSwitch()->isChecked());
  ASSERT_TRUE(settle());
  // As drawn: on again, with no question.
  agent_.reply("volumes.iscsi", Step::result(off));
  card->load();
  ASSERT_TRUE(waitUntil([&] { return !card->chapSwitch()->isChecked(); }));
  ASSERT_TRUE(settle());
  agent_.reply("volumes.iscsi.set", Step::result({{"target", "iqn.x"}, {"chap", true}}));
  card->chapSwitch()->click();
  // Sent once the setting read again is as drawn.
  ASSERT_TRUE(waitUntil([&] { return agent_.count("volumes.iscsi.set") == 2; }));
  EXPECT_EQ(alerts_->shown.size(), asked);
  ASSERT_TRUE(settle());
  agent_.reply("volumes.iscsi", Step::result({{"target", "iqn.x"}, {"chap", true}}));

  // A portal another client set meanwhile is not saved over.
  agent_.reply("volumes.iscsi", Step::result({{"target", "iqn.x"}, {"chap", true}, {"portal", "10.0.0.9"},
                                              {"portal_is_set", true}}));
  card->portalField()->setText("10.0.0.5");
  card->save();
  ASSERT_TRUE(waitUntil([&] { return toast().contains("changed meanwhile"); }));
  EXPECT_EQ(toast(), "vol-3 changed meanwhile: its portal is now 10.0.0.9, not unset; nothing was changed");
  EXPECT_EQ(agent_.count("volumes.iscsi.set"), 2u);
  EXPECT_EQ(card->portalField()->text(), "10.0.0.9");
  ASSERT_TRUE(settle());

  const Json saved = {{"target", "iqn.x"}, {"chap", true}, {"portal", "10.0.0.5"}, {"portal_is_set", true}};
  agent_.reply("volumes.iscsi.set", Step::result(saved));
  card->portalField()->setText("  10.0.0.5\t");
  card->save();
  ASSERT_TRUE(waitUntil([&] { return toast() == "Portal saved. Other machines log in to 10.0.0.5."; }));
  EXPECT_EQ(agent_.calls("volumes.iscsi.set")[2].params, (Json{{"volume_id", 3}, {"portal", "10.0.0.5"}, {"target_name", "vol-3"}}));
  EXPECT_EQ(card->portalField()->text(), "  10.0.0.5\t");
  ASSERT_TRUE(settle());
  agent_.reply("volumes.iscsi", Step::result(saved));
  card->portalField()->setText("   ");
  card->save();
  ASSERT_TRUE(waitUntil([&] { return toast() == "Portal cleared: the target is reached from this Mac only."; }));
  EXPECT_EQ(agent_.calls("volumes.iscsi.set")[3].params, (Json{{"volume_id", 3}, {"portal", ""}, {"target_name", "vol-3"}}));
  ASSERT_TRUE(settle());
}

TEST_F(Settings, IscsiRecordSecretAndFailedLoad) {
  agent_.reply("volumes.iscsi", Step::result({{"target", "t"}, {"chap_password", "issued"}, {"portal_is_set", true},
                                              {"portal", "10.1.1.1"}, {"commands", {{"linux", {"x <CHAP secret>"}}}}}));
  auto* card = keep(new IscsiCard(*st_));
  card->setVolumeID(4);
  ASSERT_TRUE(waitUntil([&] { return !card->details().empty(); }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(agent_.count("volumes.iscsi.local"), 0u);
  EXPECT_FALSE(card->secretRemark()->isVisibleTo(card));
  EXPECT_EQ(card->linesText("linux"), "x <CHAP secret>");
  EXPECT_EQ(card->portalField()->text(), "10.1.1.1");
  agent_.reply("volumes.iscsi", Step::error(-32000, "appliance unreachable", 502));
  card->load();
  ASSERT_TRUE(waitUntil([&] { return card->error() == QString("appliance unreachable"); }));
  EXPECT_TRUE(card->detailsBox()->isVisibleTo(card));
  EXPECT_TRUE(card->errorLabel()->isVisibleTo(card));
}

TEST(LanAddress, FakeIpconfigEn0EmptyEn1Set) {
  QTemporaryDir root;
  ASSERT_TRUE(QDir(root.path()).mkpath("usr/sbin"));
  const QString tool = root.path() + "/usr/sbin/ipconfig";
  auto write = [&](const char* body) {
    QFile f(tool);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(body);
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  };
  write("#!/bin/sh\n[ \"$1\" = getifaddr ] || exit 2\n[ \"$2\" = en1 ] && printf '192.168.1.20\\n'\nexit 1\n");
  qputenv("VORNVALE_SYSTEM_ROOT", root.path().toUtf8());
  EXPECT_EQ(lanAddress(), QString("192.168.1.20"));
  write("#!/bin/sh\nexit 1\n");
  EXPECT_EQ(lanAddress(), std::nullopt);
  write("#!/bin/sh\n[ \"$2\" = en0 ] && printf '\\377\\376\\n' ; [ \"$2\" = en1 ] && printf ' 10.0.0.9 '\nexit 0\n");
  EXPECT_EQ(lanAddress(), QString("10.0.0.9"));  // undecodable output counts as empty
  qunsetenv("VORNVALE_SYSTEM_ROOT");
}

}  // namespace
}  // namespace vornvale
