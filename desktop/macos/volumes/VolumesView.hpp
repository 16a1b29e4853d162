// The "Volumes" section: a heading that counts the volumes, a search field,
// "+ New volume", the table of volumes and, below it, the card of the
// selected volume. It makes no agent call; it writes only the selection and
// the request for the new-volume sheet.
#pragma once

#include <QScrollArea>

#include <cstdint>
#include <vector>

#include "desktop/macos/Model.hpp"
#include "desktop/macos/Theme.hpp"

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace vornvale {

class VolumeSection;
class VolumeTableRow;

class VolumesView : public QScrollArea {
  Q_OBJECT
 public:
  explicit VolumesView(AppState& st, QWidget* parent = nullptr);

  // The filtered records the table shows.
  JsonList shown() const;
  // Keeps the selection naming a listed volume.
  void pickFirst();

  QLabel* summary() const { return summary_; }
  QLineEdit* search() const { return search_; }
  QWidget* table() const { return table_; }
  QWidget* emptyCard() const { return empty_; }
  // Why the list could not be loaded, with "Try again"; hidden after a load.
  LoadFailure* loadFailure() const { return failure_; }
  // The table's volume rows, in order; each row's cells are its children.
  const std::vector<QWidget*>& rows() const { return rowWidgets_; }
  VolumeSection* card() const { return card_; }
  // The cards of appliances without a volume and of ready copies, shown
  // while the state lists such items.
  QWidget* orphansCard() const { return orphans_; }
  QWidget* copiesCard() const { return copies_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void redraw();
  void rebuildRows();
  void fitColumns();
  void updateCard();

  AppState& st_;
  std::vector<std::int64_t> ids_;
  QLabel* summary_;
  QLineEdit* search_;
  QWidget* table_;
  QVBoxLayout* tableRows_;
  std::vector<VolumeTableRow*> rows_;
  std::vector<QWidget*> rowWidgets_;  // the same rows, as widgets
  VolumeTableRow* titleRow_;
  QWidget* empty_;
  LoadFailure* failure_;
  QWidget* below_;
  QWidget* orphans_;
  QWidget* copies_;
  QVBoxLayout* cardHost_;
  VolumeSection* card_ = nullptr;
};

}  // namespace vornvale
