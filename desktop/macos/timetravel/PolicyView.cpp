#include "desktop/macos/timetravel/PolicyView.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/components/Page.hpp"
#include "desktop/macos/components/Shapes.hpp"
#include "desktop/macos/timetravel/PlanCard.hpp"
#include "desktop/macos/core/FormatClock.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

PolicyView::PolicyView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("policy"));
  QVBoxLayout* col = scrollPage(this, QMargins(24, 24, 24, 24), 18);

  auto* head = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  titles->addWidget(makeLabel(QStringLiteral("History policy"), 26, QFont::Bold, Theme::heading));
  titles->addWidget(makeLabel(QStringLiteral("How long each second is kept."), 13, QFont::Normal, Theme::text));
  head->addLayout(titles);
  head->addStretch(1);
  picker_ = new QComboBox;
  picker_->setFixedWidth(220);
  head->addWidget(picker_, 0, Qt::AlignVCenter);
  col->addLayout(head);
  gone_ = makeLabel(QString(), 13, QFont::DemiBold, Theme::danger);
  gone_->setObjectName(QStringLiteral("goneNotice"));
  gone_->setWordWrap(true);
  gone_->hide();
  col->addWidget(gone_);
  // A policy that did not load says so: the tiers below are then not the
  // volume's.
  failure_ = new LoadFailure([this] { load(); });
  col->addWidget(failure_);

  auto* plans = new QHBoxLayout;
  plans->setSpacing(12);
  for (std::size_t i = 0; i < policyPlans().size(); ++i) {
    cards_[i] = new PlanCard(policyPlans()[i]);
    const Policy v = policyPlans()[i].values;
    cards_[i]->onClick = [this, v] { setValues(v); };
    plans->addWidget(cards_[i], 1);
  }
  col->addLayout(plans);

  auto* tierCard = new Card(false);
  tierCard->setObjectName(QStringLiteral("tierCard"));
  auto* th = new QHBoxLayout;
  th->addWidget(new SectionTitle(QStringLiteral("Keep a restore point\u2026"), false));
  th->addStretch(1);
  plan_ = makeLabel(QString(), 12, QFont::DemiBold, Theme::text);
  th->addWidget(plan_);
  tierCard->content()->addLayout(th);
  for (std::size_t i = 0; i < 6; ++i) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(new Dot(qcolor(Theme::tierColors[i]), 10), 0, Qt::AlignVCenter);
    QLabel* title = makeLabel(policyTiers()[i].title, 14, QFont::DemiBold, Theme::heading);
    title->setFixedWidth(130);
    row->addWidget(title, 0, Qt::AlignVCenter);
    row->addWidget(makeLabel(QStringLiteral("for"), 13, QFont::Normal, Theme::text), 0, Qt::AlignVCenter);
    tiers_[i] = new QComboBox;
    tiers_[i]->setFixedWidth(160);
    connect(tiers_[i], &QComboBox::activated, this, [this, i](int index) {
      setTier(i, tiers_[i]->itemData(index).toLongLong());
    });
    row->addWidget(tiers_[i], 0, Qt::AlignVCenter);
    row->addStretch(1);
    spans_[i] = makeLabel(QString(), 12, QFont::Normal, Theme::text, true);
    row->addWidget(spans_[i], 0, Qt::AlignVCenter);
    tierCard->content()->addLayout(row);
  }
  QLabel* note = makeLabel(QStringLiteral("The numbers are a ceiling. When space runs short, the oldest tiers shrink "
                                          "first; recent seconds are never thinned early."),
                           12, QFont::Normal, Theme::text);
  note->setWordWrap(true);
  tierCard->content()->addWidget(note);
  auto* buttons = new QHBoxLayout;
  reset_ = new Button(QStringLiteral("Reset to standard"), SecondaryButtonStyle{44, false});
  save_ = new Button(QStringLiteral("Save policy"), PrimaryButtonStyle{44});
  buttons->addWidget(reset_);
  buttons->addStretch(1);
  buttons->addWidget(save_);
  tierCard->content()->addLayout(buttons);
  col->addWidget(tierCard);

  auto* pinCard = new Card(false);
  pinCard->content()->addWidget(new SectionTitle(QStringLiteral("Pinned snapshots"), false));
  pinCard->content()->addWidget(makeLabel(QStringLiteral("A pinned point stays until you delete it, whatever the policy says."),
                                          12, QFont::Normal, Theme::text));
  auto* pinRow = new QHBoxLayout;
  pin_ = new Button(QStringLiteral("Pin this moment"), SecondaryButtonStyle{36, false});
  pinRow->addWidget(pin_);
  pinRow->addStretch(1);
  pinCard->content()->addLayout(pinRow);
  col->addWidget(pinCard);
  col->addStretch(1);

  connect(reset_, &QPushButton::clicked, this, [this] { setValues(standardPolicy()); });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  connect(pin_, &QPushButton::clicked, this, [this] { pin(); });
  connect(picker_, &QComboBox::activated, this, [this](int i) { chooseVolume(picker_->itemData(i).toLongLong()); });
  st_.onChange(this, {AppState::Field::volumes}, [this] { volumesChanged(); });
  // What is shown ages by the app's one rule.
  st_.onChange(this, {AppState::Field::loadErrors, AppState::Field::connected, AppState::Field::agentStalled},
               [this] { showNotice(); });
  followRefresh(this, st_, [this](std::function<void()> done) { reread(std::move(done)); });
  if (!st_.volumes().empty()) volume_.hold(st_.volumes().front());
  fillPicker();
  redraw();
  load();
}

std::optional<Json> PolicyView::volume() const { return volume_.in(st_.volumes()); }

// Another volume added or removed leaves the form as it is, unsaved edits
// included; only a form without a volume yet takes the first.
void PolicyView::volumesChanged() {
  const bool first = !volume_.held() && !st_.volumes().empty();
  if (first) volume_.hold(st_.volumes().front());
  volume_.follow(st_.volumes());
  fillPicker();
  redraw();
  if (first) load();
}

void PolicyView::fillPicker() {
  QSignalBlocker b(picker_);
  picker_->clear();
  for (const Json& v : st_.volumes()) addNameItem(picker_, str(v, "name"), QVariant::fromValue<qlonglong>(idOf(v, "id")));
  picker_->setCurrentIndex(volume_.id() ? picker_->findData(QVariant::fromValue<qlonglong>(*volume_.id())) : -1);
}

void PolicyView::chooseVolume(std::int64_t id) {
  const auto v = FormVolume::listed(st_.volumes(), id);
  if (!v) return;
  volume_.hold(*v);
  fillPicker();
  redraw();
  load();
}

void PolicyView::setValues(Policy v) {
  values_ = std::move(v);
  redraw();
}

void PolicyView::setTier(std::size_t tier, std::int64_t value) {
  if (tier >= values_.size()) return;
  values_[tier] = value;
  redraw();
}

// Only a policy read back from the volume can be edited and saved: before
// (or without) that, the tiers shown are not the volume's, and saving them
// would overwrite its policy with whatever was on screen.
bool PolicyView::canSave() const {
  const auto v = volume();
  return v && loadedFor_ == idOf(*v, "id") && values_ != saved_ && !saving_;
}

void PolicyView::redraw() {
  for (std::size_t i = 0; i < cards_.size(); ++i) cards_[i]->setSelected(policyPlans()[i].values == values_);
  plan_->setText(planName(values_));
  for (std::size_t i = 0; i < 6; ++i) {
    const std::int64_t v = i < values_.size() ? values_[i] : 0;
    QSignalBlocker b(tiers_[i]);
    tiers_[i]->clear();
    for (const auto& [value, label] : tierChoices(i, v)) tiers_[i]->addItem(label, QVariant::fromValue<qlonglong>(value));
    tiers_[i]->setCurrentIndex(tiers_[i]->findData(QVariant::fromValue<qlonglong>(v)));
    spans_[i]->setText(spanText(i, v));
  }
  save_->setEnabled(canSave());
  pin_->setEnabled(volume().has_value());
  const QString gone = volume_.goneNotice(st_.volumes());
  gone_->setText(gone);
  gone_->setVisible(!gone.isEmpty());
}

namespace {

// One reading of a volume's policy: the policy, or why there is none. The
// answer is handled while `receiver` lives (the state's own calls: always).
void readPolicy(AppState& st, QObject* receiver, std::int64_t id,
                std::function<void(std::optional<Policy>, QString failed)> done) {
  st.call("history.show", Json{{"volume_id", id}}, 60, receiver, [done = std::move(done)](RPCResult r) {
    if (!r) return done(std::nullopt, r.error().description());
    const Json reply = r->is_object() ? *r : Json::object();
    if (auto p = parsePolicy(str(reply, "output"))) return done(p, QString());
    done(std::nullopt, QStringLiteral("the agent's answer is not a policy"));
  });
}

// "Standard (720,24,7,4,6,1)".
QString policyShown(const Json& record) {
  const auto p = parsePolicy(str(record, "policy"));
  return p ? planName(*p) + QStringLiteral(" (") + policyText(*p) + QLatin1Char(')') : QStringLiteral("\u2014");
}

}  // namespace

void PolicyView::noteRead(const std::optional<Policy>& policy, const QString& failed) {
  if (policy) {
    read_ = policy;
    error_.reset();
  } else {
    error_ = failed;
  }
  st_.setLoadOutcome(AppState::List::policy, error_);
  showNotice();
}

// A policy that could not be read says so; one read longer ago than the
// app's rule of freshness allows says when it is from.
void PolicyView::showNotice() {
  const auto v = volume();
  QString notice;
  if (v) {
    const QString what = QStringLiteral("the history policy of ") + str(*v, "name");
    const bool shown = loadedFor_ == idOf(*v, "id");
    if (error_)
      notice = AppState::failureNotice(what, *error_, shown);
    else if (shown)
      notice = st_.loadNotice(AppState::List::policy, what);
  }
  failure_->setNotice(notice);
}

void PolicyView::load(std::function<void()> done) {
  auto v = volume();
  if (!v) {
    if (done) done();
    return;
  }
  const std::int64_t id = idOf(*v, "id");
  // Until the policy reads back, what is shown may not be the volume's
  // policy as it stands: nothing can be saved over it.
  const std::uint64_t load = ++loads_;
  loadedFor_.reset();
  read_.reset();
  redraw();
  readPolicy(st_, this, id, [this, id, load, done](std::optional<Policy> p, QString failed) {
    if (loads_ == load) {
      if (p) {
        values_ = *p;
        saved_ = *p;
        loadedFor_ = id;
      }
      noteRead(p, failed);
      redraw();
    }
    if (done) done();
  });
}

void PolicyView::reread(std::function<void()> done) {
  const auto v = volume();
  if (!v || loadedFor_ != idOf(*v, "id")) return load(std::move(done));
  const std::int64_t id = idOf(*v, "id");
  const std::uint64_t load = loads_;
  readPolicy(st_, this, id, [this, id, load, done](std::optional<Policy> p, QString failed) {
    if (loads_ == load && loadedFor_ == id) {
      noteRead(p, failed);
      if (p && (values_ == saved_ || values_ == *p)) {
        values_ = *p;
        saved_ = *p;
      }
      redraw();
    }
    if (done) done();
  });
}

void PolicyView::save(std::function<void()> done) {
  auto v = volume();
  if (!v || !canSave()) {
    if (!v && volume_.held()) st_.show(volume_.goneNotice(st_.volumes()) + QStringLiteral("; nothing was changed"));
    if (done) done();
    return;
  }
  // What is sent is the screen's policy at the click, and only over the
  // policy the edits started from: read again right before sending, it
  // must still be that one.
  const Policy sent = values_;
  const std::int64_t id = idOf(*v, "id");
  const QString name = str(*v, "name");
  const std::uint64_t load = loads_;
  QPointer<PolicyView> self(this);
  AppState* st = &st_;
  auto now = std::make_shared<std::optional<Policy>>();  // what the save's own reading found
  Chosen chosen = choose(
      QStringLiteral("policy"), Json{{"id", id}, {"policy", policyText(saved_).toStdString()}},
      [st, now, id] {
        if (!FormVolume::listed(st->volumes(), id) || !*now) return JsonList{};
        return JsonList{Json{{"id", id}, {"policy", policyText(**now).toStdString()}}};
      },
      "id", "");
  chosen.target.name = name + QStringLiteral("'s policy");
  chosen.gone = displayText(name) + QStringLiteral(" no longer exists; nothing was changed");
  chosen.depending("policy", QStringLiteral("it"), policyShown);
  chosen.reread = [st, self, now, id](std::function<void(std::optional<QString>)> checked) {
    readPolicy(*st, nullptr, id, [self, now, id, checked](std::optional<Policy> p, QString failed) {
      *now = p;
      if (self && self->loadedFor_ == id) self->noteRead(p, failed);
      checked(p ? std::nullopt : std::optional(failed));
    });
  };
  auto finish = [self, done] {
    if (self) {
      self->saving_ = false;
      self->redraw();
    }
    if (done) done();
  };
  saving_ = true;
  redraw();
  const bool acted = vornvale::actOn(
      st_, "Save policy", chosen,
      [st, self, sent, id, load, finish](const Target& t) {
        st->act("history.set", Json{{"volume_id", t.id}, {"policy", policyText(sent).toStdString()}}, 120,
                QStringLiteral("policy saved"), [self, sent, id, load, finish](const RPCResult& r) {
                  if (r && self && self->loads_ == load && self->loadedFor_ == id) {
                    self->saved_ = sent;
                    self->read_ = sent;
                  }
                  finish();
                });
      },
      // Not sent: the screen shows the policy as this save's own reading
      // found it; without one (it failed), the edits stay as they are.
      [self, now, id, load, finish] {
        if (self && self->loads_ == load && self->loadedFor_ == id && *now && **now != self->saved_) {
          self->values_ = **now;
          self->saved_ = **now;
        }
        finish();
      });
  if (!acted) finish();
}

void PolicyView::pin(std::function<void()> done) {
  auto v = volume();
  if (!v) {
    if (volume_.held()) st_.show(volume_.goneNotice(st_.volumes()) + QStringLiteral("; nothing was changed"));
    if (done) done();
    return;
  }
  const QString now = formatEnv().now().toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
  const bool acted = vornvale::actOn(st_, "Pin this moment", vornvale::chooseVolume(st_, *v), [&](const Target& t) {
    st_.act("volumes.snapshots",
            Json{{"volume_id", t.id}, {"label", (QStringLiteral("pinned ") + shortDate(now)).toStdString()}}, 300,
            QStringLiteral("pinned"), [done](const RPCResult&) {
              if (done) done();
            });
  });
  if (!acted && done) done();
}

}  // namespace vornvale
