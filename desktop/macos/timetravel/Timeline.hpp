// The logarithmic strip of restore points: the newest second at the right
// edge, `span` ago at the left, ticks at 30 d, 7 d, 1 d, 1 h and 1 min, a
// marker at the chosen moment, and dragging or clicking to choose one.
#pragma once

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <vector>

#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class TimelineTrack;

class Timeline : public QWidget {
  Q_OBJECT
 public:
  // Positions are computed from the formatters' clock at every paint.
  Timeline(double span, QWidget* parent = nullptr);

  // The restore points; their moments are read once here, not at every
  // paint. Points whose "timestamp" does not parse are left out.
  void setPoints(const JsonList& points);
  // The chosen moment, which the strip shows; `onPick` is told each moment
  // the user picks by pressing or dragging.
  void setAt(const QDateTime& at);
  const QDateTime& at() const { return at_; }
  std::function<void(const QDateTime&)> onPick;

  double span() const { return span_; }
  // The points' moments, in seconds since the epoch.
  const std::vector<double>& moments() const { return moments_; }
  TimelineTrack* track() const { return track_; }

  // x of a moment `age` seconds old on a track of width w.
  static double xForAge(double age, double w, double span);
  // The age (seconds) picked at x on a track of width w.
  static double ageAtX(double px, double w, double span);
  // Seconds since the epoch of the formatters' clock.
  static double nowSecs();

 private:
  friend class TimelineTrack;
  double span_;
  std::vector<double> moments_;  // seconds since the epoch
  QDateTime at_;
  TimelineTrack* track_;
};

}  // namespace vornvale
