// The look every screen shares: the palette as QColor, the fonts, and the
// small components (Card, RoundedFill, Pill, StatCell, Bar, SectionTitle,
// Brand, BrandMark, KV) and button styles drawn from them.
//
// Sizes are in points; a point is one device-independent pixel. Each
// component holds only the fields it is made with; its look is a function of
// them. Every label a component makes shows plain text, never rich text.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

#include "desktop/macos/Palette.hpp"

namespace vornvale {

// A palette colour at the given opacity.
QColor qcolor(Rgb c, double opacity = 1.0);

// The sRGB colours the screens use that are not in the palette.
namespace Extra {
inline constexpr Rgb engineGreen{133, 153, 0};   // the "engine running" dot
inline constexpr Rgb secondaryDark{74, 74, 80};  // dark secondary button background
}  // namespace Extra

// ---- fonts -------------------------------------------------------------

// The system font at `px` pixels and `weight`, or its monospaced design.
QFont themeFont(int px, QFont::Weight weight = QFont::Normal, bool mono = false);
// Pins the families used by themeFont (tests render with fixed fonts).
// Empty texts return to the system's fonts.
void pinFontFamilies(const QString& sans, const QString& mono);

// A label in the theme's font and colour, showing plain text only.
QLabel* makeLabel(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono = false,
                  QWidget* parent = nullptr);
// Sets a label's text colour.
void setLabelColor(QLabel* label, const QColor& color);

// Empties a layout: its widgets are hidden and deleted, nested layouts too.
void clearLayout(QLayout* layout);

// Pickers, spin boxes and sliders (not scroll bars) take the mouse wheel
// only while they have focus, and a wheel turned over one that has none
// scrolls the page under it instead: one filter on the application,
// installed once (every scroll page and the root view install it; later
// calls do nothing).
void installWheelGuard();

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

// ---- components --------------------------------------------------------

// A rounded panel that fills the width offered; content goes in content().
class Card : public QWidget {
  Q_OBJECT
 public:
  explicit Card(bool dark, QWidget* parent = nullptr);
  QVBoxLayout* content() const { return layout_; }
  bool dark() const { return dark_; }
  QColor background() const;
  QColor border() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool dark_;
  QVBoxLayout* layout_;
};

// Stands where a list is (or above the last good one) when it could not be
// loaded: the notice, wrapped, and "Try again", which runs `retry`. Hidden
// while its notice is empty.
class LoadFailure : public QWidget {
  Q_OBJECT
 public:
  LoadFailure(std::function<void()> retry, bool dark = false, QWidget* parent = nullptr);
  void setNotice(const QString& text);
  QLabel* notice() const { return notice_; }
  QPushButton* retryButton() const { return retry_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool dark_;
  QLabel* notice_;
  QPushButton* retry_;
};

// A plain rounded fill of one palette colour, behind the widgets laid on it.
class RoundedFill : public QWidget {
 public:
  RoundedFill(double radius, Rgb color, QWidget* parent = nullptr)
      : QWidget(parent), radius_(radius), color_(color) {}

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double radius_;
  Rgb color_;
};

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

// A caption over a value, on a rounded tile.
class StatCell : public QWidget {
  Q_OBJECT
 public:
  StatCell(const QString& k, const QString& v, bool dark, QWidget* parent = nullptr);
  void setValue(const QString& v);
  QLabel* caption() const { return k_; }
  QLabel* value() const { return v_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool dark_;
  QLabel* k_;
  QLabel* v_;
};

// A horizontal progress bar: a track capsule and a fill capsule of
// width × fraction (clamped to 0…1).
class Bar : public QWidget {
  Q_OBJECT
 public:
  Bar(double fraction, const QColor& track, const QColor& fill, int height, QWidget* parent = nullptr);
  void setFraction(double f);
  double fraction() const { return fraction_; }
  // The fraction clamped to 0…1 (NaN reads as 0).
  static double clamped(double f);
  // The width of the fill at the bar's current width.
  double fillWidth() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double fraction_;
  QColor track_, fill_;
};

// A screen or card heading.
class SectionTitle : public QLabel {
  Q_OBJECT
 public:
  SectionTitle(const QString& text, bool dark, QWidget* parent = nullptr);
};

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

// One key and value row with a line along its bottom.
class KV : public QWidget {
  Q_OBJECT
 public:
  KV(const QString& k, const QString& v, bool dark, QWidget* parent = nullptr);
  void setValue(const QString& v);
  QLabel* key() const { return k_; }
  QLabel* value() const { return v_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool dark_;
  QLabel* k_;
  QLabel* v_;
};

// A filled circle (status dots).
class Dot : public QWidget {
  Q_OBJECT
 public:
  Dot(const QColor& color, int size = 8, QWidget* parent = nullptr);
  void setColor(const QColor& c);
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
};

// ---- button styles -----------------------------------------------------

struct PrimaryButtonStyle {
  int height;
};
struct SecondaryButtonStyle {
  int height;
  bool dark;
};
struct DangerButtonStyle {};

// A push button drawn in one of the three styles.
class Button : public QPushButton {
  Q_OBJECT
 public:
  enum class Kind { primary, secondary, danger };

  Button(const QString& label, PrimaryButtonStyle s, QWidget* parent = nullptr);
  Button(const QString& label, SecondaryButtonStyle s, QWidget* parent = nullptr);
  Button(const QString& label, DangerButtonStyle s, QWidget* parent = nullptr);

  Kind kind() const { return kind_; }
  int styleHeight() const { return height_; }
  bool dark() const { return dark_; }
  // The danger style's height, the tallest a list row's buttons have.
  static constexpr int dangerHeight = 36;
  // Corner radius of the primary and secondary styles: 10 above 40 points, else 8.
  static int cornerRadius(int height) { return height > 40 ? 10 : 8; }
  QColor background() const;  // transparent for danger
  QColor labelColor() const;
  QColor border() const;      // transparent where there is none
  double opacity() const;     // pressed or not
  // Makes the button take the whole width offered.
  Button* wide();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void init();
  Kind kind_;
  int height_;
  bool dark_ = false;
};

// Keeps a list row (a horizontal box) as tall as a danger button whether
// or not it holds buttons, so the rows of one list are alike in height.
void holdButtonHeight(QBoxLayout* row);

}  // namespace vornvale
