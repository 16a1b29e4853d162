// One request per intent: every control that orders, creates, deletes or
// signs out, on every screen, double-clicked, sends its request once and
// stays disabled until the answer; a refusal is shown.
#include <QPointer>
#include <QTest>

#include <functional>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/macos/boards/Account.hpp"
#include "desktop/macos/boards/ExportView.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/operator/OpExportsView.hpp"
#include "desktop/macos/operator/OpHubsView.hpp"
#include "desktop/macos/operator/OpTokensView.hpp"
#include "desktop/macos/operator/OpUsersView.hpp"
#include "desktop/macos/testing/ConnectedState.hpp"
#include "desktop/macos/timetravel/PolicyView.hpp"
#include "desktop/macos/timetravel/TimeTravel.hpp"
#include "desktop/macos/volumes/Storage.hpp"
#include "desktop/macos/volumes/VolumesView.hpp"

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
  };
  return table;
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
    agent_.reply("admin.users.list", Step::result({{"users", Json::array({{{"id", 7}, {"email", "u@x.y"}}})}}));
    agent_.reply("admin.tokens.list", Step::result({{"tokens", Json::array({{{"id", 8}, {"label", "old"}}})}}));
    agent_.reply("admin.exports.list",
                 Step::result({{"exports", Json::array({{{"id", 12}, {"volume", "db"}, {"delivery", "media"},
                                                         {"state", "ready"}}})}}));
    agent_.reply("admin.hubs.list", Step::result(Json::array({{{"id", 3}, {"name", "hub-a"}, {"role", "secondary"}}})));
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
    QTest::mouseClick(b, Qt::LeftButton, {}, at);
    QTest::mouseDClick(b, Qt::LeftButton, {}, at);
    // Only the held request is out: a second one, or a re-read before it,
    // would be too.
    ASSERT_TRUE(waitUntil([&] { return agent_.count(c.method) >= 1 && st_->pendingCalls() == 1; }));
    testing::drainEvents();
    EXPECT_EQ(agent_.count(c.method), 1u);
    if (b) {
      EXPECT_FALSE(enabled());
    }
    agent_.release("answer");
    ASSERT_TRUE(settle());
    EXPECT_EQ(agent_.count(c.method), 1u);
    // The refusal is shown, in the service's words.
    EXPECT_TRUE(st_->toast().value_or("").contains("already under way")) << st_->toast().value_or("").toStdString();
    agent_.closeGate("answer");
    alerts_->answers.clear();
    view.reset();
    ASSERT_TRUE(settle());
    st_->setToast(std::nullopt);
    agent_.clearCalls();
  }
}

}  // namespace
}  // namespace vornvale
