// The operator console: its frame with four tabs, and the screens behind
// them (hubs with adding a hub, users and accounts, API tokens, export
// orders). Each screen keeps its own lists, loads them when shown and after
// each of its actions, and acts through the application state.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <functional>
#include <optional>

#include "desktop/macos/Model.hpp"
#include "desktop/macos/Theme.hpp"

class QVBoxLayout;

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

  AppState& st_;
  JsonList hubs_;
  Json replication_ = Json::object();
  Json promote_ = Json::object();
  std::optional<QString> error_;
  QWidget* content_;
  QLineEdit* name_;
  QLineEdit* address_;
  Button* preflight_;
};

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
  QWidget* content_;
};

class OpTokensView : public QWidget {
  Q_OBJECT
 public:
  explicit OpTokensView(AppState& st, QWidget* parent = nullptr);
  void load(std::function<void()> done = {});
  void prune(std::function<void()> done = {});
  void revoke(const Json& token, std::function<void()> done = {});
  // The tokens shown with the switch as it is.
  JsonList shown() const;

  const JsonList& tokens() const { return tokens_; }
  QCheckBox* showRevokedSwitch() const { return showRevoked_; }
  QWidget* content() const { return content_; }
  const std::vector<Button*>& revokeButtons() const { return revokeButtons_; }

 private:
  void redraw();
  AppState& st_;
  JsonList tokens_;
  QCheckBox* showRevoked_;
  QWidget* content_;
  std::vector<Button*> revokeButtons_;
};

class OpExportsView : public QWidget {
  Q_OBJECT
 public:
  explicit OpExportsView(AppState& st, QWidget* parent = nullptr);
  void load(std::function<void()> done = {});
  void ship(std::int64_t id, std::function<void()> done = {});
  void remove(std::int64_t id, std::function<void()> done = {});

  const JsonList& jobs() const { return jobs_; }
  QWidget* content() const { return content_; }
  const std::vector<Button*>& shipButtons() const { return shipButtons_; }

 private:
  void redraw();
  AppState& st_;
  JsonList jobs_;
  QWidget* content_;
  std::vector<Button*> shipButtons_;
};

class OperatorView : public QWidget {
  Q_OBJECT
 public:
  explicit OperatorView(AppState& st, const QString& tab = QStringLiteral("hubs"), QWidget* parent = nullptr);
  const QString& tab() const { return tab_; }
  void setTab(const QString& tab);
  QWidget* screen() const { return screen_; }
  QButtonGroup* segments() const { return segments_; }

 private:
  AppState& st_;
  QString tab_;
  QButtonGroup* segments_;
  QVBoxLayout* host_;
  QWidget* screen_ = nullptr;
};

}  // namespace vornvale
