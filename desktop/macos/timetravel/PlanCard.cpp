#include "desktop/macos/timetravel/PlanCard.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Pill.hpp"

namespace vornvale {

namespace {
constexpr Rgb kSelectedBg{234, 244, 239};
}

PlanCard::PlanCard(const PolicyPlan& plan, QWidget* parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(12, 12, 12, 12);
  col->setSpacing(4);
  col->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  auto* head = new QHBoxLayout;
  head->addWidget(makeLabel(plan.name, 14, QFont::Bold, Theme::heading));
  if (plan.name == QLatin1String("Standard"))
    head->addWidget(new Pill(QStringLiteral("recommended"), qcolor(Theme::okBg), qcolor(Theme::okText)));
  head->addStretch(1);
  col->addLayout(head);
  QLabel* d = makeLabel(plan.description, 12, QFont::Normal, Theme::text);
  d->setWordWrap(true);
  col->addWidget(d);
}

void PlanCard::setSelected(bool s) {
  selected_ = s;
  update();
}

void PlanCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  p.fillPath(path, qcolor(selected_ ? kSelectedBg : Theme::bg));
  p.setPen(QPen(qcolor(selected_ ? Theme::accent : Theme::line), 1));
  p.drawPath(path);
}

void PlanCard::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onClick) onClick();
}

}  // namespace vornvale
