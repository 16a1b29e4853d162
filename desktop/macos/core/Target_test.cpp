// Every action of every screen, found by walking the screens as the shell
// makes them (each section, each tab of the operator console, the new-volume
// sheet) and pressing every button and every entry of every row menu. Each
// goes through the one rule (actOn, which asks first where the action asks): with
// the lists changed between the choice and the request, the action acts on
// the target chosen, as chosen, or sends nothing and says what changed.
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/TargetHooks.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QComboBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <sys/stat.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/MainView.hpp"
#include "desktop/macos/MenuBarView.hpp"
#include "desktop/macos/RootView.hpp"
#include "desktop/macos/Shell.hpp"
#include "desktop/macos/core/Workspace.hpp"
#include "desktop/macos/operator/OperatorView.hpp"
#include "desktop/macos/testing/ConnectedState.hpp"
#include "desktop/macos/volumes/VolumeSection.hpp"
#include "desktop/macos/volumes/VolumeTableModel.hpp"
#include "desktop/macos/volumes/VolumesView.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {
using testhooks::asking;
using testhooks::setBeforeCheck;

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

// How the lists change between a choice and its request.
enum class Change {
  gone,      // the chosen record gone, another in its place
  newcomer,  // still there, with a newcomer listed before it
  fact,      // still there, a fact the action depends on changed
};

bool isTarget(const Json& r, const Chosen& c) {
  return r.is_object() && (r.contains("id") || r.contains("container")) &&
         (c.idKey.empty() || num(r, c.idKey) == c.target.id) && (c.nameKey.empty() || str(r, c.nameKey) == c.target.name);
}

// The same lists as `reply`, changed for the target chosen.
Json swapped(const Json& reply, const Chosen& c, Change change) {
  const bool gone = change == Change::gone;
  if (reply.is_object()) {
    Json out = reply;
    for (auto& [k, v] : out.items()) v = swapped(v, c, change);
    if (c.target.kind == QLatin1String("account") && gone && out.contains("signed_in")) out["email"] = "someone@else.io";
    return out;
  }
  if (!reply.is_array()) return reply;
  Json out = Json::array();
  for (const Json& r : reply) {
    if (!isTarget(r, c)) {
      out.push_back(swapped(r, c, change));
      continue;
    }
    Json o = r;
    if (gone) {
      if (o.contains("id")) o["id"] = kOther;
      for (const char* k : {"name", "label", "email", "container"})
        if (o.contains(k)) o[k] = "other";
    } else if (change == Change::fact) {
      for (const Fact& f : c.facts) {
        const Json* v = vorn::text::findMember(o, f.key);
        if (v && v->is_number())
          o[f.key] = v->get<std::int64_t>() * 2 + 1;
        else if (v && v->is_string())
          o[f.key] = v->get<std::string>() + "-changed";
        else
          o[f.key] = "changed";
      }
    }
    out.push_back(o);
  }
  if (change == Change::newcomer && !out.empty() && out.front().is_object() && out.front().contains("id")) {
    Json n = out.front();
    n["id"] = kNewcomer;
    for (const char* k : {"name", "label", "email"})
      if (n.contains(k)) n[k] = "newcomer";
    out.insert(out.begin(), n);
  }
  return out;
}

// Some value in `j` is the number `id`.
bool mentions(const Json& j, std::int64_t id) {
  if (j.is_number_integer()) return j.get<std::int64_t>() == id;
  if (j.is_object() || j.is_array())
    for (const auto& [k, v] : j.items())
      if (mentions(v, id)) return true;
  return false;
}

class NoWorkspace : public Workspace {
 public:
  void openLink(const QString&) override {}
  void openFolder(const QString&) override {}
  void revealFile(const QString&) override {}
  void copyText(const QString&, bool) override {}
};

// A screen as the app makes it: on its own, and as the window shows it.
struct Screen {
  std::string name;
  std::function<QWidget*(AppState&)> make;
  // Shows it in the window's signed-in main view; returns what holds its presses.
  std::function<QWidget*(RootView&, AppState&)> inWindow;
};

// The screens of one section, as the shell makes them: the operator
// console's tabs each, the volume list's new-volume sheet too.
std::vector<Screen> screensOf(Section s, AppState& st) {
  if (s == Section::operatorSection) {
    std::vector<Screen> out;
    OperatorView console(st);
    for (QAbstractButton* b : console.segments()->buttons()) {
      const QString tab = b->property("tab").toString();
      out.push_back({"operator " + tab.toStdString(),
                     [tab](AppState& st) -> QWidget* { return new OperatorView(st, tab); },
                     [tab](RootView& root, AppState&) -> QWidget* {
                       root.mainView()->setSection(Section::operatorSection);
                       QWidget* screen = root.mainView()->screen();
                       auto* shown = qobject_cast<OperatorView*>(screen);
                       if (!shown) shown = screen->findChild<OperatorView*>();
                       if (!shown) return nullptr;
                       for (QAbstractButton* tabButton : shown->segments()->buttons())
                         if (tabButton->property("tab").toString() == tab) tabButton->click();
                       return shown;
                     }});
    }
    return out;
  }
  std::vector<Screen> out{{sectionTitle(s).toStdString(), [s](AppState& st) { return makeSectionScreen(s, st); },
                           [s](RootView& root, AppState&) {
                             root.mainView()->setSection(s);
                             return root.mainView()->screen();
                           }}};
  if (s == Section::volumes)
    out.push_back({"new volume", [](AppState& st) { return makeNewVolumeSheet(st, [] {}); },
                   [](RootView& root, AppState& st) -> QWidget* {
                     st.setShowNewVolume(true);
                     return root.sheet();
                   }});
  return out;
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

// Reads no list, changes nothing: what a load or a refresh calls.
bool isRead(const std::string& m) {
  static const std::set<std::string> reads = [] {
    std::set<std::string> r;
    for (const auto& [k, v] : listed()) r.insert(k);
    for (const char* k : {"mount.state", "agent.version", "account.summary", "account", "volumes.status",
                          "admin.hubs.replication", "admin.hubs.promote_status", "events.subscribe", "volumes.export",
                          "export.media", "volumes.iscsi", "volumes.iscsi.local", "history.policy", "history.show",
                          "methods.list", "volumes.compression", "volumes.writeback", "volumes.reclaim",
                          "preflight.run"})
      r.insert(k);
    return r;
  }();
  return reads.count(m) > 0 || m.find(".list") != std::string::npos || m.find(".status") != std::string::npos;
}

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
    setBeforeCheck(nullptr);
    widget_.reset();
    setWorkspace(oldWs_);
    ConnectedState::TearDown();
  }
  void script(const std::map<std::string, Json>& replies) {
    for (const auto& [m, r] : replies) agent_.reply(m, Step::result(r));
  }
  // A refresh, and the reloads of the screens' own lists it starts.
  bool refreshed() {
    bool done = false;
    st_->refresh([&] { done = true; });
    return waitUntil([&] { return done; }) && settle();
  }
  // Changes the service's lists for the target chosen, then lets the app see it.
  void change(const Chosen& c, Change how) {
    std::map<std::string, Json> changed;
    for (const auto& [m, r] : listed()) changed[m] = swapped(r, c, how);
    script(changed);
    EXPECT_TRUE(refreshed());
    if (how == Change::newcomer && c.target.kind == QLatin1String("volume")) st_->setSelectedVolume(kNewcomer);
  }
  struct Press {
    std::string label;  // the button's text and how many before it had it
    std::function<void()> press;
  };
  // Every screen of the app.
  std::vector<Screen> everyScreen() {
    std::vector<Screen> out;
    for (Section s : allSections())
      for (Screen& scr : screensOf(s, *st_)) out.push_back(std::move(scr));
    EXPECT_TRUE(settle());
    return out;
  }
  // A fresh screen on the listed data; its presses: every enabled button,
  // and every entry of the menu of every row of a view that has row menus.
  std::vector<Press> open(const Screen& s) {
    widget_.reset();
    script(listed());
    EXPECT_TRUE(refreshed());
    st_->setSelectedVolume(2);
    widget_.reset(s.make(*st_));
    widget_->resize(1180, 760);
    widget_->show();
    EXPECT_TRUE(settle());
    return pressesIn(widget_.get());
  }
  // The presses of a screen shown: every enabled button, and every entry of
  // the menu of every row of a view that has row menus. A press finds its
  // button or menu entry again when pressed: a reload may have rebuilt the
  // screen's rows since.
  std::vector<Press> pressesIn(QWidget* screen) {
    // Buttons enable as their data arrives: gather them once their number holds still.
    auto enabled = [&] {
      std::size_t n = 0;
      for (QAbstractButton* b : screen->findChildren<QAbstractButton*>()) n += b->isEnabled();
      return n;
    };
    for (std::size_t i = 0, before = enabled(); i < 20; ++i) {
      settle();
      const std::size_t now = enabled();
      if (now == before) break;
      before = now;
    }
    std::vector<Press> presses;
    for (const Press& p : pressesNow(screen))
      presses.push_back({p.label, [this, screen = QPointer<QWidget>(screen), label = p.label] {
                           ASSERT_TRUE(screen) << "the screen is gone: " << label;
                           for (const Press& now : pressesNow(screen))
                             if (now.label == label) return now.press();
                           ADD_FAILURE() << "no longer on the screen: " << label;
                         }});
    st_->setSelectedVolume(2);
    EXPECT_TRUE(settle());
    return presses;
  }
  // The presses of the screen as it is now, each on the widget it finds;
  // runs no event loop.
  std::vector<Press> pressesNow(QWidget* screen) {
    std::vector<Press> presses;
    std::map<std::string, int> seen;
    auto add = [&](const QString& text, std::function<void()> f) {
      const std::string t = text.toStdString();
      presses.push_back({t + "#" + std::to_string(seen[t]++), std::move(f)});
    };
    for (QAbstractButton* b : screen->findChildren<QAbstractButton*>())
      if (b->isEnabled()) add(b->text(), [b] { b->click(); });
    auto menus = [] {
      std::set<QMenu*> out;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) out.insert(m);
      return out;
    };
    for (QAbstractItemView* v : screen->findChildren<QAbstractItemView*>()) {
      if (v->contextMenuPolicy() != Qt::CustomContextMenu || !v->model()) continue;
      for (int r = 0; r < v->model()->rowCount(); ++r) {
        const auto before = menus();
        emit v->customContextMenuRequested(v->visualRect(v->model()->index(r, 0)).center());
        for (QMenu* m : menus()) {
          if (before.count(m)) continue;
          m->hide();
          for (QAction* a : m->actions())
            if (!a->isSeparator() && a->isEnabled())
              add(QStringLiteral("menu of row %1: ").arg(r) + a->text(), [a] { a->trigger(); });
        }
      }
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

  // The first dialog of every press that asks, on every screen.
  std::vector<Site> sites(const std::vector<Screen>& screens) {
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

  // The window shown on the volume list, as listed.
  VolumesView* volumesIn(RootView& root) {
    script(listed());
    EXPECT_TRUE(refreshed());
    root.resize(1180, 760);
    root.show();
    root.mainView()->setSection(Section::volumes);
    EXPECT_TRUE(settle());
    QWidget* screen = root.mainView()->screen();
    auto* shown = qobject_cast<VolumesView*>(screen);
    return shown ? shown : screen->findChild<VolumesView*>();
  }

  std::unique_ptr<QWidget> widget_;
  std::shared_ptr<Workspace> oldWs_;
};

TEST_F(ConfirmSites, EveryDialogActsOnTheTargetChosenOrOnNothing) {
  const std::vector<Screen> screens = everyScreen();
  const std::vector<Site> found = sites(screens);
  // Each asks through actOn.
  for (const Site& s : found)
    EXPECT_TRUE(s.throughAskThenAct) << s.screen << ": \"" << s.message.toStdString() << "\" asks outside actOn";
  // The confirm-then-act sites the screens expose, each on its target.
  std::set<std::string> kinds;
  for (const Site& s : found) kinds.insert(s.chosen.target.kind.toStdString());
  for (const char* k : {"volume", "store", "appliance", "copy", "token", "account", "hub", "user", "order"})
    EXPECT_TRUE(kinds.count(k)) << "no dialog found for a " << k;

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
        // The periodic refresh and the screens' own reloads run under the dialog.
        change(*asking(), gone ? Change::gone : Change::newcomer);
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
          EXPECT_FALSE(mentions(c.params, kNewcomer)) << c.method << " " << c.params.dump();
          if (!site.chosen.idKey.empty() && site.chosen.target.id != 0) {
            EXPECT_TRUE(mentions(c.params, site.chosen.target.id)) << c.method << " " << c.params.dump();
          }
        }
      }
    }
  }
  EXPECT_GE(swappedSites, 9);
}

// Every action of the screens of one section, each press in turn: once as
// the lists stand, then with them changed between the choice and the
// request (right before the action checks its target) in each way.
class ActionSites : public ConfirmSites, public ::testing::WithParamInterface<Section> {
 protected:
  // What one press did.
  struct Outcome {
    bool ruled = false;  // it went through the rule
    Chosen chosen;       // the first target it checked
    std::vector<vorn::fakes::Call> changes;  // what it sent that changes something, after the change
    std::vector<vorn::fakes::Call> sent;     // the same from the press on
    std::optional<QString> toast;
  };
  Outcome press(const Screen& s, const std::string& label, std::optional<Change> how) {
    Outcome o;
    auto presses = open(s);
    std::function<void()> press;
    for (const Press& p : presses)
      if (p.label == label) press = p.press;
    if (!press) {
      ADD_FAILURE() << s.name << ": " << label << " is not there again";
      return o;
    }
    alerts_->shown.clear();
    alerts_->answers.clear();
    st_->setToast(std::nullopt);
    // Questions are answered yes; anything else (a secret shown once) is closed.
    alerts_->during = [&](int k) {
      if (asks(alerts_->shown[k])) alerts_->answers.push_back(yes(alerts_->shown[k]));
    };
    const std::size_t atPress = agent_.calls().size();
    std::size_t atChange = atPress;
    setBeforeCheck([&](const Chosen& c) {
      if (o.ruled) return;
      o.ruled = true;
      o.chosen = c;
      if (how && !c.target.kind.isEmpty()) change(c, *how);
      atChange = agent_.calls().size();
    });
    press();
    EXPECT_TRUE(settle());
    setBeforeCheck(nullptr);
    alerts_->during = nullptr;
    const auto calls = agent_.calls();
    for (std::size_t i = atPress; i < calls.size(); ++i) {
      if (isRead(calls[i].method)) continue;
      o.sent.push_back(calls[i]);
      if (i >= atChange) o.changes.push_back(calls[i]);
    }
    o.toast = st_->toast();
    return o;
  }
};

TEST_P(ActionSites, EachActsOnTheTargetAsChosenOrSendsNothing) {
  std::set<std::string> covered;
  for (const Screen& s : screensOf(GetParam(), *st_)) {
    ASSERT_TRUE(settle());
    const std::size_t n = open(s).size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto presses = open(s);
      if (i >= presses.size()) break;
      const std::string label = presses[i].label;
      SCOPED_TRACE(s.name + ": " + label);
      const Outcome plain = press(s, label, std::nullopt);
      // Whatever sends a change checks its target first, a form's "nothing listed" included.
      if (!plain.sent.empty()) {
        EXPECT_TRUE(plain.ruled) << plain.sent.front().method << " " << plain.sent.front().params.dump()
                                 << " is sent without the rule";
      }
      if (!plain.ruled || plain.chosen.target.kind.isEmpty()) continue;
      covered.insert(s.name + ": " + label + " (" + plain.chosen.target.kind.toStdString() + ")");
      std::vector<Change> ways{Change::gone, Change::newcomer};
      if (!plain.chosen.facts.empty()) ways.push_back(Change::fact);
      for (Change how : ways) {
        const char* names[] = {"gone", "newcomer first", "a fact changed"};
        SCOPED_TRACE(names[static_cast<int>(how)]);
        const Outcome o = press(s, label, how);
        ASSERT_TRUE(o.ruled);
        if (how == Change::newcomer) {
          // Acts as it did, on the target chosen, never on the newcomer.
          EXPECT_EQ(o.changes.empty(), plain.sent.empty());
          for (const auto& c : o.changes) {
            EXPECT_FALSE(mentions(c.params, kNewcomer)) << c.method << " " << c.params.dump();
            if (!o.chosen.idKey.empty() && o.chosen.target.id != 0) {
              EXPECT_TRUE(mentions(c.params, o.chosen.target.id)) << c.method << " " << c.params.dump();
            }
          }
          continue;
        }
        EXPECT_TRUE(o.changes.empty()) << o.changes.front().method << " " << o.changes.front().params.dump();
        ASSERT_TRUE(o.toast);
        EXPECT_TRUE(o.toast->contains(QStringLiteral("; nothing was changed"))) << o.toast->toStdString();
        if (how == Change::fact) {
          EXPECT_TRUE(o.toast->contains(QStringLiteral(" changed meanwhile: "))) << o.toast->toStdString();
        }
      }
    }
  }
  // The sites of each section, by name, for the record.
  for (const std::string& c : covered) std::cout << "  site: " << c << "\n";
}

INSTANTIATE_TEST_SUITE_P(EverySection, ActionSites, ::testing::ValuesIn(allSections()),
                         [](const ::testing::TestParamInfo<Section>& i) {
                           QString n = sectionTitle(i.param);
                           n.remove(QRegularExpression(QStringLiteral("[^A-Za-z]")));
                           return n.toStdString();
                         });

// Every action of the screens of one section, each press in turn, with the
// service saying no to every change it sends (the agent's error for that: a
// REST error of a success status, in the service's words): the user reads
// what was not done, in the service's words, and that nothing was changed,
// naming what was chosen.
class RefusedSites : public ActionSites {
 protected:
  static constexpr const char* kWords = "the service says no";
  // What the press showed: its notices, and the texts of the screen.
  std::vector<QString> shownBy(const std::function<void()>& press) {
    std::vector<QString> shown;
    QObject watch;
    st_->onChange(&watch, {AppState::Field::toast}, [&] {
      if (st_->toast()) shown.push_back(*st_->toast());
    });
    press();
    EXPECT_TRUE(settle());
    testing::drainEvents();
    for (QLabel* l : widget_->findChildren<QLabel*>()) shown.push_back(l->text());
    for (QPlainTextEdit* t : widget_->findChildren<QPlainTextEdit*>()) shown.push_back(t->toPlainText());
    return shown;
  }
};

TEST_P(RefusedSites, EachTellsWhatWasNotDoneInTheServicesWords) {
  // The reads the fallback answered answer so still.
  for (const char* m : {"mount.state", "agent.version", "account.summary", "account", "volumes.status",
                        "admin.hubs.replication", "admin.hubs.promote_status", "volumes.export", "export.media",
                        "volumes.iscsi", "volumes.iscsi.local", "history.policy", "history.show", "methods.list",
                        "volumes.compression", "volumes.writeback", "volumes.reclaim", "preflight.run"})
    agent_.reply(m, Step::result(Json::object()));
  const QString ending = QStringLiteral(": ") + QLatin1String(kWords) + QStringLiteral("; nothing was changed");
  std::set<std::string> told;
  for (const Screen& s : screensOf(GetParam(), *st_)) {
    ASSERT_TRUE(settle());
    const std::size_t n = open(s).size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto presses = open(s);
      if (i >= presses.size()) break;
      const std::string label = presses[i].label;
      SCOPED_TRACE(s.name + ": " + label);
      alerts_->shown.clear();
      alerts_->answers.clear();
      alerts_->during = [&](int k) {
        if (asks(alerts_->shown[k])) alerts_->answers.push_back(yes(alerts_->shown[k]));
      };
      std::optional<Chosen> chosen;
      setBeforeCheck([&](const Chosen& c) {
        if (!chosen) chosen = c;
      });
      st_->setToast(std::nullopt);
      agent_.fallback(Step::error(-32000, kWords, 200));
      const std::size_t atPress = agent_.calls().size();
      const std::vector<QString> shown = shownBy(presses[i].press);
      agent_.fallback(Step::result(Json::object()));
      setBeforeCheck(nullptr);
      alerts_->during = nullptr;
      std::vector<vorn::fakes::Call> changes;
      const auto calls = agent_.calls();
      for (std::size_t k = atPress; k < calls.size(); ++k)
        if (!isRead(calls[k].method)) changes.push_back(calls[k]);
      if (changes.empty()) continue;
      std::optional<QString> sentence;
      for (const QString& t : shown)
        if (t.endsWith(ending) && (t.contains(QStringLiteral(" was not ")) || t.contains(QStringLiteral(" were not "))))
          sentence = t;
      ASSERT_TRUE(sentence) << changes.front().method << " refused: "
                            << QStringList(shown.begin(), shown.end()).join(QStringLiteral(" | ")).toStdString();
      if (chosen && !chosen->target.kind.isEmpty() && chosen->target.kind != QLatin1String("policy")) {
        EXPECT_TRUE(sentence->contains(chosen->target.name)) << sentence->toStdString();
      }
      // Each action of a screen has words of its own (only the console's
      // calls are told as calls).
      if (GetParam() != Section::advanced) {
        EXPECT_FALSE(sentence->contains(QStringLiteral(" was not carried out"))) << sentence->toStdString();
      }
      told.insert(s.name + ": " + label + ": " + sentence->toStdString());
    }
  }
  for (const std::string& t : told) std::cout << "  told: " << t << "\n";
}

INSTANTIATE_TEST_SUITE_P(EverySection, RefusedSites, ::testing::ValuesIn(allSections()),
                         [](const ::testing::TestParamInfo<Section>& i) {
                           QString n = sectionTitle(i.param);
                           n.remove(QRegularExpression(QStringLiteral("[^A-Za-z]")));
                           return n.toStdString();
                         });


// How the window's screen goes while a dialog of its own is up.
enum class Leave { agentStops, signOut, otherAccount };

// Every dialog that asks, on every screen (the row menu's, the card's, the
// operator console's, the forms'), shown in the window: the screen goes
// while it is up. The screen stands until the dialog has closed (the code
// that opened it still runs on it), the answer sends nothing and says
// "nothing was changed", and then the window shows what it must.
class ScreenGoesUnderADialog : public ConfirmSites, public ::testing::WithParamInterface<Leave> {
 protected:
  std::unique_ptr<RootView> window() {
    widget_.reset();
    script(listed());
    EXPECT_TRUE(refreshed());
    st_->setSelectedVolume(2);
    st_->setToast(std::nullopt);
    auto root = std::make_unique<RootView>(*st_);
    root->setAttribute(Qt::WA_DontShowOnScreen);
    root->resize(1180, 760);
    root->show();
    EXPECT_TRUE(settle());
    return root;
  }
  void leave() {
    std::map<std::string, Json> data = listed();
    switch (GetParam()) {
      case Leave::agentStops:
        agent_.stop();
        EXPECT_TRUE(waitUntil([&] { return !st_->connected(); }));
        return;
      case Leave::signOut: data["auth.status"] = {{"signed_in", false}}; break;
      case Leave::otherAccount: data["auth.status"]["email"] = "someone@else.io"; break;
    }
    script(data);
    EXPECT_TRUE(refreshed());
  }
  // The agent back and the state connected again, as at the start.
  void comeBack() {
    if (GetParam() != Leave::agentStops) return;
    widget_.reset();
    const std::string dir = agent_.path().substr(0, agent_.path().rfind('/'));
    ::mkdir(dir.c_str(), 0700);
    ASSERT_EQ(agent_.start(), "");
    agent_.fallback(Step::result(Json::object()));
    script(listed());
    agent_.clearCalls();
    ASSERT_TRUE(connect());
    ASSERT_TRUE(waitUntil([&] { return st_->connected() && st_->signedIn(); }));
  }
  RootView::Screen after() const {
    switch (GetParam()) {
      case Leave::agentStops: return RootView::Screen::agentDown;
      case Leave::signOut: return RootView::Screen::firstRun;
      case Leave::otherAccount: break;
    }
    return RootView::Screen::main;
  }
};

TEST_P(ScreenGoesUnderADialog, TheDialogEndsWithNothingChanged) {
  const std::vector<Screen> screens = everyScreen();
  const std::vector<Site> found = sites(screens);
  std::set<std::string> where;
  for (const Site& site : found) {
    const Screen* scr = nullptr;
    for (const Screen& sc : screens)
      if (site.screen == sc.name) scr = &sc;
    ASSERT_TRUE(scr);
    SCOPED_TRACE(site.screen + ": " + site.press + ": " + site.message.toStdString());
    auto root = window();
    QWidget* shown = scr->inWindow(*root, *st_);
    ASSERT_TRUE(shown);
    std::function<void()> press;
    for (const Press& p : pressesIn(shown))
      if (p.label == site.press) press = p.press;
    ASSERT_TRUE(press) << "not in the window";
    const QPointer<MainView> main = root->mainView();
    // Every notice shown from here on: the one this answer shows may have
    // timed out by the time a loaded machine gets to read it.
    std::vector<QString> notices;
    QObject watch;
    st_->onChange(&watch, {AppState::Field::toast}, [&] {
      if (st_->toast()) notices.push_back(*st_->toast());
    });
    alerts_->shown.clear();
    alerts_->answers.clear();
    std::size_t atLeave = 0;
    bool left = false;
    alerts_->during = [&](int k) {
      if (k != 0) return;
      leave();
      left = true;
      atLeave = agent_.calls().size();
      // Still the screen the dialog belongs to.
      EXPECT_EQ(root->mainView(), main.data());
      EXPECT_EQ(root->screenKind(), RootView::Screen::main);
      alerts_->answers.push_back(yes(alerts_->shown[k]));
    };
    press();
    settle();
    testing::drainEvents();
    alerts_->during = nullptr;
    ASSERT_TRUE(left) << "the dialog did not open in the window";
    where.insert(site.screen.substr(0, site.screen.find(' ')) +
                 (site.press.rfind("menu of row", 0) == 0 ? " row menu" : ""));
    const auto calls = agent_.calls();
    for (std::size_t i = atLeave; i < calls.size(); ++i)
      EXPECT_TRUE(isRead(calls[i].method)) << calls[i].method << " " << calls[i].params.dump();
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(),
                            [](const QString& n) { return n.contains(QStringLiteral("; nothing was changed")); }))
        << QStringList(notices.begin(), notices.end()).join(QStringLiteral(" | ")).toStdString();
    // Then the window shows what it must.
    EXPECT_TRUE(waitUntil([&] { return root->screenKind() == after() && !main; }));
    root.reset();
    comeBack();
  }
  for (const char* w : {"Volumes row menu", "Volumes", "operator"})
    EXPECT_TRUE(where.count(w)) << "no dialog found on " << w;
  for (const std::string& w : where) std::cout << "  dialogs on: " << w << "\n";
}

std::string leaveName(const ::testing::TestParamInfo<Leave>& i) {
  switch (i.param) {
    case Leave::agentStops: return "AgentStops";
    case Leave::signOut: return "SignOut";
    case Leave::otherAccount: break;
  }
  return "OtherAccount";
}

INSTANTIATE_TEST_SUITE_P(EveryWay, ScreenGoesUnderADialog,
                         ::testing::Values(Leave::agentStops, Leave::signOut, Leave::otherAccount), leaveName);

// A menu of the screen's own stands while it is open: the screen is
// replaced once it has closed.
TEST_F(ConfirmSites, AMenuOpenKeepsItsScreenUntilItCloses) {
  RootView root(*st_);
  root.setAttribute(Qt::WA_DontShowOnScreen);
  VolumesView* volumes = volumesIn(root);
  ASSERT_TRUE(volumes);
  const QPointer<QMenu> menu = volumes->rowMenu(2, volumes);
  menu->popup(QPoint(10, 10));
  ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() == menu.data(); }));
  const QPointer<MainView> main = root.mainView();
  agent_.stop();
  ASSERT_TRUE(waitUntil([&] { return !st_->connected(); }));
  testing::drainEvents();
  EXPECT_EQ(root.mainView(), main.data());
  ASSERT_TRUE(menu);
  menu->close();
  EXPECT_TRUE(waitUntil([&] { return root.screenKind() == RootView::Screen::agentDown && !main; }));
}

// So does a drop-down list of its own, which hides and stays.
TEST_F(ConfirmSites, AnOpenDropDownKeepsItsScreenUntilItCloses) {
  RootView root(*st_);
  root.setAttribute(Qt::WA_DontShowOnScreen);
  ASSERT_TRUE(volumesIn(root));
  root.mainView()->setSection(Section::policy);
  ASSERT_TRUE(settle());
  auto* box = root.mainView()->screen()->findChild<QComboBox*>();
  ASSERT_TRUE(box);
  box->showPopup();
  ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() != nullptr; }));
  const QPointer<MainView> main = root.mainView();
  agent_.stop();
  ASSERT_TRUE(waitUntil([&] { return !st_->connected(); }));
  testing::drainEvents();
  EXPECT_EQ(root.mainView(), main.data());
  // Replaced as it closes, not at the app's next attempt to reach the agent.
  box->hidePopup();
  testing::drainEvents();
  EXPECT_EQ(root.screenKind(), RootView::Screen::agentDown);
}

// The row menu's Delete volume… and the real dialog, as the user meets them:
// the agent stops while the dialog is up and the user still presses Delete.
TEST_F(ConfirmSites, TheRealDeleteDialogOutlivesTheAgentStopping) {
  auto real = setAlertRunner(nullptr);
  RootView root(*st_);
  VolumesView* volumes = volumesIn(root);
  ASSERT_TRUE(volumes);
  const QPointer<MainView> main = root.mainView();
  QMenu* menu = volumes->rowMenu(2, volumes);
  menu->popup(QPoint(10, 10));
  QAction* remove = nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == QStringLiteral("Delete volume\u2026")) remove = a;
  ASSERT_TRUE(remove);
  bool seen = false;
  // Runs inside the dialog's own event loop.
  std::function<void()> inDialog = [&] {
    auto* d = qobject_cast<AlertDialog*>(QApplication::activeModalWidget());
    if (!d) {
      QTimer::singleShot(1, inDialog);
      return;
    }
    seen = true;
    agent_.stop();
    waitUntil([&] { return !st_->connected(); });
    EXPECT_EQ(root.mainView(), main.data());
    d->buttons()[0]->click();  // "Delete", typed or not: the screen is gone
  };
  QTimer::singleShot(0, inDialog);
  remove->trigger();
  menu->hide();
  ASSERT_TRUE(waitUntil([&] { return seen && root.screenKind() == RootView::Screen::agentDown && !main; }));
  EXPECT_EQ(agent_.count("volumes.remove"), 0u);
  ASSERT_TRUE(st_->toast());
  EXPECT_TRUE(st_->toast()->endsWith(QStringLiteral("; nothing was changed"))) << st_->toast()->toStdString();
  setAlertRunner(real);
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
  const QByteArray dir = testing::screenshotFolder();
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
