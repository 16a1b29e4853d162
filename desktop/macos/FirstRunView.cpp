#include "desktop/macos/FirstRunView.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/boards/Account.hpp"
#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/components/Symbols.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Brand.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/Page.hpp"
#include "cli/internal/text/enrolment.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

const Json kNoParams = Json::object();

// The service's public web host, from which the engine image comes.
const QString& webHost() {
  static const QString h = QStringLiteral("vornvale.io");
  return h;
}

// scheme://host[:port] of a URL, lower-cased, the default port left out.
QString origin(const QUrl& u) {
  QString o = u.scheme().toLower() + QStringLiteral("://") + u.host().toLower();
  const int port = u.port();
  const bool usual = port == -1 || (u.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 && port == 443) ||
                     (u.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 && port == 80);
  if (!usual) o += QLatin1Char(':') + QString::number(port);
  return o;
}


// After a successful enrolment: the notice, a refresh, and the offer to set
// up the engine. It lives on the state, not on the screen, which the sign-in
// itself usually replaces with the main view. The sign-in (`go`) lasts until
// the set-up it leads to has ended: what asked for the sign-in waits for its
// answer. The set-up is its own intent, the same as the engine card's.
void afterEnrol(QPointer<AppState> st, const Json& reply, Continuation go, std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  st->show(QStringLiteral("Signed in as ") + str(asObject(reply), "email") +
           QStringLiteral(". The vorn command works too."));
  st->refresh([st, finish, go = std::move(go)]() mutable {
    if (!st) return finish();
    if (vorn::text::flag(st->vm(), "exists", vorn::text::Spellings::Boolean).value_or(false)) return finish();
    auto ask = [] {
      return confirm(QStringLiteral("Set up the engine?"),
                     QStringLiteral("Vornvale runs your volumes in a small virtual machine on this Mac. Setting it up "
                                    "downloads about 500 MB from ") +
                         webHost() + QStringLiteral(" and takes a few minutes."),
                     QStringLiteral("Set up"), false);
    };
    auto signIn = std::make_shared<Continuation>(std::move(go));
    setUpEngine(*st, ask, [signIn, finish] {
      *signIn = Continuation();
      finish();
    });
  });
}

}  // namespace

const QString& FirstRunView::emptyCodeMessage() {
  static const QString m = QStringLiteral("Paste the code or the link first.");
  return m;
}

const QString& FirstRunView::apiTokenMessage() {
  static const QString m = QStringLiteral(
      "That is an API token. The app signs in with an enrolment code (vorn-\u2026) or link: on the Download page, "
      "Create enrolment code.");
  return m;
}

std::optional<QString> FirstRunView::foreignHost(const QString& code, const QString& defaultApi) {
  const vorn::text::Enrolment given = vorn::text::readEnrolment(code.toStdString());
  if (given.form != vorn::text::Enrolment::Form::Link) return std::nullopt;
  const QString api = QString::fromStdString(given.api);
  if (api.isEmpty()) return std::nullopt;  // the agent's own service
  const QUrl named(api.trimmed());
  const QString shown = named.isValid() && !named.host().isEmpty() ? origin(named) : api;
  if (!defaultApi.isEmpty() && named.isValid() && !named.host().isEmpty()) {
    const QUrl usual(defaultApi.trimmed());
    if (usual.isValid() && origin(usual) == origin(named)) return std::nullopt;
  }
  return shown;
}

FirstRunView::FirstRunView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("firstRun"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);

  auto* page = new Page;
  scroll->setWidget(page);
  auto* pageRow = new QHBoxLayout(page);
  pageRow->setContentsMargins(0, 0, 0, 0);
  auto* column = new QWidget(page);
  column->setMaximumWidth(640);
  pageRow->addStretch(1);
  pageRow->addWidget(column, 100);
  pageRow->addStretch(1);

  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(30, 30, 30, 30);
  col->setSpacing(18);

  col->addSpacing(20);
  col->addWidget(new BrandMark(72), 0, Qt::AlignHCenter);

  auto* title = makeLabel(QStringLiteral("Welcome to Vornvale"), 30, QFont::Bold, Theme::heading);
  title->setAlignment(Qt::AlignHCenter);
  col->addWidget(title);
  auto* intro = makeLabel(QStringLiteral("Sign this Mac in with the enrolment code from your Download page. "
                                         "The code works once and expires after a day."),
                          14, QFont::Normal, Theme::text);
  intro->setAlignment(Qt::AlignHCenter);
  intro->setWordWrap(true);
  col->addWidget(intro);

  // Sign in.
  auto* signCard = new Card(false, column);
  signCard->setObjectName(QStringLiteral("signInCard"));
  QVBoxLayout* sc = signCard->content();
  sc->setAlignment(Qt::AlignTop);
  sc->addWidget(new SectionTitle(QStringLiteral("Sign in"), false));
  codeField_ = new QLineEdit(signCard);
  codeField_->setPlaceholderText(QStringLiteral("Enrolment code or link"));
  codeField_->setFont(themeFont(13));
  codeField_->setClearButtonEnabled(false);
  sc->addWidget(codeField_);
  selfHosted_ = new QCheckBox(QStringLiteral("Self-hosted manager"), signCard);
  selfHosted_->setFont(themeFont(13));
  sc->addWidget(selfHosted_);
  apiField_ = new QLineEdit(signCard);
  apiField_->setPlaceholderText(QStringLiteral("Control plane URL"));
  apiField_->setFont(themeFont(13));
  apiField_->setVisible(false);
  sc->addWidget(apiField_);
  hostNotice_ = makeLabel(QString(), 13, QFont::Normal, Theme::warn);
  hostNotice_->setWordWrap(true);
  hostNotice_->setVisible(false);
  sc->addWidget(hostNotice_);
  errorLabel_ = makeLabel(QString(), 13, QFont::Normal, Theme::danger);
  errorLabel_->setWordWrap(true);
  errorLabel_->setVisible(false);
  sc->addWidget(errorLabel_);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch(1);
  signInButton_ = new Button(QStringLiteral("Sign in"), PrimaryButtonStyle{44}, signCard);
  buttonRow->addWidget(signInButton_);
  sc->addLayout(buttonRow);
  col->addWidget(signCard);

  // This Mac.
  auto* checksCard = new Card(false, column);
  checksCard->setObjectName(QStringLiteral("checksCard"));
  QVBoxLayout* cc = checksCard->content();
  cc->addWidget(new SectionTitle(QStringLiteral("This Mac"), false));
  auto* needs = makeLabel(QStringLiteral("What the engine needs. A line that is not right shows what fixes it."), 12,
                          QFont::Normal, Theme::text);
  needs->setWordWrap(true);
  cc->addWidget(needs);
  checksBox_ = new QWidget(checksCard);
  checksLayout_ = new QVBoxLayout(checksBox_);
  checksLayout_->setContentsMargins(0, 0, 0, 0);
  checksLayout_->setSpacing(12);
  cc->addWidget(checksBox_);
  col->addWidget(checksCard);
  col->addStretch(1);

  connect(selfHosted_, &QCheckBox::toggled, apiField_, &QWidget::setVisible);
  connect(codeField_, &QLineEdit::textEdited, this, [this] {
    awaitingDefault_ = false;
    setPendingHost(std::nullopt);
  });
  connect(signInButton_, &QPushButton::clicked, this, [this] { signIn(); });
  connect(codeField_, &QLineEdit::returnPressed, this, [this] {
    // Return presses the button.
    if (!st_.busy()) {
      PressScope pressed(signInButton_);
      signIn();
    }
  });
  using F = AppState::Field;
  st_.onChange(this, {F::busy}, [this] { updateBusy(); });
  st_.onChange(this, {F::pendingEnrol}, [this] {
    if (!st_.pendingEnrol().isEmpty()) takePending({});
  });
  st_.onChange(this, {F::auth}, [this] { defaultKnown(); });
  updateBusy();
  QTimer::singleShot(0, this, [this] { appeared(); });
}

QString FirstRunView::code() const { return codeField_->text(); }

void FirstRunView::updateBusy() {
  const bool busy = st_.busy();
  signInButton_->setText(busy ? QStringLiteral("Signing in\u2026") : QStringLiteral("Sign in"));
  signInButton_->setEnabled(!busy);
  signInButton_->updateGeometry();
}

void FirstRunView::setError(std::optional<QString> e) {
  error_ = std::move(e);
  errorLabel_->setText(displayText(error_.value_or(QString()), true));
  errorLabel_->setVisible(error_.has_value());
}

void FirstRunView::setPendingHost(std::optional<QString> host) {
  pendingHost_ = std::move(host);
  if (pendingHost_)
    hostNotice_->setText(QStringLiteral("This link signs in to ") + displayText(*pendingHost_) +
                         QStringLiteral(", not to the service this Mac uses by default. Press Sign in only if you "
                                        "trust it."));
  hostNotice_->setVisible(pendingHost_.has_value());
}

void FirstRunView::appeared() {
  QPointer<FirstRunView> self(this);
  auto checks = [self] {
    if (!self) return;
    self->st_.call("preflight.run", kNoParams, 60, self, [self](RPCResult r) {
      if (r) self->setChecks(asObjectList(*r));
    });
  };
  if (!st_.pendingEnrol().isEmpty())
    takePending(checks);
  else
    checks();
}

void FirstRunView::takePending(std::function<void()> done) {
  const QString text = st_.pendingEnrol();
  codeField_->setText(text);
  st_.setPendingEnrol(QString());
  // A link that names another service than the agent's waits for a click.
  if (auto host = foreignHost(text, str(st_.auth(), "api"))) {
    setError(std::nullopt);
    setPendingHost(host);
    // The agent's own service is not known yet: look again when it is.
    awaitingDefault_ = vorn::text::findMember(st_.auth(), "api") == nullptr;
    if (done) done();
    return;
  }
  setPendingHost(std::nullopt);
  signIn(std::move(done));
}

void FirstRunView::defaultKnown() {
  if (!awaitingDefault_ || vorn::text::findMember(st_.auth(), "api") == nullptr) return;
  awaitingDefault_ = false;
  if (!pendingHost_) return;
  if (foreignHost(codeField_->text(), str(st_.auth(), "api"))) return;
  setPendingHost(std::nullopt);
  signIn();
}

void FirstRunView::signIn(std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  const QString text = codeField_->text().trimmed();
  if (text.isEmpty()) {
    setError(emptyCodeMessage());
    return finish();
  }
  if (text.startsWith(QLatin1String("vorn_"))) {
    setError(apiTokenMessage());
    return finish();
  }
  setError(std::nullopt);
  setPendingHost(std::nullopt);
  awaitingDefault_ = false;
  Json params = {{"code", text.toStdString()}};
  if (selfHosted_->isChecked() && !apiField_->text().isEmpty()) params["api"] = apiField_->text().toStdString();

  QPointer<FirstRunView> self(this);
  QPointer<AppState> st(&st_);
  // One sign-in per press: the button waits for the enrolment and for the
  // engine's set-up it leads to.
  const bool acted = actOn(st_, "Sign in", nothingListed(QString()), [&](const Target&) {
    st_.call("auth.enroll", params, 60, &st_, [self, st, finish, go = goingOn()](RPCResult r) mutable {
      if (!r) {
        if (self) self->setError(r.error().description());
        return finish();
      }
      afterEnrol(st, *r, std::move(go), finish);
    });
  });
  if (!acted) finish();
}

void FirstRunView::setChecks(JsonList checks) {
  checks_ = std::move(checks);
  while (QLayoutItem* it = checksLayout_->takeAt(0)) {
    if (QWidget* w = it->widget()) w->deleteLater();
    delete it;
  }
  for (const Json& c : checks_) {
    auto* row = new QWidget(checksBox_);
    auto* hl = new QHBoxLayout(row);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(10);
    const bool ok = vorn::text::flag(c, "ok", vorn::text::Spellings::Boolean).value_or(false);
    auto* sym = ok ? new Symbol(QStringLiteral("checkmark.circle.fill"), qcolor(Theme::ok), 16, row)
                   : new Symbol(QStringLiteral("exclamationmark.triangle.fill"), qcolor(Theme::warnBright), 16, row);
    hl->addWidget(sym, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(makeLabel(str(c, "name"), 13, QFont::DemiBold, Theme::heading));
    if (const QString info = str(c, "info"); !info.isEmpty()) {
      auto* l = makeLabel(info, 12, QFont::Normal, Theme::text);
      l->setWordWrap(true);
      texts->addWidget(l);
    }
    if (const QString fix = str(c, "fix"); !fix.isEmpty()) {
      auto* l = makeLabel(fix, 12, QFont::Normal, Theme::text, true);
      l->setObjectName(QStringLiteral("fix"));
      l->setWordWrap(true);
      l->setTextInteractionFlags(Qt::TextSelectableByMouse);
      texts->addWidget(l);
    }
    hl->addLayout(texts, 1);
    checksLayout_->addWidget(row);
  }
}

}  // namespace vornvale
