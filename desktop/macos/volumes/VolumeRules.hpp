// The rules of the volume list, the volume card, the two pickers, the
// new-volume sheet and resize, apart from the widgets: every text, colour,
// bound and parameter set they derive from the application state, so that
// they are tested without a display.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Palette.hpp"

namespace vornvale {

inline constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// ---- the volume list ---------------------------------------------------

// "Not loaded" while the list could not be loaded, "Loading your volumes…"
// until it has loaded, "No volumes yet", or "3 volumes · all protected" / "1 volume · uploading"
// / "2 volumes · 1 uploading, 1 not running" (healthPhrase; all volumes counted, not the filtered ones);
// "3 volumes · as of 11:02 — couldn't refresh the volume list: <why>" while the list or a status shown is older than a
// failed refresh (AppState::volumesStaleNote names what failed).
QString volumesSummary(const AppState& st);
// The records whose name contains `search` (case-insensitive, as typed, not
// trimmed), in list order; all of them when `search` is empty.
JsonList shownVolumes(const JsonList& volumes, const QString& search);
// The ids of the records in list order.
std::vector<std::int64_t> volumeIds(const JsonList& volumes);
// The volume's status map; empty when it has none yet.
Json statusOf(const AppState& st, std::int64_t id);

struct Cell {
  QString text;
  QString tooltip;
  friend bool operator==(const Cell&, const Cell&) = default;
};
// The Used column from the volume's status: "—", "5 GB" or "≈ 1.5 GB" with
// the blocks tooltip.
Cell usedCell(const Json& status);
// "SMB · mounted" / "NFS · not mounted".
QString shareCell(const AppState& st, const Json& volume);
// "On · key here", "On · key elsewhere" or "Off".
QString encryptionCell(const AppState& st, const Json& volume);
// Whether the volume's key file exists on this Mac (false without a usable path).
bool keyPresent(const AppState& st, const Json& volume);
// The selection after pickFirst: the current one while it names a listed
// volume, else the first listed volume's id, else none.
std::optional<std::int64_t> pickFirst(const AppState& st);
// The record of the selected volume in st.volumes (not the filtered list).
std::optional<Json> selectedRecord(const AppState& st);

// ---- the volume card ---------------------------------------------------

struct PillLook {
  QString text;
  Rgb bg;
  Rgb fg;
  friend bool operator==(const PillLook&, const PillLook&) = default;
};
inline constexpr Rgb kWarnBg{251, 233, 198};
struct VolumeHealth;
// "Protected" on okBg for a volume whose verdict is synced, else its label
// on the warn background.
PillLook offsitePill(const VolumeHealth& health);

struct Figures {
  QString points, oldest, cache, waiting;
  friend bool operator==(const Figures&, const Figures&) = default;
};
Figures cardFigures(std::int64_t points, const QString& oldest, const Json& status);

enum class Presentation { iscsi, none, note };
Presentation presentationOf(const QString& type);
// "On a Mac, Vornvale mounts SMB and NFS volumes; this ISCSI volume is served ..."
QString servingNote(const QString& type);
// The mount point, or "~/Vornvale/<name> (when mounted)".
QString folderLineText(const std::optional<QString>& mount, const QString& name);

struct KeyLine {
  bool present = false;
  QString title;
  QString body;
};
// The key line of a customer-encrypted volume.
KeyLine keyLine(const AppState& st, const Json& volume);
// `str(encryption)` is exactly "customer".
bool customerEncrypted(const Json& volume);

// ---- the compression picker --------------------------------------------

// The level after the algorithm changed to `alg`: deflate from 10 up gives
// 6, zstd at exactly 6 gives 3, anything else is kept.
std::int64_t levelAfterSwitch(const QString& alg, std::int64_t level);
// The stepper's range (1…9 for deflate, else 1…19) and whether it shows.
std::pair<std::int64_t, std::int64_t> levelRange(const QString& alg);
QString compressionCaption(const QString& alg);

// ---- the upload-timing picker ------------------------------------------

struct WritebackProfile {
  QString tag;
  QString label;
  QString description;
};
// The menu's items in order: default, vm, files, database and, unless
// `creating`, custom.
std::vector<WritebackProfile> writebackProfiles(bool creating);
// The description shown for `profile` (the default's for an unknown one).
QString writebackDescription(const QString& profile);

struct Stepper {
  std::int64_t min, max;
  QString label;  // with the value written in
};
// The custom steppers' ranges and labels for the three figures.
Stepper quietStepper(std::int64_t quiet);
Stepper idleStepper(std::int64_t idle);
Stepper maxAgeStepper(std::int64_t minutes);
// One click on a stepper: the value moved by `delta`, kept within the range
// when the click starts inside it; a value outside the range stays until the
// click brings it back in (it then moves to the nearest end).
std::int64_t stepValue(std::int64_t value, int delta, std::int64_t min, std::int64_t max);

// ---- the new-volume sheet ----------------------------------------------

struct Plan {
  std::int64_t capacity = 0;  // 0: not loaded yet, or loaded without one
  std::int64_t freeBytes = 0;
  double freeGB = 0;
  bool loaded = false;                 // the account has loaded
  std::optional<QString> loadError;    // why it could not be, while it never was
  bool known() const { return capacity > 0; }
  // No capacity to hold a size against, and none coming: the plan loaded
  // without one, or could not be loaded. The service decides.
  bool open() const { return !known() && (loaded || loadError); }
};
// The slider's top while the plan has no capacity.
inline constexpr std::int64_t kOpenPlanSliderGB = 1024;
Plan planOf(const AppState& st);
// The slider's top: the larger of 2 and the whole free GB; kOpenPlanSliderGB
// while the plan has no capacity.
std::int64_t sliderMax(const Plan& plan);
// The plan line under the slider, with its colour.
Label planLine(const Plan& plan);

struct NewVolumeForm {
  QString name;
  double size = 10;
  QString proto = QStringLiteral("smb");
  bool encrypt = false;
  bool mountHere = true;
  std::int64_t storeID = 0;
  QString compAlg = QStringLiteral("zstd");
  std::int64_t compLevel = 3;
  QString wbProfile;
};
// The checks of "Create volume": the message that refuses the form, or none.
std::optional<QString> createRefusal(const NewVolumeForm& form, const Plan& plan);
// The params of volumes.create for a form that passed its checks.
Json createParams(const NewVolumeForm& form);
// Whether a created volume is deployed and mounted here afterwards.
inline bool mountsAfterCreate(const NewVolumeForm& f) { return f.proto == QLatin1String("smb") && f.mountHere; }
// The store menu: (tag, text), hosted storage first.
std::vector<std::pair<std::int64_t, QString>> storeEntries(const JsonList& stores);
// "Mount on this Mac (~/Vornvale/<name>)", "name" while the name is empty.
QString mountSwitchText(const QString& name);

// ---- resize --------------------------------------------------------------

// A whole number of GB as typed: an optional sign and decimal digits, in the
// signed 64-bit range; none for anything else.
std::optional<std::int64_t> parseWholeNumber(const QString& text);
// `gb` × 2^30, or none when that leaves the signed 64-bit range.
std::optional<std::int64_t> gbToBytes(std::int64_t gb);

// ---- delete ---------------------------------------------------------------

// The notice after a confirmed `volumes.remove` of `name`: what the agent
// answered of the appliance (`appliance_removed` true: "deleted <name>; its
// appliance is removed from this Mac"; false: that it is not, with the
// agent's `note`, or, with no note (no appliance to remove), that none was
// removed); an answer that says neither claims neither.
QString removedNotice(const QString& name, const Json& reply);

}  // namespace vornvale
