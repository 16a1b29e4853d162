// The "Advanced" section: any operation the agent forwards to the service,
// picked from the agent's own method table, run with path-parameter fields
// and free JSON, its reply shown as JSON.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class AdvancedView : public QWidget {
  Q_OBJECT
 public:
  explicit AdvancedView(AppState& st, QWidget* parent = nullptr);

  // Loads the method table; `done` runs when it has been applied (or failed).
  void load(std::function<void()> done = {});
  // Shows the operation at `row` of the list.
  void pick(std::size_t row);
  // Runs `method`; `done` runs when `out` holds its outcome, or at once when
  // the run was not confirmed.
  void run(const Json& method, std::function<void()> done = {});

  const JsonList& methods() const { return methods_; }
  const std::optional<Json>& picked() const { return picked_; }
  const QString& out() const { return out_; }
  QListWidget* list() const { return list_; }
  QPlainTextEdit* jsonEditor() const { return json_; }
  const std::vector<QLineEdit*>& paramFields() const { return fields_; }
  QLabel* outputLabel() const { return output_; }

 private:
  void rebuildList();
  void rebuildDetail();
  void setOut(QString text);

  AppState& st_;
  JsonList methods_;
  std::optional<Json> picked_;
  std::map<QString, QString> params_;
  QString out_;

  QListWidget* list_;
  QWidget* detail_;
  QPlainTextEdit* json_;
  std::vector<QLineEdit*> fields_;
  Button* runButton_ = nullptr;
  QLabel* output_ = nullptr;
};

}  // namespace vornvale
