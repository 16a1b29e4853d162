// A card of the volume list: appliances on this computer that belong to no
// volume of the account, each with removing it, through the agent.
#pragma once

#include <QWidget>

#include <functional>
#include <vector>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

// "<status> · <ports>", or the status alone when there are no ports.
QString orphanDetail(const Json& orphan);

// Asks, then stops and removes the appliance container; refreshes after.
void removeOrphan(AppState& st, const QString& container, std::function<void()> done = {});

class OrphanAppliancesCard : public Card {
  Q_OBJECT
 public:
  explicit OrphanAppliancesCard(AppState& st, QWidget* parent = nullptr);
  const std::vector<Button*>& removeButtons() const { return buttons_; }

 private:
  void rebuild();
  AppState& st_;
  QWidget* rows_;
  std::vector<Button*> buttons_;
};

}  // namespace vornvale
