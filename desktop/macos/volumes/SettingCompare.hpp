// How a card's setting (upload compression, upload timing, space reclaim,
// the iSCSI portal and CHAP) is compared with the service's before a save:
// member by member, each by its value as the service gives it (whole
// seconds as numbers, 10 and 10.0 one number, words without case, a portal
// with its port), only the members the card shows and saves, never through
// the words the card draws it with. What the app knows of one volume's
// setting (the reading it showed, its own save not given back yet) and the
// check right before a save live here too, apart from the widgets.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cli/internal/text/compare.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Target.hpp"

namespace vornvale {

class AppState;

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
// out (null, or not kept at all) is not compared: it claims no change. A
// member the card does not compare (the default flag) decides nothing.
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

// The first member the card compares that is not in `now` as in `then`:
// the member and both values as the card tells them, in full where the
// card's unit reads the same ("its upload timing's max age", "91 min",
// "90 min"). None while every member compared is the same.
struct MemberChange {
  QString what, now, then;
};
std::optional<MemberChange> changedMember(const DrawnSetting& setting, const Json& then, const Json& now);

// What the app knows of one volume's setting, each as settingIn gives it:
// the reading the card last took (`lastRead`), the setting this app last
// saved until a reading gives it back (`ownSave`), and what the card draws
// (`shown`: the reading, or a save that no reading has given since).
class SettingMemory {
 public:
  explicit SettingMemory(const DrawnSetting& setting) : setting_(&setting) {}

  const Json& shown() const { return shown_; }
  const Json& lastRead() const { return read_; }
  const Json& ownSave() const { return own_; }
  // A save that no reading has given back yet: it stays drawn as saved, and
  // the card reads the setting again for it.
  bool waiting() const { return waiting_; }

  // What a reading did to what the card draws.
  enum class Took {
    reading,     // the reading, as it is
    keptSaved,   // it leaves the setting out: still drawn as saved
    asSaved,     // it gives the app's own save back: drawn as saved, no note
    notAsSaved,  // it gives another setting than the app's own save: drawn so, with a note
  };
  // A reading of the setting (settingIn of it).
  Took take(const Json& now);
  // A save went: `saved` is its setting (settingSaved); `given` when its
  // reply gave the setting back already.
  void saved(const Json& saved, bool given);
  // The setting read right before a save, which the save goes over.
  void reread(const Json& now);
  // A save found another client's change: the card takes the setting as it is now.
  void refused(const Json& now);
  void forget();

  // Whether `now` is no change of another client: the reading last taken,
  // or the setting this app last saved (which a service may take a moment
  // after its reply to hold). Nothing known: nothing to compare.
  bool unchanged(const Json& now) const;

 private:
  const DrawnSetting* setting_;
  Json shown_ = Json::object();
  Json read_ = Json::object();
  Json own_ = Json::object();
  bool waiting_ = false;
};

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
