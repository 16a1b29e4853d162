// What the volume card's three setting rows (upload compression, upload
// timing, space reclaim) share. The card hands each row its inputs on every
// redraw; a row loads its setting once per saved setting and keeps its own
// state.
//
// A row that is handed another volume forgets what it showed for the last
// one, and a reply that comes back for a volume the row no longer shows is
// dropped, so one volume's settings are never shown for, or saved to,
// another.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/volumes/SettingCompare.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Lenient.hpp"

class QLabel;

namespace vornvale {

// What the three setting rows share: the volume shown, the setting as last
// read or saved (`details`, and `kept`, its members as the card draws them:
// as the service last gave them, or as this app saved them until a reading
// gives them back), the note under the row, and how a setting is read and
// saved for that volume.
class SettingRow : public Panel {
 public:
  const Json& details() const { return details_; }
  const Json& kept() const { return memory_.shown(); }
  // The setting the row reads and saves.
  const DrawnSetting& setting() const { return setting_; }
  const std::optional<QString>& note() const { return note_; }

 protected:
  SettingRow(AppState& st, const DrawnSetting& setting, QWidget* parent);
  // Ends a row's construction: the note goes last, and the row follows busy.
  void finish();
  virtual void redraw() = 0;
  // Takes the volume to show; true when it is another one (what was shown
  // for the last one is forgotten).
  bool take(std::int64_t id, const Json& volume);
  // True once per saved setting, as told by its key.
  bool unread(const QString& key);
  // Reads the setting; for the volume still shown the reply becomes
  // `details` and the row redraws. The controls take the setting only where
  // the reading draws it otherwise than before (a reading of the same
  // setting leaves the user's choice alone): `loaded` on the first reading
  // of a volume, `took` on a later one. While a save is not given back
  // (saving), a reply that leaves the setting out keeps it drawn as saved,
  // one that gives another setting is drawn with a note saying so, and the
  // row reads again every kConfirmEvery seconds until a reading gives the
  // save (the note goes) or the last of kConfirmReads readings has come
  // (what the service gave stands, and the note with it).
  void read(std::function<void()> loaded = {});
  // A save's setting that no reply or reading has given back yet.
  bool saving() const { return memory_.waiting(); }
  // One action: busy, the call, the error's message as the notice on
  // failure. On success `notice` (when not empty), busy cleared, then, for
  // the volume still shown, `done` with the reply and a redraw; last a full
  // refresh when `refresh`. A save of the setting (`saves`) always reads it
  // again first and sends only while it is the one last read or the one
  // this app last saved and the service gave back (chooseSetting);
  // otherwise, or when that reading fails, nothing is sent, and over another
  // client's change the row takes the setting as it is now (`took`) and
  // redraws. While the last save is not given back, none goes: the user is
  // told why. Once saved, `done` gets the reply with the members it leaves
  // out as saved.
  void act(const Action& action, const char* method, const Json& params, double timeout, const QString& notice,
           std::function<void(const Json& reply)> done, bool refresh = true, bool saves = false);
  // The row's controls take the setting as `details` now gives it.
  virtual void took() {}

  AppState& st_;
  std::int64_t id_ = 0;
  Json volume_ = Json::object();
  QString loadedKey_;
  Json details_ = Json::object();
  std::optional<QString> note_;

 private:
  const DrawnSetting& setting_;
  SettingMemory memory_;
  // The readings taken for a save not given back (one at a time).
  void followSave();
  bool reading_ = false;          // a reading runs
  bool mismatchNoted_ = false;    // the note says a reading is not the save
  SaveReadings readings_;
  QLabel* noteLabel_ = nullptr;
};

}  // namespace vornvale
