// Brings a list model's rows to a new list in place, so that a view keeps
// its scroll position, selection and the widgets it made: rows whose id left
// go and rows of new ids come in where the list has them (each run at
// once), and the rows that stayed but changed are told as changed. Anything
// else (a reordered list, an id listed twice) starts the model anew.
//
// Row needs an `id` member and ==. The model hands in its protected
// begin/end calls, since only it may make them:
//
//   syncRows(rows_, std::move(want), RowSyncHooks{
//       [this] { beginResetModel(); }, [this] { endResetModel(); },
//       [this](int f, int l) { beginRemoveRows({}, f, l); }, [this] { endRemoveRows(); },
//       [this](int f, int l) { beginInsertRows({}, f, l); }, [this] { endInsertRows(); },
//       [this](int f, int l) { emit dataChanged(index(f), index(l)); }});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vornvale {

struct RowSyncHooks {
  std::function<void()> beginReset, endReset;
  std::function<void(int, int)> beginRemove;
  std::function<void()> endRemove;
  std::function<void(int, int)> beginInsert;
  std::function<void()> endInsert;
  std::function<void(int, int)> changed;
};

template <class Row>
void syncRows(std::vector<Row>& rows, std::vector<Row> want, const RowSyncHooks& h) {
  std::unordered_set<std::int64_t> wanted, had;
  for (const Row& r : want) wanted.insert(r.id);
  for (const Row& r : rows) had.insert(r.id);
  // The ids that stay keep their order: rows leave and come in place.
  bool inPlace = wanted.size() == want.size() && had.size() == rows.size();
  for (std::size_t i = 0, j = 0; inPlace && i < rows.size(); ++i) {
    if (!wanted.contains(rows[i].id)) continue;
    while (j < want.size() && !had.contains(want[j].id)) ++j;
    inPlace = j < want.size() && want[j].id == rows[i].id;
    ++j;
  }
  if (!inPlace) {
    h.beginReset();
    rows = std::move(want);
    h.endReset();
    return;
  }
  // Rows whose id left go, each run at once, from the bottom up.
  for (std::size_t i = rows.size(); i > 0;) {
    if (wanted.contains(rows[i - 1].id)) {
      --i;
      continue;
    }
    const std::size_t last = i - 1;
    while (i > 0 && !wanted.contains(rows[i - 1].id)) --i;
    h.beginRemove(static_cast<int>(i), static_cast<int>(last));
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i), rows.begin() + static_cast<std::ptrdiff_t>(last + 1));
    h.endRemove();
  }
  // New ids come in where the list has them, each run at once.
  for (std::size_t i = 0; i < want.size();) {
    if (had.contains(want[i].id)) {
      ++i;
      continue;
    }
    const std::size_t first = i;
    while (i < want.size() && !had.contains(want[i].id)) ++i;
    h.beginInsert(static_cast<int>(first), static_cast<int>(i - 1));
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(first),
                std::make_move_iterator(want.begin() + static_cast<std::ptrdiff_t>(first)),
                std::make_move_iterator(want.begin() + static_cast<std::ptrdiff_t>(i)));
    h.endInsert();
  }
  // The rows of the ids that stayed: one change per run of changed rows.
  std::size_t i = 0;
  while (i < want.size()) {
    if (!had.contains(want[i].id) || want[i] == rows[i]) {
      ++i;
      continue;
    }
    const std::size_t first = i;
    while (i < want.size() && had.contains(want[i].id) && !(want[i] == rows[i])) {
      rows[i] = std::move(want[i]);
      ++i;
    }
    h.changed(static_cast<int>(first), static_cast<int>(i - 1));
  }
}

}  // namespace vornvale
