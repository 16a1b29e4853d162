#include "desktop/macos/Theme.hpp"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

#include <algorithm>
#include <cmath>

namespace vornvale {

QColor qcolor(Rgb c, double opacity) {
  QColor q(c.r, c.g, c.b);
  q.setAlphaF(static_cast<float>(opacity));
  return q;
}

// ---- fonts -------------------------------------------------------------

namespace {

QMutex fontMu;
QString pinnedSans, pinnedMono;

QString sansFamily() {
  {
    QMutexLocker lk(&fontMu);
    if (!pinnedSans.isEmpty()) return pinnedSans;
  }
  return QGuiApplication::font().family();
}

QString monoFamily() {
  {
    QMutexLocker lk(&fontMu);
    if (!pinnedMono.isEmpty()) return pinnedMono;
  }
  return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

}  // namespace

QFont themeFont(int px, QFont::Weight weight, bool mono) {
  QFont f(mono ? monoFamily() : sansFamily());
  if (mono) f.setStyleHint(QFont::Monospace);
  f.setPixelSize(px);
  f.setWeight(weight);
  return f;
}

void pinFontFamilies(const QString& sans, const QString& mono) {
  QMutexLocker lk(&fontMu);
  pinnedSans = sans;
  pinnedMono = mono;
}

void setLabelColor(QLabel* label, const QColor& color) {
  // Inside a button a label would take the button's text role otherwise.
  label->setForegroundRole(QPalette::WindowText);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  pal.setColor(QPalette::Text, color);
  label->setPalette(pal);
}

QLabel* makeLabel(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  l->setFont(themeFont(px, weight, mono));
  setLabelColor(l, qcolor(color));
  return l;
}

namespace {

QPainterPath rounded(const QRectF& r, double radius) {
  QPainterPath p;
  p.addRoundedRect(r, radius, radius);
  return p;
}

QPainterPath capsule(const QRectF& r) {
  const double radius = std::min(r.width(), r.height()) / 2.0;
  return rounded(r, radius);
}

}  // namespace

// ---- Card --------------------------------------------------------------

Card::Card(bool dark, QWidget* parent) : QWidget(parent), dark_(dark), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(16, 16, 16, 16);
  layout_->setSpacing(12);
  // Top-aligned, the full width: a wrapped label then gets the height its
  // text needs at the width it is given (buttons keep their own width).
  layout_->setAlignment(Qt::AlignTop);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

LoadFailure::LoadFailure(std::function<void()> retry, bool dark, QWidget* parent) : QWidget(parent), dark_(dark) {
  setObjectName(QStringLiteral("loadFailure"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 10, 10);
  row->setSpacing(12);
  notice_ = makeLabel(QString(), 13, QFont::Normal, dark ? Theme::dBright : Theme::dangerText);
  notice_->setObjectName(QStringLiteral("loadNotice"));
  notice_->setWordWrap(true);
  notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(notice_, 1);
  retry_ = new Button(QStringLiteral("Try again"), SecondaryButtonStyle{30, dark}, this);
  retry_->setObjectName(QStringLiteral("retry"));
  row->addWidget(retry_, 0, Qt::AlignVCenter);
  QObject::connect(retry_, &QPushButton::clicked, this, [retry = std::move(retry)] {
    if (retry) retry();
  });
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  hide();
}

void LoadFailure::setNotice(const QString& text) {
  notice_->setText(text);
  setVisible(!text.isEmpty());
}

void LoadFailure::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(rounded(QRectF(rect()), 10), qcolor(dark_ ? Theme::dPanel : Theme::dangerBg));
}

QColor Card::background() const { return qcolor(dark_ ? Theme::dPanel2 : Theme::bg); }
QColor Card::border() const { return qcolor(dark_ ? Theme::dLine : Theme::line); }

void Card::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPainterPath shape = rounded(QRectF(rect()), 12);
  p.setClipPath(shape);
  p.fillPath(shape, background());
  // The stroke is centred on the edge; the clip keeps its inner half.
  p.setPen(QPen(border(), 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(shape);
}

// ---- RoundedFill -------------------------------------------------------

void RoundedFill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(rounded(QRectF(rect()), radius_), qcolor(color_));
}

// ---- Pill --------------------------------------------------------------

Pill::Pill(const QString& text, const QColor& bg, const QColor& fg, QWidget* parent)
    : QWidget(parent), text_(text), bg_(bg), fg_(fg) {
  setFont(themeFont(12, QFont::DemiBold));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Pill::set(const QString& text, const QColor& bg, const QColor& fg) {
  text_ = text;
  bg_ = bg;
  fg_ = fg;
  updateGeometry();
  update();
}

QSize Pill::sizeHint() const {
  const QFontMetricsF fm(font());
  return QSize(static_cast<int>(std::ceil(fm.horizontalAdvance(text_))) + 20,
               static_cast<int>(std::ceil(fm.height())) + 8);
}

void Pill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(capsule(QRectF(rect())), bg_);
  p.setPen(fg_);
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, text_);
}

// ---- StatCell ----------------------------------------------------------

StatCell::StatCell(const QString& k, const QString& v, bool dark, QWidget* parent)
    : QWidget(parent),
      dark_(dark),
      k_(makeLabel(k, 12, QFont::Normal, dark ? Theme::dText : Theme::text)),
      v_(makeLabel(v, 16, QFont::DemiBold, dark ? Theme::dBright : Theme::heading)) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(12, 12, 12, 12);
  l->setSpacing(4);
  l->addWidget(k_);
  l->addWidget(v_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void StatCell::setValue(const QString& v) { v_->setText(v); }

void StatCell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(rounded(QRectF(rect()), 10), qcolor(dark_ ? Theme::dPanel : Theme::panel));
}

// ---- Bar ---------------------------------------------------------------

Bar::Bar(double fraction, const QColor& track, const QColor& fill, int height, QWidget* parent)
    : QWidget(parent), fraction_(fraction), track_(track), fill_(fill) {
  setFixedHeight(height);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Bar::setFraction(double f) {
  fraction_ = f;
  update();
}

double Bar::clamped(double f) {
  if (std::isnan(f)) return 0.0;
  return std::clamp(f, 0.0, 1.0);
}

double Bar::fillWidth() const { return width() * clamped(fraction_); }

void Bar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(capsule(QRectF(rect())), track_);
  const double w = fillWidth();
  if (w > 0) p.fillPath(capsule(QRectF(0, 0, w, height())), fill_);
}

// ---- SectionTitle ------------------------------------------------------

SectionTitle::SectionTitle(const QString& text, bool dark, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setText(text);
  setFont(themeFont(18, QFont::Bold));
  setLabelColor(this, qcolor(dark ? Theme::dBright : Theme::heading));
}

// ---- BrandMark ---------------------------------------------------------

BrandMark::BrandMark(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

BrandMark::Geometry BrandMark::geometry(double s) {
  return {s * 0.75, s * 0.2, s * 0.065, s * 0.06, s * 0.52, s * 0.19, s * 0.26};
}

void BrandMark::draw(QPainter& p, const QRectF& r) {
  const Geometry g = geometry(r.width());
  const QPointF c = r.center();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPen ring(qcolor(Theme::accent), g.ringLine, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  p.setPen(ring);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c, g.ringWidth / 2, g.ringHeight / 2);
  p.setPen(Qt::NoPen);
  p.fillPath(capsule(QRectF(c.x() - g.barWidth / 2, c.y() - g.barHeight / 2, g.barWidth, g.barHeight)),
             qcolor(Theme::heading));
  p.setBrush(qcolor(Theme::heading));
  p.drawEllipse(QPointF(c.x(), c.y() - g.dotOffset), g.dot / 2, g.dot / 2);
  p.drawEllipse(QPointF(c.x(), c.y() + g.dotOffset), g.dot / 2, g.dot / 2);
  p.restore();
}

void BrandMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  draw(p, QRectF(rect()));
}

// ---- Brand -------------------------------------------------------------

namespace {

class Wordmark : public QWidget {
 public:
  Wordmark(bool dark, QWidget* parent) : QWidget(parent), dark_(dark) {
    setFont(themeFont(14, QFont::Bold, true));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    const QFontMetricsF fm(font());
    const QString all = QStringLiteral("vornvale") + Brand::suffix();
    return QSize(static_cast<int>(std::ceil(fm.horizontalAdvance(all))), static_cast<int>(std::ceil(fm.height())));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font());
    const QFontMetricsF fm(font());
    const double y = (height() - fm.height()) / 2 + fm.ascent();
    double x = 0;
    auto run = [&](const QString& s, Rgb c) {
      p.setPen(qcolor(c));
      p.drawText(QPointF(x, y), s);
      x += fm.horizontalAdvance(s);
    };
    run(QStringLiteral("vorn"), dark_ ? Theme::dText : Theme::text);
    run(QStringLiteral("vale"), Theme::accent);
    run(Brand::suffix(), Theme::muted);
  }

 private:
  bool dark_;
};

}  // namespace

const QString& Brand::suffix() {
  static const QString s = QStringLiteral(".io");
  return s;
}

Brand::Brand(bool dark, QWidget* parent) : QWidget(parent) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(8);
  l->addWidget(new BrandMark(22), 0, Qt::AlignVCenter);
  l->addWidget(new Wordmark(dark, this), 0, Qt::AlignVCenter);
  l->addStretch(1);
}

// ---- KV ----------------------------------------------------------------

KV::KV(const QString& k, const QString& v, bool dark, QWidget* parent)
    : QWidget(parent),
      dark_(dark),
      k_(makeLabel(k, 13, QFont::Normal, dark ? Theme::dText : Theme::text)),
      v_(makeLabel(v, 13, QFont::Normal, dark ? Theme::dBright : Theme::text, true)) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 6, 0, 6);
  v_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  l->addWidget(k_, 0, Qt::AlignTop);
  l->addStretch(1);
  l->addWidget(v_, 0, Qt::AlignTop);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void KV::setValue(const QString& v) { v_->setText(v); }

void KV::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(QRect(0, height() - 1, width(), 1), qcolor(dark_ ? Theme::dLine : Theme::line));
}

// ---- Dot ---------------------------------------------------------------

Dot::Dot(const QColor& color, int size, QWidget* parent) : QWidget(parent), color_(color) {
  setFixedSize(size, size);
}

void Dot::setColor(const QColor& c) {
  color_ = c;
  update();
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawEllipse(QRectF(rect()));
}

// ---- Button ------------------------------------------------------------

Button::Button(const QString& label, PrimaryButtonStyle s, QWidget* parent)
    : QPushButton(label, parent), kind_(Kind::primary), height_(s.height) {
  init();
}

Button::Button(const QString& label, SecondaryButtonStyle s, QWidget* parent)
    : QPushButton(label, parent), kind_(Kind::secondary), height_(s.height), dark_(s.dark) {
  init();
}

Button::Button(const QString& label, DangerButtonStyle, QWidget* parent)
    : QPushButton(label, parent), kind_(Kind::danger), height_(dangerHeight) {
  init();
}

void Button::init() {
  setFont(themeFont(14, QFont::DemiBold));
  setFixedHeight(height_);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAutoDefault(false);
}

void holdButtonHeight(QBoxLayout* row) { row->addStrut(Button::dangerHeight); }

Button* Button::wide() {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return this;
}

QColor Button::background() const {
  switch (kind_) {
    case Kind::primary:
      return qcolor(Theme::accent, isDown() ? 0.8 : 1.0);
    case Kind::secondary:
      return dark_ ? qcolor(Extra::secondaryDark) : qcolor(Theme::bg);
    case Kind::danger:
      break;
  }
  return Qt::transparent;
}

QColor Button::labelColor() const {
  switch (kind_) {
    case Kind::primary:
      return qcolor(Theme::onAccent);
    case Kind::secondary:
      return dark_ ? QColor(Qt::white) : qcolor(Theme::heading);
    case Kind::danger:
      break;
  }
  return qcolor(Theme::danger);
}

QColor Button::border() const {
  if (kind_ == Kind::secondary && !dark_) return qcolor(Theme::line);
  return Qt::transparent;
}

double Button::opacity() const {
  if (!isDown()) return 1.0;
  switch (kind_) {
    case Kind::primary:
      return 1.0;  // only its background fades
    case Kind::secondary:
      return 0.7;
    case Kind::danger:
      break;
  }
  return 0.6;
}

QSize Button::sizeHint() const {
  const int pad = kind_ == Kind::primary ? 16 : kind_ == Kind::secondary ? 14 : 12;
  const QFontMetricsF fm(font());
  return QSize(static_cast<int>(std::ceil(fm.horizontalAdvance(text()))) + 2 * pad, height_);
}

QSize Button::minimumSizeHint() const { return sizeHint(); }

void Button::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A disabled button is drawn faded, as the platform draws one.
  p.setOpacity(opacity() * (isEnabled() ? 1.0 : 0.4));
  const QRectF r(rect());
  if (kind_ != Kind::danger) {
    const QPainterPath shape = rounded(r, cornerRadius(height_));
    p.setClipPath(shape);
    p.fillPath(shape, background());
    if (border().alpha() > 0) {
      p.setPen(QPen(border(), 1));
      p.drawPath(shape);
    }
    p.setClipping(false);
  }
  p.setFont(font());
  p.setPen(labelColor());
  p.drawText(rect(), Qt::AlignCenter, text());
}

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
  full_ = text;
  setToolTip(text);
  elide();
  updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
  return {fontMetrics().horizontalAdvance(full_) + 2, fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  return {std::min(40, sizeHint().width()), fontMetrics().height()};
}

ElidedLabel* ElidedLabel::giveWay() {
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


NameLabel::NameLabel(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono, QWidget* parent)
    : QLabel(parent) {
  setFont(themeFont(px, weight, mono));
  setLabelColor(this, qcolor(color));
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setFullText(text);
}

void NameLabel::setFullText(const QString& text) {
  full_ = text;
  setToolTip(text);
  QLabel::setText(text);
  fit();
  updateGeometry();
}

bool NameLabel::wrapsInto(int width) const {
  if (width <= 0) return full_.isEmpty();
  const QRect r = fontMetrics().boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, full_);
  return r.width() <= width;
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
  if (!wrapsInto(w)) return fontMetrics().height() + m.top() + m.bottom();
  return fontMetrics().boundingRect(QRect(0, 0, w, 1 << 20), Qt::TextWordWrap, full_).height() + m.top() + m.bottom();
}

void NameLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  sized_ = true;
  fit();
}

void NameLabel::fit() {
  const int w = contentsRect().width();
  if (!sized_ || wrapsInto(w)) {
    if (text() != full_) QLabel::setText(full_);
    return;
  }
  const QString cut = fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, w));
  if (text() != cut) QLabel::setText(cut);
}

// ---- layout helpers ----------------------------------------------------

void clearLayout(QLayout* layout) {
  while (QLayoutItem* it = layout->takeAt(0)) {
    if (QWidget* w = it->widget()) {
      w->hide();
      w->deleteLater();
    }
    if (QLayout* sub = it->layout()) clearLayout(sub);
    delete it;
  }
}

namespace {

// A control whose value the wheel would change.
bool takesWheel(const QObject* o) {
  return qobject_cast<const QComboBox*>(o) || qobject_cast<const QAbstractSpinBox*>(o) ||
         (qobject_cast<const QAbstractSlider*>(o) && !qobject_cast<const QScrollBar*>(o));
}

class WheelGuard : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Polish && takesWheel(o)) {
      // The wheel must not hand such a control the focus it then acts on.
      auto* w = static_cast<QWidget*>(o);
      if ((w->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) w->setFocusPolicy(Qt::StrongFocus);
      return false;
    }
    if (e->type() != QEvent::Wheel || !takesWheel(o)) return false;
    auto* w = static_cast<QWidget*>(o);
    if (w->hasFocus()) return false;
    auto* wheel = static_cast<QWheelEvent*>(e);
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
      auto* area = qobject_cast<QAbstractScrollArea*>(p);
      if (!area) continue;
      QWidget* port = area->viewport();
      const QPointF at = port->mapFromGlobal(wheel->globalPosition());
      QWheelEvent page(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                       wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source(), wheel->pointingDevice());
      QCoreApplication::sendEvent(port, &page);
      return true;
    }
    e->ignore();  // no page: the window under it may take it
    return true;
  }
};

}  // namespace

void installWheelGuard() {
  static QPointer<WheelGuard> guard;
  if (guard || !QCoreApplication::instance()) return;
  guard = new WheelGuard(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(guard);
}

QVBoxLayout* scrollPage(QWidget* screen, const QMargins& margins, int spacing, Rgb fill) {
  installWheelGuard();
  auto* outer = new QVBoxLayout(screen);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(screen);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  outer->addWidget(scroll);
  auto* page = new Page(nullptr, fill);
  scroll->setWidget(page);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(margins);
  col->setSpacing(spacing);
  return col;
}

void Page::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), qcolor(fill_));
}

}  // namespace vornvale
