// The end-to-end tests' window into the running app (see TestHook.hpp).
#include "desktop/macos/testing/TestHook.hpp"

#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QLocalSocket>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include "cli/internal/sys/socket.hpp"
#include "desktop/macos/AppHook.hpp"
#include "desktop/macos/MainView.hpp"
#include "desktop/macos/RootView.hpp"
#include "desktop/macos/ShellApp.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/testing/StateAccess.hpp"

namespace vornvale {

// The test build's side of the seam: the hook, when the variable names its socket.
std::unique_ptr<QObject> attachAppHook(VornvaleApp& app) {
  const QByteArray path = qgetenv("VORNVALE_TEST_HOOK");
  if (path.isEmpty()) return nullptr;
  return std::make_unique<TestHook>(app, QFile::decodeName(path));
}

TestHook::TestHook(VornvaleApp& app, const QString& path) : app_(app) {
  // The main thread's longest stall: a 10 ms timer that notes how late it
  // fires (what a person feels as a frozen window).
  beat_.setTimerType(Qt::PreciseTimer);
  beat_.setInterval(10);
  clock_.start();
  connect(&beat_, &QTimer::timeout, this, [this] {
    const qint64 now = clock_.elapsed();
    if (last_ >= 0) maxStall_ = std::max(maxStall_, now - last_ - 10);
    last_ = now;
  });
  beat_.start();
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(path);
  server_.listen(path);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* c = server_.nextPendingConnection()) {
      auto uid = vorn::sys::peerUid(static_cast<int>(c->socketDescriptor()));
      if (!uid || *uid != ::geteuid()) {
        c->abort();
        c->deleteLater();
        continue;
      }
      connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
      connect(c, &QLocalSocket::readyRead, this, [this, c] {
        while (c->canReadLine()) {
          const QString cmd = QString::fromUtf8(c->readLine()).trimmed();
          if (cmd == QLatin1String("refresh")) {
            // Answers once the refresh has been applied.
            QPointer<QLocalSocket> to(c);
            app_.state().refresh([to] {
              if (to) to->write(QByteArray("{\"ok\":true}\n"));
            });
            continue;
          }
          c->write(QByteArray::fromStdString(answer(cmd).dump()) + '\n');
        }
      });
    }
  });
}

Json TestHook::state() {
  AppState& st = app_.state();
  RootView* root = app_.window()->root();
  Json j = {{"screen", RootView::screenName(root->screenKind()).toStdString()},
            {"connected", st.connected()},
            {"signedIn", st.signedIn()},
            {"agentError", st.agentError().value_or(QString()).toStdString()},
            {"toast", st.toast().value_or(QString()).toStdString()},
            {"pendingEnrol", st.pendingEnrol().toStdString()},
            {"showNewVolume", st.showNewVolume()},
            {"sheet", root->sheet() != nullptr && root->sheet()->isVisible()},
            {"windowVisible", app_.window()->isVisible()},
            {"version", AppState::appVersion().toStdString()}};
  j["stalled"] = st.agentStalled();
  j["stalledNotice"] = st.stalledNotice().toStdString();
  j["volumes"] = st.volumes().size();
  j["statuses"] = st.statuses().size();
  j["pendingCalls"] = StateAccess::pendingCalls(st);
  j["generation"] = st.rpc().generation();
  if (auto* down = root->agentDownView()) j["agentDownMessage"] = down->message()->text().toStdString();
  if (auto* first = root->firstRunView()) {
    j["firstRun"] = {{"code", first->code().toStdString()},
                     {"error", first->error().value_or(QString()).toStdString()},
                     {"pendingHost", first->pendingHost().value_or(QString()).toStdString()},
                     {"checks", first->checks().size()}};
  }
  if (auto* main = root->mainView()) {
    j["section"] = sectionTitle(main->section()).toStdString();
    Json list = Json::array();
    for (Section s : main->listed()) list.push_back(sectionTitle(s).toStdString());
    j["sections"] = list;
  }
  return j;
}

bool TestHook::save(QWidget* w, const QString& path) {
  QPixmap shot;
  if (QScreen* screen = w->screen(); screen && w->windowHandle())
    shot = screen->grabWindow(w->winId());
  if (shot.isNull() || shot.size().isEmpty()) shot = w->grab();
  return shot.save(path, "PNG");
}

Json TestHook::answer(const QString& cmd) {
  const QString verb = cmd.section(QLatin1Char(' '), 0, 0);
  const QString arg = cmd.section(QLatin1Char(' '), 1);
  if (verb == QLatin1String("state")) return state();
  if (verb == QLatin1String("close")) {
    app_.window()->close();
    return {{"ok", true}};
  }
  if (verb == QLatin1String("stalls")) {
    // The longest stall since the last ask, in milliseconds; starts anew.
    Json j = {{"max_ms", std::max<qint64>(maxStall_, 0)}};
    maxStall_ = 0;
    last_ = -1;
    return j;
  }
  if (verb == QLatin1String("quiet")) {
    // Stops the stall meter, whose own 100 wake-ups a second would count
    // against the app when its idle use is measured.
    beat_.stop();
    last_ = -1;
    return {{"ok", true}};
  }
  if (verb == QLatin1String("type")) {
    // Types into the visible search field, one key event per character,
    // each handled in its own turn of the event loop as typing is.
    for (QLineEdit* e : app_.window()->findChildren<QLineEdit*>()) {
      if (!e->isVisible() || !e->placeholderText().startsWith(QLatin1String("Search"))) continue;
      e->setFocus();
      for (QChar ch : arg) {
        QApplication::postEvent(e, new QKeyEvent(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch)));
        QApplication::postEvent(e, new QKeyEvent(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch)));
      }
      return {{"ok", true}};
    }
    return {{"ok", false}, {"error", "no search field"}};
  }
  if (verb == QLatin1String("search-text")) {
    for (QLineEdit* e : app_.window()->findChildren<QLineEdit*>())
      if (e->isVisible() && e->placeholderText().startsWith(QLatin1String("Search"))) return {{"text", e->text().toStdString()}};
    return {{"text", nullptr}};
  }
  if (verb == QLatin1String("section")) {
    // Opens the main window's section of that title, as its sidebar row does.
    MainView* main = app_.window()->root()->mainView();
    const auto s = sectionFromTitle(arg);
    if (!main || !s) return {{"ok", false}, {"error", "no such section"}};
    main->setSection(*s);
    return {{"ok", true}};
  }
  if (verb == QLatin1String("click")) {
    // Clicks the middle of the visible widget of that object name.
    for (QWidget* w : app_.window()->findChildren<QWidget*>(arg)) {
      if (!w->isVisible()) continue;
      const QPoint at = w->rect().center();
      for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
        QApplication::postEvent(w, new QMouseEvent(t, at, w->mapToGlobal(at), Qt::LeftButton,
                                                   t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                                   Qt::NoModifier));
      return {{"ok", true}};
    }
    return {{"ok", false}, {"error", "no such widget"}};
  }
  if (verb == QLatin1String("click-row")) {
    // "click-row <list> <row>": scrolls the visible item view of that
    // object name to the row and clicks it, press and release each in its
    // own turn of the event loop.
    const QString name = arg.section(QLatin1Char(' '), 0, 0);
    bool number = false;
    const int row = arg.section(QLatin1Char(' '), 1, 1).toInt(&number);
    for (auto* v : app_.window()->findChildren<QAbstractItemView*>(name)) {
      if (!v->isVisible() || !v->model() || !number || row < 0 || row >= v->model()->rowCount()) continue;
      const QModelIndex i = v->model()->index(row, 0);
      v->scrollTo(i);
      const QPoint at = v->visualRect(i).center();
      for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
        QApplication::postEvent(v->viewport(), new QMouseEvent(t, at, v->viewport()->mapToGlobal(at), Qt::LeftButton,
                                                               t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                                               Qt::NoModifier));
      return {{"ok", true}};
    }
    return {{"ok", false}, {"error", "no such row"}};
  }
  if (verb == QLatin1String("shot-window")) return {{"ok", save(app_.window(), arg)}};
  if (verb == QLatin1String("shot-panel")) {
    app_.showPanel(QPoint(40, 40));
    QApplication::processEvents();
    const bool ok = save(app_.panel(), arg);
    app_.panel()->hide();
    return {{"ok", ok}};
  }
  return {{"ok", false}, {"error", "unknown command"}};
}

}  // namespace vornvale
