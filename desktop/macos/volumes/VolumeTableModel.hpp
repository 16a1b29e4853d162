// The volume list as a table model: one row per volume of AppState, in the
// order the state lists them, with the texts, colours, fonts, tooltips and
// sort keys of its seven columns; and the search filter over it.
//
// sync() brings the rows up to the state: the rows of volumes that left go
// (rowsRemoved), those of new volumes come in their place (rowsInserted),
// and of the others only those whose cells changed report it (dataChanged),
// so a view keeps its selection, scroll position and sort across refreshes;
// only a list whose volumes changed their order resets the model.
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>

#include <cstdint>
#include <vector>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class VolumeTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { name, size, used, share, appliance, encryption, offsite, columnCount_ };
  enum Role {
    IdRole = Qt::UserRole + 1,  // the volume's id (every column)
    SortRole,                   // what a click on the column title sorts by
    ColorRole,                  // the text's palette colour, as an Rgb triple packed in an int
  };

  explicit VolumeTableModel(AppState& st, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // "Name", "Size", "Used", "Share", "Appliance", "Encryption", "Offsite".
  static QString title(int column);
  // Brings the rows up to the state (see above).
  void sync();
  // The row of a volume, or -1.
  int rowOf(std::int64_t id) const;
  std::int64_t idAt(int row) const;

 private:
  struct Row {
    std::int64_t id = 0;
    QString text[columnCount_];
    QString usedTip;
    std::int64_t sizeBytes = 0, usedBytes = 0;
    Rgb applianceColor{}, offsiteColor{};
    bool operator==(const Row&) const = default;
  };
  Row rowFor(const Json& volume) const;

  AppState& st_;
  std::vector<Row> rows_;
};

// The search of the list: the names that contain the text as typed
// (case-insensitive, not trimmed); sorts by the model's SortRole.
class VolumeFilter : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  explicit VolumeFilter(QObject* parent = nullptr);
  void setSearch(const QString& text);
  const QString& search() const { return search_; }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override;

 private:
  QString search_;
};

}  // namespace vornvale
