/*
 * Lists the export orders on an operator page and lets the operator mark one shipped or delete it.
 * load fetches the list, records the outcome in the shared AppState and redraws; redraw rebuilds
 * the rows and their buttons from the stored orders and error. ship and remove describe the order
 * as a Chosen and hand it to actOn together with a question and the call to make, whose reply goes
 * through reloadAfterReply.
 */
#include "desktop/macos/operator/OpExportsView.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include <memory>

#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/operator/OpLists.hpp"
#include "desktop/macos/core/AfterAction.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

OpExportsView::OpExportsView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("opExports"));
  QVBoxLayout* col = operatorPage(this);
  auto* card = new Card(false);
  card->setObjectName(QStringLiteral("ordersCard"));
  card->content()->addWidget(new SectionTitle(QStringLiteral("Copies and media orders"), false));
  // Only this inner widget is rebuilt by redraw; the card and its title stay. It has to exist
  // before the first redraw below.
  content_ = new QWidget;
  auto* rows = new QVBoxLayout(content_);
  rows->setContentsMargins(0, 0, 0, 0);
  card->content()->addWidget(content_);
  col->addWidget(card);
  col->addStretch(1);
  st_.onChange(this, {AppState::Field::loadErrors, AppState::Field::connected}, [this] { redraw(); });
  followRefresh(this, st_, [this](std::function<void()> done) { load(std::move(done)); });
  redraw();
  load();
}

// A failed load replaces only the error and leaves jobs_ as it was, so the rows from the last good
// load stay on the page under the notice. done runs after either outcome, once the page is
// redrawn.
void OpExportsView::load(std::function<void()> done) {
  QPointer<OpExportsView> self(this);
  st_.call("admin.exports.list", kNoParams, 60, this, [self, done](RPCResult r) {
    if (r) {
      self->jobs_ = exportOrders(*r);
      self->error_.reset();
    } else {
      self->error_ = r.error().description();
    }
    // Recorded before the redraw, because the notice at the top of the list is built from AppState
    // and not from error_.
    self->st_.setLoadOutcome(AppState::List::orders, self->error_);
    self->redraw();
    if (done) done();
  });
}

void OpExportsView::redraw() {
  // These pointers belong to the rows about to be replaced, so they are dropped before the new
  // rows add theirs.
  shipButtons_.clear();
  rebuild(content_, [this](QVBoxLayout* l) {
    addListNotice(l, st_, AppState::List::orders, QStringLiteral("the orders"), [this] { load(); });
    // An empty list after a failed load does not mean that there are no orders, so the text needs
    // both conditions.
    if (!error_ && jobs_.empty()) {
      l->addWidget(makeLabel(QStringLiteral("None."), 13, QFont::Normal, Theme::text));
    }
    for (const Json& j : jobs_) {
      // The click handlers copy the id rather than refer to j, since the next load replaces jobs_.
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
  // The full row is used when the order is listed, so that its other fields, such as the state
  // ship depends on, are known. An id that is not listed leaves a record with the id alone.
  Json record{{"id", id}};
  if (view)
    for (const Json& j : view->jobs())
      if (num(j, "id") == id) record = j;
  Chosen c = chooseRow<OpExportsView>(view, QStringLiteral("order"), record,
                                      [](const OpExportsView& v) { return v.jobs(); }, "id", "");
  // An order has no name of its own, so the wording is made from the id: 7 reads "order #7" within
  // a sentence and "Order #7" at the start of one.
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
  // The answer is read after the re-read, which outlives this call.
  auto typed = std::make_shared<AlertAnswer>();
  // Captures by reference, so it may only run while ship is still on the stack; the action passed
  // to actOn below copies what it needs, because it can run later.
  auto ask = [&] {
    *typed = alertRunner().run(a);
    return typed->button == 0;
  };
  // Taken apart from the view so that the action reaches AppState without going through self.
  AppState& state = st_;
  // Shipping is for an order packed on media and ready.
  Chosen chosen = chooseOrder(self, id);
  chosen.depending("state", QStringLiteral("its state"));
  const bool acted = actOn(st_, Action(QStringLiteral("Mark shipped"), ask), chosen, [&state, self, done, typed](const Target& t) {
    // value() gives an empty string for an index that is not there, so a field left out is sent as
    // empty text.
    const Json params{{"job_id", t.id},
                      {"carrier", typed->fieldTexts.value(0).toStdString()},
                      {"tracking", typed->fieldTexts.value(1).toStdString()}};
    state.act("admin.exports.ship", params, 60, QStringLiteral("marked shipped"), reloadAfterReply(self, done));
  }, done);
  // The action's reply is what normally leads to done; when actOn reports that nothing was
  // started, it is run here so that the caller still hears the end.
  if (!acted && done) done();
}

// Unlike ship, this adds no dependence on the order's state: the Delete button is on every row,
// whatever state the order is in.
void OpExportsView::remove(std::int64_t id, std::function<void()> done) {
  QPointer<OpExportsView> self(this);
  auto ask = [id] {
    return confirm(QStringLiteral("Delete order #") + QString::number(id) + QStringLiteral("?"),
                   QStringLiteral("The packed copy is removed from the hub."), QStringLiteral("Delete"), true);
  };
  AppState& state = st_;
  const bool acted = actOn(st_, Action(QStringLiteral("Delete"), ask), chooseOrder(self, id), [&state, self, done](const Target& t) {
    state.act("admin.exports.delete", Json{{"job_id", t.id}}, 120, QStringLiteral("deleted"),
              reloadAfterReply(self, done));
  }, done);
  if (!acted && done) done();
}

}  // namespace vornvale
