// One paint of the time-travel strip at a realistic width with N restore
// points spread over the 90-day span, into an offscreen image; and, as the
// baseline, one plain QPainter polyline through the same points (each at its
// place on the strip) into the same image.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "desktop/macos/timetravel/Timeline.hpp"
#include "desktop/macos/timetravel/TimelineTrack.hpp"

namespace {

constexpr double kNow = 1.74e9, kSpan = 7776000;

std::vector<double> momentsOf(benchmark::State& state) {
  std::vector<double> moments;
  const auto n = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < n; ++i) moments.push_back(kNow - kSpan * double(i) / double(n));
  return moments;
}

void PaintTimeline(benchmark::State& state) {
  const std::vector<double> moments = momentsOf(state);
  QImage img(1100, 72, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter p(&img);
    vornvale::TimelineTrack::draw(p, img.width(), img.height(), kNow, kSpan, moments, kNow - 3600);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * moments.size()));
}
BENCHMARK(PaintTimeline)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The points placed as the strip places them (by the log of their age), the
// polyline zig-zagging over the bar's height so each point is a visible mark.
void PaintPolyline(benchmark::State& state) {
  const std::vector<double> moments = momentsOf(state);
  QImage img(1100, 72, QImage::Format_ARGB32_Premultiplied);
  const double w = img.width(), top = 14, bottom = img.height() - 14;
  for (auto _ : state) {
    QPainter p(&img);
    std::vector<QPointF> points;
    points.reserve(moments.size());
    for (std::size_t i = 0; i < moments.size(); ++i) {
      const double x = w - std::clamp(std::log(std::max(1.0, kNow - moments[i])) / std::log(kSpan) * w, 0.0, w);
      points.emplace_back(x, i % 2 ? top : bottom);
    }
    p.setPen(QColor(90, 140, 250));
    p.drawPolyline(points.data(), static_cast<int>(points.size()));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * moments.size()));
}
BENCHMARK(PaintPolyline)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
