/*
 * Keeps the chosen profile and three figures as members and mirrors them in a menu, three steppers
 * and a description. The setters store a value and then redraw through update_ without emitting
 * edited, so a holder can load values without hearing them back. A user's change takes the other
 * path: it is stored first and then announced, so a handler of edited already reads the new value.
 */
#include "desktop/macos/volumes/WritebackPicker.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/volumes/VolumeRules.hpp"
#include "desktop/macos/volumes/Widgets.hpp"

namespace vornvale {

WritebackPicker::WritebackPicker(bool creating, QWidget* parent) : QWidget(parent) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  menu_ = new QComboBox(this);
  menu_->setFont(themeFont(13));
  menu_->setMaximumWidth(320);
  for (const auto& p : writebackProfiles(creating)) menu_->addItem(p.label, p.tag);
  col->addWidget(menu_, 0, Qt::AlignLeft);

  steppers_ = new QWidget(this);
  auto* row = new QHBoxLayout(steppers_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  quietBox_ = new StepperBox(1, 3600, [](std::int64_t v) { return quietStepper(v).label; }, steppers_);
  idleBox_ = new StepperBox(0, 600, [](std::int64_t v) { return idleStepper(v).label; }, steppers_);
  maxAgeBox_ = new StepperBox(1, 1440, [](std::int64_t v) { return maxAgeStepper(v).label; }, steppers_);
  row->addWidget(quietBox_);
  row->addWidget(idleBox_);
  row->addWidget(maxAgeBox_);
  row->addStretch(1);
  col->addWidget(steppers_);
  description_ = wrappedLabel(QString(), 12, QFont::Normal, Theme::text, false, this);
  col->addWidget(description_);

  // QComboBox emits activated only for the user's own choice, so the setCurrentIndex in update_
  // does not return here as an edit.
  connect(menu_, &QComboBox::activated, this, [this](int i) {
    profile_ = menu_->itemData(i).toString();
    update_();
    emit edited();
  });
  connect(quietBox_, &StepperBox::edited, this, [this](std::int64_t v) { quiet_ = v; emit edited(); });
  connect(idleBox_, &StepperBox::edited, this, [this](std::int64_t v) { idle_ = v; emit edited(); });
  connect(maxAgeBox_, &StepperBox::edited, this, [this](std::int64_t v) { maxAgeMin_ = v; emit edited(); });
  update_();
}

void WritebackPicker::setProfile(const QString& p) {
  profile_ = p;
  update_();
}

void WritebackPicker::setFigures(std::int64_t quiet, std::int64_t idle, std::int64_t maxAgeMin) {
  quiet_ = quiet;
  idle_ = idle;
  maxAgeMin_ = maxAgeMin;
  update_();
}

void WritebackPicker::update_() {
  // A profile missing from the menu leaves -1, which shows no selection; profile_ keeps its value.
  int index = -1;
  for (int i = 0; i < menu_->count(); ++i)
    if (menu_->itemData(i).toString() == profile_) index = i;
  menu_->setCurrentIndex(index);
  quietBox_->setValue(quiet_);
  idleBox_->setValue(idle_);
  maxAgeBox_->setValue(maxAgeMin_);
  // Hiding the steppers drops nothing: the figures stay stored and reappear when custom is chosen.
  steppers_->setVisible(profile_ == QLatin1String("custom"));
  description_->setText(writebackDescription(profile_));
}

}  // namespace vornvale
