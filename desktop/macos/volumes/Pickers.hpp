// The two pickers that the new-volume sheet and the card's settings rows
// share: upload compression (algorithm and level) and upload timing
// (profile and custom figures). A picker holds the values its holder edits;
// the holder writes them with the setters and reads them back when it sends.
#pragma once

#include <QWidget>

#include <cstdint>

class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;

namespace vornvale {

class StepperBox;

class CompressionPicker : public QWidget {
  Q_OBJECT
 public:
  explicit CompressionPicker(QWidget* parent = nullptr);

  const QString& alg() const { return alg_; }
  std::int64_t level() const { return level_; }
  // A new algorithm applies the switching rules to the level it finds.
  void setAlg(const QString& alg);
  void setLevel(std::int64_t level);

  QPushButton* segment(int i) const;  // zstd, deflate, off
  StepperBox* stepper() const { return stepper_; }
  QLabel* caption() const { return caption_; }

 signals:
  void edited();

 private:
  void update_();
  QString alg_ = QStringLiteral("zstd");
  std::int64_t level_ = 3;
  QButtonGroup* group_;
  StepperBox* stepper_;
  QLabel* caption_;
};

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
  StepperBox* idleBox() const { return idleBox_; }
  StepperBox* maxAgeBox() const { return maxAgeBox_; }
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
