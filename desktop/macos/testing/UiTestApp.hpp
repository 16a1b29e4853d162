// One QApplication for a widget test binary, with the fonts pinned to the
// DejaVu faces (fonts-dejavu-core) so that rendered text is the same on
// every machine.
#pragma once

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QWidget>

#include "desktop/macos/core/Theme.hpp"

namespace vornvale::testing {

inline QApplication* ensureUiApp() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
  static int argc = 1;
  static char arg0[] = "vornvale-ui-test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = [] {
    auto* a = new QApplication(argc, argv);
    for (const char* f : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf"})
      QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/dejavu/") + QLatin1String(f));
    pinFontFamilies(QStringLiteral("DejaVu Sans"), QStringLiteral("DejaVu Sans Mono"));
    QFont base(QStringLiteral("DejaVu Sans"));
    base.setPixelSize(13);
    QApplication::setFont(base);
    return a;
  }();
  return app;
}

// The widget drawn at `size` over an opaque backdrop.
inline QImage renderWidget(QWidget* w, QSize size, QColor backdrop = QColor(128, 128, 128)) {
  w->setAttribute(Qt::WA_DontShowOnScreen);
  w->show();
  w->resize(size);
  w->ensurePolished();
  if (w->layout()) w->layout()->activate();
  QApplication::processEvents();
  QImage img(size, QImage::Format_ARGB32);
  img.fill(backdrop);
  w->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  return img;
}

}  // namespace vornvale::testing
