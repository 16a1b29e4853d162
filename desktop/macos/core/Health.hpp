// What the screens and the menu-bar panel say about the volumes' upload
// state, and how fresh what they show is. Every claim ("protected",
// "synced", "all data uploaded") is drawn from the health verdict of each
// volume's status (cli/internal/health), never from a label read back.
//
// The AppState members of freshness and health (stale, statusAsOf,
// volumesAsOf, offsiteState, allSynced, engineRunning, ...) are defined in
// Health.cpp beside these.
#pragma once

#include <QDateTime>
#include <QString>

#include "cli/internal/health/health.hpp"
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

// One volume's health as shown: the verdict of its status, and the label of
// its offsite column, card pill and menu-bar row. A status that is missing,
// failed or stale reads as unknown, whatever it said.
struct VolumeHealth {
  vorn::health::Verdict verdict;
  Label label;
  bool synced() const { return verdict.synced(); }
};

VolumeHealth volumeHealth(const AppState& st, const Json& volume);

// The moment of the state's clock, as the health reader takes it.
vorn::health::Clock::time_point clockOf(const QDateTime& when);

// The volumes' state in a few words, from their verdicts: "all protected"
// when every volume is synced, "uploading" when every other one uploads,
// else the count of each state ("1 uploading, 1 not running, 2 status
// unknown"). Empty for no volumes.
QString healthPhrase(const AppState& st);

}  // namespace vornvale
