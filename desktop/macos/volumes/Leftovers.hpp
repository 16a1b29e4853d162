// Two cards of the volume list: appliances on this computer that belong to no
// volume of the account, and copies from a volume's history that are ready to
// become volumes. Each shows the state's list and acts through the agent.
#pragma once

#include <QWidget>

#include <functional>
#include <vector>

#include "desktop/macos/Model.hpp"
#include "desktop/macos/Theme.hpp"

namespace vornvale {

// "<status> · <ports>", or the status alone when there are no ports.
QString orphanDetail(const Json& orphan);
// "<source> as it was <moment> · fully copied".
QString readyCopyDetail(const Json& copy);

// Asks, then stops and removes the appliance container; refreshes after.
void removeOrphan(AppState& st, const QString& container, std::function<void()> done = {});
// Asks for the new volume's name, then turns the copy into a volume and
// selects it.
void promoteCopy(AppState& st, const Json& copy, std::function<void()> done = {});
// Asks, then deletes the copy; refreshes after.
void discardCopy(AppState& st, const Json& copy, std::function<void()> done = {});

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

class ReadyCopiesCard : public Card {
  Q_OBJECT
 public:
  explicit ReadyCopiesCard(AppState& st, QWidget* parent = nullptr);
  const std::vector<Button*>& promoteButtons() const { return promote_; }
  const std::vector<Button*>& discardButtons() const { return discard_; }

 private:
  void rebuild();
  AppState& st_;
  QWidget* rows_;
  std::vector<Button*> promote_;
  std::vector<Button*> discard_;
};

}  // namespace vornvale
