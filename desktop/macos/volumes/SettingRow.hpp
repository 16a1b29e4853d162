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

#include "cli/internal/text/compare.hpp"
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Lenient.hpp"

class QLabel;

namespace vornvale {

// One member of a setting, compared as the change table compares an answer
// with what was asked (vorn::text::sameValue): an algorithm without case, a
// number as a number, a portal by its host and port.
struct SettingMember {
  const char* key;
  vorn::text::Compare as;
  // The member's value in a reply that carries it (a flag as the JSON
  // Boolean it spells); absent: the value itself.
  std::function<Json(const Json& reply)> value = {};
  // Whether it counts within the setting kept (a level not when compression
  // is off); absent: always.
  std::function<bool(const Json& kept)> counts = {};
  // A portal's port given as a member apart, compared with the portal.
  const char* port = nullptr;
  // False for a member the card neither shows as its own nor saves (the
  // service's default flag): read for the label only, never compared.
  bool compared = true;
};

// A setting of a card, which a save depends on: read with `read` (a method
// taking the volume's id), made of `members`, told as `what` ("its upload
// compression") with its value as `label` writes it from the members.
struct DrawnSetting {
  const char* read;
  QString what;
  std::function<QString(const Json& setting)> label;
  std::vector<SettingMember> members;
  // The members a save's parameters set; absent: the members the parameters
  // hold, under the same keys.
  std::function<Json(const Json& params)> asked = {};
};

// The setting as a reading gives it: each member (null when left out), the
// separate port with it. Empty for an empty reading.
Json settingIn(const DrawnSetting& setting, const Json& details);
// The setting a save confirmed: each member as the reply gives it, else as
// the parameters set it; a member neither gives is not known (left out).
Json settingSaved(const DrawnSetting& setting, const Json& params, const Json& reply);
// Whether `now` (settingIn of a reading) is the setting `kept`: each member
// kept compared with its own comparison; one that either reading left out
// (null, or not kept at all) is not compared: it claims no change. Members
// that differ while the label reads the same on both sides are no change
// either: the user sees none.
bool sameSetting(const DrawnSetting& setting, const Json& kept, const Json& now);
// A save's reply as shown: with the setting as `kept` (the members it
// leaves out as saved, a flag as the Boolean it spells).
Json shownAfterSave(const Json& reply, const Json& kept);
// Whether `now` (settingIn of a reading or a reply) gives any compared
// member that the setting `saved` sets: until one does, a save's setting
// stays drawn as saved.
bool givesSetting(const DrawnSetting& setting, const Json& saved, const Json& now);
// What a reading that gives the setting as `now`, not as `saved`, says:
// "The service gives zstd 3, not the deflate 3 saved."
QString notAsSaved(const DrawnSetting& setting, const Json& now, const Json& saved);

// The volume `volume` as chosen with its setting as last read or confirmed
// by a save (`kept`): right before sending, the setting is read again into
// `now`, and the save goes only while it still is the one kept. Otherwise
// nothing is sent and the user is told what it is now. A setting never read
// (empty) is not checked.
Chosen chooseSetting(AppState& st, const Json& volume, const Json& kept, const DrawnSetting& setting,
                     std::shared_ptr<std::optional<Json>> now);

// What the three setting rows share: the volume shown, the setting as last
// read or saved (`details`, and `kept`, its members as the service last
// gave or confirmed them), the note under the row, and how a setting is
// read and saved for that volume.
class SettingRow : public Panel {
 public:
  const Json& details() const { return details_; }
  const Json& kept() const { return kept_; }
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
  // True once per saved setting, as told by its key; and, one reading at a
  // time, while a save the service has not given back since (saving) waits
  // for a reading that gives it.
  bool unread(const QString& key);
  // Reads the setting; for the volume still shown the reply becomes
  // `details` and the setting kept, then `loaded` runs and the row redraws.
  // While saving, a reply that leaves the setting out keeps it drawn as
  // saved; one that gives it ends the wait, and where it is not the one
  // saved the note says what the service holds and the controls take it.
  void read(std::function<void()> loaded = {});
  // A save's setting that no reply or reading has given back yet.
  bool saving() const { return !saved_.empty(); }
  // One action: busy, the call, the error's message as the notice on
  // failure. On success `notice` (when not empty), busy cleared, then, for
  // the volume still shown, `done` with the reply and a redraw; last a full
  // refresh when `refresh`. A save of the setting (`saves`) reads it again
  // first and sends only while it is the one kept; otherwise the row takes
  // the setting as it is now (`took`) and redraws. Once saved, the setting
  // kept is the one the save confirmed, and `done` gets the reply with the
  // members it leaves out as saved.
  void act(const Action& action, const char* method, const Json& params, double timeout, const QString& notice,
           std::function<void(const Json& reply)> done, bool refresh = true, bool saves = false);
  // A save found the setting changed: the row's controls take it as it is now.
  virtual void took() {}

  AppState& st_;
  std::int64_t id_ = 0;
  Json volume_ = Json::object();
  QString loadedKey_;
  Json details_ = Json::object();
  std::optional<QString> note_;

 private:
  const DrawnSetting& setting_;
  Json kept_ = Json::object();
  Json saved_ = Json::object();  // the setting of a save whose reply left it out
  bool reading_ = false;         // a reading runs
  QLabel* noteLabel_ = nullptr;
};

}  // namespace vornvale
