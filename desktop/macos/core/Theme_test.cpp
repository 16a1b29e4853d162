// The theme's components: rendered against goldens (light and dark, DejaVu
// fonts pinned) and checked for the sizes and colours they are made of.
//
// VORNVALE_UPDATE_GOLDENS=1 rewrites the goldens in the source tree.
#include "desktop/macos/core/Theme.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QHBoxLayout>
#include <QImage>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "desktop/macos/components/Bar.hpp"
#include "desktop/macos/components/Brand.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/KV.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/Page.hpp"
#include "desktop/macos/components/Pill.hpp"
#include "desktop/macos/components/StatCell.hpp"
#include "desktop/macos/testing/UiTestApp.hpp"

namespace vornvale {
namespace {

using testing::ensureUiApp;
using testing::renderWidget;

// A QWidget cannot be built before a QApplication exists, so ensureUiApp runs ahead of every test
// body.
class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureUiApp(); }
};

// ---- goldens -----------------------------------------------------------

QString goldenDir() { return (QString::fromUtf8(VORN_SOURCE_DIR) + QStringLiteral("/desktop/macos/testdata/golden")); }

// Pixels whose largest channel difference exceeds 40 count as different;
// up to 0.5% of them may differ (anti-aliasing of glyph edges).
struct Diff {
  // Both counts stay 0 when the sizes differ, so they mean something only while `sameSize` is
  // true.
  int differing = 0;
  int total = 0;
  bool sameSize = true;
};

Diff compare(const QImage& a, const QImage& b) {
  Diff d;
  if (a.size() != b.size()) {
    d.sameSize = false;
    return d;
  }
  // One common format for both images, so a difference in how they are stored, such as
  // premultiplied alpha, does not count as a difference in colour.
  const QImage x = a.convertToFormat(QImage::Format_ARGB32);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32);
  d.total = x.width() * x.height();
  for (int j = 0; j < x.height(); ++j)
    for (int i = 0; i < x.width(); ++i) {
      const QRgb p = x.pixel(i, j), q = y.pixel(i, j);
      // The worst channel decides, not the sum: a pixel off by 30 in all four channels passes,
      // while one off by 41 in a single channel counts.
      const int m = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
      if (m > 40) ++d.differing;
    }
  return d;
}

// The ASSERT macros here leave only this helper, so after a missing golden the caller goes on to
// its next case.
void expectGolden(const QString& name, const QImage& got) {
  const QString path = goldenDir() + QLatin1Char('/') + name + QStringLiteral(".png");
  // Only the variable's presence is tested, so even an empty value or "0" turns updating on. Such
  // a run compares nothing.
  if (std::getenv("VORNVALE_UPDATE_GOLDENS")) {
    QDir().mkpath(goldenDir());
    ASSERT_TRUE(got.save(path, "PNG")) << path.toStdString();
    return;
  }
  const QImage want(path);
  ASSERT_FALSE(want.isNull()) << "missing golden " << path.toStdString();
  const Diff d = compare(got, want);
  const QString actual = (QString::fromUtf8(VORN_BINARY_DIR) + QStringLiteral("/golden-actual-")) + name + QStringLiteral(".png");
  // The 0.5% limit in whole numbers: a 320 by 150 image has 48000 pixels, so 240 may differ (240 *
  // 200 = 48000) and 241 fail. The image is saved before the checks below, so that their message
  // can point to it.
  if (!d.sameSize || d.differing * 200 > d.total) got.save(actual, "PNG");
  EXPECT_TRUE(d.sameSize) << name.toStdString() << ": size " << got.width() << "x" << got.height() << " vs "
                          << want.width() << "x" << want.height();
  // With differing sizes both sides are 0 and this passes, leaving the size check above as the one
  // failure reported.
  EXPECT_LE(d.differing * 200, d.total) << name.toStdString() << ": " << d.differing << " of " << d.total
                                        << " pixels differ; actual image in " << actual.toStdString();
}

// One component to render. `make` builds a new widget without a parent for the given variant, and
// the caller must delete it.
struct GoldenCase {
  const char* name;
  QSize size;
  std::function<QWidget*(bool dark)> make;
};

QWidget* row(std::initializer_list<QWidget*> ws) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(6, 6, 6, 6);
  l->setSpacing(8);
  // Adding a widget to the layout gives it `w` as parent, so deleting the row deletes them all.
  for (QWidget* c : ws) l->addWidget(c, 0, Qt::AlignVCenter);
  // The stretch takes the spare width, so the widgets stay together at the left and are not spread
  // over the row.
  l->addStretch(1);
  return w;
}

// The list is built once, at the first call. It holds only functions, so no widget exists until a
// test calls `make`.
const std::vector<GoldenCase>& goldenCases() {
  static const std::vector<GoldenCase> cases = {
      {"card", QSize(320, 150),
       [](bool dark) {
         auto* c = new Card(dark);
         c->content()->addWidget(new SectionTitle(QStringLiteral("Sign in"), dark));
         c->content()->addWidget(new KV(QStringLiteral("Size"), QStringLiteral("10 GB"), dark));
         return static_cast<QWidget*>(c);
       }},
      {"pill", QSize(200, 36),
       [](bool dark) {
         // Only the first pill follows the variant; the "Stopped" one has the same colours in both
         // images.
         return row({dark ? new Pill(QStringLiteral("Synced"), qcolor(Theme::dPanel), qcolor(Theme::dBright))
                          : new Pill(QStringLiteral("Synced"), qcolor(Theme::okBg), qcolor(Theme::okText)),
                     new Pill(QStringLiteral("Stopped"), qcolor(Theme::dangerBg), qcolor(Theme::dangerText))});
       }},
      {"statcell", QSize(220, 76),
       [](bool dark) { return static_cast<QWidget*>(new StatCell(QStringLiteral("Used"), QStringLiteral("1.5 GB"), dark)); }},
      {"bar", QSize(240, 8),
       [](bool dark) {
         // The variants differ in fraction as well as in track colour, so the two goldens cover
         // two fill widths: 144 and 60 of the 240 points.
         return static_cast<QWidget*>(dark ? new Bar(0.6, qcolor(Theme::dLine), qcolor(Theme::accent), 8)
                                           : new Bar(0.25, qcolor(Theme::line), qcolor(Theme::accent), 8));
       }},
      {"sectiontitle", QSize(240, 30),
       [](bool dark) { return static_cast<QWidget*>(new SectionTitle(QStringLiteral("History policy"), dark)); }},
      {"brand", QSize(200, 30), [](bool dark) { return row({new Brand(dark)}); }},
      {"brandmark", QSize(110, 76), [](bool) { return row({new BrandMark(22), new BrandMark(64)}); }},
      {"kv", QSize(280, 32),
       [](bool dark) {
         return static_cast<QWidget*>(new KV(QStringLiteral("Mounted at"), QStringLiteral("~/Vornvale/db"), dark));
       }},
      {"buttons", QSize(460, 56),
       [](bool dark) {
         // Only the middle button takes the variant. The row's margins of 6 leave 44 of the 56
         // points of height, just enough for the tallest button.
         return row({new Button(QStringLiteral("Sign in"), PrimaryButtonStyle{44}),
                     new Button(QStringLiteral("Open"), SecondaryButtonStyle{40, dark}),
                     new Button(QStringLiteral("Delete"), DangerButtonStyle{})});
       }},
  };
  return cases;
}

TEST_F(ThemeTest, ComponentsMatchTheirGoldensInBothVariants) {
  for (const GoldenCase& c : goldenCases()) {
    for (bool dark : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (dark ? " dark" : " light"));
      // Owns the widget for this one variant; its children go with it at the end of the pass.
      std::unique_ptr<QWidget> w(c.make(dark));
      const QColor backdrop = dark ? qcolor(Theme::dBg) : qcolor(Theme::panel2);
      // The variant is part of the file name, as in "card-dark", so each case needs two golden
      // files.
      expectGolden(QString::fromLatin1(c.name) + (dark ? QStringLiteral("-dark") : QStringLiteral("-light")),
                   renderWidget(w.get(), c.size, backdrop));
    }
  }
}

// ---- structure ---------------------------------------------------------

bool near(QRgb p, QColor c, int tol = 3) {
  // Each channel is checked by itself and alpha is ignored, so a transparent pixel can match an
  // opaque colour.
  return std::abs(qRed(p) - c.red()) <= tol && std::abs(qGreen(p) - c.green()) <= tol &&
         std::abs(qBlue(p) - c.blue()) <= tol;
}

TEST_F(ThemeTest, PaletteAndTierColours) {
  EXPECT_EQ(qcolor(Theme::bg), QColor(0xFD, 0xF6, 0xE3));
  EXPECT_EQ(qcolor(Theme::onAccent), qcolor(Theme::dBg));
  EXPECT_EQ(qcolor(Theme::heading), qcolor(Theme::dPanel));
  EXPECT_EQ(qcolor(Theme::panel), qcolor(Theme::dBright));
  // An ASSERT, because the loop below indexes six entries and must not run on a shorter list.
  ASSERT_EQ(Theme::tierColors.size(), 6u);
  const char* hex[] = {"#cb4b16", "#e3a33b", "#2aa198", "#268bd2", "#6c71c4", "#586e75"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(qcolor(Theme::tierColors[std::size_t(i)]).name(), hex[i]) << i;
  // The opacity passes through a float and QColor's integer storage, so 0.8 does not come back
  // exactly.
  EXPECT_NEAR(qcolor(Theme::accent, 0.8).alphaF(), 0.8, 0.01);
}

TEST_F(ThemeTest, BarClampsItsFraction) {
  // The fills are for a bar 200 points wide, so 0.25 gives 50. Fractions outside 0 to 1 end at the
  // nearer limit. NaN is listed because it fails every comparison, so an ordinary clamp would let
  // it through; here it must give an empty bar.
  struct Case {
    double fraction, fill;
  } cases[] = {{-0.5, 0}, {0, 0}, {0.25, 50}, {1, 200}, {1.7, 200}, {std::nan(""), 0}};
  const QColor track(Qt::black), fill(Qt::white);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fraction);
    Bar bar(c.fraction, track, fill, 8);
    const QImage img = renderWidget(&bar, QSize(200, 8), Qt::red);
    EXPECT_DOUBLE_EQ(bar.fillWidth(), c.fill);
    EXPECT_EQ(bar.height(), 8);
    // Inside the fill, white; past it, the black track.
    if (c.fill >= 50) {
      // Sampled 10 pixels before the fill's end and halfway down, clear of the blended edge: x =
      // 40 for a fill of 50, x = 190 for a full bar.
      EXPECT_TRUE(near(img.pixel(int(c.fill) - 10, 4), fill));
    }
    // A full bar has no track left to sample. An empty one is sampled at x = 10, past the rounded
    // left end.
    if (c.fill < 200) {
      EXPECT_TRUE(near(img.pixel(int(c.fill) + 10, 4), track));
    }
  }
  EXPECT_EQ(Bar::clamped(-0.5), 0.0);
  EXPECT_EQ(Bar::clamped(1.7), 1.0);
}

// Transparent pixels in the top-left corner of a button: more for a larger radius.
int cornerGap(QWidget* w) {
  // Rendered on a transparent backdrop, so the pixels the button leaves uncovered can be told by
  // their alpha. The 12 by 12 window below is larger than the biggest radius, 10, and so holds the
  // whole cut corner.
  const QImage img = renderWidget(w, w->sizeHint(), Qt::transparent);
  int n = 0;
  for (int j = 0; j < 12; ++j)
    for (int i = 0; i < 12; ++i)
      if (qAlpha(img.pixel(i, j)) < 128) ++n;
  return n;
}

TEST_F(ThemeTest, ButtonCornersAreEightUpToFortyPointsAndTenAbove) {
  EXPECT_EQ(Button::cornerRadius(40), 8);
  EXPECT_EQ(Button::cornerRadius(41), 10);
  // Heights 40 and 41 stand on the two sides of the step in the radius, so the buttons are
  // otherwise nearly the same size.
  Button p40(QStringLiteral("Go"), PrimaryButtonStyle{40}), p41(QStringLiteral("Go"), PrimaryButtonStyle{41});
  Button s40(QStringLiteral("Go"), SecondaryButtonStyle{40, false}), s41(QStringLiteral("Go"), SecondaryButtonStyle{41, false});
  // r = 8 leaves about (1 - pi/4) * 64 = 14 pixels of the corner empty, r = 10 about 21.
  EXPECT_GT(cornerGap(&p41), cornerGap(&p40) + 4);
  // The estimates above differ by about 7 pixels; asking for more than 4 leaves room for how the
  // edge pixels are blended.
  EXPECT_GT(cornerGap(&s41), cornerGap(&s40) + 4);
}

TEST_F(ThemeTest, ButtonStylesColoursSizesAndPressedLook) {
  Button primary(QStringLiteral("Sign in"), PrimaryButtonStyle{44});
  Button secondary(QStringLiteral("Open"), SecondaryButtonStyle{44, false});
  Button dark(QStringLiteral("Open"), SecondaryButtonStyle{44, true});
  Button danger(QStringLiteral("Delete"), DangerButtonStyle{});
  const QFontMetrics fm(themeFont(14, QFont::DemiBold));
  // The text's fractional width is rounded up before the 32 points are added, since rounding down
  // could leave less room than the label needs. The height is the one given in the style.
  EXPECT_EQ(primary.sizeHint(), QSize(int(std::ceil(QFontMetricsF(primary.font()).horizontalAdvance("Sign in"))) + 32, 44));
  EXPECT_EQ(danger.height(), 36);
  EXPECT_EQ(primary.background(), qcolor(Theme::accent));
  EXPECT_EQ(primary.labelColor(), qcolor(Theme::onAccent));
  EXPECT_EQ(secondary.background(), qcolor(Theme::bg));
  EXPECT_EQ(secondary.border(), qcolor(Theme::line));
  EXPECT_EQ(dark.background(), QColor(74, 74, 80));
  EXPECT_EQ(dark.labelColor(), QColor(Qt::white));
  // Only the alpha is checked, because the other channels of a fully transparent colour are not
  // seen.
  EXPECT_EQ(dark.border().alpha(), 0);
  EXPECT_EQ(danger.labelColor(), qcolor(Theme::danger));
  EXPECT_EQ(danger.background().alpha(), 0);

  // setDown gives the pressed state without a mouse event, so nothing is clicked.
  primary.setDown(true);
  secondary.setDown(true);
  danger.setDown(true);
  // The primary button shows the press in its background's alpha and keeps its opacity at 1; the
  // other two are checked by a lower opacity.
  EXPECT_NEAR(primary.background().alphaF(), 0.8, 0.01);
  EXPECT_EQ(primary.opacity(), 1.0);
  EXPECT_EQ(secondary.opacity(), 0.7);
  EXPECT_EQ(danger.opacity(), 0.6);
}

TEST_F(ThemeTest, CardBackgroundAndBorderFollowTheVariant) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    Card card(dark);
    // Magenta serves as a backdrop easily told from the card's fill and line at the corner checked
    // below.
    const QImage img = renderWidget(&card, QSize(200, 100), Qt::magenta);
    const QColor bg = qcolor(dark ? Theme::dPanel2 : Theme::bg);
    const QColor line = qcolor(dark ? Theme::dLine : Theme::line);
    EXPECT_EQ(card.background(), bg);
    EXPECT_EQ(card.border(), line);
    EXPECT_TRUE(near(img.pixel(100, 50), bg));
    // Only the inner half of the 1-point stroke shows: half line, half fill.
    const QColor half((bg.red() + line.red()) / 2, (bg.green() + line.green()) / 2, (bg.blue() + line.blue()) / 2);
    // The tolerance is 12, not the usual 3, because the expected colour is itself an estimate of
    // how the stroke blends with the fill.
    EXPECT_TRUE(near(img.pixel(100, 0), half, 12)) << QColor(img.pixel(100, 0)).name().toStdString();
    EXPECT_TRUE(near(img.pixel(0, 50), half, 12));
    // Clipped corners: the backdrop shows at the very corner.
    EXPECT_TRUE(near(img.pixel(0, 0), Qt::magenta, 40));
  }
}

TEST_F(ThemeTest, BrandMarkGeometry) {
  const auto g = BrandMark::geometry(22);
  // The mark scales with its size. Divided by 22, these lengths are 0.19, 0.26, 0.065, 0.75, 0.2,
  // 0.06 and 0.52 of it, in the order listed.
  EXPECT_NEAR(g.dot, 4.18, 1e-9);
  EXPECT_NEAR(g.dotOffset, 5.72, 1e-9);
  EXPECT_NEAR(g.ringLine, 1.43, 1e-9);
  EXPECT_NEAR(g.ringWidth, 16.5, 1e-9);
  EXPECT_NEAR(g.ringHeight, 4.4, 1e-9);
  EXPECT_NEAR(g.barWidth, 1.32, 1e-9);
  EXPECT_NEAR(g.barHeight, 11.44, 1e-9);
  BrandMark m(64);
  EXPECT_EQ(m.size(), QSize(64, 64));
  const QImage img = renderWidget(&m, QSize(64, 64), Qt::white);
  // Dots in heading colour above and below the centre; the ring's side in accent.
  const QPoint c(32, 32);
  // The dots' offset is 0.26 of the size: 64 * 0.26 = 16.64, cut to 16, so the rows sampled are 16
  // and 48.
  EXPECT_TRUE(near(img.pixel(c.x(), c.y() - int(64 * 0.26)), qcolor(Theme::heading), 10));
  EXPECT_TRUE(near(img.pixel(c.x(), c.y() + int(64 * 0.26)), qcolor(Theme::heading), 10));
  // Half the ring's width is 0.75 * 64 / 2 = 24, so this pixel lies on its left side. The line
  // there is thin and blended, hence the wide tolerance.
  EXPECT_TRUE(near(img.pixel(c.x() - 24, c.y()), qcolor(Theme::accent), 40));
}

TEST_F(ThemeTest, ComponentSizesFonts) {
  Pill pill(QStringLiteral("Synced"), Qt::black, Qt::white);
  const QFontMetricsF fm(themeFont(12, QFont::DemiBold));
  // The hint is the text's size in the pill's font, each side rounded up to a whole point, plus 20
  // across and 8 down.
  EXPECT_EQ(pill.sizeHint(), QSize(int(std::ceil(fm.horizontalAdvance("Synced"))) + 20, int(std::ceil(fm.height())) + 8));

  StatCell cell(QStringLiteral("k"), QStringLiteral("v"), true);
  EXPECT_EQ(cell.caption()->font().pixelSize(), 12);
  EXPECT_EQ(cell.value()->font().pixelSize(), 16);
  EXPECT_EQ(cell.value()->font().weight(), QFont::DemiBold);
  EXPECT_EQ(cell.layout()->contentsMargins(), QMargins(12, 12, 12, 12));

  SectionTitle title(QStringLiteral("T"), false);
  EXPECT_EQ(title.font().pixelSize(), 18);
  EXPECT_EQ(title.font().weight(), QFont::Bold);
  EXPECT_EQ(title.palette().color(QPalette::WindowText), qcolor(Theme::heading));

  KV kv(QStringLiteral("k"), QStringLiteral("v"), true);
  // Either sign of a monospaced font is enough: what Qt reports for the font, or "Mono" in the
  // name of its family.
  EXPECT_TRUE(kv.value()->font().fixedPitch() || kv.value()->font().family().contains("Mono"));
  EXPECT_EQ(kv.value()->palette().color(QPalette::WindowText), qcolor(Theme::dBright));
  EXPECT_EQ(kv.key()->palette().color(QPalette::WindowText), qcolor(Theme::dText));
  EXPECT_EQ(kv.layout()->contentsMargins().top(), 6);

  Card card(false);
  EXPECT_EQ(card.content()->spacing(), 12);
  EXPECT_EQ(card.content()->contentsMargins(), QMargins(16, 16, 16, 16));
}

TEST_F(ThemeTest, ComponentLabelsShowPlainText) {
  // Holds both a tag and an entity, the two things a rich text label would change on screen.
  const QString markup = QStringLiteral("<b>bold</b> &amp;");
  KV kv(markup, markup, false);
  StatCell cell(markup, markup, false);
  SectionTitle title(markup, false);
  // The title is cast so that all the elements of the list have the one type QLabel*.
  for (QLabel* l : {kv.key(), kv.value(), cell.caption(), cell.value(), static_cast<QLabel*>(&title)}) {
    // text() returns the string as it was set even in a rich text label, so the format is what
    // shows that the markup is not interpreted.
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
    EXPECT_EQ(l->text(), markup);
  }
}

// ---- wrapped text ------------------------------------------------------

// A wrapped label in a card gets the card's width and the height its text
// needs at that width: no line lost, no letter cut at the bottom.
TEST_F(ThemeTest, AWrappedLabelInACardGetsTheHeightItsTextNeeds) {
  for (int width : {300, 560, 900}) {
    Card card(false);
    auto* label = makeLabel(QStringLiteral("A volume is a drive on this Mac whose every second is kept offsite, "
                                           "with a second sentence to make it wrap at every width."),
                            14, QFont::Normal, Theme::text);
    label->setWordWrap(true);
    card.content()->addWidget(label);
    card.content()->addWidget(new Button(QStringLiteral("+ New volume"), PrimaryButtonStyle{36}), 0, Qt::AlignLeft);
    // The height is fixed from the width before showing, so a label whose height for that width is
    // reported too small would be squeezed here.
    card.resize(width, card.heightForWidth(width));
    // Lets show() run the usual polish and layout without a window appearing on the screen.
    card.setAttribute(Qt::WA_DontShowOnScreen);
    card.show();
    // Lays the card out now instead of at a later event, so that the sizes read below are final.
    card.content()->activate();
    QApplication::processEvents();
    // The card's content margins are 16 on each side, so a card 300 wide leaves 268 for the label.
    EXPECT_EQ(label->width(), width - 32) << width;
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << width;
  }
}

// A name wraps at its break points and shows whole; one with a run that
// cannot wrap is cut in the middle with "…" on one line (both ends kept),
// whole in its tooltip; neither widens the card it is in.
TEST_F(ThemeTest, ANameWrapsOrIsCutButNeverWidensItsCard) {
  const QString breaks = QStringLiteral("quarterly-financial-reports-archive-for-the-whole-company-a");
  // Sixty characters with no place to break. The last differs from the rest, so the check below
  // can tell that the end was kept and not only the start.
  const QString run = QString(59, QLatin1Char('W')) + QLatin1Char('Z');
  for (int width : {300, 560, 1400}) {
    Card card(false);
    auto* a = new NameLabel(breaks, 14, QFont::DemiBold, Theme::heading);
    auto* w = new NameLabel(run, 14, QFont::DemiBold, Theme::heading, true);
    card.content()->addWidget(a);
    card.content()->addWidget(w);
    card.resize(width, card.heightForWidth(width));
    card.setAttribute(Qt::WA_DontShowOnScreen);
    card.show();
    card.content()->activate();
    QApplication::processEvents();
    EXPECT_EQ(card.width(), width);
    // 300 is the narrowest card tried. A larger minimum would mean that a name inside can force
    // the card wider.
    EXPECT_LE(card.minimumSizeHint().width(), 300);
    EXPECT_EQ(a->text(), breaks) << width;  // whole, wrapped
    EXPECT_GE(a->height(), a->heightForWidth(a->width())) << width;
    // The tooltip has the whole name at every width, also where the label is not cut.
    EXPECT_EQ(w->toolTip(), run);
    // Worked out from the real font and not assumed from the width, since the length of the run
    // depends on the font in use.
    const bool fits = w->fontMetrics().horizontalAdvance(run) <= w->contentsRect().width();
    if (fits) {
      EXPECT_EQ(w->text(), run) << width;
    } else {
      EXPECT_TRUE(w->text().startsWith(QLatin1Char('W')) && w->text().endsWith(QLatin1Char('Z'))) << w->text().toStdString();
      EXPECT_TRUE(w->text().contains(QChar(0x2026)));
      EXPECT_LE(w->fontMetrics().horizontalAdvance(w->text()), w->contentsRect().width());
    }
    // At 560 either outcome is accepted. The other two widths pin both branches above: the run
    // must be cut at 300 and fit at 1400, so neither goes untested.
    if (width != 560) {
      EXPECT_EQ(fits, width == 1400);
    }
  }
  NameLabel n(QStringLiteral("db"), 14, QFont::Normal, Theme::text);
  // A name set after construction must follow the same rules: kept whole, and with a minimum width
  // of at most 40 although it has 60 characters.
  n.setFullText(run);
  EXPECT_EQ(n.fullText(), run);
  EXPECT_LE(n.minimumSizeHint().width(), 40);
}

// ---- the wheel ---------------------------------------------------------

// A wheel turned over a picker, spin box or slider without focus scrolls the
// page and leaves the value; with focus it changes the value. Scroll bars
// keep the wheel.
TEST_F(ThemeTest, TheWheelChangesOnlyAFocusedControl) {
  QWidget screen;
  // The test does not call installWheelGuard itself; by the contract in Theme.hpp, every scroll
  // page installs it.
  QVBoxLayout* col = scrollPage(&screen, QMargins(10, 10, 10, 10), 10);
  auto* combo = new QComboBox;
  combo->addItems({"a", "b", "c", "d"});
  // This and the values below lie inside their ranges, so a wheel turn that did reach a control
  // would show as a change.
  combo->setCurrentIndex(1);
  auto* spin = new QSpinBox;
  spin->setValue(5);
  auto* slider = new QSlider(Qt::Horizontal);
  slider->setRange(0, 100);
  slider->setValue(50);
  for (QWidget* w : std::initializer_list<QWidget*>{combo, spin, slider}) col->addWidget(w);
  // Makes the page much taller than the 300-point window, so there is room to scroll once for each
  // control.
  col->addSpacing(3000);
  screen.resize(400, 300);
  screen.show();
  // Shows and polishes the widgets first, because the guard changes a control's focus policy when
  // it is polished.
  QApplication::processEvents();
  auto* area = screen.findChild<QScrollArea*>();
  ASSERT_NE(area, nullptr);
  auto value = [&] { return std::vector<int>{combo->currentIndex(), spin->value(), slider->value()}; };
  const auto before = value();
  auto wheel = [](QWidget* w) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    // An angle delta of -120 is one notch downwards: it raises the scroll bar's value and moves a
    // focused picker to the next item.
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                  false);
    // sendEvent passes through the application's event filters and returns when the event is
    // handled, so results can be read at once.
    QApplication::sendEvent(w, &e);
  };
  int scrolled = area->verticalScrollBar()->value();
  for (QWidget* w : std::initializer_list<QWidget*>{combo, spin, slider}) {
    EXPECT_NE(w->focusPolicy() & Qt::WheelFocus, Qt::WheelFocus) << w->metaObject()->className();
    wheel(w);
    EXPECT_EQ(value(), before) << w->metaObject()->className();
    EXPECT_GT(area->verticalScrollBar()->value(), scrolled) << w->metaObject()->className();
    // Taken again after each control, so each one must scroll the page by itself and cannot pass
    // on an earlier scroll.
    scrolled = area->verticalScrollBar()->value();
  }
  // Sent to the scroll bar itself, which the guard leaves alone although it is a kind of slider
  // and has no focus.
  wheel(area->verticalScrollBar());
  EXPECT_GT(area->verticalScrollBar()->value(), scrolled);

  screen.activateWindow();
  combo->setFocus();
  QApplication::processEvents();
  // Some platforms give a test window no focus. The checks above have run by then, so only the
  // focused case is skipped.
  if (!combo->hasFocus()) GTEST_SKIP() << "this platform gives no focus";
  wheel(combo);
  // The picker started at index 1 and the unfocused turn left it there, so one notch takes it to
  // 2.
  EXPECT_EQ(combo->currentIndex(), 2);
}

}  // namespace
}  // namespace vornvale
