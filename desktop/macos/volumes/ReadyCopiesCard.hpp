// A card of the volume list: copies from a volume's history that are ready
// to become volumes, each with making it a volume and discarding it, through
// the agent.
#pragma once

#include <QWidget>

#include <functional>
#include <vector>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

// "<source> as it was <moment> · fully copied".
QString readyCopyDetail(const Json& copy);

class ReadyCopiesCard : public Card {
  Q_OBJECT
 public:
  explicit ReadyCopiesCard(AppState& st, QWidget* parent = nullptr);
  const std::vector<Button*>& promoteButtons() const { return promote_; }
  const std::vector<Button*>& discardButtons() const { return discard_; }
  LoadFailure* failure() const { return failure_; }
  // What the buttons of a copy's row do (CopyActions): make it a volume,
  // discard it; `done` runs at the end.
  void promote(const Json& copy, std::function<void()> done = {});
  void discard(const Json& copy, std::function<void()> done = {});

 private:
  void rebuild();
  void showFailure();
  AppState& st_;
  QWidget* rows_;
  LoadFailure* failure_;
  std::vector<Button*> promote_;
  std::vector<Button*> discard_;
};

}  // namespace vornvale
