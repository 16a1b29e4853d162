// The "Volumes" section: a heading that counts the volumes, a search field,
// "+ New volume", the table of volumes and, below it, the card of the
// selected volume. It makes no agent call; it writes only the selection and
// the request for the new-volume sheet.
//
// The table is a view over the state's volumes through the search filter;
// it scrolls in its own area, so the selected volume's card stays in view
// below it however many volumes there are.
#pragma once

#include <QScrollArea>

#include <cstdint>
#include <vector>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"

class QLabel;
class QLineEdit;
class QMenu;
class QVBoxLayout;

namespace vornvale {

class VolumeSection;
class VolumeTable;
class VolumeTableModel;
class VolumeFilter;

class VolumesView : public QScrollArea {
  Q_OBJECT
 public:
  explicit VolumesView(AppState& st, QWidget* parent = nullptr);

  // The filtered records the table shows, in the state's order.
  JsonList shown() const;
  // Keeps the selection naming a listed volume.
  void pickFirst();

  QLabel* summary() const { return summary_; }
  QLineEdit* search() const { return search_; }
  Button* newButton() const { return newButton_; }
  // The table's frame (hidden with no volume) and the table in it.
  QWidget* table() const { return table_; }
  VolumeTable* tableView() const { return view_; }
  VolumeTableModel* model() const { return model_; }
  VolumeFilter* filter() const { return filter_; }
  QWidget* emptyCard() const { return empty_; }
  // Why the list could not be loaded, with "Try again"; hidden after a load.
  LoadFailure* loadFailure() const { return failure_; }
  VolumeSection* card() const { return card_; }
  // The cards of appliances without a volume and of ready copies, shown
  // while the state lists such items.
  QWidget* orphansCard() const { return orphans_; }
  QWidget* copiesCard() const { return copies_; }
  // A row's context menu: the volume card's actions, each on that row's
  // volume as listed when the menu is made (it is selected too).
  QMenu* rowMenu(std::int64_t id, QWidget* parent);

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void redraw();
  void syncRows();
  void showSelection();
  void fitTable();
  void updateCard();

  AppState& st_;
  std::vector<std::int64_t> ids_;
  QLabel* summary_;
  QLineEdit* search_;
  Button* newButton_;
  QWidget* table_;
  VolumeTable* view_;
  VolumeTableModel* model_;
  VolumeFilter* filter_;
  QWidget* empty_;
  LoadFailure* failure_;
  QWidget* below_;
  QWidget* orphans_;
  QWidget* copies_;
  QVBoxLayout* cardHost_;
  VolumeSection* card_ = nullptr;
  bool selecting_ = false;
  bool syncing_ = false;        // a sync's changed rows are fitted once, at its end
  bool changedInSync_ = false;
};

}  // namespace vornvale
