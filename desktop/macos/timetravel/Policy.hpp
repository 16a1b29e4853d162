// A volume's history policy: six tiers (per second, minute, hour, day, week
// and month), each kept for a count of its unit; the three named plans; the
// text form the service uses; and the texts the editor shows.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vornvale {

using Policy = std::vector<std::int64_t>;

struct PolicyTier {
  QString title;
  QString unit;
  std::vector<std::pair<std::int64_t, QString>> choices;  // value, label
};

struct PolicyPlan {
  QString name;
  Policy values;
  QString description;
};

const std::array<PolicyTier, 6>& policyTiers();
const std::array<PolicyPlan, 3>& policyPlans();
const Policy& standardPolicy();

// "720,24,7,4,6,1".
QString policyText(const Policy& p);
// Six non-negative values from the service's text, or nothing.
std::optional<Policy> parsePolicy(const QString& text);
// The plan the values match, "No history" for all zeros, else "Custom".
QString planName(const Policy& p);
// The end of tier i's row: "—" for 0, a choice's label, else "<v> <unit>".
QString spanText(std::size_t tier, std::int64_t value);
// Tier i's picker items: its six choices, and the current value when it is
// none of them.
std::vector<std::pair<std::int64_t, QString>> tierChoices(std::size_t tier, std::int64_t value);

}  // namespace vornvale
