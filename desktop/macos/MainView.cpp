#include "desktop/macos/MainView.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

#include "desktop/macos/Shell.hpp"
#include "desktop/macos/components/Symbols.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Bar.hpp"
#include "desktop/macos/components/Brand.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/Shapes.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

// One sidebar row: symbol, title, chosen or not.
class SectionRow : public QAbstractButton {
 public:
  SectionRow(Section s, QWidget* parent) : QAbstractButton(parent), section_(s) {
    setFixedHeight(36);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setText(sectionTitle(s));
    setAccessibleName(sectionTitle(s));
  }
  Section section() const { return section_; }
  void setChosen(bool c) {
    chosen_ = c;
    update();
  }
  bool chosen() const { return chosen_; }
  QSize sizeHint() const override { return QSize(220, 36); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (chosen_) {
      QPainterPath path;
      path.addRoundedRect(QRectF(rect()), 8, 8);
      p.fillPath(path, qcolor(Theme::bg));
    }
    const QColor fg = qcolor(Theme::heading);
    // 12 points in, an 18-point symbol frame, 10 points, the title.
    Symbol::draw(p, sectionSymbol(section_), QRectF(12 + 1, (height() - 16) / 2.0, 16, 16), fg);
    p.setPen(fg);
    p.setFont(themeFont(14, chosen_ ? QFont::DemiBold : QFont::Normal));
    const QRect box(12 + 18 + 10, 0, width() - 40 - 12, height());
    // A title a little wider than its room (the chosen one, in the heavier
    // weight) is drawn narrower rather than cut.
    const int advance = p.fontMetrics().horizontalAdvance(text());
    if (advance > box.width() && box.width() > 0) {
      p.translate(box.left(), 0);
      p.scale(double(box.width()) / advance, 1.0);
      p.drawText(QRect(0, 0, advance, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
      p.resetTransform();
      if (showsFocusRing(this)) paintFocusRing(p, QRectF(rect()), 8);
      return;
    }
    p.drawText(box, Qt::AlignVCenter | Qt::AlignLeft, text());
    if (showsFocusRing(this)) {
      p.resetTransform();
      paintFocusRing(p, QRectF(rect()), 8);
    }
  }

 private:
  Section section_;
  bool chosen_ = false;
};

namespace {

class Sidebar : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), qcolor(Theme::panel));
  }
};

class Rule : public QWidget {
 public:
  explicit Rule(QWidget* parent) : QWidget(parent) { setFixedWidth(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), qcolor(Theme::line));
  }
};

}  // namespace

// The plan's name and the capacity figure: side by side when both fit
// whole, else the figure on a line of its own under the name. The name
// wraps rather than being cut.
class PlanLine : public QWidget {
 public:
  PlanLine(QLabel* plan, QLabel* figure, QWidget* parent) : QWidget(parent), plan_(plan), figure_(figure) {
    plan_->setParent(this);
    figure_->setParent(this);
    QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
    p.setHeightForWidth(true);
    setSizePolicy(p);
  }
  // After a text changed.
  void refit() {
    updateGeometry();
    place();
  }
  bool sideBySide(int width) const { return planWidth() + kGap + figureWidth() <= width; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override {
    const int line = std::max(plan_->fontMetrics().height(), figure_->sizeHint().height());
    if (sideBySide(w)) return line;
    return plan_->heightForWidth(w) + kLineGap + figure_->sizeHint().height();
  }
  QSize sizeHint() const override {
    const int w = planWidth() + kGap + figureWidth();
    return {w, heightForWidth(w)};
  }
  QSize minimumSizeHint() const override { return {figureWidth(), heightForWidth(figureWidth())}; }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  static constexpr int kGap = 8, kLineGap = 2;
  int planWidth() const { return plan_->fontMetrics().horizontalAdvance(plan_->text()) + 1; }
  int figureWidth() const { return figure_->sizeHint().width(); }
  void place() {
    const int w = width();
    if (sideBySide(w)) {
      plan_->setGeometry(0, 0, w - figureWidth() - kGap, height());
      figure_->setGeometry(w - figureWidth(), 0, figureWidth(), height());
    } else {
      const int h = plan_->heightForWidth(w);
      plan_->setGeometry(0, 0, w, h);
      figure_->setGeometry(0, h + kLineGap, w, figure_->sizeHint().height());
    }
  }

  QLabel* plan_;
  QLabel* figure_;
};

MainView::MainView(AppState& st, QWidget* parent)
    : QWidget(parent), st_(st), section_(startSection(startSectionSetting())) {
  setObjectName(QStringLiteral("main"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, qcolor(Theme::bg));
  setPalette(pal);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* sidebar = new Sidebar(this);
  sidebar->setObjectName(QStringLiteral("sidebar"));
  sidebar->setFixedWidth(236);
  auto* col = new QVBoxLayout(sidebar);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);

  auto* brand = new QWidget(sidebar);
  auto* bl = new QHBoxLayout(brand);
  bl->setContentsMargins(14, 14, 14, 10);
  bl->addWidget(new Brand(false, brand));
  col->addWidget(brand);

  auto* rowsBox = new QWidget(sidebar);
  rows_ = new QVBoxLayout(rowsBox);
  rows_->setContentsMargins(8, 0, 8, 0);
  rows_->setSpacing(4);
  col->addWidget(rowsBox);
  col->addStretch(1);

  // The account box.
  auto* boxHolder = new QWidget(sidebar);
  auto* holder = new QVBoxLayout(boxHolder);
  holder->setContentsMargins(10, 10, 10, 10);
  auto* box = new RoundedFill(10, Theme::bg, boxHolder);
  box->setObjectName(QStringLiteral("accountBox"));
  holder->addWidget(box);
  auto* bx = new QVBoxLayout(box);
  bx->setContentsMargins(12, 12, 12, 12);
  bx->setSpacing(6);

  // The plan's name shows whole beside the capacity figure or over it.
  plan_ = makeLabel(QString(), 12, QFont::Normal, Theme::text);
  plan_->setWordWrap(true);
  plan_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  capacity_ = new ElidedLabel(QString(), 12, QFont::DemiBold, Theme::heading);
  capacity_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  planLine_ = new PlanLine(plan_, capacity_, box);
  bx->addWidget(planLine_);

  bar_ = new Bar(0, qcolor(Rgb{221, 214, 193}), qcolor(Theme::accent), 6, box);
  bx->addWidget(bar_);
  bx->addWidget(makeLabel(QStringLiteral("Includes locked history"), 11, QFont::Normal, Theme::text));

  auto* engRow = new QHBoxLayout;
  engRow->setSpacing(6);
  engineDot_ = new Dot(qcolor(Theme::warnBright), 8, box);
  engine_ = new ElidedLabel(QString(), 11, QFont::Normal, Theme::text);
  engRow->addWidget(engineDot_, 0, Qt::AlignVCenter);
  engRow->addWidget(engine_, 1);
  bx->addLayout(engRow);

  email_ = new ElidedLabel(QString(), 11, QFont::Normal, Theme::text);
  bx->addWidget(email_);

  version_ = new ElidedLabel(QString(), 10, QFont::Normal, Theme::muted, true);
  version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bx->addWidget(version_);
  col->addWidget(boxHolder);

  row->addWidget(sidebar);
  row->addWidget(new Rule(this));

  screenHost_ = new QWidget(this);
  auto* sh = new QVBoxLayout(screenHost_);
  sh->setContentsMargins(0, 0, 0, 0);
  row->addWidget(screenHost_, 1);

  using F = AppState::Field;
  st_.onChange(this, {F::auth}, [this] {
    rebuildRows();
    updateBox();
  });
  st_.onChange(this, {F::account, F::volumes, F::vm, F::agentVersion, F::loadErrors, F::connected, F::agentStalled},
               [this] { updateBox(); });
  connect(&Navigator::instance(), &Navigator::navigate, this, &MainView::onNavigate);

  rebuildRows();
  updateBox();
  setSection(section_);
}

std::vector<Section> MainView::listed() const { return listed_; }

void MainView::setSection(Section s) {
  if (screen_ && s == section_) return;
  section_ = s;
  for (SectionRow* r : rowWidgets_) r->setChosen(r->section() == s);
  if (screen_) {
    screenHost_->layout()->removeWidget(screen_);
    screen_->hide();
    screen_->deleteLater();
  }
  screen_ = makeSectionScreen(s, st_);
  screen_->setParent(screenHost_);
  screenHost_->layout()->addWidget(screen_);
  screen_->show();
}

void MainView::rebuildRows() {
  const std::vector<Section> want = visibleSections(st_.auth());
  if (want == listed_ && !rowWidgets_.empty()) return;
  listed_ = want;
  for (SectionRow* r : rowWidgets_) {
    rows_->removeWidget(r);
    r->deleteLater();
  }
  rowWidgets_.clear();
  for (Section s : listed_) {
    auto* r = new SectionRow(s, rows_->parentWidget());
    r->setChosen(s == section_);
    connect(r, &QAbstractButton::clicked, this, [this, s] { setSection(s); });
    rows_->addWidget(r);
    rowWidgets_.push_back(r);
  }
}

QString MainView::versionLine(const QString& app, const QString& agent) {
  QString line = QStringLiteral("Vornvale ") + app;
  if (!agent.isEmpty() && agent != app) line += QStringLiteral(" \u00b7 agent ") + agent;
  return line;
}

QString MainView::engineLine(const AppState& st) {
  // Only a current reply says what the engine does.
  if (!st.engineKnown()) return QStringLiteral("Engine status unknown");
  if (st.engineRunning()) return QStringLiteral("Engine running");
  const QString status = str(st.vm(), "status");
  if (!status.isEmpty()) return QStringLiteral("Engine ") + status;
  return QStringLiteral("Engine not set up");
}

void MainView::updateBox() {
  const std::int64_t used = st_.allocatedBytes();
  const std::int64_t cap = st_.capacityBytes();
  plan_->setText(displayText(st_.planName()));
  capacity_->setFullText(st_.capacityLine());
  planLine_->refit();
  bar_->setFraction(cap >= 1 ? static_cast<double>(used) / static_cast<double>(cap) : 0.0);
  engineDot_->setColor(st_.engineRunning() ? qcolor(Extra::engineGreen) : qcolor(Theme::warnBright));
  engine_->setFullText(engineLine(st_));
  email_->setFullText(str(st_.auth(), "email"));
  version_->setFullText(versionLine(AppState::appVersion(), st_.agentVersion()));
}

void MainView::onNavigate(const QVariant& object) {
  if (object.typeId() != QMetaType::QVariantMap) return;
  const QVariantMap m = object.toMap();
  const QVariant sec = m.value(QStringLiteral("section"));
  const QString t = sec.typeId() == QMetaType::QString ? sec.toString() : QString();
  if (t == QLatin1String("timetravel"))
    setSection(Section::timetravel);
  else if (t == QLatin1String("storage"))
    setSection(Section::storage);
}

}  // namespace vornvale
