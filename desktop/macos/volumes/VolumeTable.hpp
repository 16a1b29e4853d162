// The volume list's table view: one line per volume, titles that sort on a
// click, arrow keys that move the selection, columns the user resizes and
// hides or shows from the titles' context menu, cells that end in "…" with
// the whole text in their tooltip, and a ring around the current row while
// the table has the keyboard focus.
//
// The columns fit the width the table gets: the name takes what the others
// leave (never less than a minimum; past it the table scrolls sideways in
// its own area). While the table is too narrow, the share and appliance
// texts end in "…" down to a floor, and then the least important columns
// the user has not asked for give way, whole: encryption first, then share,
// appliance and size.
#pragma once

#include <QHash>
#include <QTableView>

#include <array>
#include <optional>

#include "desktop/macos/volumes/VolumeTableModel.hpp"

class QMenu;

namespace vornvale {

class VolumeTable : public QTableView {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 38;
  static constexpr int kNameMin = 120;

  explicit VolumeTable(QWidget* parent = nullptr);

  // Fits the columns to the width and the content (see above).
  void fitColumns();
  // The user's choice for a column (Name is always shown): shown, hidden,
  // or none (it gives way when the table is narrow).
  void setColumnChoice(int column, std::optional<bool> shown);
  // The titles' context menu: one checkable entry per column but Name.
  QMenu* columnsMenu(QWidget* parent);
  // Header and rows, up to `rows` of them.
  int heightFor(int rows) const;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void measure();
  // Text widths already measured, per font: the cells of a thousand rows
  // repeat a few dozen texts, and shaping each again on every fit would
  // hold up the window.
  int textWidth(bool bold, const QString& text);
  QHash<QString, int> plainWidths_, boldWidths_;
  std::array<int, VolumeTableModel::columnCount_> natural_{};
  std::array<std::optional<bool>, VolumeTableModel::columnCount_> choice_{};
  std::array<int, VolumeTableModel::columnCount_> userWidth_{};
  bool fitting_ = false;
  bool measured_ = false;
};

}  // namespace vornvale
