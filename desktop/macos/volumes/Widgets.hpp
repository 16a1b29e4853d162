// The small widgets the volume screens share: a stepper, the settings panel
// frame and wrapping labels.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>

#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Shapes.hpp"

class QHBoxLayout;
class QToolButton;

namespace vornvale {

// ---- widgets -------------------------------------------------------------

// A value with "−" and "+" buttons and a label that shows it. The buttons
// keep their own clicks within the range; a value set from outside the
// range stays as it is until a click brings it back.
class StepperBox : public QWidget {
  Q_OBJECT
 public:
  using Format = std::function<QString(std::int64_t)>;
  StepperBox(std::int64_t min, std::int64_t max, Format format, QWidget* parent = nullptr);
  std::int64_t value() const { return value_; }
  void setValue(std::int64_t v);  // no signal
  void setRange(std::int64_t min, std::int64_t max);
  void step(int delta);           // as a click does; emits edited on a change
  QLabel* label() const { return label_; }

 signals:
  void edited(std::int64_t value);

 private:
  void update_();
  std::int64_t min_, max_, value_ = 0;
  Format format_;
  QLabel* label_;
  QToolButton* minus_;
  QToolButton* plus_;
};

// The frame of the card's settings panels: a column on Theme.panel with
// rounded corners and a 12-point inner margin.
class Panel : public RoundedFill {
 public:
  explicit Panel(int spacing, QWidget* parent = nullptr);
  QVBoxLayout* content() const { return layout_; }

 private:
  QVBoxLayout* layout_;
};

// The text with a zero-width space between the characters of each run too
// long to have a line-break opportunity (a name of 60 × "W", a long run of
// Cyrillic or Hebrew letters): a wrapping label then breaks it anywhere
// instead of growing as wide as the run. Other runs are left as they are.
QString breakAnywhere(const QString& text);

// A label in the theme's font and colour that wraps its plain text.
QLabel* wrappedLabel(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono = false,
                     QWidget* parent = nullptr);

// Text runs of one label, some in semibold; the texts are escaped, so what
// the service sends is never read as markup.
QString runs(std::initializer_list<std::pair<QString, bool>> parts);
// A wrapping label for `runs`: rich text that cannot be selected or followed.
QLabel* richLabel(int px, Rgb color, QWidget* parent);

// A settings panel's header row: the title, a flexible space, then the
// buttons added to the returned layout.
QHBoxLayout* panelHeader(QVBoxLayout* into, const QString& title);

}  // namespace vornvale
