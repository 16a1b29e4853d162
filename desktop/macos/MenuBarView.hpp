// The menu-bar panel: protection status, capacity, one row per volume, and
// the time-travel, new-volume, open and quit actions.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/components/Bar.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/Shapes.hpp"
#include "desktop/macos/core/Lenient.hpp"

class QAbstractButton;
class QScrollArea;
class QVBoxLayout;

namespace vornvale {

class MenuBarView : public QWidget {
  Q_OBJECT
 public:
  // What the panel's buttons do outside the state.
  struct Actions {
    std::function<void(const QString& path)> openFolder;  // a mounted volume's folder
    std::function<void()> activate;                       // bring the app forward
    std::function<void()> openMain;                       // show the main window
    std::function<void()> quit;
  };

  explicit MenuBarView(AppState& st, Actions actions = {}, QWidget* parent = nullptr);

  // "Engine stopped", "Protected · all data uploaded" or "Uploading…"; "as of
  // 11:02 — couldn't refresh <what>: <why>" (AppState::volumesStaleNote)
  // while what it would say is older than a failed refresh.
  static QString statusText(const AppState& st);
  // "SMB · mounted · 10 GB".
  static QString detailLine(const AppState& st, const Json& volume);

  QLabel* statusLabel() const { return status_; }
  QLabel* noticeLabel() const { return notice_; }
  Dot* statusDot() const { return statusDot_; }
  QLabel* capacityLabel() const { return capacity_; }
  Bar* capacityBar() const { return bar_; }
  QLabel* footerLabel() const { return footer_; }
  Dot* footerDot() const { return footerDot_; }
  // The rows as they stand now (built first if the panel, hidden, put it off).
  const std::vector<QAbstractButton*>& volumeRows() const;
  Button* timeTravelButton() const { return timeTravel_; }
  Button* newVolumeButton() const { return newVolume_; }
  Button* openButton() const { return open_; }
  QPushButton* quitButton() const { return quit_; }

  // Exactly 380 wide; as tall as its content, the whole volume list included.
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void refreshAll();
  // While hidden the panel only notes that its rows are out of date and
  // builds them when it is shown (or asked): a hidden panel costs nothing
  // however often a thousand volumes change.
  void rowsChanged();
  void ensureRows() const;
  void rebuildRows();

  AppState& st_;
  Actions actions_;
  Dot* statusDot_;
  QLabel* notice_ = nullptr;
  ElidedLabel* status_;
  ElidedLabel* plan_;
  ElidedLabel* capacity_;
  Bar* bar_;
  QScrollArea* list_;
  QVBoxLayout* rowsLayout_;
  std::vector<QAbstractButton*> rows_;
  bool rowsStale_ = false;
  Button* timeTravel_;
  Button* newVolume_;
  Button* open_;
  Dot* footerDot_;
  ElidedLabel* footer_;
  ElidedLabel* versionLabel_;
  QPushButton* quit_;
};

}  // namespace vornvale
