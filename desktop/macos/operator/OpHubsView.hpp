// The operator console's hubs screen: the hubs with their row actions,
// replication and promotion status, and adding a hub (preflight, then add).
#pragma once

#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class OpHubsView : public QWidget {
  Q_OBJECT
 public:
  explicit OpHubsView(AppState& st, QWidget* parent = nullptr);
  // Reloads the hubs, then replication, then the promotion status.
  void load(std::function<void()> done = {});
  // One row action; the row buttons call it.
  void act(const std::string& method, const Json& params, const QString& notice, double timeout,
           std::function<void()> done = {});
  // The add-hub flow behind "Preflight".
  void addHub(std::function<void()> done = {});
  // The row buttons' actions, with their confirmations.
  void poll(const Json& hub, std::function<void()> done = {});
  void rescan(const Json& hub, std::function<void()> done = {});
  void promote(const Json& hub, std::function<void()> done = {});
  void retire(const Json& hub, std::function<void()> done = {});
  void demote(const Json& hub, std::function<void()> done = {});

  const JsonList& hubs() const { return hubs_; }
  const Json& replication() const { return replication_; }
  const Json& promoteStatus() const { return promote_; }
  const std::optional<QString>& error() const { return error_; }
  QLineEdit* nameField() const { return name_; }
  QLineEdit* addressField() const { return address_; }
  Button* preflightButton() const { return preflight_; }
  QWidget* content() const { return content_; }

 private:
  void redraw();
  void updateButton();
  // The registration of a hub the preflight checked, then its build.
  void registerHub(const QString& name, const QString& address, const QString& fingerprint,
                   std::function<void()> finish);
  // A row action that asks first: the hub is taken now, the action runs on
  // it after a yes while it is still listed with that name.
  Chosen chooseHub(const Json& hub);
  void askAboutHub(const QString& action, const Json& hub, const std::function<bool(const QString& name)>& ask,
                   const std::function<void(const Target&)>& act, std::function<void()> done);

  AppState& st_;
  JsonList hubs_;
  Json replication_ = Json::object();
  Json promote_ = Json::object();
  std::optional<QString> error_;
  // The replication and promotion states fail on their own; what was last
  // loaded stays, under the failure.
  std::optional<QString> replicationError_;
  std::optional<QString> promoteError_;
  QWidget* content_;
  QLineEdit* name_;
  QLineEdit* address_;
  Button* preflight_;
};

}  // namespace vornvale
