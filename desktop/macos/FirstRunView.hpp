// The first-run screen: sign-in with an enrolment code or link, the offer to
// set up the engine, and the agent's pre-flight checks of this computer.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/core/Lenient.hpp"

class QCheckBox;
class QVBoxLayout;

namespace vornvale {

class FirstRunView : public QWidget {
  Q_OBJECT
 public:
  explicit FirstRunView(AppState& st, QWidget* parent = nullptr);

  // Signs in with the code field; `done` runs when the sign-in (and any
  // engine set-up it leads to) has ended.
  void signIn(std::function<void()> done = {});

  // Whether an enrolment text must be confirmed by a click before it is
  // sent: a link naming an API host other than the agent's default (`api`
  // of the signed-out status). Returns that host (scheme://host[:port]) when
  // it must, nullopt otherwise.
  static std::optional<QString> foreignHost(const QString& code, const QString& defaultApi);

  // Observers for tests and the test hook.
  QString code() const;
  std::optional<QString> error() const { return error_; }
  // The host a pending link names, while its sign-in waits for a click.
  std::optional<QString> pendingHost() const { return pendingHost_; }
  const JsonList& checks() const { return checks_; }
  QLineEdit* codeField() const { return codeField_; }
  QLineEdit* apiField() const { return apiField_; }
  QCheckBox* selfHostedSwitch() const { return selfHosted_; }
  Button* signInButton() const { return signInButton_; }
  QLabel* errorLabel() const { return errorLabel_; }
  QLabel* hostNotice() const { return hostNotice_; }
  QWidget* checksBox() const { return checksBox_; }

  // The texts the screen shows.
  static const QString& emptyCodeMessage();
  static const QString& apiTokenMessage();

 private:
  void appeared();
  void takePending(std::function<void()> done);
  void setError(std::optional<QString> e);
  void setPendingHost(std::optional<QString> host);
  void defaultKnown();
  void setChecks(JsonList checks);
  void updateBusy();

  AppState& st_;
  QLineEdit* codeField_;
  QCheckBox* selfHosted_;
  QLineEdit* apiField_;
  QLabel* errorLabel_;
  QLabel* hostNotice_;
  Button* signInButton_;
  QWidget* checksBox_;
  QVBoxLayout* checksLayout_;
  JsonList checks_;
  std::optional<QString> error_;
  std::optional<QString> pendingHost_;
  bool awaitingDefault_ = false;
};

}  // namespace vornvale
