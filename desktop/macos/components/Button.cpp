/*
 * Paints a flat push button itself rather than through the platform style. The constructors only
 * record a kind and a height and then share one set-up; on each repaint the colour methods are
 * asked again, so the pressed look follows isDown() and needs no state of its own. The input
 * handlers wrap the base class's handlers in a PressScope, so whatever a click sets off runs while
 * that scope is open.
 */
#include "desktop/macos/components/Button.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Shapes.hpp"

namespace vornvale {

Button::Button(const QString& label, PrimaryButtonStyle s, QWidget* parent)
    : QPushButton(label, parent), kind_(Kind::primary), height_(s.height) {
  init();
}

Button::Button(const QString& label, SecondaryButtonStyle s, QWidget* parent)
    : QPushButton(label, parent), kind_(Kind::secondary), height_(s.height), dark_(s.dark) {
  init();
}

Button::Button(const QString& label, DangerButtonStyle, QWidget* parent)
    : QPushButton(label, parent), kind_(Kind::danger), height_(dangerHeight) {
  init();
}

// Called from the constructor bodies, after the initializers have set height_, which the fixed
// height is taken from.
void Button::init() {
  setFont(themeFont(14, QFont::DemiBold));
  setFixedHeight(height_);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAutoDefault(false);
}

// A strut gives the box a minimum size across its direction, here 36, without adding a widget to
// the row.
void holdButtonHeight(QBoxLayout* row) { row->addStrut(Button::dangerHeight); }

Button* Button::wide() {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return this;
}

QColor Button::background() const {
  switch (kind_) {
    case Kind::primary:
      return qcolor(Theme::accent, isDown() ? 0.8 : 1.0);
    case Kind::secondary:
      return dark_ ? qcolor(Extra::secondaryDark) : qcolor(Theme::bg);
    case Kind::danger:
      break;
  }
  return Qt::transparent;
}

QColor Button::labelColor() const {
  switch (kind_) {
    case Kind::primary:
      return qcolor(Theme::onAccent);
    case Kind::secondary:
      return dark_ ? QColor(Qt::white) : qcolor(Theme::heading);
    case Kind::danger:
      break;
  }
  return qcolor(Theme::danger);
}

QColor Button::border() const {
  if (kind_ == Kind::secondary && !dark_) return qcolor(Theme::line);
  return Qt::transparent;
}

// For the danger style the result fades the label, since that style has no background or border to
// fade.
double Button::opacity() const {
  if (!isDown()) return 1.0;
  switch (kind_) {
    case Kind::primary:
      return 1.0;  // only its background fades
    case Kind::secondary:
      return 0.7;
    case Kind::danger:
      break;
  }
  return 0.6;
}

QSize Button::sizeHint() const {
  // Padding on each side by kind: a primary label 50.2 wide asks for 51 + 2 * 16 = 83.
  const int pad = kind_ == Kind::primary ? 16 : kind_ == Kind::secondary ? 14 : 12;
  const QFontMetricsF fm(font());
  return QSize(static_cast<int>(std::ceil(fm.horizontalAdvance(text()))) + 2 * pad, height_);
}

QSize Button::minimumSizeHint() const { return sizeHint(); }

void Button::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A disabled button is drawn faded, as the platform draws one.
  p.setOpacity(opacity() * (isEnabled() ? 1.0 : 0.4));
  const QRectF r(rect());
  if (kind_ != Kind::danger) {
    const QPainterPath shape = rounded(r, cornerRadius(height_));
    // The clip trims the outer half of the border stroke, which is centred on the outline; it is
    // lifted again before the label and focus ring are drawn.
    p.setClipPath(shape);
    p.fillPath(shape, background());
    if (border().alpha() > 0) {
      p.setPen(QPen(border(), 1));
      p.drawPath(shape);
    }
    p.setClipping(false);
  }
  p.setFont(font());
  p.setPen(labelColor());
  p.drawText(rect(), Qt::AlignCenter, text());
  if (showsFocusRing(this)) paintFocusRing(p, QRectF(rect()), cornerRadius(height_));
}

void Button::mouseReleaseEvent(QMouseEvent* e) {
  // The scope has to open before the base call, because clicked() is emitted from inside it.
  PressScope pressed(this);
  QPushButton::mouseReleaseEvent(e);
}

void Button::keyPressEvent(QKeyEvent* e) {
  PressScope pressed(this);
  QPushButton::keyPressEvent(e);
}

void Button::keyReleaseEvent(QKeyEvent* e) {
  PressScope pressed(this);
  QPushButton::keyReleaseEvent(e);
}

}  // namespace vornvale
