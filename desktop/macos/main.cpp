// Vornvale: the desktop app. One process per user: a later launch hands its
// arguments (an enrolment code after --enroll, a vornvale: link) to the
// running one and ends.
#include <QApplication>

#include <cstdio>

#include "cli/internal/sys/buildfacts.hpp"
#include "desktop/macos/AppHook.hpp"
#include "desktop/macos/ShellApp.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vornvale"));
  QApplication::setApplicationDisplayName(QStringLiteral("Vornvale"));
  QApplication::setOrganizationDomain(QStringLiteral("vornvale.io"));
  QApplication::setApplicationVersion(QString::fromUtf8(vorn::sys::buildFacts().version));
  QApplication::setDesktopFileName(QStringLiteral("io.vornvale.Vornvale"));
  // Closing the window leaves the app (and its menu-bar panel) running.
  QApplication::setQuitOnLastWindowClosed(false);

  const QStringList args = QApplication::arguments().mid(1);
  vornvale::InstanceChannel channel;
  switch (channel.start(args)) {
    case vornvale::InstanceChannel::Role::forwarded:
      return 0;
    case vornvale::InstanceChannel::Role::standalone:
      std::fprintf(stderr, "Vornvale: running on its own: %s\n", channel.error().toLocal8Bit().constData());
      break;
    case vornvale::InstanceChannel::Role::primary:
      break;
  }

  vornvale::VornvaleApp vornvale(args, &channel);
  // Ends before the app does.
  const std::unique_ptr<QObject> hook = vornvale::attachAppHook(vornvale);
  vornvale.start();
  return QApplication::exec();
}
