/*
 * Shows the hubs with their promotion and replication state, and runs the operator's actions on
 * them. load makes three calls in a row, each storing its part and redrawing, so the page fills in
 * steps and one failure does not stop the next call. Row buttons lead either to touch, for polling
 * and rescanning, or to askAboutHub, which puts a question first; both end in act. addHub is a
 * longer chain of its own: preflight, confirmation of the host key, registration, then the build.
 */
#include "desktop/macos/operator/OpHubsView.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/KV.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/components/Pill.hpp"
#include "desktop/macos/operator/OpLists.hpp"
#include "desktop/macos/core/AfterAction.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

OpHubsView::OpHubsView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("opHubs"));
  QVBoxLayout* col = operatorPage(this);
  content_ = contentBox(col);

  // The form stands outside content_, the only part that redraw rebuilds, so what was typed
  // survives every reload of the list.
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
  // The busy flag changes without any typing, so the button has to follow it as well as the two
  // fields.
  st_.onChange(this, {AppState::Field::busy}, [this] { updateButton(); });
  // The list says when it is from once it is stale.
  st_.onChange(this, {AppState::Field::loadErrors, AppState::Field::connected}, [this] { redraw(); });
  followRefresh(this, st_, [this](std::function<void()> done) { load(std::move(done)); });
  updateButton();
  redraw();
  load();
}

// All three conditions must hold: "hub-e" with no address keeps the button off, and so does a
// complete form while another action is running.
void OpHubsView::updateButton() {
  preflight_->setEnabled(!name_->text().isEmpty() && !address_->text().isEmpty() && !st_.busy());
}

// The calls are nested, each sent from the reply before it, so done runs once, after the third
// reply, whether or not any of them failed. A failed call leaves the earlier value in place beside
// its error, and the page goes on showing it.
void OpHubsView::load(std::function<void()> done) {
  QPointer<OpHubsView> self(this);
  st_.call("admin.hubs.list", kNoParams, 60, this, [self, done](RPCResult r) {
    if (r) {
      self->hubs_ = listUnder(*r, "hubs");
      self->error_.reset();
    } else {
      self->error_ = r.error().description();
    }
    // Only the list's outcome goes to the shared AppState; the errors of the two calls below stay
    // in this view, and redraw shows them itself.
    self->st_.setLoadOutcome(AppState::List::hubs, self->error_);
    self->redraw();
    self->st_.call("admin.hubs.replication", kNoParams, 60, self, [self, done](RPCResult r) {
      if (r) self->replication_ = asObject(*r);
      // Success clears the error, so a notice from an earlier failure goes away with the next good
      // reply.
      self->replicationError_ = r ? std::nullopt : std::optional(r.error().description());
      self->redraw();
      self->st_.call("admin.hubs.promote_status", kNoParams, 30, self, [self, done](RPCResult r) {
        if (r) self->promote_ = asObject(*r);
        self->promoteError_ = r ? std::nullopt : std::optional(r.error().description());
        self->redraw();
        if (done) done();
      });
    });
  });
}

// Draws from the stored values alone and calls nothing, so it can run after any of the three
// replies, and before the first, with whatever has arrived. Each part has its own error, so one
// that failed does not hide the others.
void OpHubsView::redraw() {
  rebuild(content_, [this](QVBoxLayout* l) {
    addListNotice(l, st_, AppState::List::hubs, QStringLiteral("the hubs"), [this] { load(); });
    // Each failure names what did not load and offers the whole page again.
    auto failure = [this, l](const QString& what, const QString& reason, bool older) {
      auto* f = new LoadFailure([this] { load(); });
      f->setNotice(AppState::failureNotice(what, reason, older));
      l->addWidget(f);
      return f;
    };
    // The last argument tells whether an earlier value is still held: a first load that fails has
    // none, while a failure after a good reply leaves the older state on the page.
    if (promoteError_)
      failure(QStringLiteral("the promotion state"), *promoteError_, !promote_.empty())
          ->setObjectName(QStringLiteral("promoteFailure"));
    const QString state = str(promote_, "state");
    // The card appears only while there is something to tell: an empty state, as before the first
    // reply, and "idle" both leave it out.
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
      // The role decides both the colours and the buttons: the primary is offered Demote, any
      // other hub Promote and Retire, so the serving hub cannot be retired from its row.
      const bool primary = hubIsPrimary(hub);
      head->addWidget(new Pill(hubRole(hub), qcolor(primary ? Theme::okBg : Theme::panel),
                               qcolor(primary ? Theme::okText : Theme::text)));
      head->addStretch(1);
      text->addLayout(head);
      text->addWidget(new ElidedLabel(hubDetail(hub), 11, QFont::Normal, Theme::text, true));
      std::vector<QWidget*> buttons;
      // Each handler keeps its own copy of the hub, because load replaces hubs_ while the row may
      // still be on the page. The action is a member pointer, so all five buttons share this
      // wiring, with an empty done.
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
    if (replicationError_)
      failure(QStringLiteral("the replication state"), *replicationError_, !replication_.empty())
          ->setObjectName(QStringLiteral("replicationFailure"));
    // Before the first good reply there is nothing to show, not even the sentence about missing
    // replicas.
    if (replication_.is_object() && !replication_.empty()) {
      auto* rep = new Card(false);
      rep->setObjectName(QStringLiteral("replicationCard"));
      rep->content()->addWidget(new SectionTitle(QStringLiteral("Replication"), false));
      const Json* replicas = vorn::text::findMember(replication_, "replicas");
      // A missing member, or one that is not an array, counts as no rows; the card then falls back
      // to the summary, and to a fixed sentence when that is empty too.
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

// The common end of the row actions: it sends the call through AppState and has the reply go
// through reloadAfterReply. The view is passed as a QPointer, since it can be gone by the time the
// answer comes.
void OpHubsView::act(const std::string& method, const Json& params, const QString& notice, double timeout,
                     std::function<void()> done) {
  QPointer<OpHubsView> self(this);
  st_.act(method, params, timeout, notice, reloadAfterReply(self, done));
}

namespace {

// Polling and rescanning change nothing: they go to the hub as listed,
// whatever its role, without reading the list again.
void touch(QPointer<OpHubsView> view, AppState& st, const QString& action, Chosen chosen, std::string method,
           QString notice,
           std::function<void()> done) {
  // chooseHub prepares every hub with a re-read and a dependence on its role; both are taken off
  // this copy.
  chosen.reread = nullptr;
  chosen.facts.clear();
  auto act = [view, method = std::move(method), notice = std::move(notice), done](const Target& t) {
    if (view) view->act(method, Json{{"site_id", t.id}}, notice, 300, done);
  };
  // Runs done here when nothing was started, as no reply will come to do it.
  if (!actOn(st, action, chosen, act) && done) done();
}

}  // namespace

void OpHubsView::poll(const Json& hub, std::function<void()> done) {
  touch(this, st_, QStringLiteral("Poll"), chooseHub(hub), "admin.hubs.poll", QStringLiteral("polled"), std::move(done));
}

void OpHubsView::rescan(const Json& hub, std::function<void()> done) {
  touch(this, st_, QStringLiteral("Rescan"), chooseHub(hub), "admin.hubs.rescan", QStringLiteral("rescanned"), std::move(done));
}

// Builds a new Chosen from the row for each action. The role is compared as hubRole words it, the
// same text that the row's pill shows, so what is checked is what the operator saw.
Chosen OpHubsView::chooseHub(const Json& hub) {
  Chosen c = chooseRow<OpHubsView>(this, QStringLiteral("hub"), hub, [](const OpHubsView& v) { return v.hubs(); });
  // Promote and retire are for a hub that is not serving, demote for the one that is.
  c.depending("role", QStringLiteral("its role"), [](const Json& h) { return hubRole(h); });
  return c;
}

// Joins the parts that promote, retire and demote have in common. The question gets the name from
// the chosen target, the call gets the Target that actOn hands to act, and done runs here if actOn
// starts nothing. The question refers to the local chosen, so it must be asked before this method
// returns.
void OpHubsView::askAboutHub(const QString& action, const Json& hub,
                             const std::function<bool(const QString& name)>& ask,
                            const std::function<void(const Target&)>& act, std::function<void()> done) {
  const Chosen chosen = chooseHub(hub);
  if (!vornvale::actOn(st_, Action(action, [&] { return ask(chosen.target.name); }), chosen, act, done) && done)
    done();
}

// The reply means only that the promotion has begun, hence the wording of the notice; how it goes
// on is read from admin.hubs.promote_status and shown in the Promotion card.
void OpHubsView::promote(const Json& hub, std::function<void()> done) {
  QPointer<OpHubsView> self(this);
  askAboutHub(
      QStringLiteral("Promote"), hub,
      [](const QString& name) {
        return confirm(QStringLiteral("Promote ") + name + QStringLiteral("?"),
                       QStringLiteral("It becomes the serving hub; the current primary is demoted after the lag and "
                                      "identity checks pass. Appliances follow within a minute."),
                       QStringLiteral("Promote"), false);
      },
      [self, done](const Target& t) {
        self->act("admin.hubs.promote", Json{{"site_id", t.id}}, QStringLiteral("promotion started"), 1800, done);
      },
      done);
}

// The only action here that asks through typedConfirm, with the word RETIRE, because the machine
// is wiped. The call always carries both force and wipe; the operator is not offered one without
// the other.
void OpHubsView::retire(const Json& hub, std::function<void()> done) {
  QPointer<OpHubsView> self(this);
  askAboutHub(
      QStringLiteral("Retire"), hub,
      [](const QString& name) {
        return typedConfirm(QStringLiteral("Retire ") + name + QStringLiteral("?"),
                            QStringLiteral("The site is removed and its machine wiped of Vorn. Only for a hub that is "
                                           "not serving."),
                            QStringLiteral("RETIRE"), QStringLiteral("Retire"));
      },
      [self, done](const Target& t) {
        self->act("admin.hubs.retire", Json{{"site_id", t.id}, {"force", 1}, {"wipe", 1}}, QStringLiteral("retired"),
                  1800, done);
      },
      done);
}

// The text tells the operator to promote another hub first; this method does not check that
// itself, it only passes the request on.
void OpHubsView::demote(const Json& hub, std::function<void()> done) {
  QPointer<OpHubsView> self(this);
  askAboutHub(
      QStringLiteral("Demote"), hub,
      [](const QString& name) {
        return confirm(QStringLiteral("Demote ") + name + QStringLiteral("?"),
                       QStringLiteral("Only after another hub was promoted. Serving stops here."),
                       QStringLiteral("Demote"), true);
      },
      [self, done](const Target& t) {
        self->act("admin.hubs.demote", Json{{"site_id", t.id}}, QStringLiteral("demoted"), 1800, done);
      },
      done);
}

void OpHubsView::addHub(std::function<void()> done) {
  // Lets every way out of the chain end with the same call, whether or not the caller gave a done.
  auto finish = [done] {
    if (done) done();
  };
  QPointer<OpHubsView> self(this);
  // Held apart from self because the two can go at different times: the page may be closed while a
  // call is running, and the busy flag still has to be lowered.
  QPointer<AppState> st(&st_);
  // The machine checked is the one registered: name and address are taken
  // when Preflight is pressed, whatever the fields hold later.
  const QString name = name_->text();
  const QString address = address_->text();
  // Nothing listed yet: the hub is registered as typed and checked. The
  // registration and its build go on as the press's one intent, so Preflight
  // waits for the last answer and a second press starts nothing meanwhile.
  const bool acted = actOn(st_, "Preflight", nothingListed(name), [&](const Target&) {
    st_.setBusy(true);
    // The call is tied to AppState rather than to this view, so the reply handler tests self on
    // its own and resets the flag before it does.
    st_.call("admin.hubs.preflight", Json{{"address", address.toStdString()}}, 300, &st_,
             [self, st, finish, name, address, go = goingOn()](RPCResult r) mutable {
      if (!r) {
        st->show(r.error().description());
        st->setBusy(false);
        return finish();
      }
      // Lowered before the question and raised again by registerHub, so an operator who declines
      // leaves no flag behind.
      st->setBusy(false);
      // With the page gone there is nowhere to go on from, so the chain stops before anything is
      // registered.
      if (!self) return finish();
      const Json reply = asObject(*r);
      const QString fingerprint = str(reply, "fingerprint");
      // The host key is the only proof of the machine's identity: never
      // register a hub without one.
      if (fingerprint.isEmpty()) {
        st->show(QStringLiteral("The preflight reported no host key for ") + address +
                 QStringLiteral("; the hub was not registered."));
        return finish();
      }
      // The operator sees the host key that registerHub will send, together with the preflight's
      // summary, before agreeing to the build.
      auto ask = [&] {
        return confirm(QStringLiteral("Register ") + name + QStringLiteral("?"),
                       QStringLiteral("Host key ") + fingerprint + QLatin1Char('\n') + str(reply, "summary"),
                       QStringLiteral("Register and build"), false);
      };
      // The question is a step of the same action.
      go.run([&] {
        // actOn is used here for the question alone, so its action is empty and the registration
        // follows once it returns true. self is tested again afterwards, as the page may have gone
        // while the question was open.
        if (!actOn(*st, Action(QStringLiteral("Preflight"), ask), nothingListed(name), [](const Target&) {}) || !self)
          return finish();
        self->registerHub(name, address, fingerprint, finish);
      });
    });
  });
  // Reached with acted false when the press started nothing; otherwise the reply handlers call
  // finish.
  if (!acted) finish();
}

// The second half of addHub, entered only with a host key that is not empty and that the operator
// accepted. It registers the hub, then starts its build with the id from the reply, so the two
// calls cannot be swapped or sent together.
void OpHubsView::registerHub(const QString& name, const QString& address, const QString& fingerprint,
                             std::function<void()> finish) {
  QPointer<OpHubsView> self(this);
  QPointer<AppState> st(&st_);
  st_.setBusy(true);
  const Json add{{"name", name.toStdString()},
                 {"address", address.toStdString()},
                 {"fingerprint", fingerprint.toStdString()}};
  // The name is copied into the handler, because the parameter refers to a string held by the
  // caller, which may be gone when the reply comes.
  st_.call("admin.hubs.add", add, 120, &st_, [self, st, name, finish, go = goingOn()](RPCResult r) mutable {
    if (!r) {
      // The fields are cleared only further down, so after a failed registration the name and
      // address are still there for another try.
      st->show(r.error().description());
      st->setBusy(false);
      return finish();
    }
    st->setBusy(false);
    const QString notice = name + QStringLiteral(" registered; the build is running");
    const std::int64_t id = num(asObject(*r), "id");
    go.run([&] {
      // The result of this call is not looked at: the hub is registered by now, so the form is
      // emptied and the list read again either way.
      st->act("admin.hubs.build.set", Json{{"site_id", id}}, 120, notice, [self, finish](const RPCResult&) {
        if (!self) return finish();
        self->name_->clear();
        self->address_->clear();
        // finish travels on through load, so the caller's done comes after the last of its three
        // replies, when the new list is on the page.
        self->load(finish);
      });
    });
  });
}

}  // namespace vornvale
