// How a card's setting (upload compression, upload timing, space reclaim,
// the iSCSI portal and CHAP) is compared with the service's before a save:
// member by member, each by its value as the service gives it (whole
// seconds as numbers, 10 and 10.0 one number, words without case, a portal
// with its port), only the members the card shows and saves, never through
// the words the card draws it with. What the app knows of one volume's
// setting (the reading it showed, its own save not given back yet) and the
// check right before a save live here too, apart from the widgets.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cli/internal/text/compare.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Target.hpp"

namespace vornvale {

class AppState;
class Scheduler;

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
  // How a change of it is told: the member ("its upload timing's max age";
  // absent: the setting's `what`) and its value in the card's own unit
  // ("91 min"; absent: the setting's label).
  QString what = {};
  std::function<QString(const Json& setting)> show = {};
  // Its value in full, for when `show` reads the same on both sides
  // ("5460 s"); absent: the value as given, a portal with its port.
  std::function<QString(const Json& setting)> exact = {};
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
// compared with its own comparison, by value; one that either reading left
// out (null, or not kept at all) is not compared: it claims no change.
bool sameSetting(const DrawnSetting& setting, const Json& kept, const Json& now);
// A save's reply as shown: with the setting as `kept` (the members it
// leaves out as saved, a flag as the Boolean it spells).
Json shownAfterSave(const Json& reply, const Json& kept);
// Whether `now` (settingIn of a reading or a reply) gives any member that
// the setting `saved` sets: until one does, a save's setting
// stays drawn as saved.
bool givesSetting(const DrawnSetting& setting, const Json& saved, const Json& now);
// What a reading that gives the setting as `now`, not as `saved`, says:
// "The service gives zstd 3, not the deflate 3 saved."
QString notAsSaved(const DrawnSetting& setting, const Json& now, const Json& saved);

// Whether `a` and `b` (settingIn of readings) draw the same: every member
// by its value, and one that either leaves out only when both do. A reading
// that draws the setting as it is drawn already leaves the controls, and the
// user's choice in them, alone.
bool sameShown(const DrawnSetting& setting, const Json& a, const Json& b);

// While the app's own save is not given back (its reply left the setting
// out), the card reads the setting every kConfirmEvery seconds, kConfirmReads
// times at most: until a reading gives the save, or, once the last of them
// has come, what the readings gave stands.
inline constexpr double kConfirmEvery = 5;
inline constexpr int kConfirmReads = 12;

// The readings a card takes for its own save not given back, one at a time:
// the next kConfirmEvery seconds after the last one's answer (or the save's),
// kConfirmReads at most. Owned by the card (`context`), whose end ends them.
class SaveReadings {
 public:
  // A save not given back went: its readings start afresh.
  void start();
  // Another volume: nothing more is read for the last one's save.
  void stop();
  // After a reading's answer, or the save's: while `waiting` and no reading
  // runs, the next reading (`read`) is due later, or, once the last has
  // come, the wait ends (`expire`).
  void next(Scheduler& scheduler, QObject* context, std::function<bool()> waiting, std::function<bool()> reading,
            std::function<void()> read, std::function<void()> expire);

 private:
  int left_ = 0;
  bool due_ = false;
  std::uint64_t round_ = 0;
};

// What the app knows of one volume's setting, each as settingIn gives it:
// the setting a save is compared with (`lastRead`: the last reading taken,
// the reading that gave the app's own save back, or, once the readings for
// that save ran out, what the last of them gave, else the save itself), the
// app's own save while the service has not given it back (`ownSave`), and
// what the card draws (`shown`).
class SettingMemory {
 public:
  explicit SettingMemory(const DrawnSetting& setting) : setting_(&setting) {}

  const Json& shown() const { return shown_; }
  const Json& lastRead() const { return read_; }
  const Json& ownSave() const { return own_; }
  // The app's own save is not given back yet: the card reads the setting
  // for it, and no other save of the setting goes meanwhile, since a
  // reading could not tell the service not having taken it yet from another
  // client's change.
  bool waiting() const { return waiting_; }

  // What a reading did to what the card draws.
  enum class Took {
    reading,     // the reading, as it is
    keptSaved,   // it leaves the setting out: still drawn as saved
    asSaved,     // it gives the app's own save back: confirmed, no note
    notAsSaved,  // it gives another setting than the app's own save: drawn so, with a note
  };
  // A reading of the setting (settingIn of it).
  Took take(const Json& now);
  // A save went: `saved` is its setting (settingSaved); `given` when its
  // reply gave the setting back already.
  void saved(const Json& saved, bool given);
  // The last reading for a save not given back has come: the wait ends.
  // The setting a reading last gave stands, as the next save's base and
  // drawn (true: it is not the one saved, which the note says); none gave
  // it: the save stays drawn, and is the base.
  bool expire();
  // The setting read right before a save, which the save goes over.
  void reread(const Json& now);
  // A save found another client's change: the card takes the setting as it is now.
  void refused(const Json& now);
  void forget();

  // Whether `now` is the setting last read (or confirmed): no change of
  // another client's. Nothing known: nothing to compare.
  bool unchanged(const Json& now) const;

 private:
  const DrawnSetting* setting_;
  Json shown_ = Json::object();
  Json read_ = Json::object();
  Json own_ = Json::object();
  Json given_ = Json::object();  // while waiting: the last reading that gave another setting
  bool waiting_ = false;
};

// Why a save of the setting cannot go now: the app's own last save of it is
// not given back yet ("docs: its upload compression is not confirmed as
// saved yet (deflate 3); nothing was sent"). Absent when it can.
std::optional<QString> stillConfirming(const QString& name, const DrawnSetting& setting, const SettingMemory& memory);

// The volume `volume` as chosen, with its setting as the card draws it:
// right before sending, the setting is read again into `now` (always, and
// a reading that fails or does not come in time sends nothing), and the
// save goes only while `memory` counts it unchanged. Otherwise nothing is
// sent and the user is told which member changed ("docs changed meanwhile:
// its upload timing's max age is now 91 min, not 90 min; nothing was
// changed").
Chosen chooseSetting(AppState& st, const Json& volume, const SettingMemory& memory, const DrawnSetting& setting,
                     std::shared_ptr<std::optional<Json>> now);

// A switch as the card reads it (`reads`: yes, no or unknown), as a member's
// value: yes or no as the JSON Boolean, an unknown as the value given, which
// is the same only as itself.
Json switchMember(const Json& details, const char* key, std::optional<bool> (*reads)(const Json&));
// The switch in the card's words: `yes`, `no`, or "unknown".
QString switchText(const Json& setting, std::optional<bool> (*reads)(const Json&), const QString& yes,
                   const QString& no);

// A figure as given, a whole number without decimals ("5400" for 5400.0).
QString figureText(const Json& setting, const char* key);
// Seconds in the card's whole minutes ("90 min"), and in full ("5460 s").
QString minutesText(const Json& setting, const char* key);
QString secondsText(const Json& setting, const char* key);

}  // namespace vornvale
