// The volume card's space reclaim row: the switch, reclaiming now, the
// status and the limits.
#pragma once

#include <QWidget>

#include <cstdint>

#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/volumes/SettingRow.hpp"
#include "desktop/macos/core/Lenient.hpp"

class QLabel;
class QToolButton;

namespace vornvale {

// Space reclaim as the row reads, shows and saves it.
const DrawnSetting& reclaimSetting();

class ReclaimRow : public SettingRow {
  Q_OBJECT
 public:
  ReclaimRow(AppState& st, QWidget* parent = nullptr);
  void setInputs(std::int64_t id, const Json& volume);

  void load();
  void toggle();
  void now();

  Button* nowButton() const { return now_; }
  Button* switchButton() const { return switch_; }
  QLabel* status() const { return status_; }
  QLabel* warning() const { return warning_; }
  QWidget* limits() const { return limits_; }

 private:
  void redraw() override;
  bool iscsi() const;
  Button* now_;
  Button* switch_;
  QWidget* body_;
  QLabel* status_;
  QLabel* warning_;
  QToolButton* limitsToggle_;
  QWidget* limits_;
};

}  // namespace vornvale
