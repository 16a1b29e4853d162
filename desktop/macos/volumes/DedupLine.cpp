#include "desktop/macos/volumes/DedupLine.hpp"

#include "desktop/macos/volumes/SettingsRules.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

DedupLine::DedupLine(QWidget* parent) : Panel(3, parent) {
  first_ = richLabel(13, Theme::heading, this);
  second_ = wrappedLabel(QString(), 11, QFont::Normal, Theme::muted, false, this);
  content()->addWidget(first_);
  content()->addWidget(second_);
}

void DedupLine::set(const Json& dedup, bool loaded) {
  const DedupTexts t = dedupTexts(dedup, loaded);
  first_->setText(runs({{t.lead, true}, {t.ratios, false}, {t.overall, true}, {t.sizes, false}}));
  setLabelColor(first_, qcolor(dedup.empty() ? Theme::text : Theme::heading));
  second_->setText(t.explain);
  second_->setVisible(!t.explain.isEmpty());
}

}  // namespace vornvale
