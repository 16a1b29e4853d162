/*
 * Turns the state's volumes into ready-made table rows, and sorts and searches them through a
 * proxy. Each row is computed once from the volume record and its status, and data() only reads
 * from it, so painting and sorting do no lookups in the state. The rows are a snapshot: a change
 * in the state shows only after sync(), which works out the new rows and tells the views what
 * changed. Row numbers here are the model's own and differ from those in a sorted or filtered
 * view.
 */
#include "desktop/macos/volumes/VolumeTableModel.hpp"

#include <iterator>
#include <unordered_set>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/RowSync.hpp"
#include "desktop/macos/volumes/VolumeRules.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

// Takes the figure from the usage section if it is above 0, else the file system figure from the
// sync section. A 0 counts as no answer and falls through.
std::int64_t usedBytes(const Json& status) {
  const std::int64_t used = num(asObject(vorn::text::findMember(status, "usage")), "used_bytes");
  if (used > 0) return used;
  return num(asObject(vorn::text::findMember(asObject(vorn::text::findMember(status, "sync")), "local")), "FS_USED_BYTES");
}

// One byte per channel with red on top: 1, 2, 3 becomes 0x010203.
int packed(Rgb c) { return (c.r << 16) | (c.g << 8) | c.b; }

}  // namespace

// Fills the rows without any insert signals, since no view can be attached yet.
VolumeTableModel::VolumeTableModel(AppState& st, QObject* parent) : QAbstractTableModel(parent), st_(st) {
  for (const Json& v : st_.volumes()) rows_.push_back(rowFor(v));
}

// The titles stand in the order of the Column values, which index them. Any other number gives an
// empty title.
QString VolumeTableModel::title(int column) {
  static const QString titles[] = {QStringLiteral("Name"),      QStringLiteral("Size"),      QStringLiteral("Used"),
                                   QStringLiteral("Share"),     QStringLiteral("Appliance"), QStringLiteral("Encryption"),
                                   QStringLiteral("Offsite")};
  return column >= 0 && column < columnCount_ ? titles[column] : QString();
}

// Computes everything the table shows or sorts by for one volume. Size and used space are kept
// both as text for display and as bytes for sorting.
VolumeTableModel::Row VolumeTableModel::rowFor(const Json& v) const {
  Row r;
  r.id = idOf(v, "id");
  // The status as the state holds it, not a copy of it per row.
  static const Json none = Json::object();
  const auto found = st_.statuses().find(r.id);
  // A status that is missing or not an object is replaced by the shared empty one, so the
  // reference always has something to point at. It is used only within this call, because the
  // state may replace its statuses later.
  const Json& status = found != st_.statuses().end() && found->second.is_object() ? found->second : none;
  r.text[name] = str(v, "name");
  r.sizeBytes = num(v, "size_bytes");
  r.text[size] = gb(numReal(v, "size_bytes"));
  const Cell usedText = usedCell(status);
  r.text[used] = usedText.text;
  r.usedTip = usedText.tooltip;
  r.usedBytes = std::max<std::int64_t>(0, usedBytes(status));
  r.text[share] = shareCell(st_, v);
  const ApplianceLabel app = st_.applianceState(v);
  r.text[appliance] = app.text;
  r.applianceColor = app.color;
  r.text[encryption] = encryptionCell(st_, v);
  const Label off = st_.offsiteState(v);
  r.text[offsite] = off.text;
  r.offsiteColor = off.color;
  return r;
}

// A valid parent has no children: the table is flat, and Qt expects 0 there.
int VolumeTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int VolumeTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columnCount_; }

QVariant VolumeTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount_) return {};
  const Row& r = rows_[static_cast<std::size_t>(index.row())];
  const int c = index.column();
  switch (role) {
    case Qt::DisplayRole:
      return displayText(r.text[c]);
    case Qt::ToolTipRole:
      // The whole text of a cell that may be cut; the Used column's note.
      if (c == used) return r.usedTip.isEmpty() ? QVariant() : QVariant(r.usedTip);
      return r.text[c].isEmpty() ? QVariant() : QVariant(displayText(r.text[c]));
    case Qt::FontRole:
      if (c == name) return themeFont(14, QFont::DemiBold);
      return themeFont(13, c == offsite ? QFont::DemiBold : QFont::Normal);
    case Qt::ForegroundRole:
    case ColorRole: {
      const Rgb color = c == name ? Theme::heading : c == appliance ? r.applianceColor : c == offsite ? r.offsiteColor : Theme::text;
      // The same colour in two forms: a QColor for painting and a packed number for callers that
      // ask for ColorRole.
      return role == ColorRole ? QVariant(packed(color)) : QVariant(qcolor(color));
    }
    case IdRole:
      return QVariant::fromValue<qlonglong>(r.id);
    case SortRole:
      // Bytes and not the shown text, since as text "10 GB" would come before "9 GB".
      if (c == size) return QVariant::fromValue<qlonglong>(r.sizeBytes);
      if (c == used) return QVariant::fromValue<qlonglong>(r.usedBytes);
      return r.text[c];
    case Qt::TextAlignmentRole:
      return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    default:
      return {};
  }
}

QVariant VolumeTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::DisplayRole) return title(section);
  if (role == Qt::FontRole) return themeFont(12, QFont::DemiBold);
  if (role == Qt::ForegroundRole) return qcolor(Theme::text);
  if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

// Builds the wanted rows in full and lets syncRows() bring the present ones in line with them. The
// hooks pass its steps on as Qt model signals, so selection and scroll position can survive
// wherever no full reset is needed.
void VolumeTableModel::sync() {
  const JsonList& volumes = st_.volumes();
  std::vector<Row> want;
  want.reserve(volumes.size());
  for (const Json& v : volumes) want.push_back(rowFor(v));
  syncRows(rows_, std::move(want),
           RowSyncHooks{[this] { beginResetModel(); }, [this] { endResetModel(); },
                        [this](int f, int l) { beginRemoveRows({}, f, l); }, [this] { endRemoveRows(); },
                        [this](int f, int l) { beginInsertRows({}, f, l); }, [this] { endInsertRows(); },
                        [this](int f, int l) { emit dataChanged(index(f, 0), index(l, columnCount_ - 1)); }});
}

// Searches from the top and gives -1 for an unknown id. The result is a row of this model, so a
// view behind the filter has to map it first.
int VolumeTableModel::rowOf(std::int64_t id) const {
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == id) return static_cast<int>(i);
  return -1;
}

// Gives 0 for a row outside the table, so 0 must not be taken for a volume.
std::int64_t VolumeTableModel::idAt(int row) const {
  return row >= 0 && row < rowCount() ? rows_[static_cast<std::size_t>(row)].id : 0;
}

VolumeFilter::VolumeFilter(QObject* parent) : QSortFilterProxyModel(parent) {
  setSortRole(VolumeTableModel::SortRole);
  setSortLocaleAware(true);
  setSortCaseSensitivity(Qt::CaseInsensitive);
  // Sorts and filters again by itself when sync() reports changed or new rows.
  setDynamicSortFilter(true);
}

void VolumeFilter::setSearch(const QString& text) {
  // The same text again changes nothing, so the filter pass over all rows is skipped.
  if (text == search_) return;
  search_ = text;
  invalidateRowsFilter();
}

// Looks only at the name as it is displayed, anywhere in it and without regard to case: "ack"
// finds "Backup". An empty search accepts every row.
bool VolumeFilter::filterAcceptsRow(int row, const QModelIndex& parent) const {
  if (search_.isEmpty()) return true;
  const QModelIndex i = sourceModel()->index(row, VolumeTableModel::name, parent);
  return i.data(Qt::DisplayRole).toString().contains(search_, Qt::CaseInsensitive);
}

}  // namespace vornvale
