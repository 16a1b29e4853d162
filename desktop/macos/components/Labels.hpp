// Labels in the theme's fonts beyond makeLabel's plain one: a line cut to
// the width it gets, a name wrapped or cut in the middle, and a heading.
#pragma once

#include <QFont>
#include <QLabel>
#include <QSize>
#include <QString>
#include <QWidget>

#include "desktop/macos/core/Palette.hpp"

namespace vornvale {

// A one-line label for text that may not fit (text from the service): cut
// with "…" to the width it gets, the whole text in its tooltip. Plain text.
// Until a layout first gives it a width it holds the whole text. Set its
// text with setFullText (QLabel::setText would bypass the cut). In a row
// where another text should stay whole, giveWay() makes this one take only
// the room left over.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  ElidedLabel(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono = false,
              QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  ElidedLabel* giveWay();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void elide();
  QString full_;
  bool sized_ = false;
};

// A name shown whole where it can be: wrapped at its break points like a
// word-wrapped label. A name with a run that cannot wrap into the width it
// gets (60 × "W", a long run of CJK without spaces) is cut in the middle with
// "…" on one line, so names alike keep the ends that tell them apart; the
// whole name is always in its tooltip. It never asks for more width than
// 40 points, so a long name never widens what holds it. Plain text.
class NameLabel : public QLabel {
  Q_OBJECT
 public:
  NameLabel(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono = false,
            QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  // Whether the whole name wraps into `width` without cutting a run.
  bool wrapsInto(int width) const;
  // The rule, for names drawn without a label (a list's cells): whether
  // `name` wraps whole into `width` in `metrics`, and what is shown of it
  // there (the name itself, or one line cut in the middle with "…").
  static bool wrapsInto(const QFontMetrics& metrics, const QString& name, int width);
  static QString fitted(const QFontMetrics& metrics, const QString& name, int width);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void fit();
  QString full_;
  bool sized_ = false;
};

// A screen or card heading.
class SectionTitle : public QLabel {
  Q_OBJECT
 public:
  SectionTitle(const QString& text, bool dark, QWidget* parent = nullptr);
};

}  // namespace vornvale
