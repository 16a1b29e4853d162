/*
 * Lays a wrapped notice beside a retry button on a rounded panel, in the light or dark colours
 * picked at construction. The widget starts hidden, and from then on setNotice both fills the
 * label and shows or hides the whole row.
 */
#include "desktop/macos/components/LoadFailure.hpp"

#include <QHBoxLayout>
#include <QPainter>

#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Shapes.hpp"

namespace vornvale {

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
  // The callback is moved into the slot, so this widget keeps it for as long as the connection
  // lasts. The check is needed because calling an empty std::function throws.
  QObject::connect(retry_, &QPushButton::clicked, this, [retry = std::move(retry)] {
    if (retry) retry();
  });
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  hide();
}

// Visibility follows the text as given, not what displayText makes of it; an empty string hides
// the row.
void LoadFailure::setNotice(const QString& text) {
  notice_->setText(displayText(text, true));
  setVisible(!text.isEmpty());
}

void LoadFailure::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(rounded(QRectF(rect()), 10), qcolor(dark_ ? Theme::dPanel : Theme::dangerBg));
}

}  // namespace vornvale
