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
#include <optional>

#include "desktop/macos/Model.hpp"
#include "desktop/macos/Theme.hpp"
#include "desktop/macos/volumes/Platform.hpp"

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

class CompressionRow : public Panel {
  Q_OBJECT
 public:
  CompressionRow(AppState& st, QWidget* parent = nullptr);
  void setInputs(std::int64_t id, const Json& volume, const Json& stats, bool loaded);

  void load();
  void fetch();
  void save();
  void restart();

  const Json& details() const { return details_; }
  const std::optional<QString>& note() const { return note_; }
  CompressionPicker* picker() const { return picker_; }
  Button* saveButton() const { return save_; }
  Button* restartButton() const { return restart_; }
  QLabel* applianceLine() const { return appliance_; }
  QLabel* savingsLine() const { return savings_; }

 private:
  void redraw();
  AppState& st_;
  std::int64_t id_ = 0;
  Json volume_ = Json::object();
  Json stats_ = Json::object();
  bool loaded_ = false;
  QString loadedKey_;
  Json details_ = Json::object();
  std::optional<QString> note_;
  CompressionPicker* picker_;
  Button* save_;
  Button* restart_;
  QLabel* appliance_;
  QLabel* savings_;
  QLabel* noteLabel_;
};

class WritebackRow : public Panel {
  Q_OBJECT
 public:
  WritebackRow(AppState& st, QWidget* parent = nullptr);
  void setInputs(std::int64_t id, const Json& volume);

  void load();
  void save();

  const Json& details() const { return details_; }
  const std::optional<QString>& note() const { return note_; }
  WritebackPicker* picker() const { return picker_; }
  Button* saveButton() const { return save_; }
  QLabel* summary() const { return summary_; }
  QLabel* warning() const { return warning_; }

 private:
  void redraw();
  AppState& st_;
  std::int64_t id_ = 0;
  Json volume_ = Json::object();
  QString loadedKey_;
  Json details_ = Json::object();
  std::optional<QString> note_;
  WritebackPicker* picker_;
  Button* save_;
  QLabel* summary_;
  QLabel* warning_;
  QLabel* noteLabel_;
};

class ReclaimRow : public Panel {
  Q_OBJECT
 public:
  ReclaimRow(AppState& st, QWidget* parent = nullptr);
  void setInputs(std::int64_t id, const Json& volume);

  void load();
  void toggle();
  void now();

  const Json& details() const { return details_; }
  const std::optional<QString>& note() const { return note_; }
  Button* nowButton() const { return now_; }
  Button* switchButton() const { return switch_; }
  QLabel* status() const { return status_; }
  QLabel* warning() const { return warning_; }
  QToolButton* limitsToggle() const { return limitsToggle_; }
  QWidget* limits() const { return limits_; }

 private:
  void redraw();
  bool iscsi() const;
  AppState& st_;
  std::int64_t id_ = 0;
  Json volume_ = Json::object();
  QString loadedKey_;
  Json details_ = Json::object();
  std::optional<QString> note_;
  Button* now_;
  Button* switch_;
  QWidget* body_;
  QLabel* status_;
  QLabel* warning_;
  QToolButton* limitsToggle_;
  QWidget* limits_;
  QLabel* noteLabel_;
};

}  // namespace vornvale
