// Modal alerts: confirm, typedConfirm and showSecret, built on one small
// alert description that a runner shows. The app's runner is AlertDialog;
// tests install a runner that records each alert and answers from a script.
//
// All of it runs on the main thread; each call returns once the user has
// chosen a button.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QLineEdit;
class QPushButton;

namespace vornvale {

struct AlertButton {
  enum class Role { accept, reject };
  QString title;
  Role role = Role::accept;
  bool destructive = false;  // drawn in the danger colour
};

struct AlertField {
  QString placeholder;
  int width = 200;
  int height = 24;
  QString text;  // the field's text when the alert opens
};

struct Alert {
  QString message;      // the bold first line
  QString informative;  // the text under it
  std::vector<AlertField> fields;
  std::vector<AlertButton> buttons;  // in order; the first is the default
};

struct AlertAnswer {
  int button = -1;          // index into Alert::buttons; -1 when closed without one
  QStringList fieldTexts;   // one per field, as typed
};

class AlertRunner {
 public:
  virtual ~AlertRunner() = default;
  virtual AlertAnswer run(const Alert& alert) = 0;
};

// The runner every dialog uses (AlertDialog by default), counted while an
// alert is up.
AlertRunner& alertRunner();
// Replaces it; nullptr returns to AlertDialog. Returns the previous one.
std::shared_ptr<AlertRunner> setAlertRunner(std::shared_ptr<AlertRunner> runner);

// The alerts up now. Each runs in the code of the screen that asked, with an
// event loop of its own under it: whatever would delete a screen waits for
// `allClosed`, emitted when the last one has ended.
class OpenAlerts : public QObject {
  Q_OBJECT
 public:
  static OpenAlerts& instance();
  int count() const { return count_; }

 signals:
  void allClosed();

 private:
  friend class CountedRunner;
  int count_ = 0;
};

// The alert as a window: message, informative text, text fields and the
// buttons, every text shown as plain text.
class AlertDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AlertDialog(const Alert& alert, QWidget* parent = nullptr);
  AlertAnswer answer() const;
  const std::vector<QPushButton*>& buttons() const { return buttons_; }
  const std::vector<QLineEdit*>& fields() const { return fields_; }

  // Shows `alert` modally over the active window and returns the answer.
  static AlertAnswer exec(const Alert& alert);

 private:
  std::vector<QPushButton*> buttons_;
  std::vector<QLineEdit*> fields_;
  int chosen_ = -1;
};

// The texts the dialogs are made of.
Alert confirmAlert(const QString& title, const QString& message, const QString& verb, bool destructive);
Alert typedConfirmAlert(const QString& title, const QString& message, const QString& word, const QString& verb);
Alert secretAlert(const QString& what, const QString& secret);

// True only when the verb button was chosen.
bool confirm(const QString& title, const QString& message, const QString& verb, bool destructive);
// True only when the verb button was chosen and the field holds `word`
// exactly (case-sensitive, untrimmed).
bool typedConfirm(const QString& title, const QString& message, const QString& word, const QString& verb);
// Shows the secret until "I have saved it"; each "Copy" puts it on the
// clipboard as plain text and shows the alert again.
void showSecret(const QString& what, const QString& secret);

}  // namespace vornvale
