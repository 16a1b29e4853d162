#include "desktop/macos/timetravel/Policy.hpp"

#include <QStringList>

#include <cmath>
#include <cstdlib>
#include <string>

#include "desktop/macos/core/Formatters.hpp"

namespace vornvale {

const std::array<PolicyTier, 6>& policyTiers() {
  static const std::array<PolicyTier, 6> t{{
      {"every second", "minutes", {{0, "not kept"}, {60, "1 hour"}, {360, "6 hours"}, {720, "12 hours"}, {1440, "24 hours"}, {2880, "48 hours"}}},
      {"every minute", "hours", {{0, "not kept"}, {6, "6 hours"}, {12, "12 hours"}, {24, "24 hours"}, {48, "2 days"}, {72, "3 days"}}},
      {"every hour", "days", {{0, "not kept"}, {1, "1 day"}, {3, "3 days"}, {7, "7 days"}, {14, "14 days"}, {30, "30 days"}}},
      {"every day", "weeks", {{0, "not kept"}, {1, "1 week"}, {2, "2 weeks"}, {4, "4 weeks"}, {8, "8 weeks"}, {12, "12 weeks"}}},
      {"every week", "months", {{0, "not kept"}, {1, "1 month"}, {3, "3 months"}, {6, "6 months"}, {12, "12 months"}, {24, "24 months"}}},
      {"every month", "years", {{0, "not kept"}, {1, "1 year"}, {2, "2 years"}, {3, "3 years"}, {5, "5 years"}, {10, "10 years"}}},
  }};
  return t;
}

const std::array<PolicyPlan, 3>& policyPlans() {
  static const std::array<PolicyPlan, 3> p{{
      {"Light", {60, 12, 3, 1, 1, 0}, "An hour of per-second history. For data that is reproducible."},
      {"Standard", {720, 24, 7, 4, 6, 1},
       "Half a day of per-second history, a day of per-minute, a week of per-hour. Right for most volumes."},
      {"Extended", {2880, 72, 30, 12, 12, 3},
       "Two days of per-second history and a month of per-hour. For changes that might go unnoticed for weeks."},
  }};
  return p;
}

const Policy& standardPolicy() { return policyPlans()[1].values; }

QString policyText(const Policy& p) {
  QStringList parts;
  for (std::int64_t v : p) parts << QString::number(v);
  return parts.join(QLatin1Char(','));
}

std::optional<Policy> parsePolicy(const QString& text) {
  Policy out;
  for (const QString& raw : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const std::string piece = trimSpacesTabs(raw).toStdString();
    // The whole piece must be a number, read with a point whatever the locale.
    double d = -1;
    if (!piece.empty() && piece.find_first_not_of("+-.0123456789eE") == std::string::npos) {
      char* end = nullptr;
      const double v = std::strtod(piece.c_str(), &end);
      if (end == piece.c_str() + piece.size()) d = v;
    }
    // Anything that is no 64-bit count (not finite, too large) is refused.
    if (!std::isfinite(d) || d <= -1 || d >= 9.2e18) return std::nullopt;
    out.push_back(static_cast<std::int64_t>(std::trunc(d)));
  }
  if (out.size() != 6) return std::nullopt;
  return out;
}

QString planName(const Policy& p) {
  for (const PolicyPlan& plan : policyPlans())
    if (plan.values == p) return plan.name;
  if (p == Policy(6, 0)) return QStringLiteral("No history");
  return QStringLiteral("Custom");
}

QString spanText(std::size_t tier, std::int64_t value) {
  if (value == 0) return QStringLiteral("\u2014");
  if (tier >= policyTiers().size()) return QString::number(value);
  const PolicyTier& t = policyTiers()[tier];
  for (const auto& [v, label] : t.choices)
    if (v == value) return label;
  return QString::number(value) + QLatin1Char(' ') + t.unit;
}

std::vector<std::pair<std::int64_t, QString>> tierChoices(std::size_t tier, std::int64_t value) {
  if (tier >= policyTiers().size()) return {};
  const PolicyTier& t = policyTiers()[tier];
  auto out = t.choices;
  bool found = false;
  for (const auto& c : out) found = found || c.first == value;
  if (!found) out.emplace_back(value, QString::number(value) + QLatin1Char(' ') + t.unit);
  return out;
}

}  // namespace vornvale
