// The "Account & engine" section: the plan and its use, and the engine on
// this computer with its appliances and the three engine actions.
#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>

#include "desktop/macos/Model.hpp"
#include "desktop/macos/Theme.hpp"

namespace vornvale {

class AccountView : public QWidget {
  Q_OBJECT
 public:
  explicit AccountView(AppState& st, QWidget* parent = nullptr);

  // Reloads the API tokens, then the appliances.
  void load(std::function<void()> done = {});

  // The engine actions; `done` runs after the closing refresh.
  void stopSafely(std::function<void()> done = {});
  void setUpEngine(std::function<void()> done = {});
  void startEngine(std::function<void()> done = {});

  // The bar's fraction: allocated / capacity, 0 without a capacity.
  static double usage(std::int64_t allocated, std::int64_t capacity);
  // "not set up", "running" or "stopped", from the engine status.
  static QString engineLayout(const Json& vm);

  const JsonList& tokens() const { return tokens_; }
  const JsonList& appliances() const { return appliances_; }
  QWidget* engineCard() const { return engine_; }
  ElidedLabel* planLine() const { return planLine_; }

 private:
  void redrawPlan();
  void redrawEngine();
  void engineAction(const std::string& method, double timeout, const QString& first, const QString& success,
                    std::function<void()> done);

  AppState& st_;
  JsonList tokens_;
  JsonList appliances_;
  ElidedLabel* planLine_;
  ElidedLabel* email_;
  Bar* bar_;
  QLabel* allocated_;
  Card* engine_;
};

}  // namespace vornvale
