// The product's mark and wordmark.
#pragma once

#include <QRectF>
#include <QString>
#include <QWidget>

namespace vornvale {

// The brand symbol: a ring crossed by a bar with a dot above and below.
class BrandMark : public QWidget {
  Q_OBJECT
 public:
  explicit BrandMark(int size, QWidget* parent = nullptr);

  // The drawn parts for a square of side s, centred on (0, 0).
  struct Geometry {
    double ringWidth, ringHeight, ringLine;
    double barWidth, barHeight;
    double dot, dotOffset;
  };
  static Geometry geometry(double s);
  // Draws the mark into the square `r`.
  static void draw(class QPainter& p, const QRectF& r);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The product wordmark: BrandMark 22 and "vorn" + "vale" + the suffix.
class Brand : public QWidget {
  Q_OBJECT
 public:
  explicit Brand(bool dark, QWidget* parent = nullptr);
  static const QString& suffix();
};

}  // namespace vornvale
