// The volume card's upload compression row: the picker, save and restart,
// the appliance's line and the savings line.
#pragma once

#include <cstdint>

#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/volumes/SettingRow.hpp"
#include "desktop/macos/core/Lenient.hpp"

class QLabel;

namespace vornvale {

class CompressionPicker;

// The upload compression as the row reads, shows and saves it.
const DrawnSetting& compressionSetting();

class CompressionRow : public SettingRow {
  Q_OBJECT
 public:
  CompressionRow(AppState& st, QWidget* parent = nullptr);
  void setInputs(std::int64_t id, const Json& volume, const Json& stats, bool loaded);

  void load();
  void fetch();
  void save();
  void restart();

  CompressionPicker* picker() const { return picker_; }
  Button* saveButton() const { return save_; }
  Button* restartButton() const { return restart_; }
  QLabel* applianceLine() const { return appliance_; }
  QLabel* savingsLine() const { return savings_; }

 private:
  void redraw() override;
  void took() override;
  Json stats_ = Json::object();
  bool loaded_ = false;
  CompressionPicker* picker_;
  Button* save_;
  Button* restart_;
  QLabel* appliance_;
  QLabel* savings_;
};

}  // namespace vornvale
