// The application state's derived values: sizes, the plan's name, the appliance label, mounts and key paths.
#include "desktop/macos/core/Model.hpp"
#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Arithmetic.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"
#include "cli/internal/sys/buildfacts.hpp"
#include "cli/internal/text/keyfile.hpp"

#include <QCoreApplication>
#include <QDir>

namespace vornvale {


// ---- derived values ----------------------------------------------------

QDateTime AppState::now() const { return now_(); }

std::int64_t AppState::allocatedBytes() const {
  std::int64_t sum = 0;
  // Plain signed addition would be undefined on overflow, and the sizes come from a reply, so the
  // sum goes through saturatingAdd.
  for (const Json& v : volumes_) sum = saturatingAdd(sum, num(v, "size_bytes"));
  return sum;
}

std::int64_t AppState::capacityBytes() const {
  // The first source that qualifies wins: the account's byte count if above zero, then its
  // `capacity_gb`, then the sign-in state's byte count. A numeric `capacity_gb` is taken even when
  // it is 0. One unit is 1024^3 bytes, so 2 gives 2147483648.
  if (std::int64_t c = num(account_, "purchased_capacity_bytes"); c > 0) return c;
  if (const Json* g = vorn::text::findMember(account_, "capacity_gb"); g && g->is_number())
    return saturatingInt(g->get<double>() * 1073741824.0);
  return num(auth_, "purchased_capacity_bytes");
}

double AppState::allocatedSize() const {
  // Same sum as allocatedBytes but in floating point, which capacityLine formats; it can pass the
  // 64-bit integer range at the cost of exact bytes above 2^53.
  double sum = 0;
  for (const Json& v : volumes_) sum += numReal(v, "size_bytes");
  return sum;
}

double AppState::capacitySize() const {
  // Must keep the same order of sources as capacityBytes, or the two would disagree about one
  // account.
  if (double c = numReal(account_, "purchased_capacity_bytes"); c > 0) return c;
  if (const Json* g = vorn::text::findMember(account_, "capacity_gb"); g && g->is_number()) return numReal(g) * 1073741824.0;
  return numReal(auth_, "purchased_capacity_bytes");
}

QString AppState::capacityLine(const QString& between) const {
  const double cap = capacitySize();
  const QString used = figureOf(List::volumes).value_or(gb(allocatedSize()));
  // The placeholder stands in only when no capacity is known. A capacity found in the sign-in
  // state is shown even before the account has loaded, while the used figure depends on the volume
  // list's own state.
  const QString total = cap < 1 ? figureOf(List::account).value_or(gb(cap)) : gb(cap);
  return used + between + total;
}

std::optional<QString> AppState::figureOf(List list) const {
  // A list never loaded: "—" when its load failed, "…" while it loads (since
  // start, or since another account signed in); never 0 as a fact.
  if (unavailable(list)) return QStringLiteral("\u2014");
  // Checked after the failure, so a list that failed and was never loaded shows the dash rather
  // than seeming to load for ever.
  if (!loaded(list)) return QStringLiteral("\u2026");
  return std::nullopt;
}

namespace {

// Foundation's word capitalisation: the first letter of each run of
// non-white-space upper case, the rest lower case.
QString capitalized(const QString& s) {
  // "pro  MAX" becomes "Pro  Max": white space is copied one character at a time, so its width is
  // kept.
  QString out;
  int i = 0;
  while (i < s.size()) {
    if (s[i].isSpace()) {
      out += s[i++];
      continue;
    }
    int j = i;
    while (j < s.size() && !s[j].isSpace()) ++j;
    const QString word = s.mid(i, j - i);
    // A character outside the basic plane takes two QChars; taking one would split the pair and
    // change the case of half a character.
    const int first = word[0].isHighSurrogate() && word.size() > 1 ? 2 : 1;
    out += word.left(first).toUpper() + word.mid(first).toLower();
    i = j;
  }
  return out;
}

}  // namespace

QString AppState::planName() const {
  const QString plan = str(account_, "plan");
  // The account's plan comes first ("team" gives "Team plan"). Failing that, the tenant is shown
  // as it is, unless it is empty or contains "@" as an email address does.
  if (!plan.isEmpty()) return capitalized(plan) + QStringLiteral(" plan");
  const QString tenant = str(auth_, "tenant");
  if (tenant.isEmpty() || tenant.contains(QLatin1Char('@'))) return QStringLiteral("Your plan");
  return tenant;
}

QString AppState::appVersion() {
  const QString v = QCoreApplication::applicationVersion();
  return v.isEmpty() ? QString::fromUtf8(vorn::sys::buildFacts().version) : v;
}

ApplianceLabel AppState::applianceState(const Json& volume) const {
  const QString container = str(asObject(vorn::text::findMember(volume, "appliance")), "container");
  // A status shown older than the refresh rule allows says nothing of the
  // appliance now, and neither does an engine whose state is not current.
  const bool current = !statusAsOf(volume);
  bool online = false;
  // A stale status is ignored even when present, so `online` stays false and the cases below
  // cannot report an old answer as the present state.
  if (auto it = statuses_.find(idOf(volume, "id")); current && it != statuses_.end())
    online = vorn::health::online(it->second);  // the JSON value true, as the health verdict reads it
  // A container on this computer decides before the online check does. With a status such as "Up 3
  // hours", `online` only chooses between "running here" and "connecting"; any other status reads
  // as stopped.
  if (auto it = localAppliances_.find(container); it != localAppliances_.end()) {
    if (it->second.startsWith(QStringLiteral("Up"))) {
      if (online) return {QStringLiteral("running here"), Theme::ok, false};
      return {QStringLiteral("running here \u00b7 connecting"), Theme::warn, false};
    }
    return {QStringLiteral("stopped here"), Theme::warn, true};
  }
  // Online with no container listed here means that the appliance runs elsewhere.
  if (online) return {QStringLiteral("running on another computer"), Theme::text, false};
  // This must come before the two answers below, which state as fact that nothing runs and need
  // both a current status and a known engine state.
  if (!current || !engineKnown()) return {QStringLiteral("unknown"), Theme::warn, false};
  if (engineRunning()) return {QStringLiteral("not running"), Theme::muted, false};
  return {QStringLiteral("engine stopped"), Theme::muted, false};
}

std::optional<QString> AppState::mountOf(const QString& name) const {
  // The first mount with this name wins. No value means that no mount has the name.
  for (const Json& m : mounts_)
    if (str(m, "name") == name) return str(m, "mountpoint");
  return std::nullopt;
}

std::optional<QString> AppState::keyPath(const Json& volume) const {
  QString k = str(volume, "key_volume");
  if (k.isEmpty()) k = str(volume, "name");
  // The name becomes a single file name under the home folder's `.vorn`: a slash would lead to
  // another folder, and a null character would cut the path short in system calls. The path is
  // only built, not looked up on disk.
  if (k.isEmpty() || k.contains(QLatin1Char('/')) || k.contains(QChar(0))) return std::nullopt;
  return QDir::homePath() + QStringLiteral("/.vorn/") + QString::fromStdString(vorn::text::volumeKeyFileName(k.toStdString()));
}

void followRefresh(QObject* screen, AppState& st, std::function<void(std::function<void()>)> load) {
  // Shared by the connection and the completion given to `load`, so a refresh that ends while a
  // load runs is skipped, not queued. `load` must call its completion on failure too, or the
  // screen stops following. The connection ends with `screen`.
  auto loading = std::make_shared<bool>(false);
  QObject::connect(&st, &AppState::refreshed, screen, [loading, load = std::move(load)] {
    if (*loading) return;
    *loading = true;
    load([loading] { *loading = false; });
  });
}

}  // namespace vornvale
