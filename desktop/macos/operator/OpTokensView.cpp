#include "desktop/macos/operator/OpTokensView.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/operator/OpLists.hpp"
#include "desktop/macos/core/AfterAction.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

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
  st_.onChange(this, {AppState::Field::loadErrors, AppState::Field::connected}, [this] { redraw(); });
  followRefresh(this, st_, [this](std::function<void()> done) { load(std::move(done)); });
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
      self->error_.reset();
    } else {
      self->error_ = r.error().description();
    }
    self->st_.setLoadOutcome(AppState::List::tokens, self->error_);
    self->redraw();
    if (done) done();
  });
}

void OpTokensView::redraw() {
  revokeButtons_.clear();
  rebuild(content_, [this](QVBoxLayout* l) {
    addListNotice(l, st_, AppState::List::tokens, QStringLiteral("the API tokens"), [this] { load(); });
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
  actOn(st_, "Prune revoked", nothingListed(QStringLiteral("the revoked tokens")), [&](const Target&) {
    st_.act("admin.tokens.prune", kNoParams, 120, QStringLiteral("pruned"), reloadAfterReply(self, done));
  });
}

void OpTokensView::revoke(const Json& token, std::function<void()> done) {
  QPointer<OpTokensView> self(this);
  Chosen chosen = chooseRow<OpTokensView>(self, QStringLiteral("token"), token,
                                          [](const OpTokensView& v) { return v.tokens(); }, "id", "label");
  if (chosen.target.name.isEmpty()) chosen.target.name = QStringLiteral("(no label)");
  if (str(token, "label").isEmpty()) chosen.nameKey.clear();  // told apart by its id alone
  auto ask = [&token] {
    return confirm(QStringLiteral("Revoke this token?"),
                   str(token, "label") + QStringLiteral(" of ") + str(token, "email") +
                       QStringLiteral(" stops working now."),
                   QStringLiteral("Revoke"), true);
  };
  AppState& state = st_;
  const bool acted = actOn(st_, Action(QStringLiteral("Revoke"), ask), chosen, [&state, self, done](const Target& t) {
    state.act("admin.tokens.revoke", Json{{"token_id", t.id}}, 60, QStringLiteral("revoked"),
              reloadAfterReply(self, done));
  }, done);
  if (!acted && done) done();
}

}  // namespace vornvale
