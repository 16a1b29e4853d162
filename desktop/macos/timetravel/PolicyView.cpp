#include "desktop/macos/timetravel/PolicyView.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "desktop/macos/Target.hpp"
#include "desktop/macos/Theme.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/components/Page.hpp"
#include "desktop/macos/components/Shapes.hpp"
#include "desktop/macos/timetravel/PlanCard.hpp"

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
  for (const Json& v : st_.volumes()) addNameItem(picker_, str(v, "name"), QVariant::fromValue<qlonglong>(num(v, "id")));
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
  return v && loadedFor_ == num(*v, "id") && values_ != saved_;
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

void PolicyView::load(std::function<void()> done) {
  auto v = volume();
  if (!v) {
    if (done) done();
    return;
  }
  QPointer<PolicyView> self(this);
  const QString what = QStringLiteral("the history policy of ") + str(*v, "name");
  const std::int64_t id = num(*v, "id");
  // Until the policy reads back, what is shown may not be the volume's
  // policy as it stands: nothing can be saved over it.
  const std::uint64_t load = ++loads_;
  loadedFor_.reset();
  redraw();
  st_.call("history.show", Json{{"volume_id", id}}, 60, this, [self, what, id, load, done](RPCResult r) {
    if (self->loads_ != load) {
      if (done) done();
      return;
    }
    QString failed;
    if (r) {
      const Json reply = r->is_object() ? *r : Json::object();
      if (auto p = parsePolicy(str(reply, "output"))) {
        self->values_ = *p;
        self->saved_ = *p;
        self->loadedFor_ = id;
        self->redraw();
      } else {
        failed = QStringLiteral("the agent's answer is not a policy");
      }
    } else {
      failed = r.error().description();
    }
    self->failure_->setNotice(failed.isEmpty() ? QString() : AppState::failureNotice(what, failed, false));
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
  // What is marked saved is exactly what was sent, taken at the click, and
  // only while the policy it replaces is still the one shown.
  const Policy sent = values_;
  const std::int64_t id = num(*v, "id");
  const std::uint64_t load = loads_;
  QPointer<PolicyView> self(this);
  const bool acted = vornvale::actOn(st_, vornvale::chooseVolume(st_, *v), [&](const Target& t) {
    st_.act("history.set", Json{{"volume_id", t.id}, {"policy", policyText(sent).toStdString()}}, 120,
            QStringLiteral("policy saved"), [self, sent, id, load, done](const RPCResult& r) {
              if (r && self && self->loads_ == load && self->loadedFor_ == id) {
                self->saved_ = sent;
                self->redraw();
              }
              if (done) done();
            });
  });
  if (!acted && done) done();
}

void PolicyView::pin(std::function<void()> done) {
  auto v = volume();
  if (!v) {
    if (volume_.held()) st_.show(volume_.goneNotice(st_.volumes()) + QStringLiteral("; nothing was changed"));
    if (done) done();
    return;
  }
  const QString now = formatEnv().now().toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
  const bool acted = vornvale::actOn(st_, vornvale::chooseVolume(st_, *v), [&](const Target& t) {
    st_.act("volumes.snapshots",
            Json{{"volume_id", t.id}, {"label", (QStringLiteral("pinned ") + shortDate(now)).toStdString()}}, 300,
            QStringLiteral("pinned"), [done](const RPCResult&) {
              if (done) done();
            });
  });
  if (!acted && done) done();
}

}  // namespace vornvale
