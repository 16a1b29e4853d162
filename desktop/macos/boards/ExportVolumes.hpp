// The copies screen's volume list: one row per volume of AppState, in the
// order the state lists them, drawn by a delegate in a list view of its own
// that scrolls, so that a thousand volumes cost a thousand small records
// rather than thousands of widgets.
//
// A volume Vornvale holds picks with a click (the chosen one's mark filled);
// a volume in the customer's own object store says why it cannot be copied
// and takes no click. A name is shown whole where it wraps into its room,
// else cut in the middle with "…" (NameLabel's rule); the whole name is in
// the row's tooltip.
//
// sync() brings the rows up to the state as the volume table does: rows of
// volumes that left go, those of new volumes come in their place, and of the
// others only those whose texts changed report it; only a list in another
// order resets the model. The view keeps its scroll position throughout.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QListView>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class ExportVolumesModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    IdRole = Qt::UserRole + 1,  // the volume's id
    OwnStoreRole,               // in the customer's own object store: not copied, takes no click
    EncryptedRole,              // "· encrypted" is shown
    SizeRole,                   // the size as shown ("10.0 GB")
    ChosenRole,                 // the volume the order is for
  };

  explicit ExportVolumesModel(AppState& st, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  // DisplayRole and ToolTipRole: the name as shown; then the roles above.
  QVariant data(const QModelIndex& index, int role) const override;

  // Brings the rows up to the state (see above).
  void sync();
  // Marks the chosen volume (none: no row marked); only the rows whose mark
  // changes report it.
  void setChosen(std::optional<std::int64_t> id);
  // The row of a volume, or -1.
  int rowOf(std::int64_t id) const;

  // The text of a row in the customer's own store, after its name.
  static QString ownStoreText();

 private:
  struct Row {
    std::int64_t id = 0;
    QString name, size;
    bool ownStore = false, encrypted = false;
    bool operator==(const Row&) const = default;
  };
  static Row rowFor(const Json& volume);

  AppState& st_;
  std::vector<Row> rows_;
  std::optional<std::int64_t> chosen_;
};

class ExportVolumeList : public QListView {
  Q_OBJECT
 public:
  // The room between rows, and around a row's texts on its panel.
  static constexpr int kGap = 8;
  static constexpr int kPadX = 10, kPadY = 6;

  explicit ExportVolumeList(QWidget* parent = nullptr);

  // A click on a volume Vornvale holds: its id.
  void onPick(std::function<void(std::int64_t)> pick) { pick_ = std::move(pick); }
  // Heights as long as every row, up to `most` pixels; past that the list
  // scrolls in its own area.
  void fitHeight(int most);
  // A row's height at the list's width.
  int rowHeight(const QModelIndex& index) const;
  // Where a row's name is drawn, and what of it (the tests look at these).
  struct NameCell {
    QRect rect;
    QString text;
  };
  NameCell nameCell(const QModelIndex& index, const QRect& rowRect) const;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  friend class ExportVolumeDelegate;
  int textWidth() const;
  // Heights measured at textWidth(), per row's texts; emptied when it changes.
  mutable QHash<QString, int> heights_;
  mutable int heightsWidth_ = -1;
  int most_ = 0;
  std::function<void(std::int64_t)> pick_;
};

}  // namespace vornvale
