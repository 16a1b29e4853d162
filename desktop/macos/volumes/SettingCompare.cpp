#include "desktop/macos/volumes/SettingCompare.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Readers.hpp"
#include "desktop/macos/core/Scheduler.hpp"
#include "desktop/macos/volumes/SettingsRules.hpp"

namespace vornvale {

namespace {

// Whether member `m` of `now` is as in `kept`. A member not counting within
// the setting kept, or left out of either, is no change.
bool sameMember(const SettingMember& m, const Json& kept, const Json& now) {
  const Json* was = vorn::text::findMember(kept, m.key);
  if (!was || was->is_null() || (m.counts && !m.counts(kept))) return true;
  const Json* is = vorn::text::findMember(now, m.key);
  if (!is || is->is_null()) return true;
  if (m.as == vorn::text::Compare::Portal)
    return vorn::text::samePortal(*is, m.port ? vorn::text::findMember(now, m.port) : nullptr, *was,
                                  m.port ? vorn::text::findMember(kept, m.port) : nullptr);
  return vorn::text::sameValue(*is, *was, m.as);
}

// Whether a setting (settingIn of a reading) gives any of its members.
bool givesAny(const DrawnSetting& setting, const Json& s) {
  for (const SettingMember& m : setting.members)
    if (const Json* v = vorn::text::findMember(s, m.key); v && !v->is_null()) return true;
  return false;
}

bool given(const Json& s, const char* key) {
  const Json* v = vorn::text::findMember(s, key);
  return v && !v->is_null();
}

QString shownAs(const DrawnSetting& setting, const SettingMember& m, const Json& s) {
  return m.show ? m.show(s) : setting.label(s);
}

// The member in full: its value as given, a portal with its port.
QString exactly(const SettingMember& m, const Json& s) {
  if (m.exact) return m.exact(s);
  QString t = figureText(s, m.key);
  if (m.port) {
    const auto parsed = vorn::text::parsePortal(t.toStdString());
    const Json* port = vorn::text::findMember(s, m.port);
    if (!(parsed && parsed->port) && port && !port->is_null()) t += QStringLiteral(":") + figureText(s, m.port);
  }
  return t;
}

QString whatOf(const DrawnSetting& setting, const SettingMember& m) { return m.what.isEmpty() ? setting.what : m.what; }

}  // namespace

QString figureText(const Json& setting, const char* key) {
  const Json* v = vorn::text::findMember(setting, key);
  if (v && v->is_number()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15)
      return QString::fromStdString(fmt::format("{}", static_cast<std::int64_t>(d)));
    return QString::fromStdString(fmt::format("{}", d));
  }
  return str(v);
}

Json switchMember(const Json& details, const char* key, std::optional<bool> (*reads)(const Json&)) {
  if (const std::optional<bool> on = reads(details)) return *on;
  const Json* v = vorn::text::findMember(details, key);
  return v ? *v : Json();
}

QString switchText(const Json& setting, std::optional<bool> (*reads)(const Json&), const QString& yes,
                   const QString& no) {
  const std::optional<bool> on = reads(setting);
  return !on ? QStringLiteral("unknown") : *on ? yes : no;
}

QString minutesText(const Json& setting, const char* key) {
  return QString::number(maxAgeMinutes(num(setting, key))) + QStringLiteral(" min");
}

QString secondsText(const Json& setting, const char* key) { return figureText(setting, key) + QStringLiteral(" s"); }

Json settingIn(const DrawnSetting& setting, const Json& details) {
  if (!details.is_object() || details.empty()) return Json::object();
  Json s = Json::object();
  for (const SettingMember& m : setting.members) {
    // A member the reading leaves out is null, whatever a reading of the
    // member would make of its absence.
    const Json* v = vorn::text::findMember(details, m.key);
    s[m.key] = !v || v->is_null() ? Json() : m.value ? m.value(details) : *v;
    if (m.port) {
      const Json* port = vorn::text::findMember(details, m.port);
      s[m.port] = port ? *port : Json();
    }
  }
  return s;
}

Json settingSaved(const DrawnSetting& setting, const Json& params, const Json& reply) {
  const Json asked = setting.asked ? setting.asked(params) : params;
  Json s = Json::object();
  for (const SettingMember& m : setting.members) {
    const Json* said = vorn::text::findMember(reply, m.key);
    if (said && !said->is_null()) {
      // The service's word on it, its port with it.
      s[m.key] = m.value ? m.value(reply) : *said;
      if (const Json* port = m.port ? vorn::text::findMember(reply, m.port) : nullptr) s[m.port] = *port;
    } else if (const Json* set = vorn::text::findMember(asked, m.key); set && !set->is_null()) {
      s[m.key] = *set;
    }
  }
  return s;
}

bool sameSetting(const DrawnSetting& setting, const Json& kept, const Json& now) {
  for (const SettingMember& m : setting.members)
    if (!sameMember(m, kept, now)) return false;
  return true;
}

bool givesSetting(const DrawnSetting& setting, const Json& saved, const Json& now) {
  for (const SettingMember& m : setting.members) {
    const Json* set = vorn::text::findMember(saved, m.key);
    const Json* is = vorn::text::findMember(now, m.key);
    if (set && !set->is_null() && is && !is->is_null()) return true;
  }
  return false;
}

QString notAsSaved(const DrawnSetting& setting, const Json& now, const Json& saved) {
  return QStringLiteral("The service gives ") + setting.label(now) + QStringLiteral(", not the ") + setting.label(saved) +
         QStringLiteral(" saved.");
}

Json shownAfterSave(const Json& reply, const Json& kept) {
  Json shown = asObject(reply);
  for (const auto& [key, value] : kept.items()) shown[key] = value;
  return shown;
}

bool sameShown(const DrawnSetting& setting, const Json& a, const Json& b) {
  for (const SettingMember& m : setting.members) {
    if (given(a, m.key) != given(b, m.key)) return false;
    if (m.port && given(a, m.port) != given(b, m.port)) return false;
    if (!sameMember(m, a, b)) return false;
  }
  return true;
}

// ---- what the app knows of a setting ---------------------------------

SettingMemory::Took SettingMemory::take(const Json& now) {
  if (waiting_) {
    // Left out: the save stays drawn as it is.
    if (!givesSetting(*setting_, own_, now)) return Took::keptSaved;
    if (sameSetting(*setting_, own_, now)) {
      // Given back: from here on the reading is the save.
      waiting_ = false;
      own_ = given_ = Json::object();
      read_ = shown_ = now;
      return Took::asSaved;
    }
    // Not (yet) the one saved: the service may still take it, so the card
    // reads on, and draws what the service gives meanwhile.
    given_ = shown_ = now;
    return Took::notAsSaved;
  }
  // A reading that says nothing of the setting leaves what was read as it was.
  if (!givesAny(*setting_, now) && !read_.empty()) return Took::reading;
  read_ = shown_ = now;
  return Took::reading;
}

void SettingMemory::saved(const Json& saved, bool given) {
  shown_ = saved;
  given_ = Json::object();
  waiting_ = !given;
  own_ = given ? Json::object() : saved;
  if (given) read_ = saved;
}

bool SettingMemory::expire() {
  if (!waiting_) return false;
  waiting_ = false;
  const bool other = !given_.empty();
  // What the service gave last stands; without it, the save as drawn.
  read_ = shown_ = other ? given_ : own_;
  own_ = given_ = Json::object();
  return other;
}

void SettingMemory::reread(const Json& now) {
  if (givesAny(*setting_, now)) read_ = now;
}

void SettingMemory::refused(const Json& now) {
  read_ = shown_ = now;
  own_ = given_ = Json::object();
  waiting_ = false;
}

void SettingMemory::forget() {
  shown_ = read_ = own_ = given_ = Json::object();
  waiting_ = false;
}

bool SettingMemory::unchanged(const Json& now) const {
  return read_.empty() || sameSetting(*setting_, read_, now);
}

std::optional<QString> stillConfirming(const QString& name, const DrawnSetting& setting, const SettingMemory& memory) {
  if (!memory.waiting()) return std::nullopt;
  return displayText(name) + QStringLiteral(": ") + setting.what + QStringLiteral(" is not confirmed as saved yet (") +
         displayText(setting.label(memory.ownSave())) + QStringLiteral("); nothing was sent");
}

// ---- the readings for a save not given back ------------------------------

void SaveReadings::start() {
  left_ = kConfirmReads;
  due_ = false;
  ++round_;
}

void SaveReadings::stop() {
  left_ = 0;
  due_ = false;
  ++round_;
}

void SaveReadings::next(Scheduler& scheduler, QObject* context, std::function<bool()> waiting,
                        std::function<bool()> reading, std::function<void()> read, std::function<void()> expire) {
  if (!waiting() || due_ || reading()) return;
  if (left_ <= 0) {
    expire();
    return;
  }
  --left_;
  due_ = true;
  // Runs only while the card (which owns this) lives.
  scheduler.later(kConfirmEvery, context,
                  [this, round = round_, waiting = std::move(waiting), reading = std::move(reading),
                   read = std::move(read)] {
                    if (round != round_) return;
                    due_ = false;
                    // A reading that runs already goes on from its answer.
                    if (waiting() && !reading()) read();
                  });
}

// ---- the check before a save -------------------------------------------

Chosen chooseSetting(AppState& st, const Json& volume, const SettingMemory& memory, const DrawnSetting& setting,
                     std::shared_ptr<std::optional<Json>> now) {
  Chosen chosen = chooseVolume(st, volume);
  const std::int64_t id = chosen.target.id;
  const QString name = chosen.target.name;
  const Json shown = memory.shown();
  chosen.target.record["setting"] = shown;
  // Until it is read again, the setting is the one drawn.
  chosen.records = [st = &st, id, name, now, setting, shown] {
    for (const Json& v : st->volumes())
      if (idOf(v, "id") == id && str(v, "name") == name) {
        Json r = v;
        r["setting"] = *now ? settingIn(setting, **now) : shown;
        return JsonList{r};
      }
    return JsonList{};
  };
  auto setting_of = [](const Json& r) { return asObject(vorn::text::findMember(r, "setting")); };
  // Each member the card shows or saves, told by the first that is not as
  // last read (or confirmed); the setting as a whole last. A setting never
  // read nor saved has nothing to compare: it is read again all the same.
  const Json read = memory.lastRead();
  const bool known = !read.empty();
  for (const SettingMember& m : setting.members) {
    if (!known) break;
    auto told = [setting, m, now, shown](const Json& s) {
      const Json then = shown, is = *now ? settingIn(setting, **now) : shown;
      const bool full = shownAs(setting, m, then) == shownAs(setting, m, is);
      return full ? exactly(m, s) : shownAs(setting, m, s);
    };
    chosen.depending(
        "setting", whatOf(setting, m), [told, setting_of](const Json& r) { return told(setting_of(r)); },
        [read, m](const Json&, const Json& is) { return sameMember(m, read, is); });
  }
  if (known)
    chosen.depending(
        "setting", setting.what, [setting, setting_of](const Json& r) { return setting.label(setting_of(r)); },
        [memory](const Json&, const Json& is) { return memory.unchanged(is); });
  // Every save reads the setting again first: a reading that fails, or
  // does not come in time, sends nothing.
  chosen.reread = [st = &st, id, now, method = std::string(setting.read), what = setting.what](
                      std::function<void(std::optional<QString>)> checked) {
    st->call(method, Json{{"volume_id", id}}, 30, st, [now, checked, what](RPCResult r) {
      if (!r) {
        checked(r.error().description());
        return;
      }
      // A reply that is no record, or an empty one, read nothing: as a
      // reading that failed.
      if (asObject(*r).empty()) {
        checked(QStringLiteral("the reply gave nothing of ") + what);
        return;
      }
      *now = asObject(*r);
      checked(std::nullopt);
    });
  };
  return chosen;
}

}  // namespace vornvale
