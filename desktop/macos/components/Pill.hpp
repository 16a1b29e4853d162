// A short text on a capsule: states and tags.
#pragma once

#include <QColor>
#include <QSize>
#include <QString>
#include <QWidget>

namespace vornvale {

// A short text on a capsule.
class Pill : public QWidget {
  Q_OBJECT
 public:
  Pill(const QString& text, const QColor& bg, const QColor& fg, QWidget* parent = nullptr);
  void set(const QString& text, const QColor& bg, const QColor& fg);
  const QString& text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QColor bg_, fg_;
};

}  // namespace vornvale
