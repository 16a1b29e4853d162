#include "desktop/macos/volumes/SettingRow.hpp"

#include <QLabel>

#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/volumes/Widgets.hpp"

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

void SettingRow::act(const char* method, const Json& params, double timeout, const QString& notice,
                     std::function<void(const Json& reply)> done, bool refresh) {
  const std::int64_t id = id_;
  QPointer<SettingRow> self(this);
  QPointer<AppState> st(&st_);
  // The volume the row shows as its button is pressed, while it is listed.
  const Chosen chosen = chooseVolume(st_, volume_);
  if (chosen.target.id != id) return;
  actOn(st_, chosen, [&](const Target&) {
    st_.setBusy(true);
    st_.call(method, params, timeout, &st_, [self, st, id, notice, done = std::move(done), refresh](RPCResult r) {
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
  });
}

void SettingRow::redraw() { showNote(noteLabel_, note_); }

}  // namespace vornvale
