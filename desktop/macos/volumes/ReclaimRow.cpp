/*
 * Shows a volume's space reclaim setting, switches it on or off and starts a reclaim at once. The
 * DrawnSetting at the top tells the shared setting code how to read, word and compare the setting,
 * while ReclaimRow adds the widgets and the two calls. setInputs takes the volume, loads its
 * setting if that is still unread and redraws. Replies land in details_ and note_, and redraw
 * derives the texts, the visibility and the button states from details_, the volume and whether
 * the state is busy.
 */
#include "desktop/macos/volumes/ReclaimRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "cli/internal/text/compare.hpp"
#include "cli/internal/text/json.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/volumes/SettingsRules.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

// On or off as the switch reads it (on when not said); a value it cannot
// read is unknown, the same only as itself.
Json reclaimOn(const Json& d) { return switchMember(d, "enabled", vorn::text::reclaimEnabled); }

// Whether it is the service's default, as the status reads it (" (the
// default)"): the JSON value true.
Json reclaimDefault(const Json& d) {
  // A missing or unreadable "default" counts as false, so leaving it out and sending false compare
  // as the same.
  return vorn::text::flag(d, "default", vorn::text::Spellings::Boolean).value_or(false);
}

// The switch and whether it is the default: both are shown.
const DrawnSetting kReclaim{"volumes.reclaim", QStringLiteral("its space reclaim"),
                            [](const Json& s) {
                              // With enabled and default both true the label is "on (the
                              // default)"; with an enabled value that cannot be read it starts
                              // with "unknown" instead of guessing a side.
                              QString t = switchText(s, vorn::text::reclaimEnabled, QStringLiteral("on"),
                                                     QStringLiteral("off"));
                              if (reclaimDefault(s) == Json(true)) t += QStringLiteral(" (the default)");
                              return t;
                            },
                            {{"enabled", vorn::text::Compare::Flag, reclaimOn},
                             {"default", vorn::text::Compare::Flag, reclaimDefault}}};

}  // namespace

const DrawnSetting& reclaimSetting() { return kReclaim; }

ReclaimRow::ReclaimRow(AppState& st, QWidget* parent) : SettingRow(st, kReclaim, parent) {
  QHBoxLayout* header = panelHeader(content(), QStringLiteral("Space reclaim"));
  now_ = new Button(QStringLiteral("Reclaim now"), SecondaryButtonStyle{28, false}, this);
  now_->setToolTip(
      QStringLiteral("Trim the volume's filesystem now: every wholly free 4 MiB block becomes a delete at the next upload"));
  switch_ = new Button(QStringLiteral("Switch off"), SecondaryButtonStyle{28, false}, this);
  header->addWidget(now_);
  header->addWidget(switch_);
  body_ = new QWidget(this);
  auto* bl = new QVBoxLayout(body_);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->setSpacing(6);
  status_ = wrappedLabel(QString(), 11, QFont::Normal, Theme::muted, false, body_);
  warning_ = wrappedLabel(QString(), 12, QFont::Normal, Theme::warn, false, body_);
  limitsToggle_ = new QToolButton(body_);
  limitsToggle_->setText(QStringLiteral("Limits"));
  limitsToggle_->setCheckable(true);
  limitsToggle_->setChecked(false);
  limitsToggle_->setArrowType(Qt::RightArrow);
  limitsToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  limitsToggle_->setAutoRaise(true);
  limitsToggle_->setFont(themeFont(11));
  limits_ = new QWidget(body_);
  auto* ll = new QVBoxLayout(limits_);
  ll->setContentsMargins(16, 0, 0, 0);
  ll->setSpacing(3);
  // Starts hidden to match the unchecked toggle and its right arrow. From here on only the toggled
  // handler changes the visibility, so the two stay in step.
  limits_->setVisible(false);
  bl->addWidget(status_);
  bl->addWidget(warning_);
  bl->addWidget(limitsToggle_, 0, Qt::AlignLeft);
  bl->addWidget(limits_);
  content()->addWidget(body_);
  connect(now_, &QPushButton::clicked, this, [this] { now(); });
  connect(switch_, &QPushButton::clicked, this, [this] { toggle(); });
  connect(limitsToggle_, &QToolButton::toggled, this, [this](bool open) {
    limitsToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    limits_->setVisible(open);
  });
  finish();
}

// Reads volume_, so the answer is about the volume last given through setInputs.
bool ReclaimRow::iscsi() const { return str(volume_, "presentation_type") == QLatin1String("iscsi"); }

void ReclaimRow::setInputs(std::int64_t id, const Json& volume) {
  // The volume has to be taken first: load builds its key from id_ and volume_, and redraw asks
  // iscsi(), which reads volume_ too.
  take(id, volume);
  load();
  redraw();
}

void ReclaimRow::load() {
  // The key is made from the volume's id and record, so calling this again for a key already read
  // sends no further request.
  if (unread(reclaimSavedKey(id_, volume_))) read();
}

void ReclaimRow::toggle() {
  // Sends the opposite of what is shown, by the same reading redraw uses for the button's text: a
  // setting that is on sends enabled false, and one that is off or unknown sends true, matching
  // "Switch on".
  act(QStringLiteral("Switch space reclaim"), "volumes.reclaim.set", Json{{"volume_id", id_}, {"enabled", !vorn::text::reclaimEnabled(details_).value_or(false)}}, 60, QString(),
      [this](const Json& reply) {
        // The reply replaces the whole record, so the next redraw works from the service's answer
        // and not from the value asked for. The note is taken from its "applies" text.
        details_ = asObject(reply);
        note_ = str(details_, "applies");
      },
      true, true);
}

void ReclaimRow::now() {
  act(QStringLiteral("Reclaim now"), "volumes.reclaim.now", Json{{"volume_id", id_}}, 600, QStringLiteral("freed space handed back"),
      [this](const Json& reply) {
        note_ = reclaimNowNote(reply);
        // The reply here is used only for the note, not as a reading of the setting. Forgetting
        // the loaded key makes load treat the setting as unread, so the status is fetched again
        // after the reclaim.
        loadedKey_.clear();
        load();
      });
}

void ReclaimRow::redraw() {
  const bool busy = st_.busy();
  // An unknown setting offers to switch it on, as an unknown is never on.
  const bool on = vorn::text::reclaimEnabled(details_).value_or(false);
  // Reclaiming now is not offered for an iSCSI volume; the switch stays available for it.
  now_->setVisible(!iscsi());
  now_->setEnabled(!busy);
  switch_->setEnabled(!busy);
  switch_->setText(on ? QStringLiteral("Switch off") : QStringLiteral("Switch on"));
  switch_->setToolTip(on ? QStringLiteral("Stop handing freed space back")
                         : QStringLiteral("Hand freed space back to the store"));
  // The two texts differ in length, so the header's layout is told to ask for the button's size
  // again.
  switch_->updateGeometry();
  // Until a reading has arrived there is nothing to describe, so the status, warning and limits
  // stay hidden together and only the header shows.
  body_->setVisible(!details_.empty());
  status_->setText(reclaimStatus(details_, iscsi()));
  const auto warn = reclaimWarning(details_);
  warning_->setVisible(warn.has_value());
  // Without a warning the label is emptied as well as hidden, so an earlier volume's text does not
  // linger in it.
  warning_->setText(warn.value_or(QString()));
  auto* ll = static_cast<QVBoxLayout*>(limits_->layout());
  // The lines are rebuilt on each redraw, or they would pile up. Only the contents of limits_
  // change, so a list the user has opened stays open.
  clearLayout(ll);
  for (const QString& line : reclaimLimits(details_)) {
    QLabel* l = wrappedLabel(QString(), 11, QFont::Normal, Theme::muted, false, limits_);
    l->setText(line);
    ll->addWidget(l);
  }
  SettingRow::redraw();
}

}  // namespace vornvale
