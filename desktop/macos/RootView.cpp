#include "desktop/macos/RootView.hpp"

#include <QApplication>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/Shell.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/volumes/NewVolumeSheet.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

QString RootView::screenName(Screen s) {
  switch (s) {
    case Screen::agentDown: return QStringLiteral("agent-down");
    case Screen::connecting: return QStringLiteral("connecting");
    case Screen::firstRun: return QStringLiteral("first-run");
    case Screen::main: return QStringLiteral("main");
  }
  return {};
}

RootView::RootView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("root"));
  installWheelGuard();
  setMinimumSize(980, 640);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, qcolor(Theme::bg));
  pal.setColor(QPalette::Highlight, qcolor(Theme::accent));
  pal.setColor(QPalette::Link, qcolor(Theme::accent));
  setPalette(pal);

  host_ = new QVBoxLayout(this);
  host_->setContentsMargins(0, 0, 0, 0);
  host_->setSpacing(0);

  // Over whichever screen shows: the agent is connected but frozen, so what
  // the screen shows is older than it looks.
  stalled_ = makeBand(QStringLiteral("agentStalled"), 13, QMargins(16, 8, 16, 8), Theme::dangerBg, Theme::dangerText, 0,
                      this);
  host_->addWidget(stalled_);

  toast_ = makeBand(QStringLiteral("toast"), 13, QMargins(16, 10, 16, 10), Theme::dPanel, Theme::dBright, 10, this);

  using F = AppState::Field;
  st_.onChange(this, {F::connected, F::auth}, [this] { choose(); });
  st_.onChange(this, {F::toast}, [this] { updateToast(); });
  st_.onChange(this, {F::showNewVolume}, [this] { updateSheet(); });
  st_.onChange(this, {F::agentStalled, F::connected}, [this] {
    stalled_->setText(st_.stalledNotice());
    stalled_->setVisible(st_.connected() && st_.agentStalled());
  });
  connect(&OpenAlerts::instance(), &OpenAlerts::allClosed, this, [this] {
    if (waiting_) chooseLater();
  });
  choose();
  updateToast();
  // The sheet opens once the window it belongs to is up.
  QTimer::singleShot(0, this, [this] { updateSheet(); });
}

AgentDownView* RootView::agentDownView() const { return qobject_cast<AgentDownView*>(screen_); }
ConnectingView* RootView::connectingView() const { return qobject_cast<ConnectingView*>(screen_); }
FirstRunView* RootView::firstRunView() const { return qobject_cast<FirstRunView*>(screen_); }
MainView* RootView::mainView() const { return qobject_cast<MainView*>(screen_); }

void RootView::choose() {
  const Screen want = !st_.connected()    ? Screen::agentDown
                      : !st_.authKnown() ? Screen::connecting
                      : st_.signedIn()   ? Screen::main
                                         : Screen::firstRun;
  // The main screen belongs to the account it was built for.
  const QString account = want == Screen::main ? str(st_.auth(), "email") : QString();
  if (built_ && want == kind_ && account == account_) {
    waiting_ = false;
    return;
  }
  if (built_ && screenBusy()) {
    waiting_ = true;
    return;
  }
  waiting_ = false;
  // The new-volume sheet belongs to the main screen it opened over.
  // A create that has left is told by its own answer: its outcome is not
  // known here.
  const NewVolumeSheet* sheet = sheet_ ? sheet_->findChild<NewVolumeSheet*>() : nullptr;
  if (built_ && kind_ == Screen::main && st_.showNewVolume() && sheet && sheet->sent()) {
    st_.setShowNewVolume(false);
  } else if (built_ && kind_ == Screen::main && st_.showNewVolume()) {
    st_.setShowNewVolume(false);
    const QString why = want == Screen::agentDown   ? QStringLiteral("the Vornvale agent stopped")
                        : want == Screen::connecting ? QStringLiteral("the Vornvale agent restarted")
                        : want == Screen::firstRun   ? QStringLiteral("you were signed out")
                                                     : QStringLiteral("another account signed in");
    st_.show(QStringLiteral("The new volume was not created: ") + why + QStringLiteral("; nothing was changed"));
  }
  built_ = true;
  kind_ = want;
  account_ = account;
  if (screen_) {
    host_->removeWidget(screen_);
    screen_->hide();
    // It goes at the next turn of the event loop; until then it must not
    // act on the state (take a pending enrolment meant for its successor).
    QObject::disconnect(&st_, nullptr, screen_, nullptr);
    screen_->deleteLater();
  }
  switch (want) {
    case Screen::agentDown: screen_ = new AgentDownView(st_, this); break;
    case Screen::connecting: screen_ = new ConnectingView(this); break;
    case Screen::firstRun: screen_ = new FirstRunView(st_, this); break;
    case Screen::main: screen_ = new MainView(st_, this); break;
  }
  host_->addWidget(screen_);
  screen_->show();
  toast_->raise();
}

bool RootView::screenBusy() {
  if (!screen_) return false;
  if (OpenAlerts::instance().count() > 0) return true;
  QWidget* popup = QApplication::activePopupWidget();
  for (QObject* o = popup; o; o = o->parent()) {
    if (o != screen_) continue;
    // Chosen again once the popup (a menu, a drop-down list) has closed,
    // whether it hides or goes.
    popup->installEventFilter(this);
    connect(popup, &QObject::destroyed, this, &RootView::chooseLater, Qt::UniqueConnection);
    return true;
  }
  return false;
}

bool RootView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Hide && watched != this) {
    watched->removeEventFilter(this);
    chooseLater();
  }
  return QWidget::eventFilter(watched, event);
}

void RootView::chooseLater() {
  QTimer::singleShot(0, this, [this] {
    if (waiting_) choose();
  });
}

void RootView::renew() {
  built_ = false;
  choose();
}

void RootView::updateToast() {
  const auto& t = st_.toast();
  if (!t) {
    toast_->hide();
    return;
  }
  // A name of one long run (no spaces nor hyphens) breaks anywhere, so no
  // part of the notice is cut off.
  toast_->setText(breakAnywhere(displayText(*t)));
  placeToast();
  toast_->show();
  toast_->raise();
}

void RootView::placeToast() {
  // As wide as its text on one line, at most 720 points with its 16-point
  // inset (wrapping beyond that), centred at the bottom.
  const int maxW = std::max(0, std::min(720, width()) - 32);
  const QMargins m = toast_->contentsMargins();
  const int line = toast_->fontMetrics()
                       .boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft | Qt::TextExpandTabs, toast_->text())
                       .width();
  const int w = std::min(maxW, line + m.left() + m.right());
  const int h = toast_->heightForWidth(w);
  toast_->setGeometry((width() - w) / 2, height() - 16 - h, w, h);
}

void RootView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (toast_->isVisible()) placeToast();
}

void RootView::updateSheet() {
  if (!st_.showNewVolume()) {
    if (sheet_) {
      QDialog* d = sheet_;
      sheet_ = nullptr;
      d->hide();
      d->deleteLater();
    }
    return;
  }
  if (sheet_) return;
  auto* d = new QDialog(window());
  d->setObjectName(QStringLiteral("newVolumeSheet"));
  d->setWindowTitle(QStringLiteral("New volume"));
  d->setWindowModality(Qt::WindowModal);
  QPalette pal = d->palette();
  pal.setColor(QPalette::Window, qcolor(Theme::bg));
  pal.setColor(QPalette::Highlight, qcolor(Theme::accent));
  d->setPalette(pal);
  d->setAutoFillBackground(true);
  auto* l = new QVBoxLayout(d);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(makeNewVolumeSheet(st_, [this] { st_.setShowNewVolume(false); }));
  // Closing the sheet any other way (Escape, the window's close) dismisses it too.
  connect(d, &QDialog::finished, this, [this, d] {
    if (sheet_ == d && st_.showNewVolume()) st_.setShowNewVolume(false);
  });
  sheet_ = d;
  d->show();
}

}  // namespace vornvale
