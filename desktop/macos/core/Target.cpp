#include "desktop/macos/core/Target.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QThread>
#include <QVariant>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Scheduler.hpp"
#include "desktop/macos/core/TargetHooks.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

std::vector<const Chosen*>& askingStack() {
  static std::vector<const Chosen*> s;
  return s;
}

struct Acting {
  const Target* target;
  std::shared_ptr<Intent> intent;
};

std::vector<Acting>& actingStack() {
  static std::vector<Acting> s;
  return s;
}

// Runs `act` on `target`, which is the acting target meanwhile.
void runAct(const std::function<void(const Target&)>& act, const Target& target, std::shared_ptr<Intent> intent) {
  actingStack().push_back({&target, std::move(intent)});
  try {
    act(target);
  } catch (...) {
    actingStack().pop_back();
    throw;
  }
  actingStack().pop_back();
}

std::vector<QObject*>& pressedStack() {
  static std::vector<QObject*> s;
  return s;
}

// The control that asked: the innermost one named by a PressScope, null
// when the action was started otherwise.
QObject* pressedControl() { return pressedStack().empty() ? nullptr : pressedStack().back(); }

// Keeps a control disabled while an intent holds it: a screen's redraw that
// enables it meanwhile is undone at once (a widget is told of the change
// before anything can click it). The hold's end enables it; the screen's
// next redraw sets it as it should be.
class Hold : public QObject {
 public:
  explicit Hold(QObject* control) : QObject(control), control_(control) {
    control->installEventFilter(this);
    force();
  }
  void release() {
    control_->removeEventFilter(this);
    control_->setProperty("enabled", true);
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == control_ && e->type() == QEvent::EnabledChange && !forcing_ && o->property("enabled").toBool()) force();
    return false;
  }

 private:
  void force() {
    forcing_ = true;
    control_->setProperty("enabled", false);
    forcing_ = false;
  }
  QObject* control_;
  bool forcing_ = false;
};

}  // namespace

namespace {

// The intents not yet answered, by what they are (main thread only).
std::map<std::string, std::weak_ptr<Intent>>& pending() {
  static std::map<std::string, std::weak_ptr<Intent>> s;
  return s;
}

}  // namespace

struct Intent {
  std::string key;
  std::string account;  // whose it is (AppState::accountKey)
  // Keep disabled the control that asked and any drawn for the same intent
  // while it runs.
  std::vector<QPointer<Hold>> holds;
  ~Intent() {
    // The last hold may go on another thread (a call's completion dropped
    // where it ran): the intent ends on the main thread all the same.
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
      postToMain([key = std::move(key), holds = std::move(holds)] { end(key, holds); });
      return;
    }
    end(key, holds);
  }
  static void end(const std::string& key, const std::vector<QPointer<Hold>>& holds) {
    // Only its own entry: one ended early (its account left) may have been
    // followed by a new intent of the same key.
    if (const auto it = pending().find(key); it != pending().end() && it->second.expired()) pending().erase(it);
    for (const QPointer<Hold>& hold : holds) {
      if (!hold) continue;
      hold->release();
      delete hold.data();
    }
  }
};

namespace {

// An intent is the account's that started it: the same action on the same
// target by another account is another intent.
std::string keyOf(const AppState& st, const Action& action, const Target& target) {
  return st.accountKey().toStdString() + '\n' + action.name.toStdString() + '\n' + target.kind.toStdString() +
         '\n' + std::to_string(target.id) + '\n' + target.name.toStdString();
}

// The intent of `action` about to start on `target`, null while the same
// one has not been answered.
std::shared_ptr<Intent> begin(const AppState& st, const Action& action, const Target& target) {
  QObject* control = pressedControl();
  const std::string key = keyOf(st, action, target);
  // An action that goes on through actOn again (a confirmed step) is the
  // same intent.
  if (!actingStack().empty() && actingStack().back().intent && actingStack().back().intent->key == key)
    return actingStack().back().intent;
  if (const auto it = pending().find(key); it != pending().end() && !it->second.expired()) return nullptr;
  auto intent = std::make_shared<Intent>();
  intent->key = key;
  intent->account = st.accountKey().toStdString();
  pending()[key] = intent;
  if (control && control->property("enabled").toBool()) intent->holds.push_back(new Hold(control));
  return intent;
}

testhooks::BeforeCheck& beforeCheck() {
  static testhooks::BeforeCheck h;
  return h;
}

QString shown(const Fact& f, const Json& record) {
  if (f.show) return f.show(record);
  const Json* v = vorn::text::findMember(record, f.key);
  if (!v || v->is_null()) return QStringLiteral("\u2014");
  return v->is_string() ? QString::fromStdString(v->get<std::string>()) : QString::fromStdString(v->dump());
}

// What the user is told when nothing was sent: the target's own words.
void tell(AppState& st, const QString& notice) { st.show(notice); }

// Whom the window's screen serves: the agent it is connected to and the
// account signed in there. Watches it while a dialog is up: an answer given
// after it changed (the agent stopped, even if it is back, or another
// account or none signed in) belongs to a screen that is gone.
class ScreenWatch {
 public:
  explicit ScreenWatch(AppState& st) : st_(st), email_(str(st.auth(), "email")), was_(whom()) {
    using F = AppState::Field;
    st.onChange(&context_, {F::connected, F::auth}, [this] {
      if (left_.isEmpty() && whom() != was_)
        left_ = !st_.connected() ? QStringLiteral("The Vornvale agent stopped while this was asked; nothing was changed")
                : email_.isEmpty()
                    ? QStringLiteral("The account changed while this was asked; nothing was changed")
                    : displayText(email_) + QStringLiteral(" is no longer signed in here; nothing was changed");
    });
  }
  // Absent while the screen stands; else what the user is told.
  std::optional<QString> left() const {
    if (left_.isEmpty()) return std::nullopt;
    return left_;
  }

 private:
  QString whom() const {
    if (!st_.connected()) return QString();
    const QString account = st_.accountKey();
    return account.isEmpty() ? QStringLiteral("out") : account;
  }
  AppState& st_;
  QString email_;
  QString was_;
  QString left_;
  QObject context_;
};

}  // namespace

Chosen& Chosen::depending(std::string key, QString what, std::function<QString(const Json&)> show,
                          std::function<bool(const Json& then, const Json& now)> same) {
  facts.push_back(Fact{std::move(key), std::move(what), std::move(show), std::move(same)});
  return *this;
}

std::optional<Json> Chosen::current() const {
  if (!records) return std::nullopt;
  for (const Json& r : records()) {
    if (!idKey.empty() && num(r, idKey) != target.id) continue;
    if (!nameKey.empty() && str(r, nameKey) != target.name) continue;
    return r;
  }
  return std::nullopt;
}

bool Chosen::exists() const {
  if (target.kind.isEmpty()) return true;
  return current().has_value();
}

QString Chosen::goneNotice() const {
  if (!gone.isEmpty()) return gone;
  return displayText(target.name) + QStringLiteral(" no longer exists; nothing was changed");
}

std::optional<QString> Chosen::whatChanged() const {
  if (target.kind.isEmpty()) return std::nullopt;
  const auto now = current();
  if (!now) return goneNotice();
  for (const Fact& f : facts) {
    const Json* then = vorn::text::findMember(target.record, f.key);
    const Json* is = vorn::text::findMember(*now, f.key);
    const Json was = then ? *then : Json();
    const Json nowValue = is ? *is : Json();
    if (f.same ? !f.same(was, nowValue) : was != nowValue)
      return displayText(target.name) + QStringLiteral(" changed meanwhile: ") + f.what + QStringLiteral(" is now ") +
             displayText(shown(f, *now)) + QStringLiteral(", not ") + displayText(shown(f, target.record)) +
             QStringLiteral("; nothing was changed");
  }
  return std::nullopt;
}

Chosen choose(const QString& kind, const Json& record, std::function<JsonList()> records, std::string idKey,
              std::string nameKey) {
  Chosen c;
  c.target.kind = kind;
  c.target.id = idKey.empty() ? 0 : num(record, idKey);
  c.target.name = nameKey.empty() ? QString() : str(record, nameKey);
  c.target.record = record.is_object() ? record : Json::object();
  c.records = std::move(records);
  c.idKey = std::move(idKey);
  c.nameKey = std::move(nameKey);
  return c;
}

Chosen chooseVolume(const AppState& st, const Json& volume) {
  return choose(QStringLiteral("volume"), volume, [s = &st] { return s->volumes(); });
}

Chosen chooseVolume(const AppState& st, std::int64_t id) {
  for (const Json& v : st.volumes())
    if (idOf(v, "id") == id) return chooseVolume(st, v);
  Chosen c = chooseVolume(st, Json{{"id", id}});
  c.gone = QStringLiteral("That volume no longer exists; nothing was changed");
  return c;
}

Chosen chooseOrphan(const AppState& st, const Json& orphan) {
  return choose(QStringLiteral("appliance"), orphan, [s = &st] { return s->orphans(); }, "", "container");
}

Chosen chooseReadyCopy(const AppState& st, const Json& recovery) {
  return choose(QStringLiteral("copy"), recovery, [s = &st] { return s->readyCopies(); });
}

Chosen chooseAccount(const AppState& st) {
  auto signedInAs = [s = &st] { return s->signedIn() ? JsonList{s->auth()} : JsonList{}; };
  Chosen c = choose(QStringLiteral("account"), st.auth(), signedInAs, "", "email");
  c.gone = displayText(c.target.name) + QStringLiteral(" is no longer signed in here; nothing was changed");
  return c;
}

Chosen nothingListed(const QString& what) {
  Chosen c;
  c.target.name = what;
  return c;
}

bool actOn(AppState& st, const Action& action, const Chosen& chosen, std::function<void(const Target&)> act,
           std::function<void()> dropped) {
  // The same action on the same target while the first waits (a double
  // click, the row menu's item after the card's button): told, before
  // anything is asked.
  std::shared_ptr<Intent> intent = begin(st, action, chosen.target);
  if (!intent) {
    const QString who = displayText(chosen.target.name);
    tell(st, (who.isEmpty() ? QString() : who + QStringLiteral(": ")) + action.name +
                 QStringLiteral(" is still running; nothing was sent"));
    return false;
  }
  // The copy outlives whatever a dialog's event loop replaces.
  auto held = std::make_shared<const Chosen>(chosen);
  if (action.ask) {
    // Gone or changed already (a row menu left open): nothing to ask about.
    if (auto notice = held->whatChanged()) {
      tell(st, *notice);
      return false;
    }
    ScreenWatch screen(st);
    askingStack().push_back(held.get());
    bool yes = false;
    try {
      yes = action.ask();
    } catch (...) {
      askingStack().pop_back();
      throw;
    }
    askingStack().pop_back();
    if (auto notice = screen.left()) {
      tell(st, *notice);
      return false;
    }
    if (!yes) return false;
  }
  if (beforeCheck()) beforeCheck()(*held);
  if (!held->reread || held->target.kind.isEmpty()) {
    if (auto notice = held->whatChanged()) {
      tell(st, *notice);
      return false;
    }
    runAct(act, held->target, std::move(intent));
    return true;
  }
  // The screen's copy may be old: read it again, then judge.
  QPointer<AppState> guard(&st);
  held->reread([guard, held, intent = std::move(intent), act = std::move(act),
                dropped = std::move(dropped)](std::optional<QString> error) mutable {
    if (!guard) return;
    if (error) {
      tell(*guard, QStringLiteral("Couldn't read ") + displayText(held->target.name) + QStringLiteral(" again: ") +
                       *error + QStringLiteral("; nothing was changed"));
    } else if (auto notice = held->whatChanged()) {
      tell(*guard, *notice);
    } else {
      runAct(act, held->target, std::move(intent));
      return;
    }
    intent.reset();
    if (dropped) dropped();
  });
  return true;
}

const Target* acting() { return actingStack().empty() ? nullptr : actingStack().back().target; }

std::shared_ptr<Intent> actingIntent() { return actingStack().empty() ? nullptr : actingStack().back().intent; }

Continuation goingOn() {
  Continuation c;
  if (actingStack().empty()) return c;
  c.intent_ = actingStack().back().intent;
  c.target_ = std::make_shared<const Target>(*actingStack().back().target);
  return c;
}

void Continuation::run(const std::function<void()>& step) {
  if (!target_) {
    step();
    return;
  }
  // Held across the step by what it sends; this hold ends with it.
  const std::shared_ptr<const Target> target = std::move(target_);
  runAct([&step](const Target&) { step(); }, *target, std::move(intent_));
}

void holdWhileRunning(const AppState& st, QObject* control, const Action& action, const Chosen& chosen) {
  if (!control) return;
  const auto it = pending().find(keyOf(st, action, chosen.target));
  if (it == pending().end()) return;
  const std::shared_ptr<Intent> intent = it->second.lock();
  if (intent && control->property("enabled").toBool()) intent->holds.push_back(new Hold(control));
}

void endIntentsOf(const QString& account) {
  const std::string whose = account.toStdString();
  std::vector<std::shared_ptr<Intent>> ending;
  for (auto it = pending().begin(); it != pending().end();) {
    std::shared_ptr<Intent> intent = it->second.lock();
    if (intent && intent->account != whose) {
      ++it;
      continue;
    }
    if (intent) ending.push_back(std::move(intent));
    it = pending().erase(it);
  }
  // Their controls are free again; what their calls still hold ends nothing more.
  for (const std::shared_ptr<Intent>& intent : ending) {
    for (const QPointer<Hold>& hold : intent->holds) {
      if (!hold) continue;
      hold->release();
      delete hold.data();
    }
    intent->holds.clear();
  }
}

PressScope::PressScope(QObject* control) { pressedStack().push_back(control); }

PressScope::~PressScope() { pressedStack().pop_back(); }

namespace testhooks {

const Chosen* asking() { return askingStack().empty() ? nullptr : askingStack().back(); }

BeforeCheck setBeforeCheck(BeforeCheck hook) {
  BeforeCheck old = std::move(beforeCheck());
  beforeCheck() = std::move(hook);
  return old;
}

}  // namespace testhooks

}  // namespace vornvale
