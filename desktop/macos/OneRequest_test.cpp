// One request per intent: every control that orders, creates, deletes,
// changes or signs out, on every screen, double-clicked, sends its request
// once and stays disabled until the answer (the last one, where an action
// goes on after a first answer); a refusal is shown. And no screen holds a
// control outside that table but those exempt from it, each for its reason.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QTest>

#include <cstdlib>
#include <cxxabi.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/macos/AgentDownView.hpp"
#include "desktop/macos/ConnectingView.hpp"
#include "desktop/macos/FirstRunView.hpp"
#include "desktop/macos/MenuBarView.hpp"
#include "desktop/macos/RootView.hpp"
#include "desktop/macos/ShellApp.hpp"
#include "desktop/macos/boards/Account.hpp"
#include "desktop/macos/boards/ExportView.hpp"
#include "desktop/macos/boards/RecentCopies.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/core/Navigator.hpp"
#include "desktop/macos/operator/OpExportsView.hpp"
#include "desktop/macos/operator/OpHubsView.hpp"
#include "desktop/macos/operator/OpTokensView.hpp"
#include "desktop/macos/operator/OpUsersView.hpp"
#include "desktop/macos/operator/OperatorView.hpp"
#include "desktop/macos/testing/ConnectedState.hpp"
#include "desktop/macos/timetravel/PolicyView.hpp"
#include "desktop/macos/timetravel/TimeTravel.hpp"
#include "desktop/macos/volumes/Advanced.hpp"
#include "desktop/macos/volumes/CompressionRow.hpp"
#include "desktop/macos/volumes/IscsiCard.hpp"
#include "desktop/macos/volumes/NewVolumeSheet.hpp"
#include "desktop/macos/volumes/ReclaimRow.hpp"
#include "desktop/macos/volumes/Storage.hpp"
#include "desktop/macos/volumes/VolumesView.hpp"
#include "desktop/macos/volumes/WritebackRow.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/testing/StateAccess.hpp"

namespace vornvale {
namespace {

using testing::waitUntil;
using vorn::fakes::Step;

// The control, the screen it is on, the request it sends and what the
// dialog it asks (if any) is answered.
struct Control {
  const char* screen;
  const char* label;
  std::string method;
  std::function<QWidget*(AppState&)> make;
  std::vector<AlertAnswer> answers = {};
  std::function<void(QWidget*)> prepare = {};
  // A control a list draws (no widget of its own): where it is clicked, in
  // which widget, and whether it takes a click.
  std::function<std::pair<QWidget*, QPoint>(QWidget*)> drawn = {};
  std::function<bool(QWidget*)> enabled = {};
  // Where a form shows the refusal, when not in the notice.
  std::function<QString(QWidget*)> refusal = {};
};

// The first recent copy's "Remove", drawn by the copies screen's list.
std::pair<QWidget*, QPoint> copyRemove(QWidget* w) {
  RecentCopiesList* list = static_cast<ExportView*>(w)->copiesList();
  const QModelIndex first = list->model()->index(0, 0);
  return {list->viewport(), list->buttons(first, list->visualRect(first)).remove.center()};
}
bool copyRemovable(QWidget* w) {
  return static_cast<ExportView*>(w)->copiesRows()->index(0, 0).data(RecentCopiesModel::RemovableRole).toBool();
}

template <class View>
std::function<QWidget*(AppState&)> screen() {
  return [](AppState& st) { return new View(st); };
}

// The screen with the volume db chosen.
template <class View>
std::function<QWidget*(AppState&)> screenOfDb() {
  return [](AppState& st) {
    st.setSelectedVolume(2);
    return new View(st);
  };
}

// The button `label` of the first `Part` of the screen (where two parts
// have a button of that label).
template <class Part>
std::function<std::pair<QWidget*, QPoint>(QWidget*)> in(const char* label) {
  return [label](QWidget* w) -> std::pair<QWidget*, QPoint> {
    for (Part* part : w->findChildren<Part*>())
      for (QPushButton* b : part->template findChildren<QPushButton*>())
        if (b->text() == QString::fromUtf8(label) && b->isVisibleTo(w)) return {b, b->rect().center()};
    return {nullptr, {}};
  };
}

// The volumes screen on db, with db mounted here or not.
std::function<QWidget*(AppState&)> volumesWith(bool mounted) {
  return [mounted](AppState& st) {
    st.setMounts(mounted ? JsonList{Json{{"name", "db"}, {"mountpoint", "/tmp/Vornvale/db"}}} : JsonList{});
    st.setSelectedVolume(2);
    return new VolumesView(st);
  };
}

// The volumes screen on db as `db` lists it (and its appliance as `local`
// lists it); the next refresh lists it as the agent does.
std::function<QWidget*(AppState&)> volumesOf(Json db, std::map<QString, QString> local = {}) {
  return [db, local](AppState& st) {
    st.setVolumes({db});
    st.setLocalAppliances(local);
    st.setSelectedVolume(2);
    return new VolumesView(st);
  };
}

// The iSCSI card's CHAP switch.
std::pair<QWidget*, QPoint> chapSwitch(QWidget* w) {
  QCheckBox* chap = w->findChild<IscsiCard*>()->findChild<QCheckBox*>();
  return {chap, chap->rect().center()};
}

// The account screen with the engine in the state `vm`.
std::function<QWidget*(AppState&)> engineIn(Json vm) {
  return [vm](AppState& st) {
    st.setVm(vm);
    return new AccountView(st);
  };
}

// Types into a field as the user does.
void type(QLineEdit* field, const QString& text) {
  field->setFocus();
  QTest::keyClicks(field, text);
}

const std::vector<Control>& controls() {
  static const std::vector<Control> table = {
      {"copies", "Request copy", "volumes.export.set", screen<ExportView>()},
      {"copies", "Order the copy", "volumes.export.set", screen<ExportView>(), {},
       [](QWidget* w) {
         auto* v = static_cast<ExportView*>(w);
         v->setDelivery("media");  // "Ship it to me"
         v->setAddress("1 Long Street, Town");
       }},
      {"copies", "Remove", "export.remove", screen<ExportView>(), {}, {}, copyRemove, copyRemovable},
      {"account", "Sign out this Mac", "auth.signout", screen<AccountView>(), {{0, {}}, {0, {}}}},
      {"account", "Create token", "auth.tokens.create", screen<AccountView>(), {{0, {"ci"}}, {0, {"ci"}}, {1, {}}}},
      {"account", "Revoke", "auth.tokens.revoke", screen<AccountView>(), {{0, {}}, {0, {}}}},
      {"account", "Enrol another computer", "auth.enroll_code", screen<AccountView>()},
      {"account", "Close account\u2026", "account.close", screen<AccountView>(), {{0, {"CLOSE"}}, {0, {"CLOSE"}}}},
      {"volumes", "Delete volume\u2026", "volumes.remove",
       [](AppState& st) {
         st.setSelectedVolume(2);
         return new VolumesView(st);
       },
       {{0, {}}, {0, {}}}},
      {"volumes", "Discard", "recovery.delete", screen<VolumesView>(), {{0, {}}, {0, {}}}},
      {"volumes", "Make it a volume", "recovery.promote", screen<VolumesView>(), {{0, {"db-2"}}, {0, {"db-2"}}}},
      {"volumes", "Remove", "appliance.remove", screen<VolumesView>(), {{0, {}}, {0, {}}}},
      {"storage", "Remove", "stores.delete", screen<StorageView>(), {{0, {}}, {0, {}}}},
      {"time travel", "Discard", "recovery.delete",
       [](AppState& st) {
         st.setSelectedVolume(2);
         return new TimeTravelView(st);
       },
       {{0, {}}, {0, {}}}},
      {"time travel", "Make it a volume", "recovery.promote",
       [](AppState& st) {
         st.setSelectedVolume(2);
         return new TimeTravelView(st);
       },
       {{0, {"db-2"}}, {0, {"db-2"}}}},
      {"history policy", "Pin this moment", "volumes.snapshots",
       [](AppState& st) {
         st.setSelectedVolume(2);
         return new PolicyView(st);
       }},
      {"operator users", "Delete", "admin.users.delete", screen<OpUsersView>(), {{0, {"DELETE"}}, {0, {"DELETE"}}}},
      {"operator tokens", "Revoke", "admin.tokens.revoke", screen<OpTokensView>(), {{0, {}}, {0, {}}}},
      {"operator tokens", "Prune revoked", "admin.tokens.prune", screen<OpTokensView>(), {{0, {}}, {0, {}}}},
      {"operator exports", "Mark shipped", "admin.exports.ship", screen<OpExportsView>(),
       {{0, {"ups", "1Z"}}, {0, {"ups", "1Z"}}}},
      {"operator exports", "Delete", "admin.exports.delete", screen<OpExportsView>(), {{0, {}}, {0, {}}}},
      {"operator hubs", "Retire", "admin.hubs.retire", screen<OpHubsView>(), {{0, {"RETIRE"}}, {0, {"RETIRE"}}}},
      // Forms: filled in first.
      {"new volume", "Create volume", "volumes.create",
       [](AppState& st) { return new NewVolumeSheet(st, [] {}); }, {},
       [](QWidget* w) { type(static_cast<NewVolumeSheet*>(w)->nameField(), QStringLiteral("logs")); }, {}, {},
       [](QWidget* w) { return static_cast<NewVolumeSheet*>(w)->error().value_or(QString()); }},
      {"storage", "Save store", "stores.create", screen<StorageView>(), {},
       [](QWidget* w) {
         auto* v = static_cast<StorageView*>(w);
         v->openForm();
         type(v->nameField(), QStringLiteral("my-aws"));
         type(v->bucketField(), QStringLiteral("bucket-1"));
       }},
      {"time travel", "Open this second read-only", "views.open", screenOfDb<TimeTravelView>()},
      {"time travel", "New volume from this second", "restore.start", screenOfDb<TimeTravelView>(),
       {{0, {"db-old"}}, {0, {"db-old"}}}},
      // The volume card and its settings.
      {"volume", "Mount", "appliance.deploy", volumesWith(false)},
      {"volume", "Unmount", "mount.detach", volumesWith(true)},
      {"volume", "Resize", "volumes.resize", volumesWith(false), {{0, {"2"}}, {0, {"2"}}}},
      {"volume", "Save (compression)", "volumes.compression.set", volumesWith(false), {}, {},
       in<CompressionRow>("Save")},
      {"volume", "Save (upload timing)", "volumes.writeback.set", volumesWith(false), {}, {}, in<WritebackRow>("Save")},
      {"volume", "Reclaim now", "volumes.reclaim.now", volumesWith(false)},
      {"volume", "Switch off", "volumes.reclaim.set", volumesWith(false)},
      {"advanced", "Run", "volumes.flush", screen<AdvancedView>(), {},
       [](QWidget* w) {
         auto* v = static_cast<AdvancedView*>(w);
         v->pick(0);
         type(v->paramFields().at(0), QStringLiteral("2"));
       },
       {}, {}, [](QWidget* w) { return static_cast<AdvancedView*>(w)->out(); }},
      // The engine and the account.
      {"account", "Stop safely", "engine.stop_safely", engineIn({{"status", "Running"}}), {{0, {}}, {0, {}}}},
      {"account", "Set up the engine", "vm.prepare", engineIn({{"exists", false}})},
      {"account", "Start the engine", "vm.start", engineIn({{"exists", true}, {"status", "Stopped"}})},
      {"account", "Recover", "account.reclaim",
       [](AppState& st) {
         st.setAccount({{"state", "closing"}});
         return new AccountView(st);
       }},
      // The time-travel screen's views and restore points.
      {"time travel", "Mount", "mount.attach", screenOfDb<TimeTravelView>()},
      {"time travel", "Release", "views.close", screenOfDb<TimeTravelView>()},
      {"time travel", "Open again", "views.open", screenOfDb<TimeTravelView>()},
      {"time travel", "Open", "views.open", screenOfDb<TimeTravelView>()},
      {"history policy", "Save policy", "history.set", screenOfDb<PolicyView>(), {},
       [](QWidget* w) {
         // Another choice in the first tier, as the user picks it.
         QComboBox* tier = static_cast<PolicyView*>(w)->tierPicker(0);
         const int other = tier->currentIndex() == 0 ? 1 : 0;
         tier->setCurrentIndex(other);
         emit tier->activated(other);
       }},
      // The operator console's other row actions.
      {"operator hubs", "Poll", "admin.hubs.poll", screen<OpHubsView>()},
      {"operator hubs", "Rescan", "admin.hubs.rescan", screen<OpHubsView>()},
      {"operator hubs", "Promote", "admin.hubs.promote", screen<OpHubsView>(), {{0, {}}, {0, {}}}},
      {"operator hubs", "Demote", "admin.hubs.demote", screen<OpHubsView>(), {{0, {}}, {0, {}}}},
      {"operator users", "Approve", "admin.users.approve", screen<OpUsersView>()},
      {"operator users", "Reject", "admin.users.reject", screen<OpUsersView>()},
      // Changes that follow a first step: the control waits for the last
      // answer, the first step's included.
      {"operator hubs", "Preflight", "admin.hubs.add", screen<OpHubsView>(), {{0, {}}, {0, {}}},
       [](QWidget* w) {
         auto* v = static_cast<OpHubsView*>(w);
         type(v->nameField(), QStringLiteral("hub-e"));
         type(v->addressField(), QStringLiteral("hub-e.example.net"));
       }},
      {"first run", "Sign in", "vm.prepare", screen<FirstRunView>(), {{0, {}}, {0, {}}},
       [](QWidget* w) { type(static_cast<FirstRunView*>(w)->codeField(), QStringLiteral("vorn-abcd-efgh")); }},
      // Volumes listed otherwise: last, until a refresh lists them as the agent does.
      {"volume", "Start", "appliance.deploy",
       volumesOf({{"id", 2}, {"name", "db"}, {"size_bytes", 1 << 30}, {"appliance", {{"container", "vorn-db"}}}},
                 {{"vorn-db", "Exited (0)"}})},
      {"volume", "Restart appliance", "appliance.restart",
       volumesOf({{"id", 2}, {"name", "db"}, {"size_bytes", 1 << 30}, {"appliance", {{"container", "vorn-db"}}}})},
      {"volume", "Save (iSCSI portal)", "volumes.iscsi.set",
       volumesOf({{"id", 2}, {"name", "db"}, {"size_bytes", 1 << 30}, {"presentation_type", "iscsi"}}), {}, {},
       in<IscsiCard>("Save")},
      {"volume", "Require CHAP (off)", "volumes.iscsi.set",
       volumesOf({{"id", 2}, {"name", "db"}, {"size_bytes", 1 << 30}, {"presentation_type", "iscsi"}}),
       {{0, {}}, {0, {}}}, {}, chapSwitch},
  };
  return table;
}

// Controls that need no row, wherever a screen shows them, and why.
struct Exempt {
  std::vector<const char*> labels;
  const char* reason;
};

const std::vector<Exempt>& exempt() {
  static const std::vector<Exempt> list = {
      {{"Show in Finder", "Reveal", "Copy key", "Copy", "Copy all", "Show", "This Mac's address",
        "Amazon S3 setup guide", "Reset to standard", "Open download"},
       "sends nothing"},
      {{"Test connection"}, "changes nothing"},
      {{"+ New volume", "Time travel", "Back to now", "+ Add a store", "Add a store\u2026", "Cancel", "Open Vornvale",
        "Quit", "Quit Vornvale", "About Vornvale", "SectionRow", "VolumeRow", "Hubs", "Users", "Tokens", "Exports"},
       "navigation / opens a form"},
      {{"Try again"}, "reload"},
      {{"zstd", "deflate", "off", "\u2212", "+", "Encrypt with a key only I hold", "Mount on this Mac",
        "Self-hosted manager"},
       "a form's field"},
      {{"Limits", "Linux", "Windows", "Show revoked"}, "shows or hides"},
      {{"QMenuBarExtension", "QLineEditIconButton", "QTableCornerButton"}, "Qt's own"},
  };
  return list;
}

// Controls whose label changes with their state: every label each shows.
const std::vector<std::vector<const char*>>& sameControl() {
  static const std::vector<std::vector<const char*>> sets = {
      {"Mount", "Mounting\u2026"}, {"Switch off", "Switch on"}, {"Sign in", "Signing in\u2026"}, {"Show", "Hide"}};
  return sets;
}

// Screens, and states of screens, that no row builds.
struct State {
  const char* screen;
  std::function<QWidget*(AppState&)> make;
  // A screen it holds that is built on its own: its controls are counted there.
  std::function<QWidget*(QWidget*)> inner = {};
};

const std::vector<State>& moreStates() {
  static const std::vector<State> list = {
      {"menu bar", screen<MenuBarView>()},
      {"main window", screen<MainWindow>(),
       [](QWidget* w) -> QWidget* {
         MainView* main = static_cast<MainWindow*>(w)->root()->mainView();
         return main ? main->screen() : nullptr;
       }},
      {"operator", screen<OperatorView>(), [](QWidget* w) -> QWidget* { return w->findChild<OpHubsView*>(); }},
      {"agent down", screen<AgentDownView>()},
      {"connecting", [](AppState&) -> QWidget* { return new ConnectingView; }},
      {"time travel",
       [](AppState& st) {
         st.setMounts({Json{{"name", "db-view-v1"}, {"mountpoint", "/tmp/Vornvale/db-view-v1"}}});
         st.setSelectedVolume(2);
         return new TimeTravelView(st);
       }},
  };
  return list;
}

class OneRequest : public testing::ConnectedState {
 protected:
  void SetUp() override {
    ConnectedState::SetUp();
    agent_.reply("auth.status", Step::result({{"signed_in", true}, {"is_admin", true}, {"email", "a@b.c"}}));
    agent_.reply("vm.status", Step::result({{"status", "Running"}}));
    agent_.reply("volumes.list", Step::result(Json::array({{{"id", 2}, {"name", "db"}, {"size_bytes", 1 << 30}}})));
    const Json copy = {{"id", 5}, {"name", "db-copy"}, {"state", "ready"}, {"rewind_to", "2026-12-01T00:00:00Z"}};
    agent_.reply("recoveries.list_for_volume", Step::result({{"recoveries", Json::array({copy})}}));
    agent_.reply("appliance.orphans", Step::result(Json::array({{{"container", "vorn-old"}, {"status", "Exited"}}})));
    agent_.reply("stores.list", Step::result(Json::array({{{"id", 9}, {"name", "s3-backup"}}})));
    agent_.reply("volumes.export", Step::result({{"volume", "db"}, {"state", "ready"}}));
    agent_.reply("export.media", Step::result({{"options", Json::array({{{"medium", "ssd"}, {"name", "SSD"}}})}}));
    agent_.reply("auth.tokens.list", Step::result({{"tokens", Json::array({{{"id", 4}, {"label", "ci"}}})}}));
    agent_.reply("admin.users.list",
                 Step::result({{"users", Json::array({{{"id", 7}, {"email", "u@x.y"}, {"state", "pending"}}})}}));
    agent_.reply("admin.tokens.list", Step::result({{"tokens", Json::array({{{"id", 8}, {"label", "old"}}})}}));
    agent_.reply("admin.exports.list",
                 Step::result({{"exports", Json::array({{{"id", 12}, {"volume", "db"}, {"delivery", "media"},
                                                         {"state", "ready"}}})}}));
    agent_.reply("admin.hubs.list", Step::result(Json::array({{{"id", 3}, {"name", "hub-a"}, {"role", "secondary"}},
                                                      {{"id", 4}, {"name", "hub-b"}, {"role", "primary"}}})));
    const Json open = {{"name", "v1"}, {"open", true}, {"point_in_time", "2026-12-01T00:00:00Z"}};
    const Json closed = {{"name", "v2"}, {"open", false}, {"point_in_time", "2026-12-02T00:00:00Z"}};
    agent_.reply("volumes.views", Step::result({{"views", Json::array({open, closed})}}));
    agent_.reply("restore_points.list",
                 Step::result({{"recovery_points", Json::array({{{"timestamp", "2026-12-03T00:00:00Z"}}})}}));
    agent_.reply("methods.list", Step::result(Json::array({{{"name", "volumes.flush"}, {"http", "POST"},
                                                             {"path", "/v1/volumes/{volume_id}/flush"},
                                                             {"params", {"volume_id"}}}})));
    agent_.reply("volumes.iscsi", Step::result({{"target", "iqn.2026-12.io.vornvale:db"}, {"portal", "10.0.0.2:3260"},
                                                {"lun", 0}, {"chap", true}}));
    // A compression saved that the appliance takes up when it restarts.
    agent_.reply("volumes.compression", Step::result({{"compression", "zstd"}, {"level", 9}, {"restart_needed", true},
                                                      {"in_use", {{"compression", "zstd"}, {"level", 3}}}}));
    // Read again before every save: a reading that gives nothing sends nothing.
    agent_.reply("volumes.writeback", Step::result({{"profile", "vm"}, {"default", true}, {"quiet_seconds", 30},
                                                    {"idle_seconds", 10}, {"max_age_seconds", 900}}));
    agent_.reply("volumes.reclaim", Step::result({{"enabled", true}, {"default", true}}));
    agent_.reply("history.show", Step::result({{"output", "720,24,7,4,6,1"}}));
    agent_.reply("admin.hubs.preflight", Step::result({{"fingerprint", "SHA256:abc"}, {"summary", "ready"}}));
    agent_.reply("auth.enroll", Step::result({{"email", "a@b.c"}}));
    agent_.fallback(Step::result(Json::object()));
    ASSERT_TRUE(connect());
  }
};

Button* find(QWidget* screen, const QString& label) {
  for (Button* b : screen->findChildren<Button*>())
    if (b->text() == label && b->isVisibleTo(screen)) return b;
  return nullptr;
}

TEST_F(OneRequest, ADoubleClickSendsOneRequestAndTheControlWaitsForItsAnswer) {
  for (const Control& c : controls()) {
    SCOPED_TRACE(std::string(c.screen) + ": " + c.label);
    // The service refuses, after a while.
    agent_.reply(c.method, Step::error(-32000, "already under way", 409).heldBy("answer"));
    std::unique_ptr<QWidget> view(c.make(*st_));
    view->resize(1280, 1600);
    view->show();
    ASSERT_TRUE(settle());
    if (c.prepare) c.prepare(view.get());
    ASSERT_TRUE(settle());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // cards drawn anew
    testing::drainEvents();
    QPointer<QWidget> b;
    QPoint at;
    if (c.drawn) {
      std::tie(b, at) = c.drawn(view.get());
    } else {
      b = find(view.get(), QString::fromUtf8(c.label));
      QStringList all;
      for (Button* x : view->findChildren<Button*>()) all << x->text() + (x->isVisibleTo(view.get()) ? "" : "(hidden)");
      ASSERT_TRUE(b) << "no such control: " << all.join(", ").toStdString();
      at = b->rect().center();
    }
    auto enabled = [&] { return c.enabled ? c.enabled(view.get()) : b->isEnabled(); };
    ASSERT_TRUE(b && enabled());
    for (const AlertAnswer& a : c.answers) alerts_->answers.push_back(a);
    // A double click as the system delivers it: press, release, the
    // second press as a double click, release; each reaches the control
    // while it takes clicks.
    QTest::mouseClick(b, Qt::LeftButton, {}, at);
    if (b) QTest::mouseDClick(b, Qt::LeftButton, {}, at);
    if (b) QTest::mouseRelease(b, Qt::LeftButton, {}, at);
    // Only the held request is out: a second one, or a re-read before it,
    // would be too.
    ASSERT_TRUE(waitUntil([&] { return agent_.count(c.method) >= 1 && StateAccess::pendingCalls(*st_) == 1; }))
        << st_->toast().value_or(QString()).toStdString();
    testing::drainEvents();
    EXPECT_EQ(agent_.count(c.method), 1u);
    if (b) {
      EXPECT_FALSE(enabled());
      // A redraw of the screen meanwhile (busy over) leaves it disabled.
      const bool busy = st_->busy();
      st_->setBusy(!busy);
      st_->setBusy(busy);
      testing::drainEvents();
      EXPECT_FALSE(enabled());
    }
    agent_.release("answer");
    ASSERT_TRUE(settle());
    EXPECT_EQ(agent_.count(c.method), 1u);
    // The refusal is shown, in the service's words.
    const QString told = c.refusal ? c.refusal(view.get()) : st_->toast().value_or("");
    EXPECT_TRUE(told.contains("already under way")) << told.toStdString();
    agent_.closeGate("answer");
    alerts_->answers.clear();
    view.reset();
    ASSERT_TRUE(settle());
    st_->setToast(std::nullopt);
    agent_.clearCalls();
  }
}

// A volume row's menu: an item chosen again while its request waits is
// told, before anything is asked, and sends nothing; another action on the
// same volume goes ahead meanwhile; and the card's button of the same
// action is told alike.
TEST_F(OneRequest, TheSameActionAgainIsToldAndAnotherOnTheSameVolumeGoesAhead) {
  struct Item {
    const char* label;     // in the row menu
    const char* action;    // as told
    std::string method;
    AlertAnswer answer;    // to its question
    const char* other;     // another action on db, and its request
    std::string otherMethod;
    AlertAnswer otherAnswer;
    std::function<QWidget*(AppState&)> make = volumesWith(true);
  };
  const std::vector<Item> items = {
      {"Resize", "Resize", "volumes.resize", {0, {"2"}}, "Delete volume\u2026", "volumes.remove", {0, {}}},
      {"Delete volume\u2026", "Delete", "volumes.remove", {0, {}}, "Resize", "volumes.resize", {0, {"3"}}},
      {"Unmount", "Unmount", "mount.detach", {-1, {}}, "Resize", "volumes.resize", {0, {"3"}}},
      // Time travel sends nothing: it goes to the volume's time travel.
      {"Delete volume\u2026", "Delete", "volumes.remove", {0, {}}, "Time travel", "", {-1, {}}},
      {"Start", "Start", "appliance.deploy", {-1, {}}, "Delete volume\u2026", "volumes.remove", {0, {}},
       volumesOf({{"id", 2}, {"name", "db"}, {"size_bytes", 1 << 30}, {"appliance", {{"container", "vorn-db"}}}},
                 {{"vorn-db", "Exited (0)"}})},
  };
  for (const Item& item : items) {
    SCOPED_TRACE(item.label);
    agent_.reply(item.method, Step::result(Json::object()).heldBy("answer"));
    std::unique_ptr<QWidget> view(item.make(*st_));
    view->resize(1280, 1600);
    view->show();
    ASSERT_TRUE(settle());
    auto* volumes = static_cast<VolumesView*>(view.get());
    // Chooses the item as the user does: the menu opens on db's row.
    auto choose = [&](const char* label) {
      std::unique_ptr<QMenu> menu(volumes->rowMenu(2, nullptr));
      QAction* found = nullptr;
      for (QAction* a : menu->actions())
        if (a->text() == QString::fromUtf8(label)) found = a;
      ASSERT_TRUE(found && found->isEnabled()) << label;
      found->trigger();
      menu.reset();
      testing::drainEvents();
    };
    if (item.answer.button >= 0) alerts_->answers.push_back(item.answer);
    choose(item.label);
    ASSERT_TRUE(waitUntil([&] { return agent_.count(item.method) == 1; }));
    // Again: told, and no question asked (a Cancel waits, should one be).
    alerts_->answers.clear();
    alerts_->answer(1);
    choose(item.label);
    EXPECT_EQ(alerts_->answers.size(), 1u) << "a question was asked";
    EXPECT_EQ(st_->toast().value_or(QString()).toStdString(),
              std::string("db: ") + item.action + " is still running; nothing was sent");
    // The card's own button of the same action: told alike.
    if (Button* card = find(view.get(), QString::fromUtf8(item.label)); card && card->isEnabled()) {
      st_->setToast(std::nullopt);
      QTest::mouseClick(card, Qt::LeftButton);
      testing::drainEvents();
      EXPECT_EQ(alerts_->answers.size(), 1u) << "the card's button asked";
      EXPECT_TRUE(st_->toast().value_or(QString()).contains(QStringLiteral(" is still running; nothing was sent")));
    }
    testing::drainEvents();
    EXPECT_EQ(agent_.count(item.method), 1u);
    // Another action on the same volume meanwhile is sent (or goes where it goes).
    alerts_->answers.clear();
    if (item.otherAnswer.button >= 0) alerts_->answers.push_back(item.otherAnswer);
    QVariantList went;
    QMetaObject::Connection to = QObject::connect(&Navigator::instance(), &Navigator::navigate,
                                                  [&](const QVariant& o) { went << o; });
    choose(item.other);
    if (item.otherMethod.empty()) {
      EXPECT_TRUE(waitUntil([&] { return !went.isEmpty(); }));
      if (!went.isEmpty())
        EXPECT_EQ(went.front().toMap().value(QStringLiteral("volume")).toLongLong(), 2);
    } else {
      EXPECT_TRUE(waitUntil([&] { return agent_.count(item.otherMethod) == 1; }));
    }
    QObject::disconnect(to);
    agent_.release("answer");
    ASSERT_TRUE(settle());
    EXPECT_EQ(agent_.count(item.method), 1u);
    agent_.closeGate("answer");
    alerts_->answers.clear();
    view.reset();
    ASSERT_TRUE(settle());
    st_->setToast(std::nullopt);
    agent_.clearCalls();
  }
}

// A control's label: its accessible name or text; a control of a class of
// the app's own (a list's rows) or without either, its class.
QString labelOf(QAbstractButton* b) {
  const bool qts = qobject_cast<QPushButton*>(b) || qobject_cast<QCheckBox*>(b) || qobject_cast<QToolButton*>(b) ||
                   qobject_cast<QRadioButton*>(b);
  if (qts && !b->accessibleName().isEmpty()) return b->accessibleName();
  if (qts && !b->text().isEmpty()) return b->text();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(*b).name(), nullptr, nullptr, &status),
                                              std::free);
  const QString full = QString::fromLatin1(status == 0 ? name.get() : typeid(*b).name());
  const qsizetype at = full.lastIndexOf(QStringLiteral("::"));
  return at < 0 ? full : full.mid(at + 2);
}

// Every control under `w` but inside `inner`, visible or not: buttons and
// switches, the buttons a list draws, and the items of its menus (a volume
// row's too).
QStringList controlsOf(QWidget* w, const AppState& st, QWidget* inner) {
  auto outside = [&](QWidget* o) { return !inner || !inner->isAncestorOf(o); };
  QStringList out;
  for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
    if (outside(b)) out << labelOf(b);
  for (RecentCopiesList* list : w->findChildren<RecentCopiesList*>())
    for (int r = 0; list->model() && r < list->model()->rowCount(); ++r)
      out << list->labels(list->model()->index(r, 0));
  if (auto* v = qobject_cast<VolumesView*>(w))
    for (const Json& volume : st.volumes()) v->rowMenu(volume.value("id", std::int64_t{0}), v);
  for (QMenu* m : w->findChildren<QMenu*>())
    if (outside(m))
      for (QAction* a : m->actions())
        if (!a->isSeparator()) out << a->text();
  return out;
}

// A label without its qualifier: "Save (compression)" is a "Save".
QString bare(const QString& label) {
  const qsizetype at = label.indexOf(QStringLiteral(" ("));
  return at < 0 ? label : label.left(at);
}

// Whether a control showing `shown` is the one `entry` names, in any of its states.
bool names(const char* entry, const QString& shown) {
  const QString e = bare(QString::fromUtf8(entry)), s = bare(shown);
  if (e == s) return true;
  for (const auto& set : sameControl()) {
    bool hasE = false, hasS = false;
    for (const char* l : set) {
      hasE = hasE || QString::fromUtf8(l) == e;
      hasS = hasS || QString::fromUtf8(l) == s;
    }
    if (hasE && hasS) return true;
  }
  return false;
}

TEST_F(OneRequest, EveryControlOfEveryScreenIsARowOrExempt) {
  // Screens by their class (the volume card's rows are on the volumes
  // screen): the rows built on each, and each label found there with the
  // screen it was found on.
  struct Screen {
    std::vector<const Control*> rows;
    std::map<QString, std::string> found;
  };
  std::map<std::string, Screen> screens;
  auto build = [&](const char* name, const std::function<QWidget*(AppState&)>& make,
                   const std::function<void(QWidget*)>& prepare, const std::function<QWidget*(QWidget*)>& inner) {
    std::unique_ptr<QWidget> view(make(*st_));
    view->resize(1280, 1600);
    view->show();
    EXPECT_TRUE(settle()) << name;
    if (prepare) prepare(view.get());
    EXPECT_TRUE(settle()) << name;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    testing::drainEvents();
    Screen& s = screens[typeid(*view).name()];
    for (const QString& label : controlsOf(view.get(), *st_, inner ? inner(view.get()) : nullptr))
      s.found.emplace(label, name);
    view.reset();
    EXPECT_TRUE(settle()) << name;
    return &s;
  };
  for (const Control& c : controls()) build(c.screen, c.make, c.prepare, {})->rows.push_back(&c);
  for (const State& more : moreStates()) build(more.screen, more.make, {}, more.inner);

  for (const auto& [cls, s] : screens) {
    for (const auto& [label, where] : s.found) {
      bool listed = false;
      for (const Control* c : s.rows) listed = listed || names(c->label, label);
      for (const Exempt& e : exempt())
        for (const char* l : e.labels) listed = listed || names(l, label);
      EXPECT_TRUE(listed) << "the " << where << " screen's \"" << label.toStdString()
                          << "\" is neither a row of controls() nor exempt: a control that orders, creates, deletes, "
                             "changes or signs out needs a row, any other a reason in exempt()";
    }
    for (const Control* c : s.rows) {
      bool shown = false;
      for (const auto& [label, where] : s.found) shown = shown || names(c->label, label);
      EXPECT_TRUE(shown) << "the row \"" << c->screen << ": " << c->label << "\" names no control of its screen";
    }
  }
}

}  // namespace
}  // namespace vornvale
