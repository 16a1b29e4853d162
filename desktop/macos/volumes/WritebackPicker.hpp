// The upload timing picker (profile and custom figures) that the new-volume
// sheet and the card's settings rows share. It holds the values its holder
// edits; the holder writes them with the setters and reads them back when it
// sends.
#pragma once

#include <QWidget>

#include <cstdint>

class QComboBox;
class QLabel;

namespace vornvale {

class StepperBox;

class WritebackPicker : public QWidget {
  Q_OBJECT
 public:
  explicit WritebackPicker(bool creating, QWidget* parent = nullptr);

  const QString& profile() const { return profile_; }
  std::int64_t quiet() const { return quiet_; }
  std::int64_t idle() const { return idle_; }
  std::int64_t maxAgeMin() const { return maxAgeMin_; }
  void setProfile(const QString& p);
  void setFigures(std::int64_t quiet, std::int64_t idle, std::int64_t maxAgeMin);

  QComboBox* menu() const { return menu_; }
  QWidget* steppers() const { return steppers_; }
  StepperBox* quietBox() const { return quietBox_; }
  QLabel* description() const { return description_; }

 signals:
  void edited();

 private:
  void update_();
  QString profile_;
  std::int64_t quiet_ = 15, idle_ = 5, maxAgeMin_ = 10;
  QComboBox* menu_;
  QWidget* steppers_;
  StepperBox* quietBox_;
  StepperBox* idleBox_;
  StepperBox* maxAgeBox_;
  QLabel* description_;
};

}  // namespace vornvale
