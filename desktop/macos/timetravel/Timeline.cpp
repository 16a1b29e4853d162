#include "desktop/macos/timetravel/Timeline.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/timetravel/TimelineTrack.hpp"
#include "desktop/macos/core/FormatClock.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

class TimelineCard : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.fillPath(path, qcolor(Theme::dPanel2));
    p.setPen(QPen(qcolor(Theme::dLine), 1));
    p.drawPath(path);
  }
};

}  // namespace

double Timeline::xForAge(double age, double w, double span) {
  double ratio = std::log(std::max(1.0, age)) / std::log(span);
  if (std::isnan(ratio)) ratio = 0;
  return w - w * std::clamp(ratio, 0.0, 1.0);
}

double Timeline::ageAtX(double px, double w, double span) {
  double f = (w - px) / w;
  if (std::isnan(f)) f = 0;
  f = std::clamp(f, 0.0, 1.0);
  return std::exp(std::log(span) * f);
}

double Timeline::nowSecs() { return static_cast<double>(formatEnv().now().toMSecsSinceEpoch()) / 1000.0; }

Timeline::Timeline(double span, QWidget* parent) : QWidget(parent), span_(span) {
  setObjectName(QStringLiteral("timeline"));
  setAttribute(Qt::WA_StyledBackground, false);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new TimelineCard(this);
  outer->addWidget(card);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(12, 12, 12, 12);
  col->setSpacing(6);
  col->addWidget(makeLabel(QStringLiteral("Timeline"), 12, QFont::Normal, Theme::dMuted));
  track_ = new TimelineTrack(this);
  col->addWidget(track_);
  QLabel* note = makeLabel(QStringLiteral("Every second for the last hour, then minutes, hours and days, as set in "
                                          "History policy. Drag to choose a moment."),
                           12, QFont::Normal, Theme::dMuted);
  note->setWordWrap(true);
  col->addWidget(note);
}

void Timeline::setPoints(const JsonList& points) {
  moments_.clear();
  moments_.reserve(points.size());
  for (const Json& p : points)
    if (auto d = parseDate(str(p, "timestamp"))) moments_.push_back(static_cast<double>(d->toMSecsSinceEpoch()) / 1000.0);
  track_->update();
}

void Timeline::setAt(const QDateTime& at) {
  at_ = at;
  track_->update();
}

}  // namespace vornvale
