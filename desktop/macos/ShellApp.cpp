/*
 * Settles which process is the running instance, then joins the main window, the panel and the
 * tray icon around one AppState. A launch that takes the lock listens on a local socket; a later
 * one sends its arguments there, and they come out of the received signal into openArguments,
 * which brings the window back and sets the pending enrolment. Showing the window drives the rest:
 * showEvent renews the content if it was shown before, then emits contentShown, which runs startUp
 * and connects the state. Window and panel both refer to the AppState, so it must outlive them.
 */
#include "desktop/macos/ShellApp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/folder.hpp"
#include "cli/internal/sys/socket.hpp"
#include "cli/internal/text/json.hpp"
#include "desktop/macos/components/Symbols.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Brand.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

// ---- launch arguments ----------------------------------------------------

std::optional<QString> enrolArgument(const QStringList& args) {
  const int i = args.indexOf(QStringLiteral("--enroll"));
  // With "--enroll" as the last argument there is no value to return, so the result is absent
  // rather than an out-of-range read.
  if (i < 0 || i + 1 >= args.size()) return std::nullopt;
  return args[i + 1];
}

QStringList linkArguments(const QStringList& args) {
  const int enrol = args.indexOf(QStringLiteral("--enroll"));
  QStringList out;
  for (int i = 0; i < args.size(); ++i) {
    // Skips the enrolment value even when it is itself a link, since enrolArgument already returns
    // it: "--enroll vornvale:a vornvale:b" yields only vornvale:b. The enrol >= 0 test matters
    // because without the flag enrol is -1, and enrol + 1 would drop argument 0.
    if (enrol >= 0 && i == enrol + 1) continue;
    if (args[i].startsWith(QLatin1String("vornvale:"))) out << args[i];
  }
  return out;
}

// ---- one running instance ------------------------------------------------

namespace {

constexpr qint64 kMaxMessage = 64 * 1024;

}  // namespace

InstanceChannel::InstanceChannel(QObject* parent) : QObject(parent) {}
InstanceChannel::~InstanceChannel() = default;

QString InstanceChannel::folder() {
  const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty()) return QFile::decodeName(xdg) + QStringLiteral("/vornvale-app");
  QString tmp = QFile::decodeName(qgetenv("TMPDIR"));
  while (tmp.endsWith(QLatin1Char('/'))) tmp.chop(1);
  // A TMPDIR that is unset or nothing but slashes ends up empty here and falls back to /tmp. That
  // folder is shared between users, so the effective uid goes into the name to keep their
  // instances apart.
  if (tmp.isEmpty()) tmp = QStringLiteral("/tmp");
  return tmp + QStringLiteral("/vornvale-app-") + QString::number(::geteuid());
}

QString InstanceChannel::socketPath() { return folder() + QStringLiteral("/instance.sock"); }

InstanceChannel::Role InstanceChannel::start(const QStringList& args) {
  const QString dir = folder();
  if (auto st = vorn::sys::ensurePrivateDir(QFile::encodeName(dir).toStdString()); !st) {
    error_ = QString::fromStdString(st.error().text());
    return Role::standalone;
  }
  if (auto st = vorn::sys::checkPrivateDir(QFile::encodeName(dir).toStdString(), "folder"); !st) {
    error_ = QString::fromStdString(st.error().text());
    return Role::standalone;
  }
  lock_ = std::make_unique<QLockFile>(dir + QStringLiteral("/instance.lock"));
  // Does not wait: a lock that is already held means another instance runs, and the arguments go
  // to it instead. On success lock_ keeps the file locked for as long as this object lives,
  // because QLockFile unlocks when destroyed.
  if (!lock_->tryLock(0)) {
    lock_.reset();
    if (forward(args)) return Role::forwarded;
    if (error_.isEmpty()) error_ = QStringLiteral("the running Vornvale did not answer");
    return Role::standalone;
  }
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A run that crashed leaves its socket file behind, and listen would then fail because the
  // address is in use. Removing it is right only while the lock is held; before that it could take
  // away a live instance's socket.
  QLocalServer::removeServer(socketPath());
  if (!server_->listen(socketPath())) {
    error_ = server_->errorString();
    return Role::standalone;
  }
  connect(server_, &QLocalServer::newConnection, this, &InstanceChannel::accept);
  return Role::primary;
}

// Sends one line of JSON, {"args":[...]}, and counts as delivered only when the answer begins with
// "ok". dump() escapes newlines inside strings, so the raw newline at the end can only be the
// terminator. Blocks the calling thread: the pauses between 50 attempts alone come to 49 x 100 ms,
// or 4.9 s.
bool InstanceChannel::forward(const QStringList& args) {
  nlohmann::json msg = {{"args", nlohmann::json::array()}};
  for (const QString& a : args) msg["args"].push_back(a.toStdString());
  const QByteArray line = QByteArray::fromStdString(msg.dump()) + '\n';
  const std::string path = QFile::encodeName(socketPath()).toStdString();
  // The running instance may still be setting up its socket.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (attempt) QThread::msleep(100);
    auto owner = vorn::sys::socketOwner(path);
    if (!owner) continue;
    // The owner is checked before connecting, so the arguments are not written to another user's
    // socket. This ends the attempts at once, as waiting would not change the owner.
    if (*owner != ::geteuid()) {
      error_ = socketPath() + QStringLiteral(": belongs to another user");
      return false;
    }
    QLocalSocket s;
    s.connectToServer(socketPath());
    if (!s.waitForConnected(1000)) continue;
    s.write(line);
    if (!s.waitForBytesWritten(2000)) continue;
    QByteArray answer;
    while (!answer.contains('\n') && s.waitForReadyRead(5000)) answer += s.readAll();
    // The read loop also ends on a disconnect or after 5 s of silence. The answer then lacks "ok",
    // error_ stays empty, and start fills in its general message.
    return answer.startsWith("ok");
  }
  return false;
}

void InstanceChannel::accept() {
  while (QLocalSocket* c = server_->nextPendingConnection()) {
    auto uid = vorn::sys::peerUid(static_cast<int>(c->socketDescriptor()));
    // A peer whose uid cannot be read is refused just like one with a different uid. The loop goes
    // on, so other pending connections are still served.
    if (!uid || *uid != ::geteuid()) {
      c->abort();
      c->deleteLater();
      continue;
    }
    // A message may arrive in several pieces, so each connection has its own buffer, shared with
    // the readyRead handler and kept alive by it.
    auto buf = std::make_shared<QByteArray>();
    connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
    connect(c, &QLocalSocket::readyRead, this, [this, c, buf] {
      *buf += c->readAll();
      // Bounds what a peer can make this process hold when it never sends a newline. The test
      // comes before the search for the newline, so a complete message over 64 KiB is dropped too,
      // without an answer.
      if (buf->size() > kMaxMessage) {
        c->abort();
        return;
      }
      const qsizetype nl = buf->indexOf('\n');
      if (nl < 0) return;
      const Json msg = vorn::text::parseJSON(buf->left(nl).toStdString()).value_or(Json(Json::value_t::discarded));
      QStringList args;
      if (const Json* a = vorn::text::findMember(msg, "args"); a && a->is_array())
        for (const Json& v : *a)
          if (v.is_string()) args << QString::fromStdString(v.get<std::string>());
      // The answer goes out before received is emitted, so the waiting launch is not held up by
      // the slots. A message without an args array is still answered and still emits an empty
      // list, which is enough to bring the window back.
      c->write("ok\n");
      c->flush();
      c->disconnectFromServer();
      emit received(args);
    });
  }
}

// ---- the main window -----------------------------------------------------

MainWindow::MainWindow(AppState& st, QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("Vornvale"));
  setObjectName(QStringLiteral("mainWindow"));
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  auto* bar = new QMenuBar(this);
  QMenu* menu = bar->addMenu(QStringLiteral("Vornvale"));
  QAction* about = menu->addAction(QStringLiteral("About Vornvale"));
  // The roles let macOS move these entries into the application menu; elsewhere they stay in this
  // menu.
  about->setMenuRole(QAction::AboutRole);
  connect(about, &QAction::triggered, this, &MainWindow::aboutRequested);
  QAction* quit = menu->addAction(QStringLiteral("Quit Vornvale"));
  quit->setMenuRole(QAction::QuitRole);
  quit->setShortcut(QKeySequence::Quit);
  connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
  l->setMenuBar(bar);
  root_ = new RootView(st, this);
  l->addWidget(root_);
  resize(1180, 760);
}

void MainWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // A window restored by the window system is not content shown anew.
  if (e->spontaneous()) return;
  // Shown again after it was closed: the content is new, as a new window's
  // would be (first-run fields empty and its checks asked again, the main
  // view on its start section).
  if (shownBefore_) root_->renew();
  shownBefore_ = true;
  // Emitted after renew, so that startUp changes the state with the fresh screen already in place.
  emit contentShown();
}

// ---- the tray icon ---------------------------------------------------------

namespace {

// WCAG relative luminance of an sRGB colour, 0 (black) to 1 (white).
double luminance(const QColor& c) {
  // Undoes the sRGB gamma, linear near black and a power curve above it, because the weights below
  // apply to linear light.
  auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
  const double x = luminance(a), y = luminance(b);
  // Puts the lighter colour on top, so the order of the arguments does not matter. The result runs
  // from 1 for equal luminance to 21 for black on white: (1 + 0.05) / (0 + 0.05).
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

}  // namespace

QColor trayInk(const QColor& background) {
  const QColor dark = qcolor(Theme::heading), light = qcolor(Theme::dBright);
  return contrast(dark, background) >= contrast(light, background) ? dark : light;
}

// ---- the app -------------------------------------------------------------

VornvaleApp::VornvaleApp(const QStringList& args, InstanceChannel* channel, AppState::Options options, QObject* parent)
    : QObject(parent), args_(args), state_(std::make_unique<AppState>(std::move(options))) {
  window_ = new MainWindow(*state_);
  // Must be connected before start() shows the window, or the first contentShown would pass
  // without running startUp.
  connect(window_, &MainWindow::contentShown, this, &VornvaleApp::startUp);
  connect(window_, &MainWindow::aboutRequested, this, &VornvaleApp::showAbout);

  MenuBarView::Actions actions;
  actions.activate = [this] {
    // Leaves a closed window closed; openMain is the action that brings it back.
    if (window_->isVisible()) window_->activateWindow();
  };
  actions.openMain = [this] {
    if (panel_) panel_->hide();
    reopen();
  };
  actions.quit = [] { QCoreApplication::quit(); };
  panel_ = new MenuBarView(*state_, actions);
  panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);

  if (channel) connect(channel, &InstanceChannel::received, this, &VornvaleApp::openArguments);
  setUpTray();
}

VornvaleApp::~VornvaleApp() {
  // Neither widget has a parent, so both are deleted here. They go before state_, which they refer
  // to and which is destroyed only after this body.
  delete panel_;
  delete window_;
}

void VornvaleApp::start() { window_->show(); }

// Runs on every showing after a close, not just at launch: the --enroll value is set again each
// time, while linksApplied_ lets the launch's links through once.
void VornvaleApp::startUp() {
  if (auto code = enrolArgument(args_)) state_->setPendingEnrol(*code);
  // Links a launch was given (how the desktop hands a link to a new app).
  if (!linksApplied_) {
    linksApplied_ = true;
    for (const QString& link : linkArguments(args_)) state_->setPendingEnrol(link);
  }
  if (const char* v = std::getenv("VORNVALE_START_SECTION"); v && QString::fromUtf8(v) == QLatin1String("newvolume"))
    state_->setShowNewVolume(true);
  state_->connect();
}

void VornvaleApp::openArguments(const QStringList& args) {
  // Comes first because showing a closed window runs startUp synchronously, which sets this
  // process's own --enroll value again. The newly arrived arguments are therefore set last.
  reopen();
  if (auto code = enrolArgument(args)) state_->setPendingEnrol(*code);
  for (const QString& link : linkArguments(args)) state_->setPendingEnrol(link);
}

void VornvaleApp::reopen() {
  if (window_->isMinimized()) window_->showNormal();
  // For a window already visible this sends no show event, so its content and any half-filled
  // fields stay. A closed one goes through showEvent and is renewed.
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void VornvaleApp::showPanel(std::optional<QPoint> anchor) {
  QPoint at;
  QScreen* screen = anchor ? QGuiApplication::screenAt(*anchor) : nullptr;
  // An anchor outside every screen finds none, so the primary one is used; the fixed rectangle
  // covers having no screen at all.
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  // As tall as its content, but no taller than the screen: the volume list
  // scrolls inside it.
  const QSize want = panel_->sizeHint();
  panel_->resize(want.width(), std::min(want.height(), avail.height()));
  if (anchor) {
    at = *anchor - QPoint(panel_->width() / 2, 0);
  } else {
    at = avail.center() - QPoint(panel_->width() / 2, panel_->height() / 2);
  }
  // Keeps the panel inside the available area. With a width of 1280, right() is 1279, so a 340
  // wide panel anchored at 1200 moves from 1030 to 939. The inner max keeps the upper bound from
  // falling below the lower one when the panel is wider than the area, which std::clamp does not
  // allow.
  at.setX(std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() - panel_->width())));
  at.setY(std::clamp(at.y(), avail.top(), std::max(avail.top(), avail.bottom() - panel_->height())));
  panel_->move(at);
  panel_->show();
  panel_->raise();
}

void VornvaleApp::setUpTray() {
  // Without a tray tray_ stays null and no event filter is installed; the rest of the app works
  // through the window.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_ = new QSystemTrayIcon(this);
  drawTrayIcon();
  // A switch between light and dark desktops reaches every window.
  window_->installEventFilter(this);
  tray_->setToolTip(QStringLiteral("Vornvale"));
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why != QSystemTrayIcon::Trigger && why != QSystemTrayIcon::DoubleClick) return;
    if (panel_->isVisible()) {
      panel_->hide();
      return;
    }
    const QRect g = tray_->geometry();
    // Some platforms report no geometry for a tray icon; the panel then opens at the pointer,
    // which has just clicked it.
    showPanel(g.isValid() ? QPoint(g.center().x(), g.bottom() + 4) : QCursor::pos());
  });
  tray_->show();
}

void VornvaleApp::drawTrayIcon() {
  // The tray has no colour of its own to ask for: it follows the desktop's
  // window colour.
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  {
    // The block ends the painter before the pixmap is made into an icon.
    QPainter p(&pm);
    Symbol::draw(p, QStringLiteral("externaldrive.badge.timemachine"), QRectF(0, 0, 64, 64),
                 trayInk(QGuiApplication::palette().color(QPalette::Window)));
  }
  tray_->setIcon(QIcon(pm));
}

bool VornvaleApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::ApplicationPaletteChange && tray_) drawTrayIcon();
  // The event is only observed: the base returns false, so the window still handles the palette
  // change itself.
  return QObject::eventFilter(watched, event);
}

QString VornvaleApp::aboutText() const {
  return QStringLiteral("Version ") + AppState::appVersion() + QStringLiteral(" (agent ") + state_->agentVersion() +
         QStringLiteral(")\n\nhttps://vornvale.io");
}

void VornvaleApp::showAbout() {
  QMessageBox box(window_);
  box.setWindowTitle(QStringLiteral("About Vornvale"));
  box.setTextFormat(Qt::PlainText);
  // Plain text throughout: the agent's version comes from a reply.
  box.setText(QStringLiteral("Vornvale\n\n") + aboutText());
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  {
    QPainter p(&pm);
    BrandMark::draw(p, QRectF(0, 0, 64, 64));
  }
  box.setIconPixmap(pm);
  // Runs a nested event loop until the box is closed, so tray clicks, socket messages and state
  // changes are still handled meanwhile.
  box.exec();
  reopen();
}

}  // namespace vornvale
