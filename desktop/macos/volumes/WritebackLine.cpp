/*
 * Shows one wrapping line of muted text built by writebackLineText from the writeback JSON and the
 * synced flag; when that yields nothing, the text is cleared and the whole widget hides.
 */
#include "desktop/macos/volumes/WritebackLine.hpp"

#include <QVBoxLayout>

#include "desktop/macos/volumes/SettingsRules.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

WritebackLine::WritebackLine(QWidget* parent) : QWidget(parent) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  text_ = wrappedLabel(QString(), 12, QFont::Normal, Theme::muted, false, this);
  l->addWidget(text_);
}

void WritebackLine::set(const Json& wb, bool synced) {
  const auto t = writebackLineText(wb, synced);
  text_->setText(t.value_or(QString()));
  setVisible(t.has_value());
}

}  // namespace vornvale
