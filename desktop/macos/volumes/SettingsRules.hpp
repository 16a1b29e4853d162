// The rules of the volume card's settings panels and iSCSI card, apart from
// the widgets: reload keys, loaded values, parameters of the saves, and the
// lines each panel shows.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

// A byte count in GiB with `decimals` digits after the point: "1.5 GiB"
// (vorn::text::ByteForm::FixedGiB).
QString gibText(std::int64_t bytes, int decimals);

// ---- upload compression ----------------------------------------------

// "<id>/<compression>/<compression_level>" of the record.
QString compressionSavedKey(std::int64_t id, const Json& volume);
struct CompressionSetting {
  QString alg;
  std::int64_t level;
  friend bool operator==(const CompressionSetting&, const CompressionSetting&) = default;
};
// The saved setting as the picker loads it: zstd when none, the algorithm's
// default level (6 for deflate, else 3) when the level is not positive.
CompressionSetting loadedCompression(const Json& volume);
// "off", "?" for no algorithm, else "<alg> <level>".
QString compressionLabel(const Json* alg, const Json* level);
Json compressionSetParams(std::int64_t id, const QString& alg, std::int64_t level);
// The line under the picker: the restart warning, "In use: …." or nothing.
struct ApplianceLine {
  enum class Kind { none, restart, inUse } kind = Kind::none;
  QString text;
};
ApplianceLine compressionApplianceLine(const Json& details);
// The savings line: the bold ratio run and the rest, or the "not measured"
// text (rest only) while the status has arrived without figures; none before.
struct SavingsLine {
  QString bold;
  QString rest;
  bool measured = false;
};
std::optional<SavingsLine> savingsLine(const Json& stats, bool loaded);
// The note after a successful save: none when a restart is needed, else the
// reply's "applies" text (possibly empty).
std::optional<QString> compressionNote(const Json& details);

// ---- dedup -------------------------------------------------------------

struct DedupTexts {
  QString lead;     // "History dedup: " (semibold)
  QString ratios;   // "3× dedup · 1.7× compression · " or "nothing archived yet." / "…"
  QString overall;  // "5.1× overall" (semibold), empty without dedup figures
  QString sizes;    // " — 120.0 GiB of history kept in 23.53 GiB."
  QString explain;  // the second line; empty when none
};
DedupTexts dedupTexts(const Json& dedup, bool loaded);

// ---- upload timing ---------------------------------------------------

// The backlog sentence; none for an empty record, nor for one with nothing
// waiting unless the volume's verdict is synced. A write-back in trouble
// (vorn::health::writebackTrouble) leads with its state and last error
// ("Write-back refused: 403 AccessDenied.").
std::optional<QString> writebackLineText(const Json& wb, bool synced);
QString writebackSavedKey(std::int64_t id, const Json& volume);
// Seconds to whole minutes, halves up, never below 1.
std::int64_t maxAgeMinutes(std::int64_t seconds);
struct WritebackChoice {
  QString profile;
  std::int64_t quiet = 15, idle = 5, maxAgeMin = 10;
  friend bool operator==(const WritebackChoice&, const WritebackChoice&) = default;
};
// The picker's values after a load of `details`.
WritebackChoice loadedWriteback(const Json& details);
Json writebackSetParams(std::int64_t id, const WritebackChoice& c);
QString writebackSummary(const Json& details);
std::optional<QString> writebackWarning(const Json& details);

// ---- space reclaim -----------------------------------------------------

QString reclaimSavedKey(std::int64_t id, const Json& volume);
// "On", "Off" or "Unknown" as vorn::text::reclaimEnabled reads `enabled`,
// then who trims and the last reclaim.
QString reclaimStatus(const Json& details, bool iscsi);
std::optional<QString> reclaimWarning(const Json& details);
QStringList reclaimLimits(const Json& details);
QString reclaimNowNote(const Json& reply);

// ---- iSCSI -------------------------------------------------------------

inline const QString kChapPlaceholder = QStringLiteral("<CHAP secret>");
// Twelve bullets, whatever the secret's length.
QString maskedSecret();
// The secret shown: the record's when it has one, else the local one.
std::optional<QString> iscsiSecret(const Json& d, const std::optional<QString>& localSecret);
// The secret came from the appliance's log (the record holds none).
bool secretFromLog(const Json& d, const std::optional<QString>& localSecret);
// The command lines of one initiator system. A secret from the appliance's
// log takes the placeholder's place (as bullets while `masked`); otherwise
// the lines are shown as they came.
QString iscsiLines(const Json& d, const char* os, const std::optional<QString>& localSecret, bool masked);
// "<portal>:<port>", with "  (this Mac only)" unless a portal is set.
QString portalRowValue(const Json& d);
// What a row's Copy puts on the clipboard: the value before "  (".
QString copyPart(const QString& value);
QString portalSaveNotice(const QString& trimmed);

}  // namespace vornvale
