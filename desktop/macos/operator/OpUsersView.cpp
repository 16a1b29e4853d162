#include "desktop/macos/operator/OpUsersView.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/KV.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/operator/OpLists.hpp"
#include "desktop/macos/core/AfterAction.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

OpUsersView::OpUsersView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("opUsers"));
  QVBoxLayout* col = operatorPage(this);
  content_ = contentBox(col);
  col->addStretch(1);
  st_.onChange(this, {AppState::Field::loadErrors, AppState::Field::connected}, [this] { redraw(); });
  followRefresh(this, st_, [this](std::function<void()> done) { load(std::move(done)); });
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
    self->st_.setLoadOutcome(AppState::List::users, self->error_);
    self->redraw();
    self->st_.call("admin.tenants.list", kNoParams, 60, self, [self, done](RPCResult r) {
      if (r) {
        self->tenants_ = listUnder(*r, "tenants");
        self->tenantsError_.reset();
      } else {
        self->tenantsError_ = r.error().description();
      }
      self->redraw();
      if (done) done();
    });
  });
}

void OpUsersView::redraw() {
  rebuild(content_, [this](QVBoxLayout* l) {
    // A list that could not be loaded says so, with "Try again".
    auto failure = [this](QVBoxLayout* into, const QString& what, const QString& reason, bool showingOlder) {
      auto* f = new LoadFailure([this] { load(); });
      f->setNotice(AppState::failureNotice(what, reason, showingOlder));
      into->addWidget(f);
    };
    auto* card = new Card(false);
    card->setObjectName(QStringLiteral("usersCard"));
    card->content()->addWidget(new SectionTitle(QStringLiteral("Users"), false));
    addListNotice(card->content(), st_, AppState::List::users, QStringLiteral("the users"), [this] { load(); });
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
    if (tenantsError_) failure(accounts->content(), QStringLiteral("the accounts"), *tenantsError_, !tenants_.empty());
    for (const Json& t : tenants_) accounts->content()->addWidget(new KV(str(t, "name"), accountValue(t), false));
    l->addWidget(accounts);
  });
}

void OpUsersView::act(const std::string& method, const Json& params, const QString& notice, std::function<void()> done) {
  QPointer<OpUsersView> self(this);
  st_.act(method, params, 120, notice, reloadAfterReply(self, done));
}

namespace {

Chosen chooseUser(QPointer<OpUsersView> view, const Json& user) {
  return chooseRow<OpUsersView>(view, QStringLiteral("user"), user, [](const OpUsersView& v) { return v.users(); },
                                "id", "email");
}

// Approving and rejecting are for a registration still waiting: each reads
// the users again and goes only while the user's state is the one shown.
void decide(QPointer<OpUsersView> view, AppState& st, const QString& action, const Json& user, std::string method,
            QString notice,
            std::function<void()> done) {
  Chosen chosen = chooseUser(view, user);
  for (const char* key : {"state", "status"})
    chosen.depending(key, QStringLiteral("their state"), [](const Json& u) { return userState(u); });
  auto act = [view, method = std::move(method), notice = std::move(notice), done](const Target& t) {
    if (view) view->act(method, Json{{"user_id", t.id}}, notice, done);
  };
  if (!actOn(st, action, chosen, act, done) && done) done();
}

}  // namespace

void OpUsersView::approve(const Json& user, std::function<void()> done) {
  decide(this, st_, QStringLiteral("Approve"), user, "admin.users.approve", QStringLiteral("approved"), std::move(done));
}

void OpUsersView::reject(const Json& user, std::function<void()> done) {
  decide(this, st_, QStringLiteral("Reject"), user, "admin.users.reject", QStringLiteral("rejected"), std::move(done));
}

void OpUsersView::remove(const Json& user, std::function<void()> done) {
  QPointer<OpUsersView> self(this);
  const Chosen chosen = chooseUser(self, user);
  auto ask = [&chosen] {
    return typedConfirm(QStringLiteral("Delete ") + chosen.target.name + QStringLiteral("?"),
                        QStringLiteral("The user and their tokens are removed. Their account's volumes follow the "
                                       "account's own closure rules."),
                        QStringLiteral("DELETE"), QStringLiteral("Delete"));
  };
  const bool acted = actOn(st_, Action(QStringLiteral("Delete"), ask), chosen, [self, done](const Target& t) {
    self->act("admin.users.delete", Json{{"user_id", t.id}, {"confirm", true}}, QStringLiteral("deleted"), done);
  }, done);
  if (!acted && done) done();
}

}  // namespace vornvale
