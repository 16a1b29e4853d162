#include "desktop/macos/ConnectingView.hpp"

#include <QPainter>
#include <QVBoxLayout>

#include "desktop/macos/components/Spinner.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Brand.hpp"

namespace vornvale {

ConnectingView::ConnectingView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("connecting"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(40, 40, 40, 40);
  col->setSpacing(14);
  col->addStretch(1);
  col->addWidget(new BrandMark(64), 0, Qt::AlignHCenter);
  title_ = makeLabel(QStringLiteral("Connecting to the Vornvale agent\u2026"), 22, QFont::Bold, Theme::heading);
  title_->setAlignment(Qt::AlignHCenter);
  title_->setWordWrap(true);
  col->addWidget(title_);
  col->addWidget(new Spinner(16), 0, Qt::AlignHCenter);
  col->addStretch(1);
}

void ConnectingView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), qcolor(Theme::bg));
}

}  // namespace vornvale
