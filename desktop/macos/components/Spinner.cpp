/*
 * Turns a three-quarter arc by a timer that runs only while the widget is shown, so a hidden
 * spinner causes no repaints.
 */
#include "desktop/macos/components/Spinner.hpp"

#include <QPainter>
#include <QTimerEvent>

#include <algorithm>

#include "desktop/macos/core/Theme.hpp"

namespace vornvale {

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

void Spinner::showEvent(QShowEvent*) {
  // Zero means no timer; the check stops a repeated show event from starting a second one.
  if (!timer_) timer_ = startTimer(80);
}

void Spinner::hideEvent(QHideEvent*) {
  if (timer_) killTimer(timer_);
  timer_ = 0;
}

void Spinner::timerEvent(QTimerEvent* e) {
  if (e->timerId() != timer_) return;
  // Twelve steps of 30 degrees at 80 ms each make a turn in about a second.
  angle_ = (angle_ + 30) % 360;
  update();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = std::max(1.5, width() / 8.0);
  p.setPen(QPen(qcolor(Theme::muted), w, Qt::SolidLine, Qt::RoundCap));
  const QRectF r = QRectF(rect()).adjusted(w, w, -w, -w);
  // Qt counts arcs in sixteenths of a degree, counterclockwise; the minus sign turns the spinner
  // clockwise.
  p.drawArc(r, -angle_ * 16, 270 * 16);
}

}  // namespace vornvale
