/*
 * Small widgets and text helpers for the volumes views. The stepper holds a 64-bit value and a
 * range; its buttons go through one step routine, and a refresh after each change redraws the
 * label and button states from those fields. The remaining functions build panels, header rows and
 * labels, prepare escaped rich text, and add break points to long unbroken text so that a
 * word-wrapping label can fold it.
 */
#include "desktop/macos/volumes/Widgets.hpp"

#include <QHBoxLayout>
#include <QTextBoundaryFinder>
#include <QToolButton>

#include "desktop/macos/components/Shapes.hpp"
#include "desktop/macos/volumes/VolumeRules.hpp"

namespace vornvale {

// ---- StepperBox ----------------------------------------------------------

StepperBox::StepperBox(std::int64_t min, std::int64_t max, Format format, QWidget* parent)
    : QWidget(parent), min_(min), max_(max), format_(std::move(format)) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(4);
  label_ = makeLabel(QString(), 13, QFont::Normal, Theme::heading, true, this);
  minus_ = new QToolButton(this);
  minus_->setText(QStringLiteral("\u2212"));
  plus_ = new QToolButton(this);
  plus_->setText(QStringLiteral("+"));
  for (QToolButton* b : {minus_, plus_}) {
    b->setAutoRaise(false);
    b->setFixedSize(22, 22);
  }
  l->addWidget(label_, 1);
  l->addWidget(minus_);
  l->addWidget(plus_);
  setMinimumWidth(140);
  connect(minus_, &QToolButton::clicked, this, [this] { step(-1); });
  connect(plus_, &QToolButton::clicked, this, [this] { step(1); });
  // Must come last: it uses the label and both buttons, and calls format_ right away.
  update_();
}

// Stores v as given, without clamping to the range, and does not emit edited(); that signal comes
// only from step().
void StepperBox::setValue(std::int64_t v) {
  value_ = v;
  update_();
}

// Leaves value_ unchanged even if it falls outside the new range; only the button states are
// recomputed.
void StepperBox::setRange(std::int64_t min, std::int64_t max) {
  min_ = min;
  max_ = max;
  update_();
}

void StepperBox::step(int delta) {
  const std::int64_t next = stepValue(value_, delta, min_, max_);
  // At a limit the value stays the same, so listeners get no edited() signal.
  if (next == value_) return;
  value_ = next;
  update_();
  emit edited(value_);
}

void StepperBox::update_() {
  label_->setText(format_(value_));
  // Probes with the same stepValue() call that step() makes, so a button is enabled exactly when
  // pressing it would change the value.
  minus_->setEnabled(stepValue(value_, -1, min_, max_) != value_);
  plus_->setEnabled(stepValue(value_, 1, min_, max_) != value_);
}

// ---- Panel ---------------------------------------------------------------

Panel::Panel(int spacing, QWidget* parent) : RoundedFill(10, Theme::panel, parent), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(12, 12, 12, 12);
  layout_->setSpacing(spacing);
  layout_->setAlignment(Qt::AlignTop);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QLabel* wrappedLabel(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono, QWidget* parent) {
  QLabel* l = makeLabel(text, px, weight, color, mono, parent);
  l->setWordWrap(true);
  return l;
}

// Each part is escaped before it is wrapped, so "a<b" shows literally instead of opening a tag.
QString runs(std::initializer_list<std::pair<QString, bool>> parts) {
  QString html;
  for (const auto& [text, bold] : parts) {
    const QString t = text.toHtmlEscaped();
    html += bold ? QStringLiteral("<span style=\"font-weight:600\">") + t + QStringLiteral("</span>") : t;
  }
  return html;
}

QLabel* richLabel(int px, Rgb color, QWidget* parent) {
  QLabel* l = wrappedLabel(QString(), px, QFont::Normal, color, false, parent);
  l->setTextFormat(Qt::RichText);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  return l;
}

// The stretch follows the title, so widgets the caller appends to the returned row sit at the
// right edge. The row belongs to the layout passed in.
QHBoxLayout* panelHeader(QVBoxLayout* into, const QString& title) {
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  row->addWidget(makeLabel(title, 13, QFont::DemiBold, Theme::heading));
  row->addStretch(1);
  into->addLayout(row);
  return row;
}

QString breakAnywhere(const QString& text) {
  // Runs up to this many characters keep their own break opportunities.
  constexpr qsizetype kLongest = 24;
  QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  QString out;
  qsizetype start = 0;
  while (start < text.size()) {
    lines.setPosition(start);
    qsizetype end = lines.toNextBoundary();
    if (end < 0) end = text.size();
    // A run of 24 units is copied as is; one of 30 plain letters gets 29 zero-width spaces, one
    // between each pair.
    if (end - start <= kLongest) {
      out += text.mid(start, end - start);
    } else {
      qsizetype at = start;
      graphemes.setPosition(start);
      while (at < end) {
        // Stepping by grapheme keeps surrogate pairs and combining marks together.
        qsizetype next = graphemes.toNextBoundary();
        if (next < 0 || next > end) next = end;
        out += text.mid(at, next - at);
        if (next < end) out += QChar(0x200B);
        at = next;
      }
    }
    start = end;
  }
  return out;
}

}  // namespace vornvale
