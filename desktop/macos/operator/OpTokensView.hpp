// The operator console's API tokens screen: the tokens, revoked ones on a
// switch, revoking one and pruning the revoked.
#pragma once

#include <QCheckBox>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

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
  // Why the last load failed; absent after one that succeeded.
  const std::optional<QString>& error() const { return error_; }
  QCheckBox* showRevokedSwitch() const { return showRevoked_; }
  QWidget* content() const { return content_; }
  const std::vector<Button*>& revokeButtons() const { return revokeButtons_; }

 private:
  void redraw();
  AppState& st_;
  JsonList tokens_;
  std::optional<QString> error_;
  QCheckBox* showRevoked_;
  QWidget* content_;
  std::vector<Button*> revokeButtons_;
};

}  // namespace vornvale
