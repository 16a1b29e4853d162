// The upload compression picker (algorithm and level) that the new-volume
// sheet and the card's settings rows share. It holds the values its holder
// edits; the holder writes them with the setters and reads them back when it
// sends.
#pragma once

#include <QWidget>

#include <cstdint>

class QButtonGroup;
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

}  // namespace vornvale
