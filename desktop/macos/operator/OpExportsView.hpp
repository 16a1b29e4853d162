// The operator console's export orders screen: the orders, shipping and
// deleting one.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class OpExportsView : public QWidget {
  Q_OBJECT
 public:
  explicit OpExportsView(AppState& st, QWidget* parent = nullptr);
  void load(std::function<void()> done = {});
  void ship(std::int64_t id, std::function<void()> done = {});
  void remove(std::int64_t id, std::function<void()> done = {});

  const JsonList& jobs() const { return jobs_; }
  // Why the last load failed; absent after one that succeeded.
  const std::optional<QString>& error() const { return error_; }
  QWidget* content() const { return content_; }
  const std::vector<Button*>& shipButtons() const { return shipButtons_; }

 private:
  void redraw();
  AppState& st_;
  JsonList jobs_;
  std::optional<QString> error_;
  QWidget* content_;
  std::vector<Button*> shipButtons_;
};

}  // namespace vornvale
