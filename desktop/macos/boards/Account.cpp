#include "desktop/macos/boards/Account.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

#include "desktop/macos/Dialogs.hpp"

namespace vornvale {

namespace {

const Json kNoParams = Json::object();
constexpr Rgb kTrack{221, 214, 193};

bool isClientTimeout(const RPCError& e) {
  return e.code == -32000 && e.description().contains(QLatin1String(": no answer from the agent after "));
}

}  // namespace

double AccountView::usage(std::int64_t allocated, std::int64_t capacity) {
  if (capacity < 1) return 0;
  return static_cast<double>(allocated) / static_cast<double>(capacity);
}

QString AccountView::engineLayout(const Json& vm) {
  const QString status = str(vm, "status");
  if (status == QLatin1String("Running")) return QStringLiteral("running");
  if (status.isEmpty()) return QStringLiteral("not set up");
  return QStringLiteral("stopped");
}

AccountView::AccountView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("account"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  outer->addWidget(scroll);
  auto* page = new Page;
  scroll->setWidget(page);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(18);
  col->addWidget(makeLabel(QStringLiteral("Account & engine"), 26, QFont::Bold, Theme::heading));

  auto* plan = new Card(false);
  plan->setObjectName(QStringLiteral("planCard"));
  plan->content()->addWidget(new SectionTitle(QStringLiteral("Plan"), false));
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

  engine_ = new Card(true);
  engine_->setObjectName(QStringLiteral("engineCard"));
  col->addWidget(engine_);
  col->addStretch(1);

  connect(&st_, &AppState::changed, this, [this](AppState::Field f) {
    if (f == AppState::Field::account || f == AppState::Field::auth || f == AppState::Field::volumes) redrawPlan();
    if (f == AppState::Field::vm || f == AppState::Field::agentVersion) redrawEngine();
  });
  redrawPlan();
  redrawEngine();
  load();
}

void AccountView::redrawPlan() {
  const std::int64_t capacity = st_.capacityBytes();
  const std::int64_t allocated = st_.allocatedBytes();
  planLine_->setFullText(st_.planName() + QStringLiteral(" \u00b7 ") + gb(capacity));
  email_->setFullText(str(st_.auth(), "email"));
  bar_->setFraction(usage(allocated, capacity));
  allocated_->setText(gb(allocated) + QStringLiteral(" allocated to volumes, including locked history"));
}

void AccountView::redrawEngine() {
  QVBoxLayout* c = engine_->content();
  clearLayout(c);
  c->addWidget(new SectionTitle(QStringLiteral("Vornvale engine on this Mac"), true));
  const Json& vm = st_.vm();
  const QString layout = engineLayout(vm);
  if (layout == QLatin1String("running")) {
    auto* cells = new QHBoxLayout;
    cells->setSpacing(10);
    cells->addWidget(new StatCell(QStringLiteral("Memory"), str(vm, "memory"), true), 1, Qt::AlignVCenter);
    cells->addWidget(new StatCell(QStringLiteral("Cache disk"), str(vm, "disk"), true), 1, Qt::AlignVCenter);
    cells->addWidget(new StatCell(QStringLiteral("Docker"), str(vm, "docker"), true), 1, Qt::AlignVCenter);
    cells->addWidget(new StatCell(QStringLiteral("Engine"), QStringLiteral("limactl ") + str(vm, "limactl"), true), 1,
                     Qt::AlignVCenter);
    c->addLayout(cells);
    for (const Json& a : appliances_) c->addWidget(new KV(str(a, "container"), str(a, "status"), true));
    const QString agent = st_.agentVersion().isEmpty() ? QStringLiteral("?") : st_.agentVersion();
    QLabel* version = makeLabel(QStringLiteral("Vornvale ") + AppState::appVersion() + QStringLiteral(" \u00b7 agent ") +
                                    agent + QStringLiteral(" \u00b7 ") + QString::fromStdString(RPC::socketPath()),
                                11, QFont::Normal, Theme::dText, true);
    version->setObjectName(QStringLiteral("versionLine"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    version->setWordWrap(true);
    c->addWidget(version);
    auto* row = new QHBoxLayout;
    auto* stop = new Button(QStringLiteral("Stop safely"), SecondaryButtonStyle{40, true});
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
    auto* row = new QHBoxLayout;
    row->addWidget(setUp);
    row->addStretch(1);
    c->addLayout(row);
  } else {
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

void AccountView::load(std::function<void()> done) {
  QPointer<AccountView> self(this);
  st_.call("auth.tokens.list", kNoParams, 60, this, [self, done](RPCResult r) {
    if (r) {
      JsonList list;
      if (const Json* t = member(*r, "tokens"); t && t->is_array()) list = asObjectList(t);
      if (list.empty() && r->is_array()) list = asObjectList(&*r);
      self->tokens_ = std::move(list);
    }
    self->st_.call("appliance.list", kNoParams, 60, self, [self, done](RPCResult r) {
      if (r) {
        self->appliances_ = r->is_array() ? asObjectList(&*r) : JsonList{};
        self->redrawEngine();
      }
      if (done) done();
    });
  });
}

void AccountView::engineAction(const std::string& method, double timeout, const QString& first, const QString& success,
                               std::function<void()> done) {
  QPointer<AppState> st(&st_);
  if (!first.isEmpty()) st_.show(first);
  st_.setBusy(true);
  const bool stopping = method == "engine.stop_safely";
  st_.call(method, kNoParams, timeout, &st_, [st, success, stopping, done](RPCResult r) {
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
      auto conn = std::make_shared<QMetaObject::Connection>();
      *conn = QObject::connect(st, &AppState::changed, st, [st, conn, finish](AppState::Field f) {
        if (f != AppState::Field::vm || engineLayout(st->vm()) == QLatin1String("running")) return;
        QObject::disconnect(*conn);
        finish(QStringLiteral("Every change reached the vault; the engine is stopped."));
      });
      return;
    }
    finish(r.error().description());
  });
}

void AccountView::stopSafely(std::function<void()> done) {
  if (!confirm(QStringLiteral("Stop safely?"),
               QStringLiteral("Every volume on this Mac is unmounted after its last change has reached the vault; then "
                              "the engine stops. Nothing is lost."),
               QStringLiteral("Stop safely"), false)) {
    if (done) done();
    return;
  }
  engineAction("engine.stop_safely", 4200, QStringLiteral("stopping safely\u2026"),
               QStringLiteral("Every change reached the vault; the engine is stopped."), std::move(done));
}

void AccountView::setUpEngine(std::function<void()> done) {
  engineAction("vm.prepare", 3600, QStringLiteral("Setting up the engine\u2026"), QStringLiteral("The engine is ready."),
               std::move(done));
}

void AccountView::startEngine(std::function<void()> done) {
  engineAction("vm.start", 600, QString(), QStringLiteral("engine started"), std::move(done));
}

}  // namespace vornvale
