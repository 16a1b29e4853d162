// The copies screen's recent copies: one row per visible copy record (its
// latest, per volume, by volume id), drawn by a delegate in a list view of
// its own that scrolls, so that hundreds of copies cost records rather than
// thousands of widgets.
//
// A row: the title (whole: it wraps anywhere), the status line (in the
// danger colour when the copy has an error), the retrieval and key notes,
// the tracking number; then "Open download" for an https link that is safe
// to open, and "Remove". Each row's "Remove" is a control of its own for
// the one-request rule (Target.hpp): it is drawn faded and takes no click
// while its removal waits for its answer.
//
// sync() brings the rows up to the copies as the volume list does
// (RowSync.hpp): only a list in another order resets the model.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QListView>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class RecentCopiesModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    IdRole = Qt::UserRole + 1,  // the volume's id
    StatusRole,                 // the status line
    FailedRole,                 // the copy has an error
    NotesRole,                  // the retrieval and key notes present (a QStringList)
    TrackingRole,               // "Tracking <number>", or empty
    LinkRole,                   // the link "Open download" opens, or empty
    RemovableRole,              // "Remove" takes a click (no removal waits)
  };

  explicit RecentCopiesModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  // DisplayRole and ToolTipRole: the title; then the roles above.
  QVariant data(const QModelIndex& index, int role) const override;

  // Brings the rows up to the visible records of `copies` (by volume id).
  void sync(const std::map<std::int64_t, Json>& copies);
  int rowOf(std::int64_t id) const;
  // The row's "Remove", as the control the one-request rule disables.
  QObject* removeControl(std::int64_t id);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Row {
    std::int64_t id = 0;
    QString title, status, tracking, link;
    QStringList notes;
    bool failed = false;
    bool operator==(const Row&) const = default;
  };
  static Row rowFor(std::int64_t id, const Json& copy);

  std::vector<Row> rows_;
  std::map<std::int64_t, QObject*> controls_;
};

class RecentCopiesList : public QListView {
  Q_OBJECT
 public:
  static constexpr int kGap = 10;  // between rows

  explicit RecentCopiesList(QWidget* parent = nullptr);

  void onRemove(std::function<void(std::int64_t)> remove) { remove_ = std::move(remove); }
  void onOpen(std::function<void(const QString&)> open) { open_ = std::move(open); }
  // Heights as long as every row, up to `most` pixels; past that the list
  // scrolls in its own area.
  void fitHeight(int most);
  int rowHeight(const QModelIndex& index) const;
  // Where a row's buttons are drawn (empty when it has none), in the
  // viewport's coordinates for the row at `rowRect`.
  struct Buttons {
    QRect open, remove;
  };
  Buttons buttons(const QModelIndex& index, const QRect& rowRect) const;
  // The labels of the row's buttons, as drawn.
  QStringList labels(const QModelIndex& index) const;
  // Presses the row's button at `pos` (viewport coordinates) as a click
  // would; false when there is none there, or it takes no click.
  bool press(const QPoint& pos);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;

 private:
  friend class RecentCopyDelegate;
  int textWidth() const;
  mutable QHash<QString, int> heights_;
  mutable int heightsWidth_ = -1;
  int most_ = 0;
  std::function<void(std::int64_t)> remove_;
  std::function<void(const QString&)> open_;
};

}  // namespace vornvale
