// The drawn track of the timeline (Timeline.hpp): the strip, its ticks, the
// restore points and the marker, and picking a moment by pressing or
// dragging.
#pragma once

#include <QWidget>

#include <vector>

class QMouseEvent;
class QPainter;

namespace vornvale {

class Timeline;

// The drawn track, 72 points high.
class TimelineTrack : public QWidget {
  Q_OBJECT
 public:
  explicit TimelineTrack(Timeline* owner);
  // Draws the track into `p` for width w and height h at `now`.
  static void draw(QPainter& p, double w, double h, double now, double span, const std::vector<double>& moments,
                   double atSecs);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;

 private:
  void pick(double px);
  Timeline* owner_;
};

}  // namespace vornvale
