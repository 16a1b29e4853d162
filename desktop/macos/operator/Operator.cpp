#include "desktop/macos/operator/Operator.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/macos/Dialogs.hpp"
#include "desktop/macos/operator/OpLists.hpp"

namespace vornvale {

namespace {

const Json kNoParams = Json::object();

QLabel* wrapped(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono = false) {
  QLabel* l = makeLabel(text, px, weight, color, mono);
  l->setWordWrap(true);
  return l;
}

// The two lines of a list row: a title that may be cut and a detail line.
QVBoxLayout* rowText(const QString& title, const QString& detail, int detailPx, bool mono) {
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  text->addWidget(new ElidedLabel(title, 14, QFont::DemiBold, Theme::heading));
  text->addWidget(new ElidedLabel(detail, detailPx, QFont::Normal, Theme::text, mono));
  return text;
}

// A row of the given text column, a flexible space and buttons.
QWidget* listRow(QVBoxLayout* text, const std::vector<QWidget*>& buttons, int pad, Qt::Alignment align) {
  auto* row = new QWidget;
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, pad, 0, pad);
  l->addLayout(text, 1);
  for (QWidget* b : buttons) l->addWidget(b, 0, align);
  return row;
}

// Replaces a content widget's layout items by the ones `build` adds.
void rebuild(QWidget* content, const std::function<void(QVBoxLayout*)>& build) {
  auto* l = static_cast<QVBoxLayout*>(content->layout());
  clearLayout(l);
  build(l);
}

QWidget* contentBox(QVBoxLayout* into) {
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(16);
  into->addWidget(w);
  return w;
}

}  // namespace

// ---- hubs --------------------------------------------------------------

OpHubsView::OpHubsView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("opHubs"));
  QVBoxLayout* col = operatorPage(this);
  content_ = contentBox(col);

  auto* card = new Card(false);
  card->setObjectName(QStringLiteral("addHubCard"));
  card->content()->addWidget(new SectionTitle(QStringLiteral("Add a hub"), false));
  card->content()->addWidget(
      wrapped(QStringLiteral("Preflight checks the machine and shows its host key; registering builds it."), 12,
              QFont::Normal, Theme::text));
  auto* form = new QHBoxLayout;
  name_ = new QLineEdit;
  name_->setPlaceholderText(QStringLiteral("name, e.g. hub-e"));
  name_->setFixedWidth(180);
  address_ = new QLineEdit;
  address_->setPlaceholderText(QStringLiteral("address, e.g. hub-e.vornvale.net"));
  preflight_ = new Button(QStringLiteral("Preflight"), PrimaryButtonStyle{30});
  form->addWidget(name_, 0, Qt::AlignVCenter);
  form->addWidget(address_, 1, Qt::AlignVCenter);
  form->addWidget(preflight_, 0, Qt::AlignVCenter);
  card->content()->addLayout(form);
  col->addWidget(card);
  col->addStretch(1);

  connect(name_, &QLineEdit::textChanged, this, [this] { updateButton(); });
  connect(address_, &QLineEdit::textChanged, this, [this] { updateButton(); });
  connect(preflight_, &QPushButton::clicked, this, [this] { addHub(); });
  st_.onChange(this, {AppState::Field::busy}, [this] { updateButton(); });
  updateButton();
  redraw();
  load();
}

void OpHubsView::updateButton() {
  preflight_->setEnabled(!name_->text().isEmpty() && !address_->text().isEmpty() && !st_.busy());
}

void OpHubsView::load(std::function<void()> done) {
  QPointer<OpHubsView> self(this);
  st_.call("admin.hubs.list", kNoParams, 60, this, [self, done](RPCResult r) {
    if (r) {
      self->hubs_ = listUnder(*r, "hubs");
      self->error_.reset();
    } else {
      self->error_ = r.error().description();
    }
    self->st_.setLoadOutcome(AppState::List::hubs, self->error_);
    self->redraw();
    self->st_.call("admin.hubs.replication", kNoParams, 60, self, [self, done](RPCResult r) {
      if (r) self->replication_ = asObject(*r);
      self->redraw();
      self->st_.call("admin.hubs.promote_status", kNoParams, 30, self, [self, done](RPCResult r) {
        if (r) self->promote_ = asObject(*r);
        self->redraw();
        if (done) done();
      });
    });
  });
}

void OpHubsView::redraw() {
  rebuild(content_, [this](QVBoxLayout* l) {
    if (error_) {
      auto* failure = new LoadFailure([this] { load(); });
      failure->setNotice(hubs_.empty() ? QStringLiteral("Couldn't load the hubs: ") + *error_
                                       : st_.loadNotice(AppState::List::hubs, QStringLiteral("the hubs")));
      l->addWidget(failure);
    }
    const QString state = str(promote_, "state");
    if (!state.isEmpty() && state != QLatin1String("idle")) {
      auto* card = new Card(false);
      card->content()->addWidget(new ElidedLabel(QStringLiteral("Promotion: ") + state, 14, QFont::DemiBold, Theme::heading));
      card->content()->addWidget(wrapped(str(promote_, "detail"), 12, QFont::Normal, Theme::text));
      l->addWidget(card);
    }
    auto* hubsCard = new Card(false);
    hubsCard->setObjectName(QStringLiteral("hubsCard"));
    hubsCard->content()->addWidget(new SectionTitle(QStringLiteral("Hubs"), false));
    if (hubs_.empty() && !error_)
      hubsCard->content()->addWidget(makeLabel(QStringLiteral("No hubs registered."), 13, QFont::Normal, Theme::text));
    for (const Json& hub : hubs_) {
      auto* text = new QVBoxLayout;
      text->setSpacing(2);
      auto* head = new QHBoxLayout;
      head->setSpacing(8);
      head->addWidget(new ElidedLabel(str(hub, "name"), 14, QFont::DemiBold, Theme::heading));
      const bool primary = hubIsPrimary(hub);
      head->addWidget(new Pill(hubRole(hub), qcolor(primary ? Theme::okBg : Theme::panel),
                               qcolor(primary ? Theme::okText : Theme::text)));
      head->addStretch(1);
      text->addLayout(head);
      text->addWidget(new ElidedLabel(hubDetail(hub), 11, QFont::Normal, Theme::text, true));
      std::vector<QWidget*> buttons;
      auto add = [&](Button* b, void (OpHubsView::*action)(const Json&, std::function<void()>)) {
        connect(b, &QPushButton::clicked, this, [this, hub, action] { (this->*action)(hub, {}); });
        buttons.push_back(b);
      };
      add(new Button(QStringLiteral("Poll"), SecondaryButtonStyle{28, false}), &OpHubsView::poll);
      add(new Button(QStringLiteral("Rescan"), SecondaryButtonStyle{28, false}), &OpHubsView::rescan);
      if (!primary) {
        add(new Button(QStringLiteral("Promote"), SecondaryButtonStyle{28, false}), &OpHubsView::promote);
        add(new Button(QStringLiteral("Retire"), DangerButtonStyle{}), &OpHubsView::retire);
      } else {
        add(new Button(QStringLiteral("Demote"), DangerButtonStyle{}), &OpHubsView::demote);
      }
      hubsCard->content()->addWidget(listRow(text, buttons, 4, Qt::AlignTop));
    }
    l->addWidget(hubsCard);
    if (replication_.is_object() && !replication_.empty()) {
      auto* rep = new Card(false);
      rep->setObjectName(QStringLiteral("replicationCard"));
      rep->content()->addWidget(new SectionTitle(QStringLiteral("Replication"), false));
      const Json* replicas = findMember(replication_, "replicas");
      const JsonList rows = replicas && replicas->is_array() ? asObjectList(replicas) : JsonList{};
      for (const Json& r : rows) rep->content()->addWidget(new KV(replicaKey(r), replicaValue(r), false));
      if (rows.empty()) {
        QString summary = str(replication_, "summary");
        if (summary.isEmpty()) summary = QStringLiteral("No replicas reported.");
        rep->content()->addWidget(wrapped(summary, 12, QFont::Normal, Theme::text));
      }
      l->addWidget(rep);
    }
  });
}

void OpHubsView::act(const std::string& method, const Json& params, const QString& notice, double timeout,
                     std::function<void()> done) {
  QPointer<OpHubsView> self(this);
  st_.act(method, params, timeout, notice, [self, done](const RPCResult&) {
    if (self)
      self->load(done);
    else if (done)
      done();
  });
}

void OpHubsView::poll(const Json& hub, std::function<void()> done) {
  act("admin.hubs.poll", Json{{"site_id", num(hub, "id")}}, QStringLiteral("polled"), 300, std::move(done));
}

void OpHubsView::rescan(const Json& hub, std::function<void()> done) {
  act("admin.hubs.rescan", Json{{"site_id", num(hub, "id")}}, QStringLiteral("rescanned"), 300, std::move(done));
}

void OpHubsView::promote(const Json& hub, std::function<void()> done) {
  if (!confirm(QStringLiteral("Promote ") + str(hub, "name") + QStringLiteral("?"),
               QStringLiteral("It becomes the serving hub; the current primary is demoted after the lag and identity "
                              "checks pass. Appliances follow within a minute."),
               QStringLiteral("Promote"), false)) {
    if (done) done();
    return;
  }
  act("admin.hubs.promote", Json{{"site_id", num(hub, "id")}}, QStringLiteral("promotion started"), 1800,
      std::move(done));
}

void OpHubsView::retire(const Json& hub, std::function<void()> done) {
  if (!typedConfirm(QStringLiteral("Retire ") + str(hub, "name") + QStringLiteral("?"),
                    QStringLiteral("The site is removed and its machine wiped of Vorn. Only for a hub that is not "
                                   "serving."),
                    QStringLiteral("RETIRE"), QStringLiteral("Retire"))) {
    if (done) done();
    return;
  }
  act("admin.hubs.retire", Json{{"site_id", num(hub, "id")}, {"force", 1}, {"wipe", 1}}, QStringLiteral("retired"),
      1800, std::move(done));
}

void OpHubsView::demote(const Json& hub, std::function<void()> done) {
  if (!confirm(QStringLiteral("Demote ") + str(hub, "name") + QStringLiteral("?"),
               QStringLiteral("Only after another hub was promoted. Serving stops here."), QStringLiteral("Demote"),
               true)) {
    if (done) done();
    return;
  }
  act("admin.hubs.demote", Json{{"site_id", num(hub, "id")}}, QStringLiteral("demoted"), 1800, std::move(done));
}

void OpHubsView::addHub(std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  QPointer<OpHubsView> self(this);
  QPointer<AppState> st(&st_);
  st_.setBusy(true);
  st_.call("admin.hubs.preflight", Json{{"address", address_->text().toStdString()}}, 300, &st_,
           [self, st, finish](RPCResult r) {
    if (!r) {
      st->show(r.error().description());
      st->setBusy(false);
      return finish();
    }
    st->setBusy(false);
    if (!self) return finish();
    const Json reply = asObject(*r);
    const QString fingerprint = str(reply, "fingerprint");
    const QString name = self->name_->text();
    // The host key is the only proof of the machine's identity: never
    // register a hub without one.
    if (fingerprint.isEmpty()) {
      st->show(QStringLiteral("The preflight reported no host key for ") + self->address_->text() +
               QStringLiteral("; the hub was not registered."));
      return finish();
    }
    if (!confirm(QStringLiteral("Register ") + name + QStringLiteral("?"),
                 QStringLiteral("Host key ") + fingerprint + QLatin1Char('\n') + str(reply, "summary"),
                 QStringLiteral("Register and build"), false) ||
        !self)
      return finish();
    st->setBusy(true);
    const Json add{{"name", name.toStdString()},
                   {"address", self->address_->text().toStdString()},
                   {"fingerprint", fingerprint.toStdString()}};
    st->call("admin.hubs.add", add, 120, st, [self, st, name, finish](RPCResult r) {
      if (!r) {
        st->show(r.error().description());
        st->setBusy(false);
        return finish();
      }
      st->setBusy(false);
      const QString notice = name + QStringLiteral(" registered; the build is running");
      const std::int64_t id = num(asObject(*r), "id");
      st->act("admin.hubs.build.set", Json{{"site_id", id}}, 120, notice, [self, finish](const RPCResult&) {
        if (!self) return finish();
        self->name_->clear();
        self->address_->clear();
        self->load(finish);
      });
    });
  });
}

// ---- users -------------------------------------------------------------

OpUsersView::OpUsersView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("opUsers"));
  QVBoxLayout* col = operatorPage(this);
  content_ = contentBox(col);
  col->addStretch(1);
  redraw();
  load();
}

void OpUsersView::load(std::function<void()> done) {
  QPointer<OpUsersView> self(this);
  st_.call("admin.users.list", Json{{"state", "all"}}, 60, this, [self, done](RPCResult r) {
    if (r) {
      self->users_ = listUnder(*r, "users");
      self->error_.reset();
    } else {
      self->error_ = r.error().description();
    }
    self->redraw();
    self->st_.call("admin.tenants.list", kNoParams, 60, self, [self, done](RPCResult r) {
      if (r) self->tenants_ = listUnder(*r, "tenants");
      self->redraw();
      if (done) done();
    });
  });
}

void OpUsersView::redraw() {
  rebuild(content_, [this](QVBoxLayout* l) {
    if (error_) l->addWidget(wrapped(*error_, 12, QFont::Normal, Theme::danger));
    auto* card = new Card(false);
    card->setObjectName(QStringLiteral("usersCard"));
    card->content()->addWidget(new SectionTitle(QStringLiteral("Users"), false));
    for (const Json& u : users_) {
      std::vector<QWidget*> buttons;
      if (userState(u) == QLatin1String("pending")) {
        auto* approve = new Button(QStringLiteral("Approve"), PrimaryButtonStyle{28});
        auto* reject = new Button(QStringLiteral("Reject"), SecondaryButtonStyle{28, false});
        connect(approve, &QPushButton::clicked, this, [this, u] { this->approve(u); });
        connect(reject, &QPushButton::clicked, this, [this, u] { this->reject(u); });
        buttons = {approve, reject};
      }
      auto* del = new Button(QStringLiteral("Delete"), DangerButtonStyle{});
      connect(del, &QPushButton::clicked, this, [this, u] { this->remove(u); });
      buttons.push_back(del);
      card->content()->addWidget(listRow(rowText(str(u, "email"), userDetail(u), 12, false), buttons, 3, Qt::AlignVCenter));
    }
    if (users_.empty() && !error_) card->content()->addWidget(makeLabel(QStringLiteral("No users."), 13, QFont::Normal, Theme::text));
    l->addWidget(card);
    auto* accounts = new Card(false);
    accounts->setObjectName(QStringLiteral("accountsCard"));
    accounts->content()->addWidget(new SectionTitle(QStringLiteral("Accounts"), false));
    for (const Json& t : tenants_) accounts->content()->addWidget(new KV(str(t, "name"), accountValue(t), false));
    l->addWidget(accounts);
  });
}

void OpUsersView::act(const std::string& method, const Json& params, const QString& notice, std::function<void()> done) {
  QPointer<OpUsersView> self(this);
  st_.act(method, params, 120, notice, [self, done](const RPCResult&) {
    if (self)
      self->load(done);
    else if (done)
      done();
  });
}

void OpUsersView::approve(const Json& user, std::function<void()> done) {
  act("admin.users.approve", Json{{"user_id", num(user, "id")}}, QStringLiteral("approved"), std::move(done));
}

void OpUsersView::reject(const Json& user, std::function<void()> done) {
  act("admin.users.reject", Json{{"user_id", num(user, "id")}}, QStringLiteral("rejected"), std::move(done));
}

void OpUsersView::remove(const Json& user, std::function<void()> done) {
  if (!typedConfirm(QStringLiteral("Delete ") + str(user, "email") + QStringLiteral("?"),
                    QStringLiteral("The user and their tokens are removed. Their account's volumes follow the "
                                   "account's own closure rules."),
                    QStringLiteral("DELETE"), QStringLiteral("Delete"))) {
    if (done) done();
    return;
  }
  act("admin.users.delete", Json{{"user_id", num(user, "id")}, {"confirm", true}}, QStringLiteral("deleted"),
      std::move(done));
}

// ---- tokens ------------------------------------------------------------

OpTokensView::OpTokensView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("opTokens"));
  QVBoxLayout* col = operatorPage(this);
  auto* card = new Card(false);
  card->setObjectName(QStringLiteral("tokensCard"));
  auto* head = new QHBoxLayout;
  head->addWidget(new SectionTitle(QStringLiteral("API tokens"), false), 0, Qt::AlignVCenter);
  head->addStretch(1);
  showRevoked_ = new QCheckBox(QStringLiteral("Show revoked"));
  showRevoked_->setFont(themeFont(13));
  head->addWidget(showRevoked_, 0, Qt::AlignVCenter);
  auto* prune = new Button(QStringLiteral("Prune revoked"), SecondaryButtonStyle{28, false});
  head->addWidget(prune, 0, Qt::AlignVCenter);
  card->content()->addLayout(head);
  content_ = new QWidget;
  auto* rows = new QVBoxLayout(content_);
  rows->setContentsMargins(0, 0, 0, 0);
  card->content()->addWidget(content_);
  col->addWidget(card);
  col->addStretch(1);
  connect(showRevoked_, &QCheckBox::toggled, this, [this] { redraw(); });
  connect(prune, &QPushButton::clicked, this, [this] { this->prune(); });
  load();
}

JsonList OpTokensView::shown() const {
  JsonList out;
  for (const Json& t : tokens_)
    if (showRevoked_->isChecked() || !tokenRevoked(t)) out.push_back(t);
  return out;
}

void OpTokensView::load(std::function<void()> done) {
  QPointer<OpTokensView> self(this);
  st_.call("admin.tokens.list", kNoParams, 60, this, [self, done](RPCResult r) {
    if (r) {
      self->tokens_ = listUnder(*r, "tokens");
      self->redraw();
    }
    if (done) done();
  });
}

void OpTokensView::redraw() {
  revokeButtons_.clear();
  rebuild(content_, [this](QVBoxLayout* l) {
    for (const Json& t : shown()) {
      std::vector<QWidget*> buttons;
      if (!tokenRevoked(t)) {
        auto* revoke = new Button(QStringLiteral("Revoke"), DangerButtonStyle{});
        connect(revoke, &QPushButton::clicked, this, [this, t] { this->revoke(t); });
        buttons.push_back(revoke);
        revokeButtons_.push_back(revoke);
      }
      l->addWidget(listRow(rowText(tokenLabel(t), tokenDetail(t), 12, false), buttons, 3, Qt::AlignVCenter));
    }
  });
}

void OpTokensView::prune(std::function<void()> done) {
  QPointer<OpTokensView> self(this);
  st_.act("admin.tokens.prune", kNoParams, 120, QStringLiteral("pruned"), [self, done](const RPCResult&) {
    if (self)
      self->load(done);
    else if (done)
      done();
  });
}

void OpTokensView::revoke(const Json& token, std::function<void()> done) {
  if (!confirm(QStringLiteral("Revoke this token?"),
               str(token, "label") + QStringLiteral(" of ") + str(token, "email") + QStringLiteral(" stops working now."),
               QStringLiteral("Revoke"), true)) {
    if (done) done();
    return;
  }
  QPointer<OpTokensView> self(this);
  st_.act("admin.tokens.revoke", Json{{"token_id", num(token, "id")}}, 60, QStringLiteral("revoked"),
          [self, done](const RPCResult&) {
            if (self)
              self->load(done);
            else if (done)
              done();
          });
}

// ---- export orders -----------------------------------------------------

OpExportsView::OpExportsView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("opExports"));
  QVBoxLayout* col = operatorPage(this);
  auto* card = new Card(false);
  card->setObjectName(QStringLiteral("ordersCard"));
  card->content()->addWidget(new SectionTitle(QStringLiteral("Copies and media orders"), false));
  content_ = new QWidget;
  auto* rows = new QVBoxLayout(content_);
  rows->setContentsMargins(0, 0, 0, 0);
  card->content()->addWidget(content_);
  col->addWidget(card);
  col->addStretch(1);
  redraw();
  load();
}

void OpExportsView::load(std::function<void()> done) {
  QPointer<OpExportsView> self(this);
  st_.call("admin.exports.list", kNoParams, 60, this, [self, done](RPCResult r) {
    if (r) {
      self->jobs_ = exportOrders(*r);
      self->redraw();
    }
    if (done) done();
  });
}

void OpExportsView::redraw() {
  shipButtons_.clear();
  rebuild(content_, [this](QVBoxLayout* l) {
    if (jobs_.empty()) l->addWidget(makeLabel(QStringLiteral("None."), 13, QFont::Normal, Theme::text));
    for (const Json& j : jobs_) {
      const std::int64_t id = num(j, "id");
      std::vector<QWidget*> buttons;
      if (orderShippable(j)) {
        auto* ship = new Button(QStringLiteral("Mark shipped"), SecondaryButtonStyle{28, false});
        connect(ship, &QPushButton::clicked, this, [this, id] { this->ship(id); });
        buttons.push_back(ship);
        shipButtons_.push_back(ship);
      }
      auto* del = new Button(QStringLiteral("Delete"), DangerButtonStyle{});
      connect(del, &QPushButton::clicked, this, [this, id] { this->remove(id); });
      buttons.push_back(del);
      l->addWidget(listRow(rowText(orderTitle(j), orderDetail(j), 12, false), buttons, 3, Qt::AlignVCenter));
    }
  });
}

void OpExportsView::ship(std::int64_t id, std::function<void()> done) {
  Alert a;
  a.message = QStringLiteral("Mark order #") + QString::number(id) + QStringLiteral(" shipped");
  a.informative = QStringLiteral("Carrier and tracking number (both optional).");
  a.fields = {AlertField{QStringLiteral("carrier"), 240, 24, QString()},
              AlertField{QStringLiteral("tracking number"), 240, 24, QString()}};
  a.buttons = {{QStringLiteral("Mark shipped"), AlertButton::Role::accept, false},
               {QStringLiteral("Cancel"), AlertButton::Role::reject, false}};
  const AlertAnswer answer = alertRunner().run(a);
  if (answer.button != 0) {
    if (done) done();
    return;
  }
  const Json params{{"job_id", id},
                    {"carrier", answer.fieldTexts.value(0).toStdString()},
                    {"tracking", answer.fieldTexts.value(1).toStdString()}};
  QPointer<OpExportsView> self(this);
  st_.act("admin.exports.ship", params, 60, QStringLiteral("marked shipped"), [self, done](const RPCResult&) {
    if (self)
      self->load(done);
    else if (done)
      done();
  });
}

void OpExportsView::remove(std::int64_t id, std::function<void()> done) {
  if (!confirm(QStringLiteral("Delete order #") + QString::number(id) + QStringLiteral("?"),
               QStringLiteral("The packed copy is removed from the hub."), QStringLiteral("Delete"), true)) {
    if (done) done();
    return;
  }
  QPointer<OpExportsView> self(this);
  st_.act("admin.exports.delete", Json{{"job_id", id}}, 120, QStringLiteral("deleted"), [self, done](const RPCResult&) {
    if (self)
      self->load(done);
    else if (done)
      done();
  });
}

// ---- the console frame -------------------------------------------------

OperatorView::OperatorView(AppState& st, const QString& tab, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("operator"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  auto* backdrop = new Page(this);
  page->addWidget(backdrop);
  auto* col = new QVBoxLayout(backdrop);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* head = new QHBoxLayout;
  head->setContentsMargins(24, 24, 24, 24);
  head->addWidget(makeLabel(QStringLiteral("Operator"), 26, QFont::Bold, Theme::heading), 0, Qt::AlignVCenter);
  head->addStretch(1);
  auto* picker = new QWidget;
  picker->setFixedWidth(360);
  auto* seg = new QHBoxLayout(picker);
  seg->setContentsMargins(0, 0, 0, 0);
  seg->setSpacing(0);
  segments_ = new QButtonGroup(this);
  segments_->setExclusive(true);
  const std::pair<const char*, const char*> tabs[] = {
      {"Hubs", "hubs"}, {"Users", "users"}, {"Tokens", "tokens"}, {"Exports", "exports"}};
  int i = 0;
  for (const auto& [label, value] : tabs) {
    auto* b = new QPushButton(QString::fromUtf8(label));
    b->setCheckable(true);
    b->setProperty("tab", QString::fromUtf8(value));
    b->setFont(themeFont(13));
    seg->addWidget(b, 1);
    segments_->addButton(b, i++);
  }
  head->addWidget(picker, 0, Qt::AlignVCenter);
  col->addLayout(head);
  host_ = new QVBoxLayout;
  host_->setContentsMargins(0, 0, 0, 0);
  col->addLayout(host_, 1);
  connect(segments_, &QButtonGroup::buttonClicked, this,
          [this](QAbstractButton* b) { setTab(b->property("tab").toString()); });
  setTab(tab);
}

void OperatorView::setTab(const QString& tab) {
  tab_ = tab;
  for (QAbstractButton* b : segments_->buttons()) b->setChecked(b->property("tab").toString() == tab_);
  if (screen_) {
    screen_->hide();
    screen_->deleteLater();
  }
  if (tab_ == QLatin1String("users"))
    screen_ = new OpUsersView(st_);
  else if (tab_ == QLatin1String("tokens"))
    screen_ = new OpTokensView(st_);
  else if (tab_ == QLatin1String("exports"))
    screen_ = new OpExportsView(st_);
  else
    screen_ = new OpHubsView(st_);
  host_->addWidget(screen_, 1);
}

}  // namespace vornvale
