/*
 * Builds the fonts, labels and focus ring the screens share, and installs two application-wide
 * event filters: one keeps the wheel away from unfocused value controls, the other shows tooltips
 * as plain text. Labels take their font from themeFont, which uses a family pinned under a mutex
 * or else the system's. makeLabel and addNameItem pass their text through displayText before
 * showing it. The filters need an application object; without one the install calls do nothing,
 * and a later call can still succeed. The word-fitting functions measure with the metrics passed
 * in, so these must be those of the font that will draw the text.
 */
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Theme.hpp"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QHeaderView>
#include <QHelpEvent>
#include <QToolTip>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>
#include <QGuiApplication>
#include <QMutex>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <functional>

namespace vornvale {

QColor qcolor(Rgb c, double opacity) {
  QColor q(c.r, c.g, c.b);
  q.setAlphaF(static_cast<float>(opacity));
  return q;
}

// ---- fonts -------------------------------------------------------------

namespace {

// Guards both pinned families. Readers let go of it before asking Qt for the system font, so it is
// not held during that lookup.
QMutex fontMu;
QString pinnedSans, pinnedMono;

QString sansFamily() {
  {
    QMutexLocker lk(&fontMu);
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

// The family is looked up at each call, so pinning changes only fonts made afterwards; labels
// already built keep theirs.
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
  // Starts from the label's own palette, so the roles not set here keep their colours.
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  pal.setColor(QPalette::Text, color);
  label->setPalette(pal);
}

QLabel* makeLabel(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono, QWidget* parent) {
  auto* l = new QLabel(parent);
  // Set before the text, so that markup in it is at no point read as rich text.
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
  // name() gives #rrggbb without alpha, so the fill is opaque. The selector carries the object
  // name, which must therefore be usable as a style sheet identifier.
  l->setStyleSheet(QStringLiteral("QLabel#%1 { background: %2; color: %3; border-radius: %4px; }")
                       .arg(name, qcolor(fill).name(), qcolor(text).name())
                       .arg(radius));
  l->hide();
  return l;
}

// ---- layout helpers ----------------------------------------------------

void clearLayout(QLayout* layout) {
  // takeAt hands over the item and returns null once the layout is empty, which ends the loop.
  while (QLayoutItem* it = layout->takeAt(0)) {
    if (QWidget* w = it->widget()) {
      // Hidden at once because deleteLater waits for the event loop. The delay lets a widget's own
      // signal handler clear the layout it sits in.
      w->hide();
      w->deleteLater();
    }
    if (QLayout* sub = it->layout()) clearLayout(sub);
    // For a nested layout the item is the layout object itself, so it must be emptied before this.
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
  // A 2 px pen is centred on its path, so an inset of 1 puts its outer edge on `r`.
  p.drawRoundedRect(r.adjusted(1, 1, -1, -1), radius, radius);
  // A line in the accent's text colour inside it keeps the ring seen on a
  // control filled with the accent itself.
  p.setPen(QPen(qcolor(Theme::onAccent, 0.9), 1));
  // The accent covers the first 2 px, so a 1 px line inset by 2.5 lies from 2 to 3 px, right
  // against it. Radii under 2 are held at 0.
  p.drawRoundedRect(r.adjusted(2.5, 2.5, -2.5, -2.5), std::max(0.0, radius - 2), std::max(0.0, radius - 2));
  p.restore();
}

namespace {

// A control whose value the wheel would change.
bool takesWheel(const QObject* o) {
  // A scroll bar is a QAbstractSlider too and has to be excluded explicitly.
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
      // WheelFocus includes the StrongFocus bits, so the whole mask is compared; testing for any
      // bit would also match controls that take only Tab or click focus and widen their policy.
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
      // The copied event goes to the viewport, so its local position has to be in the viewport's
      // coordinates.
      const QPointF at = port->mapFromGlobal(wheel->globalPosition());
      QWheelEvent page(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                       wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source(), wheel->pointingDevice());
      QCoreApplication::sendEvent(port, &page);
      return true;
    }
    e->ignore();  // no page: the window under it may take it
    return true;
  }
};

// Shows every tooltip itself, as plain text: Qt would read one that looks
// like markup (a name holding "<b>") as rich text.
class PlainToolTips : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // An application filter also sees events of objects that are not widgets, so the cast below
    // depends on this check.
    if (e->type() != QEvent::ToolTip || !o->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(o);
    auto* help = static_cast<QHelpEvent*>(e);
    QString tip;
    QRect area;
    // A cell's own tooltip (a header's sections keep Qt's handling).
    if (auto* view = qobject_cast<QAbstractItemView*>(w->parentWidget());
        view && view->viewport() == w && !qobject_cast<QHeaderView*>(view)) {
      const QModelIndex at = view->indexAt(help->pos());
      if (!at.isValid()) return false;
      tip = at.data(Qt::ToolTipRole).toString();
      area = view->visualRect(at);
    } else {
      tip = w->toolTip();
    }
    // Nothing to show here: Qt passes the event on to the parent.
    if (tip.isEmpty()) return false;
    // `area` is empty for a widget's own tip; for a cell it is the cell's rectangle, and the tip
    // closes when the pointer leaves it.
    QToolTip::showText(help->globalPos(), toolTipHtml(tip), w, area, w->toolTipDuration());
    return true;
  }
};

}  // namespace

void installWheelGuard() {
  installPlainToolTips();
  // The application owns the filter. When it is destroyed the pointer clears itself, so a new
  // application in the same process gets a new filter.
  static QPointer<WheelGuard> guard;
  if (guard || !QCoreApplication::instance()) return;
  guard = new WheelGuard(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(guard);
}

void installPlainToolTips() {
  static QPointer<PlainToolTips> filter;
  if (filter || !QCoreApplication::instance()) return;
  filter = new PlainToolTips(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(filter);
}

namespace {

// The text with each word (a run without white space) passed through `fit`.
QString eachWord(const QString& text, const std::function<QString(const QString&)>& fit) {
  QString out;
  QString word;
  for (QChar c : text) {
    if (c.isSpace()) {
      // Leading or repeated white space passes an empty word here, so `fit` must accept one and
      // return it empty.
      out += fit(word);
      word.clear();
      out += c;
    } else {
      word += c;
    }
  }
  return out + fit(word);
}

}  // namespace

QString elideLongWords(const QString& text, const QFontMetrics& metrics, int width) {
  return eachWord(text, [&](const QString& word) {
    return metrics.horizontalAdvance(word) > width ? metrics.elidedText(word, Qt::ElideMiddle, width) : word;
  });
}

QString breakLongWords(const QString& text, const QFontMetrics& metrics, int width) {
  return eachWord(text, [&](const QString& word) {
    if (metrics.horizontalAdvance(word) <= width) return word;
    QString out;
    QString line;
    for (qsizetype i = 0; i < word.size(); ++i) {
      // A surrogate pair stays together.
      const qsizetype n = word[i].isHighSurrogate() && i + 1 < word.size() ? 2 : 1;
      const QString c = word.mid(i, n);
      i += n - 1;
      // The line is measured with the next character added. With 10 px characters and a width of
      // 25, "abcde" becomes "ab", "cd" and "e". A lone character wider than `width` is still
      // taken, so no break comes before the first one.
      if (!line.isEmpty() && metrics.horizontalAdvance(line + c) > width) {
        out += line + QChar(0x200B);
        line.clear();
      }
      line += c;
    }
    return out + line;
  });
}

void addNameItem(QComboBox* picker, const QString& name, const QVariant& data, int width) {
  const QString whole = displayText(name);
  picker->addItem(picker->fontMetrics().elidedText(whole, Qt::ElideMiddle, width), data);
  // The item just added is the last one. Its visible text may be cut, so code that needs the name
  // must use the tooltip or `data`.
  picker->setItemData(picker->count() - 1, whole, Qt::ToolTipRole);
}

}  // namespace vornvale
