#include "desktop/macos/timetravel/TimelineTrack.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/timetravel/Timeline.hpp"

namespace vornvale {

namespace {

struct Tick {
  double age;
  const char* label;
};
constexpr Tick kTicks[] = {{2592000, "30 d"}, {604800, "7 d"}, {86400, "1 d"}, {3600, "1 h"}, {60, "1 min"}};

}  // namespace

TimelineTrack::TimelineTrack(Timeline* owner) : QWidget(owner), owner_(owner) {
  setFixedHeight(72);
  setMinimumWidth(0);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

void TimelineTrack::draw(QPainter& p, double w, double h, double now, double span, const std::vector<double>& moments,
                         double atSecs) {
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath bg;
  bg.addRoundedRect(QRectF(0, 0, w, h), 10, 10);
  p.fillPath(bg, qcolor(Theme::dPanel));

  // Restore points: one bar each. Bars closer than a quarter point draw
  // the same pixels, so each quarter-point column is drawn once: many
  // thousands of points cost no more than the track is wide.
  const QColor pointColor = qcolor(Theme::accent, 0.75);
  const double barH = h - 28;
  if (!moments.empty() && barH > 0 && w > 0) {
    constexpr double kSteps = 4;
    std::vector<char> seen(static_cast<std::size_t>(w * kSteps) + 2, 0);
    std::vector<QRectF> bars;
    const double scale = w / std::log(span);
    for (double m : moments) {
      // xForAge, with the division by ln(span) taken out of the loop.
      const double x = w - std::clamp(std::log(std::max(1.0, now - m)) * scale, 0.0, w);
      char& mark = seen[static_cast<std::size_t>(std::lround(x * kSteps))];
      if (mark) continue;
      mark = 1;
      bars.emplace_back(std::round(x * kSteps) / kSteps - 0.75, 14, 1.5, barH);
    }
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(pointColor);
    p.drawRects(bars.data(), static_cast<int>(bars.size()));
    p.setRenderHint(QPainter::Antialiasing);
  }

  // Ticks over the points, then "now".
  const QFont font = themeFont(10, QFont::Normal, true);
  p.setFont(font);
  const QFontMetricsF fm(font);
  for (const Tick& t : kTicks) {
    const double x = Timeline::xForAge(t.age, w, span);
    p.fillRect(QRectF(x, 0, 1, h), qcolor(Theme::dLine));
    p.setPen(qcolor(Theme::dMuted));
    const QString label = QString::fromUtf8(t.label);
    p.drawText(QPointF(x + 4, 8 - fm.height() / 2 + fm.ascent()), label);
  }
  const QString nowText = QStringLiteral("now");
  p.setPen(qcolor(Theme::dMuted));
  p.drawText(QPointF(w - 4 - fm.horizontalAdvance(nowText), 8 - fm.height() / 2 + fm.ascent()), nowText);

  // The marker and its knob.
  const double x = Timeline::xForAge(now - atSecs, w, span);
  p.fillRect(QRectF(x - 1, 0, 2, h), qcolor(Theme::dBright));
  p.setPen(Qt::NoPen);
  p.setBrush(qcolor(Theme::dBright));
  p.drawEllipse(QRectF(x - 5, h / 2 - 5 - 1, 10, 10));
}

void TimelineTrack::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const double atSecs = owner_->at_.isValid() ? static_cast<double>(owner_->at_.toMSecsSinceEpoch()) / 1000.0
                                              : Timeline::nowSecs();
  draw(p, width(), height(), Timeline::nowSecs(), owner_->span_, owner_->moments_, atSecs);
}

void TimelineTrack::pick(double px) {
  const double now = Timeline::nowSecs();
  const double age = Timeline::ageAtX(px, width(), owner_->span_);
  const QDateTime moment = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround((now - age) * 1000.0)), QTimeZone::utc());
  owner_->setAt(moment);
  if (owner_->onPick) owner_->onPick(moment);
}

void TimelineTrack::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) pick(e->position().x());
}

void TimelineTrack::mouseMoveEvent(QMouseEvent* e) {
  if (e->buttons() & Qt::LeftButton) pick(e->position().x());
}

}  // namespace vornvale
