// The volume card's upload timing row: the picker and save, a summary and
// a warning.
#pragma once

#include <cstdint>

#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/volumes/SettingRow.hpp"
#include "desktop/macos/core/Lenient.hpp"

class QLabel;

namespace vornvale {

class WritebackPicker;

// The upload timing as the row reads, shows and saves it.
const DrawnSetting& writebackSetting();

class WritebackRow : public SettingRow {
  Q_OBJECT
 public:
  WritebackRow(AppState& st, QWidget* parent = nullptr);
  void setInputs(std::int64_t id, const Json& volume);

  void load();
  void save();

  WritebackPicker* picker() const { return picker_; }
  Button* saveButton() const { return save_; }
  QLabel* summary() const { return summary_; }
  QLabel* warning() const { return warning_; }

 private:
  void redraw() override;
  void took() override;
  WritebackPicker* picker_;
  Button* save_;
  QLabel* summary_;
  QLabel* warning_;
};

}  // namespace vornvale
