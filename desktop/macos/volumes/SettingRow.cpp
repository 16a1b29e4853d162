#include "desktop/macos/volumes/SettingRow.hpp"

#include <QLabel>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

void showNote(QLabel* label, const std::optional<QString>& note) {
  label->setText(note.value_or(QString()));
  label->setVisible(note.has_value());
}

}  // namespace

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
  for (const SettingMember& m : setting.members) {
    if (!m.compared) continue;
    // A member the earlier reading left out (null) is not known either.
    const Json* was = vorn::text::findMember(kept, m.key);
    if (!was || was->is_null() || (m.counts && !m.counts(kept))) continue;
    // Nor is one the reading now leaves out: it claims no change.
    const Json* is = vorn::text::findMember(now, m.key);
    if (!is || is->is_null()) continue;
    const Json value = *is;
    const bool same =
        m.as == vorn::text::Compare::Portal
            ? vorn::text::samePortal(value, m.port ? vorn::text::findMember(now, m.port) : nullptr, *was,
                                     m.port ? vorn::text::findMember(kept, m.port) : nullptr)
            : vorn::text::sameValue(value, *was, m.as);
    if (!same) return setting.label(kept) == setting.label(now);
  }
  return true;
}

bool givesSetting(const DrawnSetting& setting, const Json& saved, const Json& now) {
  for (const SettingMember& m : setting.members) {
    if (!m.compared) continue;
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

SettingRow::SettingRow(AppState& st, const DrawnSetting& setting, QWidget* parent)
    : Panel(6, parent), st_(st), setting_(setting) {}

void SettingRow::finish() {
  noteLabel_ = wrappedLabel(QString(), 11, QFont::Normal, Theme::muted, false, this);
  content()->addWidget(noteLabel_);
  st_.onChange(this, {AppState::Field::busy}, [this] { redraw(); });
  redraw();
}

bool SettingRow::take(std::int64_t id, const Json& volume) {
  const bool other = id != id_;
  if (other) {
    details_ = Json::object();
    kept_ = Json::object();
    saved_ = Json::object();
    note_.reset();
  }
  id_ = id;
  volume_ = volume;
  return other;
}

bool SettingRow::unread(const QString& key) {
  if (key == loadedKey_ && (!saving() || reading_)) return false;
  loadedKey_ = key;
  return true;
}

void SettingRow::read(std::function<void()> loaded) {
  const std::int64_t id = id_;
  QPointer<SettingRow> self(this);
  reading_ = true;
  st_.call(setting_.read, Json{{"volume_id", id}}, 30, this, [self, id, loaded = std::move(loaded)](RPCResult r) {
    if (!self) return;
    self->reading_ = false;
    if (!r || self->id_ != id) return;
    const Json reading = asObject(*r);
    const Json now = settingIn(self->setting_, reading);
    if (self->saving() && !givesSetting(self->setting_, self->saved_, now)) {
      // Still left out: drawn as saved until a reading gives it.
      self->details_ = shownAfterSave(reading, self->saved_);
      self->kept_ = self->saved_;
    } else {
      self->details_ = reading;
      self->kept_ = now;
      if (self->saving() && !sameSetting(self->setting_, self->saved_, now)) {
        // Not what was saved: the row shows what the service holds.
        self->note_ = notAsSaved(self->setting_, now, self->saved_);
        self->took();
      }
      self->saved_ = Json::object();
    }
    if (loaded) loaded();
    self->redraw();
  });
}

Chosen chooseSetting(AppState& st, const Json& volume, const Json& kept, const DrawnSetting& setting,
                     std::shared_ptr<std::optional<Json>> now) {
  Chosen chosen = chooseVolume(st, volume);
  if (kept.empty()) return chosen;
  const std::int64_t id = chosen.target.id;
  const QString name = chosen.target.name;
  chosen.target.record["setting"] = kept;
  // Until it is read again (a question asked first), the setting is the one kept.
  chosen.records = [st = &st, id, name, now, setting, kept] {
    for (const Json& v : st->volumes())
      if (num(v, "id") == id && str(v, "name") == name) {
        Json r = v;
        r["setting"] = *now ? settingIn(setting, **now) : kept;
        return JsonList{r};
      }
    return JsonList{};
  };
  chosen.depending(
      "setting", setting.what,
      [label = setting.label](const Json& r) { return label(asObject(vorn::text::findMember(r, "setting"))); },
      [setting](const Json& then, const Json& is) { return sameSetting(setting, then, is); });
  chosen.reread = [st = &st, id, now, method = std::string(setting.read)](
                      std::function<void(std::optional<QString>)> checked) {
    st->call(method, Json{{"volume_id", id}}, 30, st, [now, checked](RPCResult r) {
      if (!r) {
        checked(r.error().description());
        return;
      }
      *now = asObject(*r);
      checked(std::nullopt);
    });
  };
  return chosen;
}

void SettingRow::act(const Action& action, const char* method, const Json& params, double timeout,
                     const QString& notice, std::function<void(const Json& reply)> done, bool refresh, bool saves) {
  const std::int64_t id = id_;
  QPointer<SettingRow> self(this);
  QPointer<AppState> st(&st_);
  // The volume the row shows as its button is pressed, while it is listed,
  // and the setting as the service last gave or confirmed it.
  auto now = std::make_shared<std::optional<Json>>();
  // A save not given back yet is no setting another client could have
  // changed: what the service holds instead is the service's own doing.
  const Chosen chosen =
      saves ? chooseSetting(st_, volume_, saving() ? Json::object() : kept_, setting_, now) : chooseVolume(st_, volume_);
  if (chosen.target.id != id) return;
  // Not sent, the setting read otherwise: the row shows it as it is now.
  auto dropped = [self, id, now] {
    if (!self || self->id_ != id || !*now) return;
    self->details_ = **now;
    self->kept_ = settingIn(self->setting_, self->details_);
    self->saved_ = Json::object();
    self->took();
    self->redraw();
  };
  // After a re-read the action runs later: it holds nothing of this call's.
  actOn(st_, action, chosen, [st, self, id, notice, done, refresh, method, params, timeout, saves](const Target&) {
    if (!st) return;
    st->setBusy(true);
    st->call(method, params, timeout, st.data(), [self, st, id, notice, done, refresh, params, saves](RPCResult r) {
      if (!r) {
        st->show(r.error().description());
        st->setBusy(false);
        return;
      }
      if (!notice.isEmpty()) st->show(notice);
      st->setBusy(false);
      if (self && self->id_ == id) {
        if (saves) {
          // Done: the setting is the one saved, as far as the reply does not
          // say otherwise, and the row shows it so.
          self->kept_ = settingSaved(self->setting_, params, *r);
          const Json said = settingIn(self->setting_, asObject(*r));
          self->saved_ = givesSetting(self->setting_, self->kept_, said) ? Json::object() : self->kept_;
          done(shownAfterSave(*r, self->kept_));
        } else {
          done(*r);
        }
        self->redraw();
      }
      if (refresh) st->refresh();
    });
  }, dropped);
}

void SettingRow::redraw() { showNote(noteLabel_, note_); }

}  // namespace vornvale
