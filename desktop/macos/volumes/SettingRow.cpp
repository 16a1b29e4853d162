#include "desktop/macos/volumes/SettingRow.hpp"

#include <QLabel>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>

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

SettingRow::SettingRow(AppState& st, QWidget* parent) : Panel(6, parent), st_(st) {}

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
    note_.reset();
  }
  id_ = id;
  volume_ = volume;
  return other;
}

bool SettingRow::unread(const QString& key) {
  if (key == loadedKey_) return false;
  loadedKey_ = key;
  return true;
}

void SettingRow::read(const char* method, std::function<void()> loaded) {
  const std::int64_t id = id_;
  QPointer<SettingRow> self(this);
  st_.call(method, Json{{"volume_id", id}}, 30, this, [self, id, loaded = std::move(loaded)](RPCResult r) {
    if (!r || !self || self->id_ != id) return;
    self->details_ = asObject(*r);
    if (loaded) loaded();
    self->redraw();
  });
}

Chosen chooseSetting(AppState& st, const Json& volume, const Json& drawn, const DrawnSetting& setting,
                     std::shared_ptr<std::optional<Json>> now) {
  Chosen chosen = chooseVolume(st, volume);
  if (drawn.empty()) return chosen;
  const std::int64_t id = chosen.target.id;
  const QString name = chosen.target.name;
  auto label = setting.label;
  const std::string drawnLabel = label(drawn).toStdString();
  chosen.target.record["setting"] = drawnLabel;
  // Until it is read again (a question asked first), the setting is as drawn.
  chosen.records = [st = &st, id, name, now, label, drawnLabel] {
    for (const Json& v : st->volumes())
      if (num(v, "id") == id && str(v, "name") == name) {
        Json r = v;
        r["setting"] = *now ? label(**now).toStdString() : drawnLabel;
        return JsonList{r};
      }
    return JsonList{};
  };
  chosen.depending("setting", setting.what);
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
                     const QString& notice, std::function<void(const Json& reply)> done, bool refresh,
                     const DrawnSetting* setting) {
  const std::int64_t id = id_;
  QPointer<SettingRow> self(this);
  QPointer<AppState> st(&st_);
  // The volume the row shows as its button is pressed, while it is listed,
  // and the setting as the row drew it.
  auto now = std::make_shared<std::optional<Json>>();
  const Chosen chosen = setting ? chooseSetting(st_, volume_, details_, *setting, now) : chooseVolume(st_, volume_);
  if (chosen.target.id != id) return;
  // Not sent, the setting read otherwise: the row shows it as it is now.
  auto dropped = [self, id, now] {
    if (!self || self->id_ != id || !*now) return;
    self->details_ = **now;
    self->took();
    self->redraw();
  };
  // After a re-read the action runs later: it holds nothing of this call's.
  actOn(st_, action, chosen, [st, self, id, notice, done, refresh, method, params, timeout](const Target&) {
    if (!st) return;
    st->setBusy(true);
    st->call(method, params, timeout, st.data(), [self, st, id, notice, done, refresh](RPCResult r) {
      if (!r) {
        st->show(r.error().description());
        st->setBusy(false);
        return;
      }
      if (!notice.isEmpty()) st->show(notice);
      st->setBusy(false);
      if (self && self->id_ == id) {
        done(*r);
        self->redraw();
      }
      if (refresh) st->refresh();
    });
  }, dropped);
}

void SettingRow::redraw() { showNote(noteLabel_, note_); }

}  // namespace vornvale
