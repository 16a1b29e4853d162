/*
 * Draws the volume card's compression, upload timing and space reclaim rows, plus two plain lines
 * for writeback and dedup figures, and sends the rows' changes to the service. A row's setInputs
 * takes the volume, loads the setting when its saved key is new, and redraws. Replies come back
 * through the shared read and act, which check that the row still shows the volume they were sent
 * for before details_ and note_ change. The redraw methods write the labels and buttons from that
 * state and from busy, so a change to it needs a redraw after it. They leave the pickers alone,
 * since those hold the user's unsaved choice.
 */
#include "desktop/macos/volumes/SettingsRows.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "desktop/macos/volumes/Pickers.hpp"
#include "desktop/macos/volumes/SettingsRules.hpp"

namespace vornvale {

namespace {

QLabel* wrapped(int px, Rgb color, QWidget* parent) {
  QLabel* l = makeLabel(QString(), px, QFont::Normal, color, false, parent);
  l->setWordWrap(true);
  return l;
}

// Text runs of one label, some in semibold; the texts are escaped, so what
// the service sends is never read as markup.
QString runs(std::initializer_list<std::pair<QString, bool>> parts) {
  // Only the span tags added here reach the label as markup: a "<" inside a text is turned into
  // its entity first, so the label has to be a rich text one to show it as "<" again.
  QString html;
  for (const auto& [text, bold] : parts) {
    const QString t = text.toHtmlEscaped();
    html += bold ? QStringLiteral("<span style=\"font-weight:600\">") + t + QStringLiteral("</span>") : t;
  }
  return html;
}

QLabel* richLabel(int px, Rgb color, QWidget* parent) {
  QLabel* l = wrapped(px, color, parent);
  // Set outright, not left to Qt's guess: a line without a semibold run holds no tag, could be
  // taken for plain text, and would then show its escaped characters as entities.
  l->setTextFormat(Qt::RichText);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  return l;
}

void showNote(QLabel* label, const std::optional<QString>& note) {
  // Whether there is a note decides if the label shows, not whether its text is empty. Without one
  // the old text is cleared too, and the hidden label takes no room in the row.
  label->setText(note.value_or(QString()));
  label->setVisible(note.has_value());
}

}  // namespace

// ---- WritebackLine -------------------------------------------------------

WritebackLine::WritebackLine(QWidget* parent) : QWidget(parent) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  text_ = wrapped(12, Theme::muted, this);
  l->addWidget(text_);
}

void WritebackLine::set(const Json& wb) {
  const auto t = writebackLineText(wb);
  text_->setText(t.value_or(QString()));
  // With no text to show, the whole widget hides, so the layout around it closes the gap.
  setVisible(t.has_value());
}

// ---- DedupLine -----------------------------------------------------------

DedupLine::DedupLine(QWidget* parent) : Panel(3, parent) {
  first_ = richLabel(13, Theme::heading, this);
  second_ = wrapped(11, Theme::muted, this);
  content()->addWidget(first_);
  content()->addWidget(second_);
}

void DedupLine::set(const Json& dedup, bool loaded) {
  const DedupTexts t = dedupTexts(dedup, loaded);
  // The four runs make one sentence in one label, so they wrap together; the lead and the overall
  // figure stand out in semibold. With no dedup figures the line takes the plain text colour
  // instead of the heading's.
  first_->setText(runs({{t.lead, true}, {t.ratios, false}, {t.overall, true}, {t.sizes, false}}));
  setLabelColor(first_, qcolor(dedup.empty() ? Theme::text : Theme::heading));
  second_->setText(t.explain);
  second_->setVisible(!t.explain.isEmpty());
}

// ---- SettingRow ------------------------------------------------------------

SettingRow::SettingRow(AppState& st, QWidget* parent) : Panel(6, parent), st_(st) {}

// Has to be the last call of a derived row's constructor. The note lands under what that
// constructor has added so far, and redraw is virtual: called from there it runs the derived row's
// version, which uses all of its widgets.
void SettingRow::finish() {
  noteLabel_ = wrapped(11, Theme::muted, this);
  content()->addWidget(noteLabel_);
  st_.onChange(this, {AppState::Field::busy}, [this] { redraw(); });
  redraw();
}

bool SettingRow::take(std::int64_t id, const Json& volume) {
  // A change of volume drops the last one's setting and note at once, before any reply for the new
  // one. loadedKey_ stays as it is, so the keys given to unread must differ between volumes.
  const bool other = id != id_;
  if (other) {
    details_ = Json::object();
    note_.reset();
  }
  id_ = id;
  // Replaced for the same volume too, since its saved setting may have changed while its id did
  // not; the rows build their keys and parameters from it.
  volume_ = volume;
  return other;
}

bool SettingRow::unread(const QString& key) {
  if (key == loadedKey_) return false;
  // Kept before the reading is sent, not when it answers, so redraws of the card while it runs do
  // not send the same reading again.
  loadedKey_ = key;
  return true;
}

void SettingRow::read(const char* method, std::function<void()> loaded) {
  // The id as it is when the reading is sent. If the row shows volume 3 now and volume 5 when the
  // answer comes, 3 no longer matches id_ and the answer is dropped.
  const std::int64_t id = id_;
  QPointer<SettingRow> self(this);
  st_.call(method, Json{{"volume_id", id}}, 30, this, [self, id, loaded = std::move(loaded)](RPCResult r) {
    // The pointer is checked before id_ is read through it, as the row may be gone by then. A
    // failed reading leaves details_, the note and the controls as they were.
    if (!r || !self || self->id_ != id) return;
    self->details_ = asObject(*r);
    // Runs between the two steps on purpose: the callback fills controls from the new details_,
    // and the redraw then draws the result.
    if (loaded) loaded();
    self->redraw();
  });
}

void SettingRow::act(const char* method, const Json& params, double timeout, const QString& notice,
                     std::function<void(const Json& reply)> done, bool refresh) {
  const std::int64_t id = id_;
  QPointer<SettingRow> self(this);
  QPointer<AppState> st(&st_);
  // Busy is set before the call goes and cleared on both ways out of the reply; a path that
  // returned without clearing it would leave the rows' buttons disabled.
  st_.setBusy(true);
  st_.call(method, params, timeout, &st_, [self, st, id, notice, done = std::move(done), refresh](RPCResult r) {
    if (!r) {
      // On failure `done` is not run and no refresh follows, so the row keeps the setting and the
      // note it had, and the user's choice stays in the picker.
      st->show(r.error().description());
      st->setBusy(false);
      return;
    }
    // The notice and the busy flag belong to the app, not to the row, so they are handled even
    // when the row has gone or shows another volume by now.
    if (!notice.isEmpty()) st->show(notice);
    st->setBusy(false);
    if (self && self->id_ == id) {
      // May change details_ and note_, so the redraw comes after it. The check above also lets
      // callers capture the row's `this` in `done`: it is not run once the row is gone.
      done(*r);
      self->redraw();
    }
    if (refresh) st->refresh();
  });
}

// The shared part of a redraw, though the method is pure virtual: each derived redraw ends by
// calling it, or a changed note would not appear.
void SettingRow::redraw() { showNote(noteLabel_, note_); }

// ---- CompressionRow ------------------------------------------------------

CompressionRow::CompressionRow(AppState& st, QWidget* parent) : SettingRow(st, parent) {
  QHBoxLayout* header = panelHeader(content(), QStringLiteral("Upload compression"));
  save_ = new Button(QStringLiteral("Save"), SecondaryButtonStyle{28, false}, this);
  header->addWidget(save_);
  picker_ = new CompressionPicker(this);
  content()->addWidget(picker_);
  auto* line = new QHBoxLayout;
  line->setSpacing(10);
  appliance_ = wrapped(12, Theme::warn, this);
  line->addWidget(appliance_, 1);
  restart_ = new Button(QStringLiteral("Restart appliance"), SecondaryButtonStyle{28, false}, this);
  line->addWidget(restart_);
  content()->addLayout(line);
  savings_ = richLabel(13, Theme::heading, this);
  content()->addWidget(savings_);
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  connect(restart_, &QPushButton::clicked, this, [this] { restart(); });
  finish();
}

void CompressionRow::setInputs(std::int64_t id, const Json& volume, const Json& stats, bool loaded) {
  // Goes first: load builds its key from the id and volume stored here, and would otherwise look
  // at the last volume's.
  take(id, volume);
  stats_ = stats;
  loaded_ = loaded;
  load();
  redraw();
}

void CompressionRow::load() {
  if (!unread(compressionSavedKey(id_, volume_))) return;
  // The picker is filled at once from the volume itself, not from the reading that fetch starts;
  // that reading serves the appliance line.
  const CompressionSetting s = loadedCompression(volume_);
  picker_->setAlg(s.alg);
  picker_->setLevel(s.level);
  fetch();
}

// Given no callback, so a reading taken again after a restart updates what is drawn and leaves the
// picker's choice alone.
void CompressionRow::fetch() { read("volumes.compression"); }

void CompressionRow::save() {
  act("volumes.compression.set", compressionSetParams(id_, picker_->alg(), picker_->level()), 60, QString(),
      [this](const Json& reply) {
        // Stored before the note is made, since the note is worked out from the saved setting.
        details_ = asObject(reply);
        note_ = compressionNote(details_);
      });
}

void CompressionRow::restart() {
  const std::int64_t id = id_;
  const Json params = {{"container", str(asObject(findMember(volume_, "appliance")), "container").toStdString()},
                       {"volume_id", id},
                       {"name", str(volume_, "name").toStdString()}};
  act("appliance.restart", params, 3900, QStringLiteral("appliance restarted with the new compression"),
      [this, id](const Json&) {
        // The note told of the save made before the restart, so it goes once the restart has
        // succeeded.
        note_.reset();
        // The appliance reports the new setting once it is up again.
        QPointer<CompressionRow> self(this);
        st_.scheduler().later(3.0, this, [self, id] {
          // The user may have moved to another volume during the delay; fetch would then read that
          // one, as it uses the current id_.
          if (self && self->id_ == id) self->fetch();
        });
      },
      false);
}

void CompressionRow::redraw() {
  const bool busy = st_.busy();
  save_->setEnabled(!busy);
  restart_->setEnabled(!busy);
  const ApplianceLine line = compressionApplianceLine(details_);
  appliance_->setVisible(line.kind != ApplianceLine::Kind::none);
  appliance_->setText(line.text);
  appliance_->setFont(themeFont(line.kind == ApplianceLine::Kind::restart ? 12 : 11));
  setLabelColor(appliance_, qcolor(line.kind == ApplianceLine::Kind::restart ? Theme::warn : Theme::muted));
  const QString container = str(asObject(findMember(volume_, "appliance")), "container");
  // The restart call names the container, so the button needs one as well as a setting that waits
  // for a restart.
  restart_->setVisible(line.kind == ApplianceLine::Kind::restart && !container.isEmpty());
  const auto savings = vornvale::savingsLine(stats_, loaded_);
  savings_->setVisible(savings.has_value());
  if (savings) {
    savings_->setText(runs({{savings->bold, true}, {savings->rest, false}}));
    // A measured saving is drawn larger and in the heading colour, one that is not measured small
    // and muted, so the two are not taken for each other.
    savings_->setFont(themeFont(savings->measured ? 13 : 11));
    setLabelColor(savings_, qcolor(savings->measured ? Theme::heading : Theme::muted));
  }
  SettingRow::redraw();
}

// ---- WritebackRow --------------------------------------------------------

WritebackRow::WritebackRow(AppState& st, QWidget* parent) : SettingRow(st, parent) {
  QHBoxLayout* header = panelHeader(content(), QStringLiteral("Upload timing"));
  save_ = new Button(QStringLiteral("Save"), SecondaryButtonStyle{28, false}, this);
  header->addWidget(save_);
  picker_ = new WritebackPicker(false, this);
  content()->addWidget(picker_);
  summary_ = wrapped(11, Theme::muted, this);
  warning_ = wrapped(12, Theme::warn, this);
  content()->addWidget(summary_);
  content()->addWidget(warning_);
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  finish();
}

void WritebackRow::setInputs(std::int64_t id, const Json& volume) {
  if (take(id, volume)) {
    // Nothing of the last volume's timing stays to be shown or saved here.
    const WritebackChoice fresh;
    // The reading that load starts answers later, or fails; until it answers, Save would send
    // whatever the picker holds.
    picker_->setProfile(fresh.profile);
    picker_->setFigures(fresh.quiet, fresh.idle, fresh.maxAgeMin);
  }
  load();
  redraw();
}

void WritebackRow::load() {
  if (!unread(writebackSavedKey(id_, volume_))) return;
  // Unlike compression, the picker is filled from the reply, so it changes only when the reading
  // succeeds. The callback may use `this` because read checks that the row still exists before
  // calling it.
  read("volumes.writeback", [this] {
    const WritebackChoice c = loadedWriteback(details_);
    picker_->setProfile(c.profile);
    picker_->setFigures(c.quiet, c.idle, c.maxAgeMin);
  });
}

void WritebackRow::save() {
  const Json params = writebackSetParams(
      id_, WritebackChoice{picker_->profile(), picker_->quiet(), picker_->idle(), picker_->maxAgeMin()});
  // Sends what the picker holds at the click. The reply then becomes details_, from which the
  // summary and the warning are drawn.
  act("volumes.writeback.set", params, 60, QString(), [this](const Json& reply) {
    details_ = asObject(reply);
    note_ = str(details_, "applies");
  });
}

void WritebackRow::redraw() {
  save_->setEnabled(!st_.busy());
  const bool has = !details_.empty();
  summary_->setVisible(has);
  summary_->setText(has ? writebackSummary(details_) : QString());
  const auto warn = has ? writebackWarning(details_) : std::nullopt;
  warning_->setVisible(warn.has_value());
  warning_->setText(warn.value_or(QString()));
  SettingRow::redraw();
}

// ---- ReclaimRow ------------------------------------------------------------

ReclaimRow::ReclaimRow(AppState& st, QWidget* parent) : SettingRow(st, parent) {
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
  status_ = wrapped(11, Theme::muted, body_);
  warning_ = wrapped(12, Theme::warn, body_);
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
  limits_->setVisible(false);
  bl->addWidget(status_);
  bl->addWidget(warning_);
  bl->addWidget(limitsToggle_, 0, Qt::AlignLeft);
  bl->addWidget(limits_);
  content()->addWidget(body_);
  connect(now_, &QPushButton::clicked, this, [this] { now(); });
  connect(switch_, &QPushButton::clicked, this, [this] { toggle(); });
  // The toggle alone opens and closes the limits; redraw only replaces the lines inside, so an
  // open list stays open.
  connect(limitsToggle_, &QToolButton::toggled, this, [this](bool open) {
    limitsToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    limits_->setVisible(open);
  });
  finish();
}

bool ReclaimRow::iscsi() const { return str(volume_, "presentation_type") == QLatin1String("iscsi"); }

void ReclaimRow::setInputs(std::int64_t id, const Json& volume) {
  take(id, volume);
  load();
  redraw();
}

void ReclaimRow::load() {
  // No callback: this row has no picker to fill, and redraw takes all it shows of the setting from
  // details_.
  if (unread(reclaimSavedKey(id_, volume_))) read("volumes.reclaim");
}

void ReclaimRow::toggle() {
  act("volumes.reclaim.set", Json{{"volume_id", id_}, {"enabled", !reclaimEnabled(details_)}}, 60, QString(),
      [this](const Json& reply) {
        details_ = asObject(reply);
        note_ = str(details_, "applies");
      });
}

void ReclaimRow::now() {
  act("volumes.reclaim.now", Json{{"volume_id", id_}}, 600, QStringLiteral("freed space handed back"),
      [this](const Json& reply) {
        note_ = reclaimNowNote(reply);
        // The saved setting has not changed, so its key would count as loaded already; emptying
        // the kept key makes load read again. The note set above stays, since read does not touch
        // it.
        loadedKey_.clear();
        load();
      });
}

void ReclaimRow::redraw() {
  const bool busy = st_.busy();
  const bool on = reclaimEnabled(details_);
  now_->setVisible(!iscsi());
  now_->setEnabled(!busy);
  switch_->setEnabled(!busy);
  switch_->setText(on ? QStringLiteral("Switch off") : QStringLiteral("Switch on"));
  switch_->setToolTip(on ? QStringLiteral("Stop handing freed space back")
                         : QStringLiteral("Hand freed space back to the store"));
  // The two captions differ in width, so the layout is asked to measure the button again.
  switch_->updateGeometry();
  // Hides the status, the warning and the limits together until there is a setting to show; the
  // header's buttons are outside this widget.
  body_->setVisible(!details_.empty());
  status_->setText(reclaimStatus(details_, iscsi()));
  const auto warn = reclaimWarning(details_);
  warning_->setVisible(warn.has_value());
  warning_->setText(warn.value_or(QString()));
  auto* ll = static_cast<QVBoxLayout*>(limits_->layout());
  // The lines are built anew on each redraw, so the old ones have to go first or the list would
  // grow every time busy changes.
  clearLayout(ll);
  for (const QString& line : reclaimLimits(details_)) {
    QLabel* l = wrapped(11, Theme::muted, limits_);
    l->setText(line);
    ll->addWidget(l);
  }
  SettingRow::redraw();
}

}  // namespace vornvale
