#include "desktop/macos/volumes/CompressionPicker.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/volumes/VolumeRules.hpp"
#include "desktop/macos/volumes/Widgets.hpp"

namespace vornvale {

namespace {
const QString kAlgs[] = {QStringLiteral("zstd"), QStringLiteral("deflate"), QStringLiteral("off")};
}  // namespace

CompressionPicker::CompressionPicker(QWidget* parent) : QWidget(parent) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  auto* segments = new QWidget(this);
  segments->setFixedWidth(220);
  auto* sl = new QHBoxLayout(segments);
  sl->setContentsMargins(0, 0, 0, 0);
  sl->setSpacing(0);
  group_ = new QButtonGroup(this);
  group_->setExclusive(false);  // an unknown algorithm selects none
  for (int i = 0; i < 3; ++i) {
    auto* b = new QPushButton(kAlgs[i], segments);
    b->setCheckable(true);
    b->setFont(themeFont(13));
    group_->addButton(b, i);
    sl->addWidget(b, 1);
  }
  row->addWidget(segments);
  stepper_ = new StepperBox(1, 19, [](std::int64_t v) { return QStringLiteral("level %1").arg(v); }, this);
  row->addWidget(stepper_);
  row->addStretch(1);
  col->addLayout(row);
  caption_ = wrappedLabel(QString(), 12, QFont::Normal, Theme::text, false, this);
  col->addWidget(caption_);

  connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
    setAlg(kAlgs[id]);
    emit edited();
  });
  connect(stepper_, &StepperBox::edited, this, [this](std::int64_t v) {
    level_ = v;
    emit edited();
  });
  update_();
}

QPushButton* CompressionPicker::segment(int i) const { return static_cast<QPushButton*>(group_->button(i)); }

void CompressionPicker::setAlg(const QString& alg) {
  if (alg != alg_) level_ = levelAfterSwitch(alg, level_);
  alg_ = alg;
  update_();
}

void CompressionPicker::setLevel(std::int64_t level) {
  level_ = level;
  update_();
}

void CompressionPicker::update_() {
  for (int i = 0; i < 3; ++i) segment(i)->setChecked(alg_ == kAlgs[i]);
  const auto [lo, hi] = levelRange(alg_);
  stepper_->setRange(lo, hi);
  stepper_->setValue(level_);
  stepper_->setVisible(alg_ != QLatin1String("off"));
  caption_->setText(compressionCaption(alg_));
}

}  // namespace vornvale
