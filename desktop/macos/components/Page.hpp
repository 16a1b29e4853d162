// The page a screen is laid on: a plain fill, and the scrolling frame made
// around one.
#pragma once

#include <QMargins>
#include <QVBoxLayout>
#include <QWidget>

#include "desktop/macos/core/Palette.hpp"

namespace vornvale {

// A screen's frame: a vertical scroll area (indicator shown) over the whole
// widget holding a page filled with `fill`; returns the page's column.
// Installs the wheel guard.
QVBoxLayout* scrollPage(QWidget* screen, const QMargins& margins, int spacing, Rgb fill = Theme::bg);

// A plain page filled with one colour (Theme.bg unless told), behind a
// screen's content.
class Page : public QWidget {
  Q_OBJECT
 public:
  explicit Page(QWidget* parent = nullptr, Rgb fill = Theme::bg) : QWidget(parent), fill_(fill) {}

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Rgb fill_;
};

}  // namespace vornvale
