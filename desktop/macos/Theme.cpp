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
#include <QTimerEvent>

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
    : QPushButton(label, parent), kind_(Kind::danger), height_(36) {
  init();
}

void Button::init() {
  setFont(themeFont(14, QFont::DemiBold));
  setFixedHeight(height_);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAutoDefault(false);
}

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

// ---- Symbol ------------------------------------------------------------

Symbol::Symbol(const QString& name, const QColor& color, int size, QWidget* parent)
    : QWidget(parent), name_(name), color_(color) {
  setFixedSize(size, size);
}

void Symbol::setColor(const QColor& c) {
  color_ = c;
  update();
}

void Symbol::paintEvent(QPaintEvent*) {
  QPainter p(this);
  draw(p, name_, QRectF(rect()), color_);
}

void Symbol::draw(QPainter& p, const QString& name, const QRectF& box, const QColor& color) {
  // Drawn in a unit square mapped onto the box.
  const double s = std::min(box.width(), box.height());
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(box.center().x() - s / 2, box.center().y() - s / 2);
  p.scale(s, s);
  const double lw = 0.085;
  QPen pen(color, lw, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QColor knock = color.lightness() > 160 ? QColor(0, 0, 0, 150) : QColor(255, 255, 255, 220);

  auto drive = [&](QRectF r) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(r, 0.1, 0.1);
    p.setBrush(knock);
    p.drawEllipse(QPointF(r.right() - 0.14, r.center().y()), 0.05, 0.05);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
  };

  if (name == QLatin1String("externaldrive.fill")) {
    drive(QRectF(0.06, 0.3, 0.88, 0.42));
  } else if (name == QLatin1String("externaldrive.badge.timemachine")) {
    drive(QRectF(0.02, 0.34, 0.66, 0.36));
    p.drawArc(QRectF(0.56, 0.5, 0.4, 0.4), 90 * 16, 300 * 16);
    p.drawLine(QPointF(0.76, 0.6), QPointF(0.76, 0.7));
    p.drawLine(QPointF(0.76, 0.7), QPointF(0.83, 0.74));
  } else if (name == QLatin1String("clock.arrow.circlepath")) {
    p.drawArc(QRectF(0.1, 0.1, 0.8, 0.8), 120 * 16, 290 * 16);
    QPainterPath head;
    head.moveTo(0.08, 0.24);
    head.lineTo(0.3, 0.2);
    head.lineTo(0.22, 0.4);
    head.closeSubpath();
    p.setBrush(color);
    p.drawPath(head);
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(0.5, 0.3), QPointF(0.5, 0.52));
    p.drawLine(QPointF(0.5, 0.52), QPointF(0.64, 0.62));
  } else if (name == QLatin1String("calendar.badge.clock")) {
    p.drawRoundedRect(QRectF(0.08, 0.16, 0.68, 0.62), 0.08, 0.08);
    p.drawLine(QPointF(0.08, 0.34), QPointF(0.76, 0.34));
    p.drawLine(QPointF(0.26, 0.08), QPointF(0.26, 0.2));
    p.drawLine(QPointF(0.58, 0.08), QPointF(0.58, 0.2));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(0.72, 0.72), 0.22, 0.22);
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(0.72, 0.6), QPointF(0.72, 0.72));
    p.drawLine(QPointF(0.72, 0.72), QPointF(0.8, 0.78));
  } else if (name == QLatin1String("shippingbox")) {
    QPainterPath b;
    b.moveTo(0.5, 0.08);
    b.lineTo(0.9, 0.26);
    b.lineTo(0.9, 0.74);
    b.lineTo(0.5, 0.92);
    b.lineTo(0.1, 0.74);
    b.lineTo(0.1, 0.26);
    b.closeSubpath();
    p.drawPath(b);
    p.drawLine(QPointF(0.1, 0.26), QPointF(0.5, 0.44));
    p.drawLine(QPointF(0.9, 0.26), QPointF(0.5, 0.44));
    p.drawLine(QPointF(0.5, 0.44), QPointF(0.5, 0.92));
  } else if (name == QLatin1String("cylinder.split.1x2")) {
    p.drawEllipse(QRectF(0.14, 0.1, 0.72, 0.22));
    p.drawLine(QPointF(0.14, 0.21), QPointF(0.14, 0.79));
    p.drawLine(QPointF(0.86, 0.21), QPointF(0.86, 0.79));
    p.drawArc(QRectF(0.14, 0.68, 0.72, 0.22), 180 * 16, 180 * 16);
    p.drawArc(QRectF(0.14, 0.39, 0.72, 0.22), 180 * 16, 180 * 16);
  } else if (name == QLatin1String("person.crop.circle")) {
    p.drawEllipse(QRectF(0.08, 0.08, 0.84, 0.84));
    p.drawEllipse(QPointF(0.5, 0.4), 0.14, 0.14);
    p.drawArc(QRectF(0.26, 0.6, 0.48, 0.4), 20 * 16, 140 * 16);
  } else if (name == QLatin1String("server.rack")) {
    for (int i = 0; i < 3; ++i) {
      const double y = 0.1 + i * 0.28;
      p.drawRoundedRect(QRectF(0.1, y, 0.8, 0.22), 0.05, 0.05);
      p.setBrush(color);
      p.drawEllipse(QPointF(0.24, y + 0.11), 0.03, 0.03);
      p.setBrush(Qt::NoBrush);
    }
  } else if (name == QLatin1String("terminal")) {
    p.drawRoundedRect(QRectF(0.06, 0.14, 0.88, 0.72), 0.1, 0.1);
    p.drawLine(QPointF(0.24, 0.36), QPointF(0.38, 0.48));
    p.drawLine(QPointF(0.38, 0.48), QPointF(0.24, 0.6));
    p.drawLine(QPointF(0.46, 0.62), QPointF(0.66, 0.62));
  } else if (name == QLatin1String("checkmark.circle.fill")) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(0.04, 0.04, 0.92, 0.92));
    p.setPen(QPen(Qt::white, 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath c;
    c.moveTo(0.3, 0.52);
    c.lineTo(0.44, 0.66);
    c.lineTo(0.7, 0.36);
    p.drawPath(c);
  } else if (name == QLatin1String("exclamationmark.triangle.fill")) {
    QPainterPath t;
    t.moveTo(0.5, 0.06);
    t.lineTo(0.96, 0.9);
    t.lineTo(0.04, 0.9);
    t.closeSubpath();
    p.setPen(QPen(color, 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(color);
    p.drawPath(t);
    p.setPen(QPen(Qt::white, 0.1, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0.5, 0.36), QPointF(0.5, 0.6));
    p.drawPoint(QPointF(0.5, 0.76));
  }
  p.restore();
}

// ---- Spinner -----------------------------------------------------------

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

void Spinner::showEvent(QShowEvent*) {
  if (!timer_) timer_ = startTimer(80);
}

void Spinner::hideEvent(QHideEvent*) {
  if (timer_) killTimer(timer_);
  timer_ = 0;
}

void Spinner::timerEvent(QTimerEvent* e) {
  if (e->timerId() != timer_) return;
  angle_ = (angle_ + 30) % 360;
  update();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = std::max(1.5, width() / 8.0);
  p.setPen(QPen(qcolor(Theme::muted), w, Qt::SolidLine, Qt::RoundCap));
  const QRectF r = QRectF(rect()).adjusted(w, w, -w, -w);
  p.drawArc(r, -angle_ * 16, 270 * 16);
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
