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
  QString html;
  for (const auto& [text, bold] : parts) {
    const QString t = text.toHtmlEscaped();
    html += bold ? QStringLiteral("<span style=\"font-weight:600\">") + t + QStringLiteral("</span>") : t;
  }
  return html;
}

QLabel* richLabel(int px, Rgb color, QWidget* parent) {
  QLabel* l = wrapped(px, color, parent);
  l->setTextFormat(Qt::RichText);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  return l;
}

void showNote(QLabel* label, const std::optional<QString>& note) {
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
  first_->setText(runs({{t.lead, true}, {t.ratios, false}, {t.overall, true}, {t.sizes, false}}));
  setLabelColor(first_, qcolor(dedup.empty() ? Theme::text : Theme::heading));
  second_->setText(t.explain);
  second_->setVisible(!t.explain.isEmpty());
}

// ---- CompressionRow ------------------------------------------------------

CompressionRow::CompressionRow(AppState& st, QWidget* parent) : Panel(6, parent), st_(st) {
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
  noteLabel_ = wrapped(11, Theme::muted, this);
  content()->addWidget(noteLabel_);
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  connect(restart_, &QPushButton::clicked, this, [this] { restart(); });
  st_.onChange(this, {AppState::Field::busy}, [this] { redraw(); });
  redraw();
}

void CompressionRow::setInputs(std::int64_t id, const Json& volume, const Json& stats, bool loaded) {
  if (id != id_) {
    details_ = Json::object();
    note_.reset();
  }
  id_ = id;
  volume_ = volume;
  stats_ = stats;
  loaded_ = loaded;
  load();
  redraw();
}

void CompressionRow::load() {
  const QString key = compressionSavedKey(id_, volume_);
  if (key == loadedKey_) return;
  loadedKey_ = key;
  const CompressionSetting s = loadedCompression(volume_);
  picker_->setAlg(s.alg);
  picker_->setLevel(s.level);
  fetch();
}

void CompressionRow::fetch() {
  const std::int64_t id = id_;
  QPointer<CompressionRow> self(this);
  st_.call("volumes.compression", Json{{"volume_id", id}}, 30, this, [self, id](RPCResult r) {
    if (!r || !self || self->id_ != id) return;
    self->details_ = asObject(*r);
    self->redraw();
  });
}

void CompressionRow::save() {
  const std::int64_t id = id_;
  const Json params = compressionSetParams(id, picker_->alg(), picker_->level());
  QPointer<CompressionRow> self(this);
  QPointer<AppState> st(&st_);
  st_.setBusy(true);
  st_.call("volumes.compression.set", params, 60, &st_, [self, st, id](RPCResult r) {
    if (!r) {
      st->show(r.error().description());
      st->setBusy(false);
      return;
    }
    st->setBusy(false);
    if (self && self->id_ == id) {
      self->details_ = asObject(*r);
      self->note_ = compressionNote(self->details_);
      self->redraw();
    }
    st->refresh();
  });
}

void CompressionRow::restart() {
  const std::int64_t id = id_;
  const Json params = {{"container", str(asObject(findMember(volume_, "appliance")), "container").toStdString()},
                       {"volume_id", id},
                       {"name", str(volume_, "name").toStdString()}};
  QPointer<CompressionRow> self(this);
  QPointer<AppState> st(&st_);
  st_.setBusy(true);
  st_.call("appliance.restart", params, 3900, &st_, [self, st, id](RPCResult r) {
    if (!r) {
      st->show(r.error().description());
      st->setBusy(false);
      return;
    }
    st->show(QStringLiteral("appliance restarted with the new compression"));
    st->setBusy(false);
    if (!self || self->id_ != id) return;
    self->note_.reset();
    self->redraw();
    st->scheduler().later(3.0, self, [self, id] {
      if (self && self->id_ == id) self->fetch();
    });
  });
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
  restart_->setVisible(line.kind == ApplianceLine::Kind::restart && !container.isEmpty());
  const auto savings = vornvale::savingsLine(stats_, loaded_);
  savings_->setVisible(savings.has_value());
  if (savings) {
    savings_->setText(runs({{savings->bold, true}, {savings->rest, false}}));
    savings_->setFont(themeFont(savings->measured ? 13 : 11));
    setLabelColor(savings_, qcolor(savings->measured ? Theme::heading : Theme::muted));
  }
  showNote(noteLabel_, note_);
}

// ---- WritebackRow --------------------------------------------------------

WritebackRow::WritebackRow(AppState& st, QWidget* parent) : Panel(6, parent), st_(st) {
  QHBoxLayout* header = panelHeader(content(), QStringLiteral("Upload timing"));
  save_ = new Button(QStringLiteral("Save"), SecondaryButtonStyle{28, false}, this);
  header->addWidget(save_);
  picker_ = new WritebackPicker(false, this);
  content()->addWidget(picker_);
  summary_ = wrapped(11, Theme::muted, this);
  warning_ = wrapped(12, Theme::warn, this);
  noteLabel_ = wrapped(11, Theme::muted, this);
  content()->addWidget(summary_);
  content()->addWidget(warning_);
  content()->addWidget(noteLabel_);
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  st_.onChange(this, {AppState::Field::busy}, [this] { redraw(); });
  redraw();
}

void WritebackRow::setInputs(std::int64_t id, const Json& volume) {
  if (id != id_) {
    // Nothing of the last volume's timing stays to be shown or saved here.
    details_ = Json::object();
    note_.reset();
    const WritebackChoice fresh;
    picker_->setProfile(fresh.profile);
    picker_->setFigures(fresh.quiet, fresh.idle, fresh.maxAgeMin);
  }
  id_ = id;
  volume_ = volume;
  load();
  redraw();
}

void WritebackRow::load() {
  const QString key = writebackSavedKey(id_, volume_);
  if (key == loadedKey_) return;
  loadedKey_ = key;
  const std::int64_t id = id_;
  QPointer<WritebackRow> self(this);
  st_.call("volumes.writeback", Json{{"volume_id", id}}, 30, this, [self, id](RPCResult r) {
    if (!r || !self || self->id_ != id) return;
    self->details_ = asObject(*r);
    const WritebackChoice c = loadedWriteback(self->details_);
    self->picker_->setProfile(c.profile);
    self->picker_->setFigures(c.quiet, c.idle, c.maxAgeMin);
    self->redraw();
  });
}

void WritebackRow::save() {
  const std::int64_t id = id_;
  const Json params = writebackSetParams(
      id, WritebackChoice{picker_->profile(), picker_->quiet(), picker_->idle(), picker_->maxAgeMin()});
  QPointer<WritebackRow> self(this);
  QPointer<AppState> st(&st_);
  st_.setBusy(true);
  st_.call("volumes.writeback.set", params, 60, &st_, [self, st, id](RPCResult r) {
    if (!r) {
      st->show(r.error().description());
      st->setBusy(false);
      return;
    }
    st->setBusy(false);
    if (self && self->id_ == id) {
      self->details_ = asObject(*r);
      self->note_ = str(self->details_, "applies");
      self->redraw();
    }
    st->refresh();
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
  showNote(noteLabel_, note_);
}

// ---- ReclaimRow ------------------------------------------------------------

ReclaimRow::ReclaimRow(AppState& st, QWidget* parent) : Panel(6, parent), st_(st) {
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
  noteLabel_ = wrapped(11, Theme::muted, this);
  content()->addWidget(noteLabel_);
  connect(now_, &QPushButton::clicked, this, [this] { now(); });
  connect(switch_, &QPushButton::clicked, this, [this] { toggle(); });
  connect(limitsToggle_, &QToolButton::toggled, this, [this](bool open) {
    limitsToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    limits_->setVisible(open);
  });
  st_.onChange(this, {AppState::Field::busy}, [this] { redraw(); });
  redraw();
}

bool ReclaimRow::iscsi() const { return str(volume_, "presentation_type") == QLatin1String("iscsi"); }

void ReclaimRow::setInputs(std::int64_t id, const Json& volume) {
  if (id != id_) {
    details_ = Json::object();
    note_.reset();
  }
  id_ = id;
  volume_ = volume;
  load();
  redraw();
}

void ReclaimRow::load() {
  const QString key = reclaimSavedKey(id_, volume_);
  if (key == loadedKey_) return;
  loadedKey_ = key;
  const std::int64_t id = id_;
  QPointer<ReclaimRow> self(this);
  st_.call("volumes.reclaim", Json{{"volume_id", id}}, 30, this, [self, id](RPCResult r) {
    if (!r || !self || self->id_ != id) return;
    self->details_ = asObject(*r);
    self->redraw();
  });
}

void ReclaimRow::toggle() {
  const std::int64_t id = id_;
  const Json params = {{"volume_id", id}, {"enabled", !reclaimEnabled(details_)}};
  QPointer<ReclaimRow> self(this);
  QPointer<AppState> st(&st_);
  st_.setBusy(true);
  st_.call("volumes.reclaim.set", params, 60, &st_, [self, st, id](RPCResult r) {
    if (!r) {
      st->show(r.error().description());
      st->setBusy(false);
      return;
    }
    st->setBusy(false);
    if (self && self->id_ == id) {
      self->details_ = asObject(*r);
      self->note_ = str(self->details_, "applies");
      self->redraw();
    }
    st->refresh();
  });
}

void ReclaimRow::now() {
  const std::int64_t id = id_;
  QPointer<ReclaimRow> self(this);
  QPointer<AppState> st(&st_);
  st_.setBusy(true);
  st_.call("volumes.reclaim.now", Json{{"volume_id", id}}, 600, &st_, [self, st, id](RPCResult r) {
    if (!r) {
      st->show(r.error().description());
      st->setBusy(false);
      return;
    }
    st->show(QStringLiteral("freed space handed back"));
    st->setBusy(false);
    if (self && self->id_ == id) {
      self->note_ = reclaimNowNote(*r);
      self->loadedKey_.clear();
      self->load();
      self->redraw();
    }
    st->refresh();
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
  switch_->updateGeometry();
  body_->setVisible(!details_.empty());
  status_->setText(reclaimStatus(details_, iscsi()));
  const auto warn = reclaimWarning(details_);
  warning_->setVisible(warn.has_value());
  warning_->setText(warn.value_or(QString()));
  auto* ll = static_cast<QVBoxLayout*>(limits_->layout());
  clearLayout(ll);
  for (const QString& line : reclaimLimits(details_)) {
    QLabel* l = wrapped(11, Theme::muted, limits_);
    l->setText(line);
    ll->addWidget(l);
  }
  showNote(noteLabel_, note_);
}

}  // namespace vornvale
