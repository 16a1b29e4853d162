// One paint of the time-travel strip at a realistic width with N restore
// points spread over the 90-day span, into an offscreen image.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "desktop/macos/timetravel/Timeline.hpp"

namespace {

void PaintTimeline(benchmark::State& state) {
  const double now = 1.74e9, span = 7776000;
  std::vector<double> moments;
  const auto n = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < n; ++i) moments.push_back(now - span * double(i) / double(n));
  QImage img(1100, 72, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter p(&img);
    vornvale::TimelineTrack::draw(p, img.width(), img.height(), now, span, moments, now - 3600);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(PaintTimeline)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
