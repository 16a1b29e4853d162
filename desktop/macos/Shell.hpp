// The screens of the main window and the menu-bar panel: the root view that
// chooses between agent-down, first-run and the signed-in main view, the
// toast and the new-volume sheet over them, the main view's sidebar and
// sections, and the navigation requests that switch sections.
//
// Every screen takes the one AppState and redraws through AppState::onChange;
// everything runs on the main thread.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "desktop/macos/Model.hpp"
#include "desktop/macos/Theme.hpp"

class QAbstractButton;
class QCheckBox;
class QScrollArea;
class QVBoxLayout;

namespace vornvale {

// ---- sections ----------------------------------------------------------

enum class Section { volumes, timetravel, policy, exportSection, storage, account, operatorSection, advanced };

const std::array<Section, 8>& allSections();
// The title, which is also the section's raw value ("Time travel").
QString sectionTitle(Section s);
// The sidebar symbol's name.
QString sectionSymbol(Section s);
// The section whose title is exactly `title`.
std::optional<Section> sectionFromTitle(const QString& title);
// The first section whose lower-cased title begins with the lower-cased
// value; volumes when the value is absent or matches nothing.
Section startSection(const std::optional<QString>& value);
// VORNVALE_START_SECTION, absent when unset.
std::optional<QString> startSectionSetting();
// Every section, Operator only when auth's "is_admin" is the boolean true.
std::vector<Section> visibleSections(const Json& auth);

// The screen shown for a section, and the new-volume sheet's content; the
// screens' own files provide them (a title alone until they exist).
QWidget* makeSectionScreen(Section s, AppState& st);
QWidget* makeNewVolumeSheet(AppState& st, std::function<void()> dismiss);

// ---- navigation requests -----------------------------------------------

// The process-wide name of a navigation request.
QString vornNavigate();

// Navigation requests: posted on the main thread and delivered there, at
// once, to the listeners that exist then. The object is normally a
// QVariantMap with "section" ("timetravel", "storage") and, for time travel,
// "volume" (a qint64 id).
class Navigator : public QObject {
  Q_OBJECT
 public:
  static Navigator& instance();
  void post(const QVariant& object) { emit navigate(object); }

 signals:
  void navigate(const QVariant& object);
};

// ---- agent-down --------------------------------------------------------

class AgentDownView : public QWidget {
  Q_OBJECT
 public:
  explicit AgentDownView(AppState& st, QWidget* parent = nullptr);
  // The restart command shown (never run).
  static const QString& restartCommand();
  QLabel* message() const { return message_; }
  QLabel* command() const { return command_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void update_();
  AppState& st_;
  QLabel* message_;
  QLabel* command_;
};

// ---- connecting --------------------------------------------------------

// Connected, while the agent has not yet said whether this Mac is signed in.
class ConnectingView : public QWidget {
  Q_OBJECT
 public:
  explicit ConnectingView(QWidget* parent = nullptr);
  QLabel* title() const { return title_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QLabel* title_;
};

// ---- first run ---------------------------------------------------------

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

// ---- main view ---------------------------------------------------------

class SectionRow;

class MainView : public QWidget {
  Q_OBJECT
 public:
  explicit MainView(AppState& st, QWidget* parent = nullptr);

  Section section() const { return section_; }
  void setSection(Section s);
  // The sections listed in the sidebar, in order.
  std::vector<Section> listed() const;
  QWidget* screen() const { return screen_; }

  // The account box's texts.
  QLabel* capacityLabel() const { return capacity_; }
  QLabel* planLabel() const { return plan_; }
  QLabel* engineLabel() const { return engine_; }
  Dot* engineDot() const { return engineDot_; }
  QLabel* emailLabel() const { return email_; }
  QLabel* versionLabel() const { return version_; }
  Bar* capacityBar() const { return bar_; }

  // "Vornvale <app>", with " · agent <agent>" when that differs and is set.
  static QString versionLine(const QString& app, const QString& agent);
  // "Engine running", "Engine <status>" or "Engine not set up".
  static QString engineLine(const AppState& st);

 private:
  void rebuildRows();
  void updateBox();
  void onNavigate(const QVariant& object);

  AppState& st_;
  Section section_;
  QVBoxLayout* rows_;
  std::vector<SectionRow*> rowWidgets_;
  std::vector<Section> listed_;
  QWidget* screenHost_;
  QWidget* screen_ = nullptr;
  ElidedLabel* plan_;
  ElidedLabel* capacity_;
  Bar* bar_;
  Dot* engineDot_;
  ElidedLabel* engine_;
  ElidedLabel* email_;
  ElidedLabel* version_;
};

// ---- root view ---------------------------------------------------------

class RootView : public QWidget {
  Q_OBJECT
 public:
  enum class Screen { agentDown, connecting, firstRun, main };

  explicit RootView(AppState& st, QWidget* parent = nullptr);

  Screen screenKind() const { return kind_; }
  static QString screenName(Screen s);
  AgentDownView* agentDownView() const;
  ConnectingView* connectingView() const;
  FirstRunView* firstRunView() const;
  MainView* mainView() const;
  QLabel* toast() const { return toast_; }
  QDialog* sheet() const { return sheet_; }
  // Builds the chosen screen afresh (the window's content shown anew after
  // it was closed): its fields start at their initial values again.
  void renew();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void choose();
  void updateToast();
  void updateSheet();
  void placeToast();

  AppState& st_;
  Screen kind_ = Screen::agentDown;
  bool built_ = false;
  QVBoxLayout* host_;
  QWidget* screen_ = nullptr;
  QLabel* toast_;
  QPointer<QDialog> sheet_;
};

// ---- menu-bar panel ----------------------------------------------------

class MenuBarView : public QWidget {
  Q_OBJECT
 public:
  // What the panel's buttons do outside the state.
  struct Actions {
    std::function<void(const QString& path)> openFolder;  // a mounted volume's folder
    std::function<void()> activate;                       // bring the app forward
    std::function<void()> openMain;                       // show the main window
    std::function<void()> quit;
  };

  explicit MenuBarView(AppState& st, Actions actions = {}, QWidget* parent = nullptr);

  // "Engine stopped", "Protected · all data uploaded" or "Uploading…".
  static QString statusText(const AppState& st);
  // "SMB · mounted · 10 GB".
  static QString detailLine(const AppState& st, const Json& volume);

  QLabel* statusLabel() const { return status_; }
  Dot* statusDot() const { return statusDot_; }
  QLabel* capacityLabel() const { return capacity_; }
  Bar* capacityBar() const { return bar_; }
  QLabel* footerLabel() const { return footer_; }
  Dot* footerDot() const { return footerDot_; }
  const std::vector<QAbstractButton*>& volumeRows() const { return rows_; }
  Button* timeTravelButton() const { return timeTravel_; }
  Button* newVolumeButton() const { return newVolume_; }
  Button* openButton() const { return open_; }
  QPushButton* quitButton() const { return quit_; }

  // Exactly 380 wide; as tall as its content, the whole volume list included.
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refreshAll();
  void rebuildRows();

  AppState& st_;
  Actions actions_;
  Dot* statusDot_;
  ElidedLabel* status_;
  ElidedLabel* plan_;
  ElidedLabel* capacity_;
  Bar* bar_;
  QScrollArea* list_;
  QVBoxLayout* rowsLayout_;
  std::vector<QAbstractButton*> rows_;
  Button* timeTravel_;
  Button* newVolume_;
  Button* open_;
  Dot* footerDot_;
  ElidedLabel* footer_;
  ElidedLabel* versionLabel_;
  QPushButton* quit_;
};

}  // namespace vornvale
