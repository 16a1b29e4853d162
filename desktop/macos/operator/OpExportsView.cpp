#include "desktop/macos/operator/OpExportsView.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include "desktop/macos/Dialogs.hpp"
#include "desktop/macos/Target.hpp"
#include "desktop/macos/Theme.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/operator/OpLists.hpp"

namespace vornvale {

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
      self->error_.reset();
    } else {
      self->error_ = r.error().description();
    }
    self->redraw();
    if (done) done();
  });
}

void OpExportsView::redraw() {
  shipButtons_.clear();
  rebuild(content_, [this](QVBoxLayout* l) {
    if (error_) {
      auto* failure = new LoadFailure([this] { load(); });
      failure->setNotice(AppState::failureNotice(QStringLiteral("the orders"), *error_, !jobs_.empty()));
      l->addWidget(failure);
    } else if (jobs_.empty()) {
      l->addWidget(makeLabel(QStringLiteral("None."), 13, QFont::Normal, Theme::text));
    }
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

namespace {

// An order is told apart by its id alone.
Chosen chooseOrder(QPointer<OpExportsView> view, std::int64_t id) {
  Chosen c = choose(QStringLiteral("order"), Json{{"id", id}},
                    [view] { return view ? view->jobs() : JsonList{}; }, "id", "");
  c.target.name = QStringLiteral("order #") + QString::number(id);
  c.gone = QStringLiteral("Order #") + QString::number(id) + QStringLiteral(" no longer exists; nothing was changed");
  return c;
}

}  // namespace

void OpExportsView::ship(std::int64_t id, std::function<void()> done) {
  QPointer<OpExportsView> self(this);
  Alert a;
  a.message = QStringLiteral("Mark order #") + QString::number(id) + QStringLiteral(" shipped");
  a.informative = QStringLiteral("Carrier and tracking number (both optional).");
  a.fields = {AlertField{QStringLiteral("carrier"), 240, 24, QString()},
              AlertField{QStringLiteral("tracking number"), 240, 24, QString()}};
  a.buttons = {{QStringLiteral("Mark shipped"), AlertButton::Role::accept, false},
               {QStringLiteral("Cancel"), AlertButton::Role::reject, false}};
  AlertAnswer answer;
  auto ask = [&] {
    answer = alertRunner().run(a);
    return answer.button == 0;
  };
  AppState& state = st_;
  const bool acted = askThenAct(st_, chooseOrder(self, id), ask, [&](const Target& t) {
    const Json params{{"job_id", t.id},
                      {"carrier", answer.fieldTexts.value(0).toStdString()},
                      {"tracking", answer.fieldTexts.value(1).toStdString()}};
    state.act("admin.exports.ship", params, 60, QStringLiteral("marked shipped"), reloadAfterReply(self, done));
  });
  if (!acted && done) done();
}

void OpExportsView::remove(std::int64_t id, std::function<void()> done) {
  QPointer<OpExportsView> self(this);
  auto ask = [id] {
    return confirm(QStringLiteral("Delete order #") + QString::number(id) + QStringLiteral("?"),
                   QStringLiteral("The packed copy is removed from the hub."), QStringLiteral("Delete"), true);
  };
  AppState& state = st_;
  const bool acted = askThenAct(st_, chooseOrder(self, id), ask, [&state, self, done](const Target& t) {
    state.act("admin.exports.delete", Json{{"job_id", t.id}}, 120, QStringLiteral("deleted"),
              reloadAfterReply(self, done));
  });
  if (!acted && done) done();
}

}  // namespace vornvale
