#include "desktop/macos/volumes/SettingRow.hpp"

#include <QLabel>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

// The note quotes the service's words (a setting's name, when a change
// applies): a long run of them breaks anywhere rather than widening the row.
void showNote(QLabel* label, const std::optional<QString>& note) {
  label->setText(breakAnywhere(displayText(note.value_or(QString()))));
  label->setVisible(note.has_value());
}

}  // namespace

SettingRow::SettingRow(AppState& st, const DrawnSetting& setting, QWidget* parent)
    : Panel(6, parent), st_(st), setting_(setting), memory_(setting) {}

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
    memory_.forget();
    note_.reset();
    mismatchNoted_ = false;
    readings_.stop();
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

void SettingRow::read(std::function<void()> loaded) {
  const std::int64_t id = id_;
  QPointer<SettingRow> self(this);
  reading_ = true;
  st_.call(setting_.read, Json{{"volume_id", id}}, 30, this, [self, id, loaded = std::move(loaded)](RPCResult r) {
    if (!self) return;
    self->reading_ = false;
    if (self->id_ != id) return;
    if (!r) {
      // A reading that failed says nothing; while a save waits, it counts.
      self->followSave();
      return;
    }
    const Json reading = asObject(*r);
    const Json before = self->memory_.shown();
    switch (self->memory_.take(settingIn(self->setting_, reading))) {
      case SettingMemory::Took::keptSaved:
        // Still left out: drawn as before until a reading gives it.
        self->details_ = shownAfterSave(reading, self->memory_.shown());
        break;
      case SettingMemory::Took::reading:
        self->details_ = reading;
        break;
      case SettingMemory::Took::asSaved:
        // The save given back, maybe after a reading that was not it yet:
        // shown as it is, with no note against it.
        self->details_ = reading;
        if (self->mismatchNoted_) {
          self->note_.reset();
          self->mismatchNoted_ = false;
        }
        break;
      case SettingMemory::Took::notAsSaved:
        // Not what was saved (yet): the row shows what the service holds.
        self->details_ = reading;
        self->note_ = notAsSaved(self->setting_, self->memory_.shown(), self->memory_.ownSave());
        self->mismatchNoted_ = true;
        break;
    }
    // The controls take the first reading of the volume, and after it
    // follow the setting only where it is drawn otherwise now.
    if (before.empty()) {
      if (loaded) loaded();
    } else if (!sameShown(self->setting_, before, self->memory_.shown())) {
      self->took();
    }
    self->followSave();
    self->redraw();
  });
}

void SettingRow::followSave() {
  readings_.next(
      st_.scheduler(), this, [this] { return memory_.waiting(); }, [this] { return reading_; }, [this] { read(); },
      // The last reading for the save has come: what the service gave stands
      // (said by the note), or, where none gave it, the save as drawn.
      [this] { memory_.expire(); });
}

void SettingRow::act(const Action& action, const char* method, const Json& params, double timeout,
                     const QString& notice, std::function<void(const Json& reply)> done, bool refresh, bool saves) {
  const std::int64_t id = id_;
  QPointer<SettingRow> self(this);
  QPointer<AppState> st(&st_);
  // The volume the row shows as its button is pressed, while it is listed,
  // and the setting as the row draws it, read again right before sending.
  auto now = std::make_shared<std::optional<Json>>();
  const Chosen chosen = saves ? chooseSetting(st_, volume_, memory_, setting_, now) : chooseVolume(st_, volume_);
  if (chosen.target.id != id) return;
  // The last save not given back yet: a reading could not tell it from
  // another client's change, so none goes over it.
  if (saves)
    if (const auto why = stillConfirming(chosen.target.name, setting_, memory_)) {
      st_.show(*why);
      return;
    }
  // Not sent, the setting read otherwise: the row shows it as it is now.
  auto dropped = [self, id, now] {
    if (!self || self->id_ != id || !*now) return;
    self->details_ = **now;
    self->memory_.refused(settingIn(self->setting_, self->details_));
    if (self->mismatchNoted_) self->note_.reset();
    self->mismatchNoted_ = false;
    self->took();
    self->redraw();
  };
  // After a re-read the action runs later: it holds nothing of this call's.
  actOn(st_, action, chosen, [st, self, id, notice, done, refresh, method, params, timeout, saves, now](const Target&) {
    if (!st) return;
    // The setting the save goes over, as read right before it.
    if (saves && self && self->id_ == id && *now) self->memory_.reread(settingIn(self->setting_, **now));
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
          const Json saved = settingSaved(self->setting_, params, *r);
          self->memory_.saved(saved, givesSetting(self->setting_, saved, settingIn(self->setting_, asObject(*r))));
          self->mismatchNoted_ = false;
          // Not given back: read until a reading gives it, a while at most.
          self->readings_.start();
          self->followSave();
          done(shownAfterSave(*r, saved));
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
