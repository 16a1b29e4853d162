// The card's settings rows and iSCSI card against the scripted agent:
// loading once per saved setting, saves and their params, the restart and
// fetch sequence, replies for a volume no longer shown, the iSCSI secret,
// CHAP confirmation, portal and this Mac's address.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "desktop/macos/testing/ConnectedState.hpp"
#include "desktop/macos/testing/FakeScheduler.hpp"
#include "desktop/macos/volumes/CompressionPicker.hpp"
#include "desktop/macos/volumes/CompressionRow.hpp"
#include "desktop/macos/volumes/IscsiCard.hpp"
#include "desktop/macos/volumes/ReclaimRow.hpp"
#include "desktop/macos/volumes/SettingsRules.hpp"
#include "desktop/macos/volumes/WritebackPicker.hpp"
#include "desktop/macos/volumes/WritebackRow.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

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
