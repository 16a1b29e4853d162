// The "Account & engine" section: the plan and its use, and the engine on
// this computer with its appliances and the three engine actions.
#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>
#include <optional>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/components/Bar.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class LoadFailure;

// Sets up the engine on this computer (`vm.prepare`), the one way for every
// place that offers it (the first run after a sign-in, the engine card): one
// intent, "Set up the engine" on the engine. While it runs, asking again from
// any place is told so and sends nothing, and the card's button stays
// disabled. `ask` is the question asked first, if any (true for a yes).
// `done` runs after the closing refresh, or at once when nothing was sent;
// returns whether the request was sent.
bool setUpEngine(AppState& st, std::function<bool()> ask, std::function<void()> done);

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

  // Token actions and the account-level actions.
  void newToken(std::function<void()> done = {});
  void enrolCode(std::function<void()> done = {});
  void revoke(const Json& token, std::function<void()> done = {});
  void signOut(std::function<void()> done = {});
  void recover(std::function<void()> done = {});
  void closeAccount(std::function<void()> done = {});

  // Lower-cased letters and digits only: "Studio-Mac_2" → "studiomac2".
  static QString norm(const QString& text);
  // norm of the host name's first piece.
  static QString hostKey(const QString& hostName);
  // This computer's own token: the app's (its id) or the vorn command's
  // (labelled "cli:" and this computer's name).
  static bool isThisMac(const Json& token, const Json& auth, const QString& hostKey);
  // The row's name: "This Mac (app)", "This Mac (vorn command)" or the label.
  static QString tokenName(const Json& token, bool thisMac);

  // The bar's fraction: allocated / capacity, 0 without a capacity.
  static double usage(double allocated, double capacity);
  // "not set up", "running" or "stopped", from the engine status.
  static QString engineLayout(const Json& vm);

  const JsonList& tokens() const { return tokens_; }
  const JsonList& appliances() const { return appliances_; }
  QWidget* engineCard() const { return engine_; }
  QWidget* tokensCard() const { return tokensCard_; }
  QWidget* closeCard() const { return close_; }
  // The host name this computer is known by (tests replace it).
  static void setHostName(const QString& name);
  ElidedLabel* planLine() const { return planLine_; }

 private:
  void redrawPlan();
  void redrawEngine();
  void redrawTokens();
  void redrawClose();
  // An account call on the state alone, for an action whose screen may be
  // gone: the notice on success, then a refresh.
  static void accountCall(AppState& state, const std::string& method, const Json& params, const QString& notice,
                          std::function<void()> done);

  AppState& st_;
  JsonList tokens_;
  JsonList appliances_;
  std::optional<QString> tokensError_;
  std::optional<QString> appliancesError_;
  ElidedLabel* planLine_;
  LoadFailure* planNotice_ = nullptr;
  ElidedLabel* email_;
  Bar* bar_;
  QLabel* allocated_;
  Card* engine_;
  Card* tokensCard_;
  Card* close_;
};

}  // namespace vornvale
