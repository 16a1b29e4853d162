#include "desktop/macos/AgentDownView.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "desktop/macos/components/Spinner.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Brand.hpp"

namespace vornvale {

const QString& AgentDownView::restartCommand() {
  static const QString c = QStringLiteral("launchctl kickstart -k gui/$(id -u)/io.vornvale.agent");
  return c;
}

AgentDownView::AgentDownView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("agentDown"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addStretch(1);

  auto* box = new QWidget(this);
  box->setMaximumWidth(560);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(40, 40, 40, 40);
  col->setSpacing(14);

  col->addWidget(new BrandMark(64), 0, Qt::AlignHCenter);
  auto* title = makeLabel(QStringLiteral("Waiting for the Vornvale agent"), 22, QFont::Bold, Theme::heading);
  col->addWidget(title, 0, Qt::AlignHCenter);

  message_ = makeLabel(QString(), 12, QFont::Normal, Theme::text);
  message_->setAlignment(Qt::AlignHCenter);
  message_->setWordWrap(true);
  col->addWidget(message_);

  auto* explain = makeLabel(
      QStringLiteral("It starts with your login and restarts after an upgrade; the app reconnects every two seconds."),
      13, QFont::Normal, Theme::text);
  explain->setAlignment(Qt::AlignHCenter);
  explain->setWordWrap(true);
  col->addWidget(explain);

  command_ = makeLabel(restartCommand(), 12, QFont::Normal, Theme::heading, true);
  command_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  command_->setCursor(Qt::IBeamCursor);
  col->addWidget(command_, 0, Qt::AlignHCenter);

  col->addWidget(new Spinner(16), 0, Qt::AlignHCenter);

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(box, 100);
  row->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);

  st_.onChange(this, {AppState::Field::agentError}, [this] { update_(); });
  update_();
}

void AgentDownView::update_() { message_->setText(st_.agentError().value_or(QString())); }

void AgentDownView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), qcolor(Theme::bg));
}

}  // namespace vornvale
