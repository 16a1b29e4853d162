// Every action that asks first, found by pressing every button of every
// screen and every entry of the volume row menu: each dialog goes through
// askThenAct, and with the lists swapped while its dialog is up the action
// acts on the id chosen, or on nothing when that is no longer listed.
#include "desktop/macos/Target.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QLabel>
#include <QAction>
#include <QMenu>
#include <QRegularExpression>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/macos/MenuBarView.hpp"
#include "desktop/macos/Workspace.hpp"
#include "desktop/macos/volumes/VolumeSection.hpp"
#include "desktop/macos/volumes/VolumeTableModel.hpp"
#include "desktop/macos/boards/Account.hpp"
#include "desktop/macos/operator/OpExportsView.hpp"
#include "desktop/macos/operator/OpHubsView.hpp"
#include "desktop/macos/operator/OpTokensView.hpp"
#include "desktop/macos/operator/OpUsersView.hpp"
#include "desktop/macos/testing/ConnectedState.hpp"
#include "desktop/macos/timetravel/TimeTravel.hpp"
#include "desktop/macos/volumes/Storage.hpp"
#include "desktop/macos/volumes/VolumesView.hpp"

namespace vornvale {
namespace {

using testing::waitUntil;
using vorn::fakes::Step;

constexpr std::int64_t kOther = 7777;     // what stands in a gone target's place
constexpr std::int64_t kNewcomer = 8888;  // a record that arrives first in its list

// What the service lists: two of every kind, so another is there when one goes.
std::map<std::string, Json> listed() {
  const Json vol2 = {{"id", 2}, {"name", "vol-0002"}, {"size_bytes", 10737418240LL}, {"presentation_type", "smb"}};
  const Json vol3 = {{"id", 3}, {"name", "vol-0003"}, {"size_bytes", 10737418240LL}, {"presentation_type", "smb"}};
  return {
      {"auth.status", {{"signed_in", true}, {"is_admin", true}, {"email", "ada@example.com"}, {"token_id", 1}}},
      {"vm.status", {{"status", "Running"}}},
      {"volumes.list", Json::array({vol2, vol3})},
      {"appliance.orphans", Json::array({{{"container", "vorn-vol-0009"}, {"status", "Up 1 hour"}}})},
      {"recoveries.list_for_volume",
       {{"recoveries", Json::array({{{"id", 41}, {"name", "copy-41"}, {"state", "ready"}, {"hydration_pct", nullptr}}})}}},
      {"volumes.views", {{"views", Json::array()}}},
      {"restore_points.list", {{"recovery_points", Json::array()}}},
      {"stores.list", Json::array({{{"id", 5}, {"name", "store-5"}}, {{"id", 6}, {"name", "store-6"}}})},
      {"auth.tokens.list", {{"tokens", Json::array({{{"id", 1}, {"label", "desktop:this"}}, {{"id", 7}, {"label", "ci"}}})}}},
      {"appliance.list", Json::array()},
      {"admin.hubs.list", Json::array({{{"id", 3}, {"name", "hub-a"}, {"role", "primary"}}, {{"id", 4}, {"name", "hub-b"}}})},
      {"admin.users.list", {{"users", Json::array({{{"id", 11}, {"email", "u@x.io"}, {"state", "pending"}}})}}},
      {"admin.tenants.list", {{"tenants", Json::array()}}},
      {"admin.tokens.list", {{"tokens", Json::array({{{"id", 21}, {"label", "t21"}, {"email", "u@x.io"}}})}}},
      {"admin.exports.list",
       {{"exports", Json::array({{{"id", 31}, {"volume_name", "vol-0002"}, {"delivery", "media"}, {"state", "ready"}}})}}},
  };
}

// The same lists changed while a dialog is up: the chosen record gone with
// another in its place, or still there with a newcomer listed before it.
Json swapped(const Json& reply, const Chosen& c, bool gone) {
  if (reply.is_object()) {
    Json out = reply;
    for (auto& [k, v] : out.items()) v = swapped(v, c, gone);
    if (c.target.kind == QLatin1String("account") && gone && out.contains("signed_in")) out["email"] = "someone@else.io";
    return out;
  }
  if (!reply.is_array()) return reply;
  Json out = Json::array();
  for (const Json& r : reply) {
    const bool record = r.is_object() && (r.contains("id") || r.contains("container"));
    const bool isTarget = record && (c.idKey.empty() || num(r, c.idKey) == c.target.id) &&
                          (c.nameKey.empty() || str(r, c.nameKey) == c.target.name);
    if (isTarget && gone) {
      Json o = r;
      if (o.contains("id")) o["id"] = kOther;
      for (const char* k : {"name", "label", "email", "container"})
        if (o.contains(k)) o[k] = "other";
      out.push_back(o);
    } else {
      out.push_back(swapped(r, c, gone));
    }
  }
  if (!gone && !out.empty() && out.front().is_object() && out.front().contains("id")) {
    Json n = out.front();
    n["id"] = kNewcomer;
    for (const char* k : {"name", "label", "email"})
      if (n.contains(k)) n[k] = "newcomer";
    out.insert(out.begin(), n);
  }
  return out;
}

class NoWorkspace : public Workspace {
 public:
  void openLink(const QString&) override {}
  void openFolder(const QString&) override {}
  void revealFile(const QString&) override {}
  void copyText(const QString&, bool) override {}
};

struct Screen {
  const char* name;
  std::function<QWidget*(AppState&)> make;
  std::function<void(QWidget*)> reload;  // the screen's own load
};

template <class View>
Screen screen(const char* name, bool loads = true) {
  return {name, [](AppState& st) -> QWidget* { return new View(st); },
          loads ? std::function<void(QWidget*)>([](QWidget* w) {
            if constexpr (requires(View& v) { v.load(); }) static_cast<View*>(w)->load();
          })
                : std::function<void(QWidget*)>()};
}

// A dialog seen while pressing: what it asked and for what.
struct Site {
  std::string screen;
  std::string press;
  QString message;
  QString informative;
  bool throughAskThenAct = false;
  Chosen chosen;
};

class ConfirmSites : public testing::ConnectedState {
 protected:
  void SetUp() override {
    ConnectedState::SetUp();
    oldWs_ = setWorkspace(std::make_shared<NoWorkspace>());
    agent_.fallback(Step::result(Json::object()));
    script(listed());
    ASSERT_TRUE(connect());
  }
  void TearDown() override {
    widget_.reset();
    setWorkspace(oldWs_);
    ConnectedState::TearDown();
  }
  void script(const std::map<std::string, Json>& replies) {
    for (const auto& [m, r] : replies) agent_.reply(m, Step::result(r));
  }
  bool refreshed() {
    bool done = false;
    st_->refresh([&] { done = true; });
    return waitUntil([&] { return done; }) && settle();
  }
  // A fresh screen on the listed data; its presses: every enabled button,
  // and for the volume list every entry of the selected volume's row menu.
  struct Press {
    std::string label;  // the button's text and how many before it had it
    std::function<void()> press;
  };
  std::vector<Press> open(const Screen& s) {
    widget_.reset();
    script(listed());
    EXPECT_TRUE(refreshed());
    st_->setSelectedVolume(2);
    widget_.reset(s.make(*st_));
    widget_->resize(1180, 760);
    EXPECT_TRUE(settle());
    // Buttons enable as their data arrives: gather them once their number holds still.
    auto enabled = [&] {
      std::size_t n = 0;
      for (QAbstractButton* b : widget_->findChildren<QAbstractButton*>()) n += b->isEnabled();
      return n;
    };
    for (std::size_t i = 0, before = enabled(); i < 20; ++i) {
      settle();
      const std::size_t now = enabled();
      if (now == before) break;
      before = now;
    }
    std::vector<Press> presses;
    std::map<std::string, int> seen;
    auto add = [&](const QString& text, std::function<void()> f) {
      const std::string t = text.toStdString();
      presses.push_back({t + "#" + std::to_string(seen[t]++), std::move(f)});
    };
    for (QAbstractButton* b : widget_->findChildren<QAbstractButton*>())
      if (b->isEnabled()) add(b->text(), [b] { b->click(); });
    if (auto* v = qobject_cast<VolumesView*>(widget_.get())) {
      QMenu* menu = v->rowMenu(2, v);
      for (QAction* a : menu->actions())
        if (!a->isSeparator() && a->isEnabled()) add(QStringLiteral("menu: ") + a->text(), [a] { a->trigger(); });
    }
    return presses;
  }
  // A question: an alert with a way to say no (a secret shown once is none).
  static bool asks(const Alert& a) {
    for (const AlertButton& b : a.buttons)
      if (b.role == AlertButton::Role::reject) return true;
    return false;
  }
  // The answer that says yes to an alert: the verb, the word it asks to
  // type, a size for a resize.
  static AlertAnswer yes(const Alert& a) {
    AlertAnswer r{0, {}};
    const auto m = QRegularExpression(QStringLiteral("Type (\\S+) to continue")).match(a.informative);
    for (std::size_t i = 0; i < a.fields.size(); ++i)
      r.fieldTexts << (m.hasMatch() ? m.captured(1) : a.message.startsWith(QLatin1String("Resize")) ? QStringLiteral("20")
                                                                                                   : QStringLiteral("x"));
    return r;
  }

  std::vector<Site> sites() {
    const std::vector<Screen> screens = {
        screen<VolumesView>("volumes", false), screen<StorageView>("storage"), screen<TimeTravelView>("time travel"),
        screen<AccountView>("account"),        screen<OpHubsView>("hubs"),     screen<OpUsersView>("users"),
        screen<OpTokensView>("tokens"),        screen<OpExportsView>("orders"),
    };
    std::vector<Site> out;
    for (const Screen& s : screens) {
      const std::size_t n = open(s).size();
      for (std::size_t i = 0; i < n; ++i) {
        auto presses = open(s);
        if (i >= presses.size()) break;
        const std::string label = presses[i].label;
        alerts_->shown.clear();
        alerts_->answers.clear();
        std::vector<Site> seen;
        alerts_->during = [&](int k) {
          if (!asks(alerts_->shown[k])) return;
          Site site{s.name, label, alerts_->shown[k].message, alerts_->shown[k].informative,
                    asking() != nullptr, asking() ? *asking() : Chosen{}};
          seen.push_back(site);
        };
        presses[i].press();
        EXPECT_TRUE(settle());
        alerts_->during = nullptr;
        // Only the first dialog of a press is the one it asks first.
        if (!seen.empty()) out.push_back(seen.front());
      }
    }
    return out;
  }

  std::unique_ptr<QWidget> widget_;
  std::shared_ptr<Workspace> oldWs_;
};

// Reads no list, changes nothing: what a load or a refresh calls.
bool isRead(const std::string& m) {
  static const std::set<std::string> reads = [] {
    std::set<std::string> r;
    for (const auto& [k, v] : listed()) r.insert(k);
    for (const char* k : {"mount.state", "agent.version", "account.summary", "account", "volumes.status",
                          "admin.hubs.replication", "admin.hubs.promote_status", "events.subscribe", "volumes.export",
                          "export.media", "volumes.iscsi", "volumes.iscsi.local", "history.policy"})
      r.insert(k);
    return r;
  }();
  return reads.count(m) > 0 || m.find(".list") != std::string::npos || m.find(".status") != std::string::npos;
}

TEST_F(ConfirmSites, EveryDialogActsOnTheTargetChosenOrOnNothing) {
  const std::vector<Site> found = sites();
  // Each asks through askThenAct.
  for (const Site& s : found)
    EXPECT_TRUE(s.throughAskThenAct) << s.screen << ": \"" << s.message.toStdString() << "\" asks outside askThenAct";
  // The confirm-then-act sites the screens expose, each on its target.
  std::set<std::string> kinds;
  for (const Site& s : found) kinds.insert(s.chosen.target.kind.toStdString());
  for (const char* k : {"volume", "store", "appliance", "copy", "token", "account", "hub", "user", "order"})
    EXPECT_TRUE(kinds.count(k)) << "no dialog found for a " << k;

  const std::vector<Screen> screens = {
      screen<VolumesView>("volumes", false), screen<StorageView>("storage"), screen<TimeTravelView>("time travel"),
      screen<AccountView>("account"),        screen<OpHubsView>("hubs"),     screen<OpUsersView>("users"),
      screen<OpTokensView>("tokens"),        screen<OpExportsView>("orders"),
  };
  int swappedSites = 0;
  for (const Site& site : found) {
    if (site.chosen.target.kind.isEmpty()) continue;  // nothing listed to check
    const Screen* scr = nullptr;
    for (const Screen& s : screens)
      if (site.screen == s.name) scr = &s;
    ASSERT_TRUE(scr);
    ++swappedSites;
    for (const bool gone : {true, false}) {
      SCOPED_TRACE(site.screen + ": " + site.message.toStdString() + (gone ? " (gone)" : " (still listed)"));
      auto presses = open(*scr);
      std::function<void()> press;
      for (const Press& p : presses)
        if (p.label == site.press) press = p.press;
      ASSERT_TRUE(press) << site.press;
      alerts_->shown.clear();
      alerts_->answers.clear();
      std::size_t callsAtAnswer = 0;
      alerts_->during = [&](int k) {
        if (k != 0) return;
        const Chosen c = *asking();
        std::map<std::string, Json> changed;
        for (const auto& [m, r] : listed()) changed[m] = swapped(r, c, gone);
        script(changed);
        // The periodic refresh and the screen's own load run under the dialog.
        bool done = false;
        st_->refresh([&] { done = true; });
        if (scr->reload) scr->reload(widget_.get());
        if (!gone && c.target.kind == QLatin1String("volume")) st_->setSelectedVolume(kNewcomer);
        EXPECT_TRUE(waitUntil([&] { return done; }) && settle());
        alerts_->answers.push_back(yes(alerts_->shown[k]));
        callsAtAnswer = agent_.calls().size();
      };
      press();
      EXPECT_TRUE(settle());
      alerts_->during = nullptr;
      std::vector<vorn::fakes::Call> after = agent_.calls();
      after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(std::min(callsAtAnswer, after.size())));
      std::vector<vorn::fakes::Call> changes;
      for (const auto& c : after)
        if (!isRead(c.method)) changes.push_back(c);
      if (gone) {
        EXPECT_TRUE(changes.empty()) << changes.front().method << " " << changes.front().params.dump();
        ASSERT_TRUE(st_->toast());
        EXPECT_TRUE(st_->toast()->contains(QStringLiteral("; nothing was changed"))) << st_->toast()->toStdString();
      } else {
        ASSERT_FALSE(changes.empty());
        for (const auto& c : changes) {
          const std::string p = c.params.dump();
          EXPECT_EQ(p.find(std::to_string(kNewcomer)), std::string::npos) << c.method << " " << p;
          if (!site.chosen.idKey.empty() && site.chosen.target.id != 0) {
            EXPECT_NE(p.find(std::to_string(site.chosen.target.id)), std::string::npos) << c.method << " " << p;
          }
        }
      }
    }
  }
  EXPECT_GE(swappedSites, 9);
}


// A name with controls, a line break and a right-to-left override stays on
// its line and reads as written in every view that shows it.
TEST_F(ConfirmSites, HostileNamesShowAsWrittenOnOneLine) {
  const std::string hostile = "evil\u202elive\x1b[31m\r\nnext\x07";
  auto data = listed();
  data["volumes.list"][0]["name"] = hostile;
  script(data);
  ASSERT_TRUE(refreshed());
  st_->setSelectedVolume(2);
  auto check = [](const QString& where, const QString& t) {
    EXPECT_FALSE(t.contains(QChar(0x202e)) || t.contains(QChar(0x1b)) || t.contains(QChar(7)) ||
                 t.contains(QLatin1Char('\r')) || t.contains(QStringLiteral("\nnext")))
        << where.toStdString() << ": " << t.toStdString();
  };
  auto walk = [&](QWidget* w, const QString& where) {
    int named = 0;
    for (QLabel* l : w->findChildren<QLabel*>()) {
      check(where + " label " + QString::fromLatin1(l->metaObject()->className()) + " " + l->objectName() + " " + (l->parentWidget() ? l->parentWidget()->objectName() + QString::fromLatin1(l->parentWidget()->metaObject()->className()) : QString()), l->text());
      check(where + " tooltip", l->toolTip());
      named += l->text().contains(QStringLiteral("next"));
    }
    for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
      check(where + " button", b->text());
      check(where + " tooltip", b->toolTip());
    }
    for (QAbstractItemView* v : w->findChildren<QAbstractItemView*>()) {
      QAbstractItemModel* m = v->model();
      for (int r = 0; r < m->rowCount(); ++r)
        for (int c = 0; c < m->columnCount(); ++c) {
          check(where + " cell", m->index(r, c).data(Qt::DisplayRole).toString());
          check(where + " cell tooltip", m->index(r, c).data(Qt::ToolTipRole).toString());
          named += m->index(r, c).data().toString().contains(QStringLiteral("next"));
        }
    }
    return named;
  };
  // The table, the card, the row menu, the tray.
  VolumesView volumes(*st_);
  volumes.resize(1180, 760);
  ASSERT_TRUE(settle());
  EXPECT_GT(walk(&volumes, "volume list"), 0);
  QMenu* menu = volumes.rowMenu(2, &volumes);
  for (QAction* a : menu->actions()) check("row menu", a->text());
  MenuBarView tray(*st_);
  EXPECT_GT(walk(&tray, "tray"), 0);
  // The dialogs that name it, drawn.
  alerts_->during = [&](int k) {
    AlertDialog d(alerts_->shown[k]);
    walk(&d, "dialog");
  };
  auto* card = volumes.findChild<VolumeSection*>();
  ASSERT_TRUE(card);
  card->remove();
  card->resize();
  EXPECT_EQ(alerts_->shown.size(), 2u);
  alerts_->during = nullptr;
  // The notice that names it.
  st_->show(QStringLiteral("deleted ") + QString::fromStdString(hostile));
  QLabel toast;
  toast.setText(displayText(*st_->toast()));
  check("notice", toast.text());
}


// The volume list with a hostile name, and the delete dialog after the
// volume it names went while it was up (the notice says so), at 1180×760.
TEST_F(ConfirmSites, Screenshots) {
  const QByteArray dir = qgetenv("VORNVALE_SCREENSHOTS");
  if (dir.isEmpty()) GTEST_SKIP() << "VORNVALE_SCREENSHOTS not set";
  auto data = listed();
  data["volumes.list"][0]["name"] = "evil\u202elive\x1b[31m\r\nnext " + std::string(40, 'W');
  script(data);
  ASSERT_TRUE(refreshed());
  st_->setSelectedVolume(2);
  const QSize section(1180 - 237, 760);
  VolumesView volumes(*st_);
  ASSERT_TRUE(settle());
  testing::drainEvents();
  testing::renderWidget(&volumes, section).save(QString::fromUtf8(dir) + "/volumes-hostile-name-1180x760.png");
  auto* card = volumes.findChild<VolumeSection*>();
  ASSERT_TRUE(card);
  alerts_->during = [&](int k) {
    AlertDialog d(alerts_->shown[k]);
    testing::renderWidget(&d, d.sizeHint()).save(QString::fromUtf8(dir) + "/delete-dialog-hostile-name.png");
    script(listed());
    agent_.reply("volumes.list", Step::result(Json::array({data["volumes.list"][1]})));
    EXPECT_TRUE(refreshed());
    alerts_->answers.push_back(AlertAnswer{0, {}});
  };
  card->remove();
  alerts_->during = nullptr;
  ASSERT_TRUE(settle());
  testing::drainEvents();
  EXPECT_EQ(agent_.count("volumes.remove"), 0u);
  EXPECT_TRUE(st_->toast() && st_->toast()->endsWith(QStringLiteral(" no longer exists; nothing was changed")));
  QLabel notice(displayText(*st_->toast()));
  testing::renderWidget(&volumes, section).save(QString::fromUtf8(dir) + "/volumes-after-swapped-delete-1180x760.png");
  testing::renderWidget(&notice, QSize(900, 40), QColor(255, 255, 255)).save(QString::fromUtf8(dir) + "/swapped-delete-notice.png");
}

}  // namespace
}  // namespace vornvale
