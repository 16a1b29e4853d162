// The look every screen shares: the palette as QColor, the fonts, labels in
// them, and the helpers every screen's layout uses. The components drawn
// from them live in components/.
//
// Sizes are in points; a point is one device-independent pixel.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QLayout>
#include <QString>
#include <QVariant>
#include <QWidget>

#include "desktop/macos/core/Palette.hpp"

class QComboBox;
class QFontMetrics;
class QPainter;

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
// A band of wrapped plain text on a fill of its own (a notice over the
// screens, a toast), hidden until shown; `name` is its object name.
QLabel* makeBand(const QString& name, int px, QMargins margins, Rgb fill, Rgb text, int radius,
                 QWidget* parent);

// Adds an item naming something from outside to a picker: shown as
// `displayText`, a name too long for `width` pixels cut in the middle (whole
// in the item's tooltip), so that no name opens the picker's list wider
// than that.
void addNameItem(QComboBox* picker, const QString& name, const QVariant& data, int width = 320);
// The text with each word wider than `width` pixels in `metrics` cut in the
// middle to fit: wrapped, it then never needs more than `width`.
QString elideLongWords(const QString& text, const QFontMetrics& metrics, int width);
// The same words whole, each wider than `width` with zero-width breaks in it
// where a wrapped line of it would reach `width`.
QString breakLongWords(const QString& text, const QFontMetrics& metrics, int width);

// ---- focus -------------------------------------------------------------

// Whether a control drawn by hand shows the focus ring: it has the focus and
// the keyboard has moved the focus in its window (a click alone shows none,
// as on the platform).
bool showsFocusRing(const QWidget* w);
// The focus ring: 2 px of the accent just inside `r`, rounded by `radius`,
// with a line in the accent's text colour inside it.
void paintFocusRing(QPainter& p, const QRectF& r, double radius);

// Empties a layout: its widgets are hidden and deleted, nested layouts too.
void clearLayout(QLayout* layout);

// Pickers, spin boxes and sliders (not scroll bars) take the mouse wheel
// only while they have focus, and a wheel turned over one that has none
// scrolls the page under it instead: one filter on the application,
// installed once (every scroll page and the root view install it; later
// calls do nothing). It installs installPlainToolTips with it.
void installWheelGuard();

// Every tooltip, a widget's or an item view's cell's, shows its text as
// plain text through `toolTipHtml`: one filter on the application,
// installed once (later calls do nothing).
void installPlainToolTips();

}  // namespace vornvale
