// The "Time travel" section: one volume's past on the timeline, read-only
// views of any second, copies of a second prepared as new volumes, and the
// volume's latest restore points.
#pragma once

#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

#include "desktop/macos/core/FormVolume.hpp"
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/timetravel/Timeline.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class TimeTravelView : public QWidget {
  Q_OBJECT
 public:
  explicit TimeTravelView(AppState& st, QWidget* parent = nullptr);

  // The shown volume: the one chosen here, else the app's selection, else
  // (when none was shown yet) the first volume; none without volumes, and
  // none once the shown volume has left the list: the screen then says so
  // and shows no other until the user picks one.
  std::optional<Json> volume() const;
  std::int64_t volumeId() const;
  // Reloads the points, views and copies of the shown volume; `done` runs
  // once all three answers were handled.
  void load(std::function<void()> done = {});

  // The actions; each `done` runs when its reload has ended (or at once when
  // nothing was sent).
  void openView(const QString& timestamp, const std::optional<QString>& name, std::function<void()> done = {});
  void newVolume(const QString& timestamp, std::function<void()> done = {});
  void promote(const Json& recovery, std::function<void()> done = {});
  void discard(const Json& recovery, std::function<void()> done = {});
  void mountView(const QString& view, std::function<void()> done = {});
  void releaseView(const QString& view, std::function<void()> done = {});
  void showInFinder(const QString& mountpoint);

  // The digits of a timestamp, the first 12: 2025-03-01T08:15:42Z → 202503010815.
  static QString shortName(const QString& timestamp);
  // The moment as sent to the agent: UTC, whole seconds, ending in Z.
  static QString isoText(const QDateTime& at);
  // The seconds of the volume's own life that can be opened: from when it was
  // created (else its oldest restore point; unbounded when neither is known)
  // up to now.
  static std::pair<std::optional<QDateTime>, QDateTime> momentRange(const Json& volume, const JsonList& points,
                                                                    const QDateTime& now);
  QPushButton* openButton() const { return openButton_; }

  void setAt(const QDateTime& at);
  void chooseVolume(std::int64_t id);
  const QDateTime& at() const { return at_; }
  const JsonList& points() const { return points_; }
  const JsonList& views() const { return views_; }
  const JsonList& recoveries() const { return recoveries_; }
  QComboBox* picker() const { return picker_; }
  Timeline* timeline() const { return timeline_; }
  QWidget* body() const { return body_; }

 private:
  void redraw();
  void redrawMoment();
  void fillPicker();
  void volumesChanged();
  // Takes the volume to show from the choices, never in place of one gone.
  void follow();
  void onNavigate(const QVariant& object);
  // A view's action is done: the app's state refreshed, then this screen
  // reloaded (or, when it is gone, only `done`).
  void refreshThenReload(std::function<void()> done);
  // A copy of the shown volume, looked for after a dialog in the list as it is then.
  Chosen chooseCopy(const Json& recovery);

  AppState& st_;
  std::optional<std::int64_t> volumeID_;
  FormVolume volume_;
  QDateTime at_;
  JsonList points_;
  JsonList views_;
  JsonList recoveries_;
  std::optional<QString> viewsError_;
  std::optional<QString> recoveriesError_;
  std::optional<QString> pointsError_;
  std::int64_t shownId_ = -1;

  QComboBox* picker_;
  QWidget* body_;
  QLabel* moment_ = nullptr;
  QLabel* asWas_ = nullptr;
  Timeline* timeline_ = nullptr;
  QDateTimeEdit* field_ = nullptr;
  QPushButton* openButton_ = nullptr;
  QPushButton* freshButton_ = nullptr;
};

}  // namespace vornvale
