#include "desktop/macos/volumes/WritebackRow.hpp"

#include <QHBoxLayout>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/volumes/SettingsRules.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/volumes/WritebackPicker.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

// As the picker reads it: the JSON value true.
Json followsDefault(const Json& d) {
  return vorn::text::flag(d, "default", vorn::text::Spellings::Boolean).value_or(false);
}

// Whether the volume follows its share type's default (the menu's "Default
// for the share type"), the profile and its figures: another client's "vm"
// over "files" counts even where the figures agree, and so does a switch to
// or from the default. A profile without case, the figures as numbers; while
// the volume follows the default the card shows no profile of its own, so
// which one the service names then decides nothing.
bool byDefault(const Json& s) { return followsDefault(s) == Json(true); }
const DrawnSetting kWriteback{
    "volumes.writeback", QStringLiteral("its upload timing"),
    [](const Json& s) {
      QString t = byDefault(s) ? QStringLiteral("default") : str(s, "profile");
      const Json* quiet = vorn::text::findMember(s, "quiet_seconds");
      if (!quiet || quiet->is_null()) return t;
      // The figures in the picker's units: seconds, and whole minutes.
      return t + QStringLiteral(" \u00b7 ") + secondsText(s, "quiet_seconds") + QStringLiteral(" / ") +
             secondsText(s, "idle_seconds") + QStringLiteral(" / ") + minutesText(s, "max_age_seconds");
    },
    {{"default", vorn::text::Compare::Flag, followsDefault},
     {"profile", vorn::text::Compare::Fold, {}, [](const Json& kept) { return !byDefault(kept); }},
     {"quiet_seconds", vorn::text::Compare::Number, {}, {}, nullptr, QStringLiteral("its upload timing's quiet time"),
      [](const Json& s) { return secondsText(s, "quiet_seconds"); }},
     {"idle_seconds", vorn::text::Compare::Number, {}, {}, nullptr, QStringLiteral("its upload timing's idle time"),
      [](const Json& s) { return secondsText(s, "idle_seconds"); }},
     {"max_age_seconds", vorn::text::Compare::Number, {}, {}, nullptr, QStringLiteral("its upload timing's max age"),
      [](const Json& s) { return minutesText(s, "max_age_seconds"); },
      [](const Json& s) { return secondsText(s, "max_age_seconds"); }}},
    // "default" names whichever profile is the default: the save sets that
    // the volume follows it, not which one it is.
    [](const Json& params) {
      Json s = params;
      const bool follows = str(params, "profile") == QLatin1String("default");
      if (follows) s.erase("profile");
      s["default"] = follows;
      return s;
    }};

}  // namespace

const DrawnSetting& writebackSetting() { return kWriteback; }

WritebackRow::WritebackRow(AppState& st, QWidget* parent) : SettingRow(st, kWriteback, parent) {
  QHBoxLayout* header = panelHeader(content(), QStringLiteral("Upload timing"));
  save_ = new Button(QStringLiteral("Save"), SecondaryButtonStyle{28, false}, this);
  header->addWidget(save_);
  picker_ = new WritebackPicker(false, this);
  content()->addWidget(picker_);
  summary_ = wrappedLabel(QString(), 11, QFont::Normal, Theme::muted, false, this);
  warning_ = wrappedLabel(QString(), 12, QFont::Normal, Theme::warn, false, this);
  content()->addWidget(summary_);
  content()->addWidget(warning_);
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  finish();
}

void WritebackRow::setInputs(std::int64_t id, const Json& volume) {
  if (take(id, volume)) {
    // Nothing of the last volume's timing stays to be shown or saved here.
    const WritebackChoice fresh;
    picker_->setProfile(fresh.profile);
    picker_->setFigures(fresh.quiet, fresh.idle, fresh.maxAgeMin);
  }
  load();
  redraw();
}

void WritebackRow::load() {
  if (!unread(writebackSavedKey(id_, volume_))) return;
  read([this] {
    const WritebackChoice c = loadedWriteback(details_);
    picker_->setProfile(c.profile);
    picker_->setFigures(c.quiet, c.idle, c.maxAgeMin);
  });
}

void WritebackRow::took() {
  const WritebackChoice c = loadedWriteback(details_);
  picker_->setProfile(c.profile);
  picker_->setFigures(c.quiet, c.idle, c.maxAgeMin);
}

void WritebackRow::save() {
  const Json params = writebackSetParams(
      id_, WritebackChoice{picker_->profile(), picker_->quiet(), picker_->idle(), picker_->maxAgeMin()});
  act(QStringLiteral("Save the upload timing"), "volumes.writeback.set", params, 60, QString(),
      [this](const Json& reply) {
        details_ = asObject(reply);
        note_ = str(details_, "applies");
      },
      true, true);
}

void WritebackRow::redraw() {
  // The picker waits with Save while an action runs (as the compression's).
  picker_->setEnabled(!st_.busy());
  save_->setEnabled(!st_.busy());
  const bool has = !details_.empty();
  summary_->setVisible(has);
  summary_->setText(has ? writebackSummary(details_) : QString());
  const auto warn = has ? writebackWarning(details_) : std::nullopt;
  warning_->setVisible(warn.has_value());
  warning_->setText(warn.value_or(QString()));
  SettingRow::redraw();
}

}  // namespace vornvale
