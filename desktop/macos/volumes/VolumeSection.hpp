// The card of the selected volume: its name and state, the actions that
// start, mount, unmount, resize, delete and open it in time travel, its
// figures, its settings rows, how it is served, its folder and its key.
//
// The volume list keeps one card and hands it the selected record on every
// redraw; the rows below keep their own state across such redraws.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/Pill.hpp"
#include "desktop/macos/components/StatCell.hpp"
#include "desktop/macos/core/Lenient.hpp"

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace vornvale {

class ElidedLabel;
class WritebackLine;
class DedupLine;
class CompressionRow;
class WritebackRow;
class ReclaimRow;
class IscsiCard;

class VolumeSection : public Card {
  Q_OBJECT
 public:
  VolumeSection(AppState& st, Json volume, QWidget* parent = nullptr);

  // The record to show; a new id starts the restore-point loader again.
  void setVolume(Json volume);
  const Json& volume() const { return volume_; }
  std::int64_t id() const;
  QString name() const;

  // The actions, as the buttons run them.
  void start();
  void mount();
  void unmount();
  void showInFinder();
  using QWidget::resize;
  void resize();
  void timeTravel();
  void copyFolder();
  void reveal();
  void copyKey();
  void remove();

  // What the card shows, for tests and screenshots.
  // The volume's name, whole: it wraps, never cut.
  QLabel* title() const { return title_; }
  Pill* offsitePill() const { return offsite_; }
  Button* mountButton() const { return mountButton_; }
  Button* unmountButton() const { return unmountButton_; }
  StatCell* figure(int i) const { return figures_[i]; }
  QLabel* servingNote() const { return note_; }
  ElidedLabel* folderLine() const { return folder_; }
  QWidget* keyLine() const { return keyBox_; }
  QLabel* keyBody() const { return keyBody_; }
  WritebackLine* writebackLine() const { return wbLine_; }

 private:
  void redraw();
  void loadPoints();

  AppState& st_;
  Json volume_;
  std::int64_t pointsFor_ = 0;
  std::int64_t points_ = 0;
  QString oldest_;

  QLabel* title_;
  Pill* offsite_;
  Pill* appliance_;
  Button* startButton_;
  Button* mountButton_;
  Button* finderButton_;
  Button* unmountButton_;
  StatCell* figures_[4];
  WritebackLine* wbLine_;
  DedupLine* dedup_;
  CompressionRow* compression_;
  WritebackRow* wbRow_;
  ReclaimRow* reclaim_;
  QVBoxLayout* presentation_;
  IscsiCard* iscsi_ = nullptr;
  QLabel* note_;
  ElidedLabel* folder_;
  QWidget* keyBox_;
  QLabel* keyTitle_;
  QLabel* keyBody_;
  Button* revealButton_;
  Button* copyKeyButton_;
};

}  // namespace vornvale
