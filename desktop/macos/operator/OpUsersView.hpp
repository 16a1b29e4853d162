// The operator console's users screen: users and accounts, with approving,
// rejecting and deleting a user.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class OpUsersView : public QWidget {
  Q_OBJECT
 public:
  explicit OpUsersView(AppState& st, QWidget* parent = nullptr);
  void load(std::function<void()> done = {});
  void act(const std::string& method, const Json& params, const QString& notice, std::function<void()> done = {});
  void approve(const Json& user, std::function<void()> done = {});
  void reject(const Json& user, std::function<void()> done = {});
  void remove(const Json& user, std::function<void()> done = {});

  const JsonList& users() const { return users_; }
  const JsonList& tenants() const { return tenants_; }
  const std::optional<QString>& error() const { return error_; }
  QWidget* content() const { return content_; }

 private:
  void redraw();
  AppState& st_;
  JsonList users_;
  JsonList tenants_;
  std::optional<QString> error_;
  std::optional<QString> tenantsError_;
  QWidget* content_;
};

}  // namespace vornvale
