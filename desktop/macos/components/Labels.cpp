/*
 * Provides labels that cut a text too long for their width, and a section heading. The two cutting
 * labels keep the whole text in full_ and work out what to show again whenever the text is set or
 * the label is resized. Their size hints are measured from full_, not from the cut text, so a
 * shortened label still asks for the room it needs. Until the first resize there is no real width
 * to fit, so the whole text is set.
 */
#include "desktop/macos/components/Labels.hpp"

#include <algorithm>

#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Theme.hpp"

namespace vornvale {

// ---- ElidedLabel -------------------------------------------------------

ElidedLabel::ElidedLabel(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono, QWidget* parent)
    : QLabel(parent) {
  setFont(themeFont(px, weight, mono));
  setLabelColor(this, qcolor(color));
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
  full_ = displayText(text);
  setToolTip(full_);
  elide();
  // The hint depends on full_, so the layout has to be told to ask again.
  updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
  return {fontMetrics().horizontalAdvance(full_) + 2, fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  // A long text can shrink to 40, while one 20 wide asks for no less than its own 22.
  return {std::min(40, sizeHint().width()), fontMetrics().height()};
}

ElidedLabel* ElidedLabel::giveWay() {
  // With the Ignored policy the layout disregards the hint's width and gives the label whatever is
  // left over.
  setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
  return this;
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  sized_ = true;
  elide();
}

void ElidedLabel::elide() {
  QLabel::setText(sized_ ? fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, contentsRect().width())) : full_);
}

// ---- NameLabel ---------------------------------------------------------

NameLabel::NameLabel(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono, QWidget* parent)
    : QLabel(parent) {
  setFont(themeFont(px, weight, mono));
  setLabelColor(this, qcolor(color));
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setFullText(text);
}

void NameLabel::setFullText(const QString& text) {
  full_ = displayText(text);
  setToolTip(full_);
  QLabel::setText(full_);
  fit();
  updateGeometry();
}

bool NameLabel::wrapsInto(int width) const { return wrapsInto(fontMetrics(), full_, width); }

bool NameLabel::wrapsInto(const QFontMetrics& metrics, const QString& name, int width) {
  if (width <= 0) return name.isEmpty();
  // Wrapping breaks only between words, so a single word wider than the space makes the rectangle
  // wider too: a word of 140 in a width of 100 gives 140, and the answer is false. The huge height
  // keeps the line count from mattering.
  const QRect r = metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, name);
  return r.width() <= width;
}

QString NameLabel::fitted(const QFontMetrics& metrics, const QString& name, int width) {
  if (wrapsInto(metrics, name, width)) return name;
  return metrics.elidedText(name, Qt::ElideMiddle, std::max(0, width));
}

QSize NameLabel::sizeHint() const {
  // Shown whole, it asks for what a word-wrapped label of it would; cut, for
  // the whole name on one line.
  if (text() == full_) return QLabel::sizeHint();
  const QMargins m = contentsMargins();
  return {fontMetrics().horizontalAdvance(full_) + 2 + m.left() + m.right(), fontMetrics().height() + m.top() + m.bottom()};
}

QSize NameLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {std::min(40, sizeHint().width()), fontMetrics().height() + m.top() + m.bottom()};
}

int NameLabel::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  const int w = width - m.left() - m.right();
  // A name that cannot wrap into this width will be cut to one line, so one line's height is
  // enough. Both answers use full_ and the width asked about, not the text now shown.
  if (!wrapsInto(w)) return fontMetrics().height() + m.top() + m.bottom();
  return fontMetrics().boundingRect(QRect(0, 0, w, 1 << 20), Qt::TextWordWrap, full_).height() + m.top() + m.bottom();
}

void NameLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  sized_ = true;
  fit();
}

void NameLabel::fit() {
  const QString shown = sized_ ? fitted(fontMetrics(), full_, contentsRect().width()) : full_;
  // Setting the text makes QLabel ask for a new layout, which may resize it and lead back here;
  // skipping an unchanged text ends that cycle.
  if (text() != shown) QLabel::setText(shown);
}

// ---- SectionTitle ------------------------------------------------------

SectionTitle::SectionTitle(const QString& text, bool dark, QWidget* parent) : QLabel(parent) {
  // Stops QLabel from detecting tags in a title and rendering them as rich text.
  setTextFormat(Qt::PlainText);
  setText(displayText(text));
  setFont(themeFont(18, QFont::Bold));
  setLabelColor(this, qcolor(dark ? Theme::dBright : Theme::heading));
}

}  // namespace vornvale
