// The settings panels of the volume card: the upload backlog line, the
// dedup line, and the upload compression, upload timing and space reclaim
// rows. The card hands each its inputs on every redraw; the three rows load
// their setting once per saved setting and keep their own state.
//
// A row that is handed another volume forgets what it showed for the last
// one, and a reply that comes back for a volume the row no longer shows is
// dropped, so one volume's settings are never shown for, or saved to,
// another.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "desktop/macos/Model.hpp"
#include "desktop/macos/Theme.hpp"
#include "desktop/macos/volumes/Widgets.hpp"

class QLabel;
class QToolButton;

namespace vornvale {

class CompressionPicker;
class WritebackPicker;

class WritebackLine : public QWidget {
  Q_OBJECT
 public:
  explicit WritebackLine(QWidget* parent = nullptr);
  void set(const Json& wb);
  QLabel* text() const { return text_; }

 private:
  QLabel* text_;
};

class DedupLine : public Panel {
  Q_OBJECT
 public:
  explicit DedupLine(QWidget* parent = nullptr);
  void set(const Json& dedup, bool loaded);
  QLabel* first() const { return first_; }
  QLabel* second() const { return second_; }

 private:
  QLabel* first_;
  QLabel* second_;
};

// What the three setting rows share: the volume shown, the setting as last
// read or saved (`details`), the note under the row, and how a setting is
// read and saved for that volume.
class SettingRow : public Panel {
 public:
  const Json& details() const { return details_; }
  const std::optional<QString>& note() const { return note_; }

 protected:
  explicit SettingRow(AppState& st, QWidget* parent);
  // Ends a row's construction: the note goes last, and the row follows busy.
  void finish();
  virtual void redraw() = 0;
  // Takes the volume to show; true when it is another one (what was shown
  // for the last one is forgotten).
  bool take(std::int64_t id, const Json& volume);
  // True once per saved setting, as told by its key.
  bool unread(const QString& key);
  // Reads the setting with `method`; for the volume still shown the reply
  // becomes `details`, then `loaded` runs and the row redraws.
  void read(const char* method, std::function<void()> loaded = {});
  // One action: busy, the call, the error's message as the notice on
  // failure. On success `notice` (when not empty), busy cleared, then, for
  // the volume still shown, `done` with the reply and a redraw; last a full
  // refresh when `refresh`.
  void act(const char* method, const Json& params, double timeout, const QString& notice,
           std::function<void(const Json& reply)> done, bool refresh = true);

  AppState& st_;
  std::int64_t id_ = 0;
  Json volume_ = Json::object();
  QString loadedKey_;
  Json details_ = Json::object();
  std::optional<QString> note_;

 private:
  QLabel* noteLabel_ = nullptr;
};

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
  Json stats_ = Json::object();
  bool loaded_ = false;
  CompressionPicker* picker_;
  Button* save_;
  Button* restart_;
  QLabel* appliance_;
  QLabel* savings_;
};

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
  WritebackPicker* picker_;
  Button* save_;
  QLabel* summary_;
  QLabel* warning_;
};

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
  QToolButton* limitsToggle() const { return limitsToggle_; }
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
