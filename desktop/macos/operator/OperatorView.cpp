/*
 * Builds the console frame: a title, a row of checkable buttons and a host layout that holds one
 * screen at a time. A button click and the constructor's opening tab both go through setTab, which
 * updates the buttons, drops the old screen and builds a new one. No screen is cached, so its
 * lists and typed fields go with it when the tab changes.
 */
#include "desktop/macos/operator/OperatorView.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Page.hpp"
#include "desktop/macos/operator/OpExportsView.hpp"
#include "desktop/macos/operator/OpHubsView.hpp"
#include "desktop/macos/operator/OpLists.hpp"
#include "desktop/macos/operator/OpTokensView.hpp"
#include "desktop/macos/operator/OpUsersView.hpp"

namespace vornvale {

OperatorView::OperatorView(AppState& st, const QString& tab, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("operator"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  auto* backdrop = new Page(this);
  page->addWidget(backdrop);
  auto* col = new QVBoxLayout(backdrop);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* head = new QHBoxLayout;
  head->setContentsMargins(24, 24, 24, 24);
  head->addWidget(makeLabel(QStringLiteral("Operator"), 26, QFont::Bold, Theme::heading), 0, Qt::AlignVCenter);
  head->addStretch(1);
  auto* picker = new QWidget;
  picker->setFixedWidth(360);
  auto* seg = new QHBoxLayout(picker);
  seg->setContentsMargins(0, 0, 0, 0);
  seg->setSpacing(0);
  segments_ = new QButtonGroup(this);
  segments_->setExclusive(true);
  const std::pair<const char*, const char*> tabs[] = {
      {"Hubs", "hubs"}, {"Users", "users"}, {"Tokens", "tokens"}, {"Exports", "exports"}};
  int i = 0;
  for (const auto& [label, value] : tabs) {
    auto* b = new QPushButton(QString::fromUtf8(label));
    b->setCheckable(true);
    b->setProperty("tab", QString::fromUtf8(value));
    b->setFont(themeFont(13));
    seg->addWidget(b, 1);
    segments_->addButton(b, i++);
  }
  head->addWidget(picker, 0, Qt::AlignVCenter);
  col->addLayout(head);
  host_ = new QVBoxLayout;
  host_->setContentsMargins(0, 0, 0, 0);
  col->addLayout(host_, 1);
  // buttonClicked reports clicks but not setChecked, so setTab can check the buttons without
  // calling itself again.
  connect(segments_, &QButtonGroup::buttonClicked, this,
          [this](QAbstractButton* b) { setTab(b->property("tab").toString()); });
  // Comes last because setTab uses both segments_ and host_.
  setTab(tab);
}

void OperatorView::setTab(const QString& tab) {
  tab_ = tab;
  for (QAbstractButton* b : segments_->buttons()) b->setChecked(b->property("tab").toString() == tab_);
  if (screen_) {
    // deleteLater leaves the old screen alive until the event loop runs, so it is hidden at once
    // to keep it from showing beside the new one.
    screen_->hide();
    screen_->deleteLater();
  }
  // A name that matches none of these, such as "anything", opens the hubs.
  if (tab_ == QLatin1String("users"))
    screen_ = new OpUsersView(st_);
  else if (tab_ == QLatin1String("tokens"))
    screen_ = new OpTokensView(st_);
  else if (tab_ == QLatin1String("exports"))
    screen_ = new OpExportsView(st_);
  else
    screen_ = new OpHubsView(st_);
  host_->addWidget(screen_, 1);
}

}  // namespace vornvale
