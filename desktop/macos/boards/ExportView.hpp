// The "Get a copy of my data" section: order a full copy of a volume as a
// download link or on shipped media, and the latest copy of each volume.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/macos/core/FormVolume.hpp"
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/boards/ExportVolumes.hpp"
#include "desktop/macos/boards/RecentCopies.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class ExportView : public QWidget {
  Q_OBJECT
 public:
  explicit ExportView(AppState& st, QWidget* parent = nullptr);

  void loadOptions(std::function<void()> done = {});
  void load(std::function<void()> done = {});
  void request(std::function<void()> done = {});
  void remove(std::int64_t id, std::function<void()> done = {});
  void select(std::int64_t id);
  void setDelivery(const QString& d);
  void setRegion(const QString& r);
  void setMedium(const QString& m) {
    medium_ = m;
    redrawOrder();
  }
  void setAddress(const QString& a);

  // The first volume not in the customer's own store.
  static std::optional<std::int64_t> defaultSelection(const JsonList& volumes);
  // The Download choice's subtitle from a retrieval record; empty when the
  // record is missing or empty.
  static QString retrievalText(const Json& retrieval);
  static QString optionName(const Json& option);
  static QString optionBreakdown(const Json& option);
  static bool copyVisible(const Json& copy);
  static QString copyTitle(const Json& copy);
  static QString copyStatus(const Json& copy);
  bool canOrder() const;
  // The commands the recent-copies card shows for a downloaded copy, each
  // with what it does: (command line, comment).
  static std::vector<std::pair<QString, QString>> copyCommands();

  // Why the last load of some volume's copy failed; absent after one that
  // succeeded.
  const std::optional<QString>& copiesError() const { return copiesError_; }

  // The chosen volume's id; it stays chosen when it leaves the list (the
  // order is then disabled and says so) until another is picked.
  const std::optional<std::int64_t>& selected() const { return volume_.id(); }
  // The chosen volume as listed now; nothing once it has left.
  std::optional<Json> volume() const { return volume_.in(st_.volumes()); }
  const QString& delivery() const { return delivery_; }
  const QString& medium() const { return medium_; }
  const QString& retrieval() const { return retrieval_; }
  const JsonList& options() const { return options_; }
  const std::map<std::int64_t, Json>& exports() const { return exports_; }
  Button* orderButton() const { return order_; }
  QWidget* copiesCard() const { return copies_; }
  // The recent copies: one row per visible copy, drawn by the list.
  RecentCopiesList* copiesList() const { return copiesList_; }
  RecentCopiesModel* copiesRows() const { return copiesRows_; }
  // The volume list: one row per volume, picked with a click.
  ExportVolumeList* volumeList() const { return list_; }
  ExportVolumesModel* volumeRows() const { return rows_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  // The volume card: its rows brought up to the state in place, the mark on
  // the chosen one, the notice of a list that could not be loaded.
  void redrawVolumes();
  // The order card, built anew (a few dozen widgets).
  void redrawOrder();
  // The recent-copies card: its rows brought up to the copies in place,
  // "None yet." or why they could not be loaded.
  void redrawCopies();
  void buildCopiesCard();
  void volumesChanged();
  void fitList();

  AppState& st_;
  FormVolume volume_;
  QString delivery_ = QStringLiteral("link");
  QString region_ = QStringLiteral("US");
  QString medium_;
  QString address_;
  JsonList options_;
  QString retrieval_;
  std::map<std::int64_t, Json> exports_;
  std::vector<std::int64_t> ids_;
  std::optional<QString> optionsError_;
  std::optional<QString> copiesError_;

  Card* volumes_;
  LoadFailure* volumesFailure_;
  ExportVolumesModel* rows_;
  ExportVolumeList* list_;
  // What the order card shows of the chosen volume, as it last drew it.
  std::optional<Json> orderShows_;
  Card* orderCard_;
  Card* copies_;
  RecentCopiesModel* copiesRows_;
  RecentCopiesList* copiesList_;
  LoadFailure* copiesFailure_;
  QLabel* noCopies_;
  Button* order_ = nullptr;
};

}  // namespace vornvale
