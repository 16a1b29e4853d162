/*
 * Turns palette colours and pixel sizes into Qt colours, fonts and labels, empties layouts, draws
 * the focus ring and keeps the wheel from changing controls that lack focus. The label builders
 * take their font from themeFont, which uses a family name pinned by pinFontFamilies or falls back
 * to the system's; one mutex guards both names. The wheel guard is an event filter on the
 * application, so the application object has to exist before it can be installed.
 */
#include "desktop/macos/Helpers.hpp"
#include "desktop/macos/Theme.hpp"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>
#include <QGuiApplication>
#include <QMutex>
#include <QPainter>
#include <QPen>

#include <algorithm>

namespace vornvale {

QColor qcolor(Rgb c, double opacity) {
  QColor q(c.r, c.g, c.b);
  q.setAlphaF(static_cast<float>(opacity));
  return q;
}

// ---- fonts -------------------------------------------------------------

namespace {

QMutex fontMu;
QString pinnedSans, pinnedMono;

QString sansFamily() {
  {
    QMutexLocker lk(&fontMu);
    // The lock ends with this block, so the system font lookup below runs without it.
    if (!pinnedSans.isEmpty()) return pinnedSans;
  }
  return QGuiApplication::font().family();
}

QString monoFamily() {
  {
    QMutexLocker lk(&fontMu);
    if (!pinnedMono.isEmpty()) return pinnedMono;
  }
  return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

}  // namespace

QFont themeFont(int px, QFont::Weight weight, bool mono) {
  QFont f(mono ? monoFamily() : sansFamily());
  if (mono) f.setStyleHint(QFont::Monospace);
  f.setPixelSize(px);
  f.setWeight(weight);
  return f;
}

void pinFontFamilies(const QString& sans, const QString& mono) {
  QMutexLocker lk(&fontMu);
  pinnedSans = sans;
  pinnedMono = mono;
}

void setLabelColor(QLabel* label, const QColor& color) {
  // Inside a button a label would take the button's text role otherwise.
  label->setForegroundRole(QPalette::WindowText);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  pal.setColor(QPalette::Text, color);
  label->setPalette(pal);
}

QLabel* makeLabel(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(displayText(text));
  l->setFont(themeFont(px, weight, mono));
  setLabelColor(l, qcolor(color));
  return l;
}

QLabel* makeBand(const QString& name, int px, QMargins margins, Rgb fill, Rgb text, int radius, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setFont(themeFont(px));
  l->setContentsMargins(margins);
  // The #name selector limits the style to this label. The first arg call fills %1 to %3 in one
  // pass and the second fills %4; name() writes #rrggbb, so an opacity would be lost here.
  l->setStyleSheet(QStringLiteral("QLabel#%1 { background: %2; color: %3; border-radius: %4px; }")
                       .arg(name, qcolor(fill).name(), qcolor(text).name())
                       .arg(radius));
  l->hide();
  return l;
}

// ---- layout helpers ----------------------------------------------------

void clearLayout(QLayout* layout) {
  while (QLayoutItem* it = layout->takeAt(0)) {
    if (QWidget* w = it->widget()) {
      w->hide();
      // Deletion waits for the event loop, as the caller may be running in a click of a button in
      // this very layout.
      w->deleteLater();
    }
    // A nested layout is its own item: it is emptied first, then the delete below frees it.
    if (QLayout* sub = it->layout()) clearLayout(sub);
    delete it;
  }
}

bool showsFocusRing(const QWidget* w) {
  return w->hasFocus() && w->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void paintFocusRing(QPainter& p, const QRectF& r, double radius) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(1.0);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(qcolor(Theme::accent), 2));
  // A pen is centred on its path: 2 wide and inset by 1, it covers 0 to 2 inside the edge. The
  // second line, 1 wide at 2.5, covers 2 to 3, so neither spills out of r.
  p.drawRoundedRect(r.adjusted(1, 1, -1, -1), radius, radius);
  // A line in the accent's text colour inside it keeps the ring seen on a
  // control filled with the accent itself.
  p.setPen(QPen(qcolor(Theme::onAccent, 0.9), 1));
  p.drawRoundedRect(r.adjusted(2.5, 2.5, -2.5, -2.5), std::max(0.0, radius - 2), std::max(0.0, radius - 2));
  p.restore();
}

namespace {

// A control whose value the wheel would change.
bool takesWheel(const QObject* o) {
  return qobject_cast<const QComboBox*>(o) || qobject_cast<const QAbstractSpinBox*>(o) ||
         (qobject_cast<const QAbstractSlider*>(o) && !qobject_cast<const QScrollBar*>(o));
}

class WheelGuard : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Polish && takesWheel(o)) {
      // The wheel must not hand such a control the focus it then acts on.
      auto* w = static_cast<QWidget*>(o);
      // WheelFocus is StrongFocus plus the wheel bit, so Tab and click still focus the control.
      if ((w->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) w->setFocusPolicy(Qt::StrongFocus);
      return false;
    }
    if (e->type() != QEvent::Wheel || !takesWheel(o)) return false;
    auto* w = static_cast<QWidget*>(o);
    if (w->hasFocus()) return false;
    auto* wheel = static_cast<QWheelEvent*>(e);
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
      auto* area = qobject_cast<QAbstractScrollArea*>(p);
      if (!area) continue;
      QWidget* port = area->viewport();
      const QPointF at = port->mapFromGlobal(wheel->globalPosition());
      QWheelEvent page(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                       wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source(), wheel->pointingDevice());
      // Sent synchronously, so an event on the stack will do. The copy passes this filter again,
      // which lets it through because a viewport is not a wheel control.
      QCoreApplication::sendEvent(port, &page);
      return true;
    }
    e->ignore();  // no page: the window under it may take it
    return true;
  }
};

}  // namespace

void installWheelGuard() {
  // The application owns the guard; the QPointer turns null with it, so a later application gets a
  // guard of its own.
  static QPointer<WheelGuard> guard;
  if (guard || !QCoreApplication::instance()) return;
  guard = new WheelGuard(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(guard);
}

}  // namespace vornvale
