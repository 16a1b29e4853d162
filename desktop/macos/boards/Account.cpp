/*
 * Builds the account screen from four cards (plan, engine, tokens, close) and runs the actions
 * behind their buttons. The plan card's widgets are made once and updated; the other cards are
 * emptied and rebuilt by their redraw method whenever a state field they depend on changes. load()
 * fetches the tokens and then the appliances, which this view keeps itself, while the rest comes
 * from AppState. Actions pass through actOn, which may ask a question first; the reply then
 * refreshes the state or reloads the lists, and the caller's done callback follows.
 */
#include "desktop/macos/boards/Account.hpp"

#include <QHBoxLayout>
#include <QSysInfo>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/UserMessage.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Bar.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/KV.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/components/Page.hpp"
#include "desktop/macos/components/Shapes.hpp"
#include "desktop/macos/components/StatCell.hpp"
#include "desktop/macos/core/AfterAction.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

const Json kNoParams = Json::object();
constexpr Rgb kTrack{221, 214, 193};

// The engine is no listed record: the rule only passes it on.
Chosen theEngine() { return nothingListed(QStringLiteral("the engine")); }

// The held button in redrawEngine and the call in setUpEngine both build their action here, so
// they cannot drift apart in name.
Action engineSetUp(std::function<bool()> ask = {}) { return Action(QStringLiteral("Set up the engine"), std::move(ask)); }

// Code and wording must both match; another error with the same code counts as a real failure.
bool isClientTimeout(const RPCError& e) { return e.code == -32000 && agentGaveNoAnswer(e.message); }

// A function-local static is built on first use, so the name can be set before any view exists. It
// is shared by all account views, and empty means the machine's own name.
QString& hostNameSetting() {
  static QString name;
  return name;
}

}  // namespace

// Nothing is redrawn here: the name counts from the next redrawTokens on.
void AccountView::setHostName(const QString& name) { hostNameSetting() = name; }

// Keeps only letters and digits, in lower case, so that spellings of one host name compare equal:
// "Studio-Mac 2" becomes "studiomac2".
QString AccountView::norm(const QString& text) {
  QString out;
  for (QChar c : text.toLower())
    if (c.isLetterOrNumber()) out += c;
  return out;
}

// Only the part before the first dot counts, so "Studio-Mac.local" and "Studio-Mac" both give
// "studiomac".
QString AccountView::hostKey(const QString& hostName) { return norm(hostName.section(QLatin1Char('.'), 0, 0)); }

// A token is this Mac's if it is the one the app is signed in with, or if it is a command line
// token named after this host: with the key "studiomac", the label "cli:Studio-Mac" matches. `key`
// must already have gone through hostKey, as only the label is normalised here.
bool AccountView::isThisMac(const Json& token, const Json& auth, const QString& key) {
  if (num(token, "id") == num(auth, "token_id")) return true;
  const QString label = str(token, "label");
  return label.startsWith(QLatin1String("cli:")) && norm(label.mid(4)) == key;
}

// Other computers keep their label as written. For this Mac, whatever does not start with
// "desktop:" is named as the vorn command's token.
QString AccountView::tokenName(const Json& token, bool thisMac) {
  const QString label = str(token, "label");
  if (!thisMac) return label;
  return label.startsWith(QLatin1String("desktop:")) ? QStringLiteral("This Mac (app)") : QStringLiteral("This Mac (vorn command)");
}

double AccountView::usage(double allocated, double capacity) {
  // Written as a negation so that NaN also lands here, along with zero and negative capacities.
  // The result is not capped: 150 of 100 gives 1.5, and Bar clamps the width it fills.
  if (!(capacity >= 1)) return 0;
  return allocated / capacity;
}

// Sorts the agent's status into the three layouts of the engine card. Only the exact text
// "Running" counts as running, an empty or absent status means not set up, and any other text,
// such as "Stopped", falls under stopped. engineCall uses the same sorting to see when a slow stop
// has ended.
QString AccountView::engineLayout(const Json& vm) {
  const QString status = str(vm, "status");
  if (status == QLatin1String("Running")) return QStringLiteral("running");
  if (status.isEmpty()) return QStringLiteral("not set up");
  return QStringLiteral("stopped");
}

AccountView::AccountView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("account"));
  QVBoxLayout* col = scrollPage(this, QMargins(24, 24, 24, 24), 18);
  col->addWidget(makeLabel(QStringLiteral("Account & engine"), 26, QFont::Bold, Theme::heading));

  auto* plan = new Card(false);
  plan->setObjectName(QStringLiteral("planCard"));
  plan->content()->addWidget(new SectionTitle(QStringLiteral("Plan"), false));
  // The plan and the volumes it is measured against, when either could not
  // be loaded or is stale: the figures below are then not current.
  planNotice_ = new LoadFailure([this] { st_.refresh(); });
  plan->content()->addWidget(planNotice_);
  auto* row = new QHBoxLayout;
  planLine_ = new ElidedLabel(QString(), 16, QFont::DemiBold, Theme::heading);
  email_ = new ElidedLabel(QString(), 13, QFont::Normal, Theme::text);
  row->addWidget(planLine_, 0, Qt::AlignBaseline);
  row->addStretch(1);
  row->addWidget(email_, 0, Qt::AlignBaseline);
  plan->content()->addLayout(row);
  bar_ = new Bar(0, qcolor(kTrack), qcolor(Theme::accent), 6);
  plan->content()->addWidget(bar_);
  allocated_ = makeLabel(QString(), 12, QFont::Normal, Theme::text);
  plan->content()->addWidget(allocated_);
  col->addWidget(plan);

  // This card and the two after it stay empty here: their redraw methods clear the content each
  // time, so anything added in the constructor would be lost.
  engine_ = new Card(true);
  engine_->setObjectName(QStringLiteral("engineCard"));
  col->addWidget(engine_);
  tokensCard_ = new Card(false);
  tokensCard_->setObjectName(QStringLiteral("tokensCard"));
  col->addWidget(tokensCard_);
  close_ = new Card(false);
  close_->setObjectName(QStringLiteral("closeCard"));
  col->addWidget(close_);
  col->addStretch(1);

  using F = AppState::Field;
  // Each card listens to the fields its redraw depends on. A redraw method that starts to read
  // another field needs that field added to its list, or the card will show old data.
  st_.onChange(this, {F::account, F::auth, F::volumes, F::loadErrors, F::connected}, [this] { redrawPlan(); });
  st_.onChange(this, {F::vm, F::agentVersion, F::connected, F::agentStalled}, [this] { redrawEngine(); });
  st_.onChange(this, {F::auth}, [this] { redrawTokens(); });
  st_.onChange(this, {F::account}, [this] { redrawClose(); });
  // The first drawing needs the widgets made above, and comes before load() so that the cards have
  // content while the lists are still on their way.
  redrawPlan();
  redrawEngine();
  redrawTokens();
  redrawClose();
  // A refresh of the app state also reloads the two lists held here; the callback it hands over
  // runs once both have answered.
  followRefresh(this, st_, [this](std::function<void()> done) { load(std::move(done)); });
  load();
}

void AccountView::redrawPlan() {
  // Sizes as doubles: a plan past the 64-bit range shows as itself. A figure
  // whose list never loaded reads "—" when its load failed and "…" while it
  // loads, never 0.
  const double capacity = st_.capacitySize();
  const double allocated = st_.allocatedSize();
  const auto noPlan = capacity < 1 ? st_.figureOf(AppState::List::account) : std::nullopt;
  const auto noVolumes = st_.figureOf(AppState::List::volumes);
  planLine_->setFullText(st_.planName() + QStringLiteral(" \u00b7 ") + noPlan.value_or(gb(capacity)));
  email_->setFullText(str(st_.auth(), "email"));
  bar_->setFraction(noVolumes ? 0 : usage(allocated, capacity));
  allocated_->setText(noVolumes.value_or(gb(allocated)) +
                      QStringLiteral(" allocated to volumes, including locked history"));
  QString notice = st_.loadNotice(AppState::List::account, QStringLiteral("your plan"));
  // One notice serves both lists: the plan's comes first, and the volumes' is shown only when the
  // plan has none.
  if (notice.isEmpty()) notice = st_.loadNotice(AppState::List::volumes, QStringLiteral("your volumes"));
  planNotice_->setNotice(notice);
}

void AccountView::redrawEngine() {
  QVBoxLayout* c = engine_->content();
  // Old widgets are hidden now and deleted later, so a redraw can be set off by a button inside
  // this card, such as the failure's retry.
  clearLayout(c);
  c->addWidget(new SectionTitle(QStringLiteral("Vornvale engine on this Mac"), true));
  const Json& vm = st_.vm();
  const QString layout = engineLayout(vm);
  if (!st_.engineKnown()) {
    // Only a current reply says what the engine does.
    QLabel* status = makeLabel(QStringLiteral("Engine status unknown: no current answer from the Vornvale agent"), 13,
                               QFont::Normal, Theme::warnBright);
    status->setObjectName(QStringLiteral("engineStatus"));
    status->setWordWrap(true);
    c->addWidget(status);
  } else if (layout == QLatin1String("running")) {
    auto* cells = new QHBoxLayout;
    cells->setSpacing(10);
    cells->addWidget(new StatCell(QStringLiteral("Memory"), str(vm, "memory"), true), 1, Qt::AlignVCenter);
    cells->addWidget(new StatCell(QStringLiteral("Cache disk"), str(vm, "disk"), true), 1, Qt::AlignVCenter);
    cells->addWidget(new StatCell(QStringLiteral("Docker"), str(vm, "docker"), true), 1, Qt::AlignVCenter);
    cells->addWidget(new StatCell(QStringLiteral("Engine"), QStringLiteral("limactl ") + str(vm, "limactl"), true), 1,
                     Qt::AlignVCenter);
    c->addLayout(cells);
    // A failed reload leaves the earlier appliances in place. The last argument of failureNotice
    // tells whether such rows still follow below the notice.
    if (appliancesError_) {
      auto* failure = new LoadFailure([this] { load(); }, true);
      failure->setNotice(AppState::failureNotice(QStringLiteral("the appliances"), *appliancesError_, !appliances_.empty()));
      c->addWidget(failure);
    }
    for (const Json& a : appliances_) c->addWidget(new KV(str(a, "container"), str(a, "status"), true));
    const QString agent = st_.agentVersion().isEmpty() ? QStringLiteral("?") : st_.agentVersion();
    QLabel* version = makeLabel(QStringLiteral("Vornvale ") + AppState::appVersion() + QStringLiteral(" \u00b7 agent ") +
                                    agent + QStringLiteral(" \u00b7 ") + QString::fromStdString(RPC::socketPath()),
                                11, QFont::Normal, Theme::dText, true);
    version->setObjectName(QStringLiteral("versionLine"));
    // Selectable, so that the versions and the socket path can be copied out.
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    version->setWordWrap(true);
    c->addWidget(version);
    auto* row = new QHBoxLayout;
    auto* stop = new Button(QStringLiteral("Stop safely"), SecondaryButtonStyle{40, true});
    // The lambda drops the bool that clicked carries and leaves `done` at its default; the other
    // buttons here are wired the same way.
    connect(stop, &QPushButton::clicked, this, [this] { stopSafely(); });
    row->addWidget(stop, 0, Qt::AlignVCenter);
    QLabel* hint = makeLabel(QStringLiteral("Stop safely finishes uploading before the engine shuts down."), 12,
                             QFont::Normal, Theme::dText);
    hint->setWordWrap(true);
    row->addWidget(hint, 1, Qt::AlignVCenter);
    c->addLayout(row);
  } else if (layout == QLatin1String("not set up")) {
    c->addWidget(makeLabel(QStringLiteral("Not set up"), 13, QFont::Normal, Theme::warnBright));
    auto* setUp = new Button(QStringLiteral("Set up the engine"), PrimaryButtonStyle{40});
    connect(setUp, &QPushButton::clicked, this, [this] { setUpEngine(); });
    // Disabled while a set-up runs, whichever place started it.
    holdWhileRunning(st_, setUp, engineSetUp(), theEngine());
    auto* row = new QHBoxLayout;
    row->addWidget(setUp);
    row->addStretch(1);
    c->addLayout(row);
  } else {
    // A status this view has no layout for is shown in the agent's own words.
    QLabel* status = makeLabel(str(vm, "status"), 13, QFont::Normal, Theme::warnBright);
    status->setObjectName(QStringLiteral("engineStatus"));
    c->addWidget(status);
    auto* start = new Button(QStringLiteral("Start the engine"), PrimaryButtonStyle{40});
    connect(start, &QPushButton::clicked, this, [this] { startEngine(); });
    auto* row = new QHBoxLayout;
    row->addWidget(start);
    row->addStretch(1);
    c->addLayout(row);
  }
}

// Two calls in a chain: the appliances are asked for once the tokens have been answered, whether
// that went well or not. `done` runs after the second answer, so it marks the end of the whole
// load and not its success.
void AccountView::load(std::function<void()> done) {
  QPointer<AccountView> self(this);
  st_.call("auth.tokens.list", kNoParams, 60, this, [self, done](RPCResult r) {
    if (r) {
      JsonList list;
      if (const Json* t = vorn::text::findMember(*r, "tokens"); t && t->is_array()) list = asObjectList(t);
      // The reply may be an object with a "tokens" array or a bare array; the second form is tried
      // only when the first gave no rows.
      if (list.empty() && r->is_array()) list = asObjectList(&*r);
      self->tokens_ = std::move(list);
      self->tokensError_.reset();
    } else {
      // tokens_ is left alone, so the last good rows stay on screen under the failure notice.
      self->tokensError_ = r.error().description();
    }
    // Drawn at once, so the token card does not wait for the appliances.
    self->redrawTokens();
    self->st_.call("appliance.list", kNoParams, 60, self, [self, done](RPCResult r) {
      if (r) {
        // A reply that is no array counts as an empty list and not as a failure.
        self->appliances_ = r->is_array() ? asObjectList(&*r) : JsonList{};
        self->appliancesError_.reset();
      } else {
        self->appliancesError_ = r.error().description();
      }
      self->redrawEngine();
      if (done) done();
    });
  });
}

namespace {

// `method` on the engine as the intent `action`: `first` shown as it
// starts, the answer's notice (`success` or the failure) at its end, then
// a refresh and `done`. `done` runs at once when nothing was sent; returns
// whether something was sent.
bool engineCall(AppState& state, const Action& action, const std::string& method, double timeout, const QString& first,
                const QString& success, std::function<void()> done) {
  // The reply can arrive long after this call returns, so the callbacks hold the state through a
  // QPointer and not through the reference.
  QPointer<AppState> st(&state);
  const bool acted = actOn(state, action, theEngine(), [&](const Target&) {
    if (!first.isEmpty()) state.show(first);
    // Stays set until finish runs, which for a stop that outlasts its time-out is only when the
    // engine has left the running state.
    state.setBusy(true);
    const bool stopping = method == "engine.stop_safely";
    state.call(method, kNoParams, timeout, &state, [st, success, stopping, done](RPCResult r) {
      // With the state gone there is nothing to show or refresh, but the caller still gets its
      // `done`.
      if (!st) {
        if (done) done();
        return;
      }
      // The single way out for success, failure and a late stop, so that each shows its notice,
      // clears the busy mark set above and hands `done` to the refresh.
      auto finish = [st, done](const QString& notice) {
        st->show(notice);
        st->setBusy(false);
        st->refresh(done);
      };
      if (r) return finish(success);
      // A patient stop can outlast any time-out while the agent is still at
      // work: wait for the engine to report it stopped instead of calling
      // that a failure.
      if (stopping && isClientTimeout(r.error())) {
        st->show(QStringLiteral("still stopping safely\u2026"));
        // The slot must know its own connection to end it, but that is known only after onChange
        // returns; the shared pointer is captured first and filled by the assignment.
        auto conn = std::make_shared<QMetaObject::Connection>();
        *conn = st->onChange(st, {AppState::Field::vm}, [st, conn, finish] {
          // Other changes to the vm record arrive here too; while it still reads as running, the
          // wait goes on.
          if (AccountView::engineLayout(st->vm()) == QLatin1String("running")) return;
          // Disconnected before finish, because the refresh started there can change the vm record
          // again and would end the stop a second time.
          QObject::disconnect(*conn);
          finish(QStringLiteral("Every change reached the vault; the engine is stopped."));
        });
        return;
      }
      finish(r.error().description());
    });
  });
  // Without an action no reply will come, for instance when the question was answered with no, so
  // `done` has to run here.
  if (!acted && done) done();
  return acted;
}

}  // namespace

bool setUpEngine(AppState& st, std::function<bool()> ask, std::function<void()> done) {
  // Callers outside this view can bring their own question; with an empty `ask` the set-up starts
  // without one.
  return engineCall(st, engineSetUp(std::move(ask)), "vm.prepare", 3600, QStringLiteral("Setting up the engine\u2026"),
                    QStringLiteral("The engine is ready."), std::move(done));
}

void AccountView::stopSafely(std::function<void()> done) {
  auto ask = [] {
    return confirm(QStringLiteral("Stop safely?"),
                   QStringLiteral("Every volume on this Mac is unmounted after its last change has reached the vault; "
                                  "then the engine stops. Nothing is lost."),
                   QStringLiteral("Stop safely"), false);
  };
  // Has the longest time-out of the engine calls (4200, against 3600 for set-up and 600 for
  // start). Running out of it is not a failure: engineCall then waits for the vm status, and its
  // late notice repeats the success text given here.
  engineCall(st_, Action(QStringLiteral("Stop safely"), ask), "engine.stop_safely", 4200,
             QStringLiteral("stopping safely\u2026"), QStringLiteral("Every change reached the vault; the engine is stopped."),
             std::move(done));
}

// The qualified name is needed: a plain setUpEngine would find this member and not the free
// function.
void AccountView::setUpEngine(std::function<void()> done) { vornvale::setUpEngine(st_, {}, std::move(done)); }

void AccountView::startEngine(std::function<void()> done) {
  // Asks no question, and the empty first text means that no notice appears until the answer is
  // in.
  engineCall(st_, QStringLiteral("Start the engine"), "vm.start", 600, QString(), QStringLiteral("engine started"),
             std::move(done));
}

// ---- tokens ------------------------------------------------------------

void AccountView::redrawTokens() {
  QVBoxLayout* c = tokensCard_->content();
  clearLayout(c);
  auto* head = new QHBoxLayout;
  head->addWidget(new SectionTitle(QStringLiteral("API tokens & command line"), false), 0, Qt::AlignVCenter);
  head->addStretch(1);
  auto* create = new Button(QStringLiteral("Create token"), SecondaryButtonStyle{36, false});
  auto* enrol = new Button(QStringLiteral("Enrol another computer"), SecondaryButtonStyle{36, false});
  connect(create, &QPushButton::clicked, this, [this] { newToken(); });
  connect(enrol, &QPushButton::clicked, this, [this] { enrolCode(); });
  head->addWidget(create, 0, Qt::AlignVCenter);
  head->addWidget(enrol, 0, Qt::AlignVCenter);
  c->addLayout(head);
  // A list that could not be loaded is never shown as empty.
  if (tokensError_) {
    auto* failure = new LoadFailure([this] { load(); });
    failure->setObjectName(QStringLiteral("tokensFailure"));
    // The last argument tells the notice whether older rows are still listed under it.
    failure->setNotice(AppState::failureNotice(QStringLiteral("your API tokens"), *tokensError_, !tokens_.empty()));
    c->addWidget(failure);
  }
  // A name given through setHostName wins over the machine's own. The key is worked out once here,
  // as it is the same for every row.
  const QString host = hostNameSetting().isEmpty() ? QSysInfo::machineHostName() : hostNameSetting();
  const QString key = hostKey(host);
  for (const Json& t : tokens_) {
    const bool mine = isThisMac(t, st_.auth(), key);
    // This Mac's own token has no Revoke; its row is as tall as the others.
    auto* line = new QWidget;
    line->setObjectName(QStringLiteral("tokenRow"));
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    holdButtonHeight(row);
    auto* name = new ElidedLabel(tokenName(t, mine), 14, QFont::DemiBold, Theme::heading);
    // Each row is a layout of its own, so fixed widths are what lines up the columns from row to
    // row.
    name->setFixedWidth(220);
    row->addWidget(name, 0, Qt::AlignVCenter);
    QLabel* created = makeLabel(QStringLiteral("Created ") + shortDate(str(t, "created_at")), 13, QFont::Normal, Theme::text);
    created->setFixedWidth(140);
    row->addWidget(created, 0, Qt::AlignVCenter);
    const QString expires = str(t, "expires_at");
    row->addWidget(makeLabel(expires.isEmpty() ? QStringLiteral("Never") : QStringLiteral("Expires ") + shortDate(expires),
                             13, QFont::Normal, Theme::text),
                   0, Qt::AlignVCenter);
    row->addStretch(1);
    // This Mac's tokens are given up through signOut instead, whose question says that both are
    // revoked.
    if (!mine) {
      auto* revoke = new Button(QStringLiteral("Revoke"), DangerButtonStyle{});
      // The token is captured by value, since load() replaces tokens_ while the row may still be
      // on screen. `this->` is needed because the local button hides the method of the same name.
      connect(revoke, &QPushButton::clicked, this, [this, t] { this->revoke(t); });
      row->addWidget(revoke, 0, Qt::AlignVCenter);
    }
    c->addWidget(line);
  }
  auto* hint = new RoundedFill(8, Theme::panel);
  auto* hl = new QVBoxLayout(hint);
  hl->setContentsMargins(12, 12, 12, 12);
  hl->addWidget(makeLabel(QStringLiteral("vorn volume list   # the vorn command is installed with this app"), 13,
                          QFont::Normal, Theme::heading, true));
  c->addWidget(hint);
}

void AccountView::newToken(std::function<void()> done) {
  Alert a;
  a.message = QStringLiteral("New token");
  a.informative = QStringLiteral("A label, so you recognise it later.");
  a.fields = {AlertField{QStringLiteral("backup script on nas"), 240, 24, QString()}};
  a.buttons = {{QStringLiteral("Create"), AlertButton::Role::accept, false},
               {QStringLiteral("Cancel"), AlertButton::Role::reject, false}};
  // Lives outside the lambdas because `ask` fills it and the action reads the label from it
  // afterwards.
  AlertAnswer answer;
  auto ask = [&] {
    answer = alertRunner().run(a);
    // Index 0 is Create, so the order of a.buttons above matters.
    return answer.button == 0;
  };
  QPointer<AccountView> self(this);
  QPointer<AppState> st(&st_);
  // Sent within the action, so that it holds the control until answered.
  const bool acted = actOn(st_, Action(QStringLiteral("Create token"), ask), nothingListed(QStringLiteral("a new token")),
                           [&](const Target&) {
    // The view may have gone while the dialog was open. Nothing is sent then, and `done` runs here
    // because the fallback at the end is only for an action that never ran.
    if (!self) {
      if (done) done();
      return;
    }
    const QString label = answer.fieldTexts.value(0);
    st_.setBusy(true);
    // The context handed over is the app state and not the view: the reply is the one chance to
    // show the token, and the view is needed only for the reload after it.
    st_.call("auth.tokens.create", Json{{"label", label.toStdString()}, {"expires_in_days", 90}}, 60, &st_,
             [self, st, label, done](RPCResult r) {
               st->setBusy(false);
               if (!r) {
                 st->show(r.error().description());
                 if (done) done();
                 return;
               }
               // Shown once; the app keeps no copy.
               showSecret(QStringLiteral("token ") + label, str(r->is_object() ? *r : Json::object(), "token"));
               // Reloads so that the new token gets its row. The failure path above skips this,
               // since it has no new token to list.
               reloadOrDone(self, done)();
             });
  });
  if (!acted && done) done();
}

void AccountView::enrolCode(std::function<void()> done) {
  QPointer<AppState> st(&st_);
  actOn(st_, "Enrol another computer", nothingListed(QStringLiteral("an enrolment code")), [&](const Target&) {
    st_.setBusy(true);
    // Unlike newToken, this neither asks for a label nor reloads the list afterwards; the code is
    // simply shown. A reply that is no object is read as an empty one.
    st_.call("auth.enroll_code", Json{{"label", "desktop"}}, 60, &st_, [st, done](RPCResult r) {
      st->setBusy(false);
      if (!r)
        st->show(r.error().description());
      else
        showSecret(QStringLiteral("enrolment code (one use, 24 h)"), str(r->is_object() ? *r : Json::object(), "code"));
      if (done) done();
    });
  });
}

void AccountView::revoke(const Json& token, std::function<void()> done) {
  QPointer<AccountView> self(this);
  // choose gets a function and not a copy, so it reads the tokens as they stand when it asks; once
  // the view is gone, it sees an empty list.
  const Chosen chosen = choose(QStringLiteral("token"), token, [self] { return self ? self->tokens_ : JsonList{}; },
                               "id", "label");
  // The question names the chosen target, the same record whose id goes into the request, and not
  // whatever the row shows by then.
  auto ask = [&chosen] {
    return confirm(QStringLiteral("Revoke ") + chosen.target.name + QStringLiteral("?"),
                   QStringLiteral("Whatever uses this token stops working now."), QStringLiteral("Revoke"), true);
  };
  AppState& state = st_;
  // The action captures the state by reference instead of `this`, so it does not touch the view,
  // which may close while the question is open. The id comes from the target that actOn passes in.
  const bool acted = actOn(st_, Action(QStringLiteral("Revoke"), ask), chosen, [&state, self, done](const Target& t) {
    state.act("auth.tokens.revoke", Json{{"token_id", t.id}}, 60, QStringLiteral("revoked"),
              reloadAfterReply(self, done));
  });
  if (!acted && done) done();
}

// ---- sign out, close and recover ---------------------------------------

void AccountView::redrawClose() {
  QVBoxLayout* c = close_->content();
  clearLayout(c);
  c->addWidget(makeLabel(QStringLiteral("Close or recover account"), 18, QFont::Bold, Theme::danger));
  QLabel* note = makeLabel(QStringLiteral("Closing stops new backups. Locked history stays until its retention ends, so "
                                          "a closed account can still be recovered for a while."),
                           13, QFont::Normal, Theme::text);
  note->setWordWrap(true);
  c->addWidget(note);
  auto* row = new QHBoxLayout;
  auto* signOutButton = new Button(QStringLiteral("Sign out this Mac"), SecondaryButtonStyle{40, false});
  connect(signOutButton, &QPushButton::clicked, this, [this] { signOut(); });
  row->addWidget(signOutButton, 0, Qt::AlignVCenter);
  // Recover is offered only while the account is closing. After a close or a recovery, accountCall
  // refreshes the state, and the change of the account field redraws this card with or without the
  // button.
  if (str(st_.account(), "state") == QLatin1String("closing")) {
    auto* recoverButton = new Button(QStringLiteral("Recover"), SecondaryButtonStyle{40, false});
    connect(recoverButton, &QPushButton::clicked, this, [this] { recover(); });
    row->addWidget(recoverButton, 0, Qt::AlignVCenter);
  }
  row->addStretch(1);
  auto* closeButton = new Button(QStringLiteral("Close account\u2026"), DangerButtonStyle{});
  connect(closeButton, &QPushButton::clicked, this, [this] { closeAccount(); });
  row->addWidget(closeButton, 0, Qt::AlignVCenter);
  c->addLayout(row);
}

void AccountView::accountCall(AppState& state, const std::string& method, const Json& params, const QString& notice,
                              std::function<void()> done) {
  QPointer<AppState> st(&state);
  // The result is not looked at: the state is refreshed after a failure as well, so the cards show
  // what the service now holds, and `done` is handed on to that refresh.
  state.act(method, params, 120, notice, [st, done](const RPCResult&) { st->refresh(done); });
}

void AccountView::signOut(std::function<void()> done) {
  auto ask = [] {
    return confirm(QStringLiteral("Sign out this Mac?"),
                   QStringLiteral("Both of this Mac's tokens (the app's and the vorn command's) are revoked. Your "
                                  "volumes and their history stay in the vault."),
                   QStringLiteral("Sign out"), true);
  };
  // Taken out of the member so that the action below need not capture the view.
  AppState& state = st_;
  const bool acted = actOn(st_, Action(QStringLiteral("Sign out"), ask), chooseAccount(st_), [&state, done](const Target&) {
    accountCall(state, "auth.signout", Json::object(), QStringLiteral("signed out"), done);
  });
  if (!acted && done) done();
}

void AccountView::recover(std::function<void()> done) {
  AppState& state = st_;
  // No question comes first, as recovering only undoes a closing.
  const bool acted = actOn(st_, "Recover", chooseAccount(st_), [&state, &done](const Target&) {
    accountCall(state, "account.reclaim", Json::object(), QStringLiteral("account recovered"), done);
  });
  if (!acted && done) done();
}

void AccountView::closeAccount(std::function<void()> done) {
  Alert a;
  a.message = QStringLiteral("Close your account?");
  a.informative = QStringLiteral(
      "Every volume is scheduled for destruction after the grace period. Until then, Recover undoes it. Type CLOSE to "
      "continue.");
  a.fields = {AlertField{QString(), 200, 24, QString()}};
  a.buttons = {{QStringLiteral("Close account"), AlertButton::Role::accept, true},
               {QStringLiteral("Cancel"), AlertButton::Role::reject, false}};
  auto ask = [&a] {
    const AlertAnswer answer = alertRunner().run(a);
    // Both are required: the Close account button and the exact word. The comparison minds case
    // and spaces, so "close" or "CLOSE " counts as a refusal and nothing is sent.
    return answer.button == 0 && answer.fieldTexts.value(0) == QLatin1String("CLOSE");
  };
  AppState& state = st_;
  const bool acted = actOn(st_, Action(QStringLiteral("Close account"), ask), chooseAccount(st_), [&state, done](const Target&) {
    // "confirm" is set without further checks because the action runs only after the question
    // above was passed.
    accountCall(state, "account.close", Json{{"confirm", true}}, QStringLiteral("account closing"), done);
  });
  // A cancelled dialog or a mistyped word ends here, so the caller is told even though no request
  // went out.
  if (!acted && done) done();
}

}  // namespace vornvale
