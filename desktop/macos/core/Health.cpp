// Freshness and health: how old what the screens show is, and what each
// volume's status says, from its verdict.
#include "desktop/macos/core/Health.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

#include <QLocale>
#include <QStringList>

#include <chrono>
#include <type_traits>
#include <variant>

namespace vornvale {

namespace vh = vorn::health;

// ---- freshness -----------------------------------------------------------

bool AppState::stale(const QDateTime& at) const {
  if (!connected_ || stalled_ || !at.isValid()) return true;
  return vh::stale(clockOf(at), clockOf(now()),
                   std::chrono::duration_cast<vh::Clock::duration>(std::chrono::duration<double>(refreshEvery_)));
}

std::optional<QDateTime> AppState::statusAsOf(const Json& volume) const {
  const std::int64_t id = idOf(volume, "id");
  auto s = statuses_.find(id);
  if (s == statuses_.end() || !s->second.is_object() || s->second.empty()) return std::nullopt;
  auto at = statusAt_.find(id);
  const bool failed = statusFailed_.contains(id);
  // A status that no refresh brought (set by hand) has no age to judge.
  if (at == statusAt_.end()) return failed ? std::optional(QDateTime()) : std::nullopt;
  // Another volume's answer refreshed nothing of this one's.
  if (statusOfAnother_.contains(id) || stale(at->second)) return at->second;
  return std::nullopt;
}

std::optional<QDateTime> AppState::listAsOf(List list) const {
  auto it = loads_.find(list);
  if (it == loads_.end() || !it->second.loaded || !it->second.at.isValid()) return std::nullopt;
  if (stale(it->second.at)) return it->second.at;
  return std::nullopt;
}

std::optional<QDateTime> AppState::volumesAsOf() const {
  std::optional<QDateTime> oldest;
  // The earliest known moment; an unknown one only when none is known.
  auto older = [&](const QDateTime& t) {
    if (!oldest || (t.isValid() && (!oldest->isValid() || t < *oldest))) oldest = t;
  };
  if (auto t = listAsOf(List::volumes)) older(*t);
  for (const Json& v : volumes_)
    if (auto t = statusAsOf(v)) older(*t);
  return oldest;
}

QString AppState::notice() const {
  if (!connected_)
    return QStringLiteral("Waiting for the Vornvale agent: ") + agentError_.value_or(QStringLiteral("not connected"));
  if (stalled_) return stalledNotice();
  return loadNotice(List::volumes, QStringLiteral("your volumes"));
}

QString AppState::asOf(const QDateTime& when) const {
  if (!when.isValid()) return QStringLiteral("as of an earlier refresh");
  const QDateTime local = when.toLocalTime();
  const QString time = local.time().toString(QStringLiteral("HH:mm"));
  if (local.date() == now().toLocalTime().date()) return QStringLiteral("as of ") + time;
  return QStringLiteral("as of ") + QLocale::c().toString(local.date(), QStringLiteral("d MMM")) + QLatin1Char(' ') + time;
}

QString AppState::staleNote(const QDateTime& when, const QString& what) const {
  QString note = asOf(when) + QStringLiteral(" \u2014 couldn't refresh");
  if (!what.isEmpty()) note += QLatin1Char(' ') + what;
  return note;
}

namespace {
const QString kNotConnected = QStringLiteral("the Vornvale agent is not connected");
const QString kNotAnswering = QStringLiteral("the Vornvale agent is not answering");
const QString kNoNewerAnswer = QStringLiteral("no newer answer");
}  // namespace

QString AppState::statusStaleWhy(std::int64_t id) const {
  const QString why = !connected_ ? kNotConnected
                      : stalled_  ? kNotAnswering
                                  : statusFailure(id).value_or(kNoNewerAnswer);
  return QStringLiteral("the status: ") + why;
}

QString AppState::volumesStaleNote() const {
  const auto when = volumesAsOf();
  if (!when) return {};
  // The agent itself: everything it brought is as old as its last answer.
  if (!connected_ || stalled_)
    return asOf(*when) + QStringLiteral(" \u2014 couldn't refresh: ") + (!connected_ ? kNotConnected : kNotAnswering);
  if (listAsOf(List::volumes))
    return staleNote(*when, QStringLiteral("the volume list: ") + loadError(List::volumes).value_or(kNoNewerAnswer));
  QStringList names;
  QStringList reasons;
  for (const Json& v : volumes_) {
    if (!statusAsOf(v)) continue;
    names << str(v, "name");
    const QString why = statusFailure(idOf(v, "id")).value_or(kNoNewerAnswer);
    if (!reasons.contains(why)) reasons << why;
  }
  if (names.isEmpty()) return staleNote(*when);
  QString what = names.size() == 1 && !names.front().isEmpty()
                     ? QStringLiteral("the status of ") + names.front()
                     : QStringLiteral("the statuses of ") + QString::number(names.size()) +
                           (names.size() == 1 ? QStringLiteral(" volume") : QStringLiteral(" volumes"));
  // Several reasons: each row says its own.
  if (reasons.size() == 1) what += QStringLiteral(": ") + reasons.front();
  return staleNote(*when, what);
}

QString AppState::loadNotice(List list, const QString& what) const {
  if (const auto error = loadError(list)) return failureNotice(what, *error, loaded(list));
  const auto at = listAsOf(list);
  if (!at) return {};
  const QString why = !connected_ ? QStringLiteral("the Vornvale agent is not connected")
                      : stalled_  ? QStringLiteral("the Vornvale agent is not answering")
                                  : QStringLiteral("no refresh has finished since");
  return QStringLiteral("Showing ") + what + QLatin1Char(' ') + asOf(*at) + QStringLiteral(": ") + why +
         QLatin1Char('.');
}

QString AppState::failureNotice(const QString& what, const QString& reason, bool showingOlder) {
  if (!showingOlder) return QStringLiteral("Couldn't load ") + what + QStringLiteral(": ") + reason;
  return QStringLiteral("Couldn't refresh ") + what + QStringLiteral(": ") + reason +
         QStringLiteral(". Showing what was last loaded.");
}


// ---- the engine ------------------------------------------------------------

// The engine's state counts only while the reply that brought it is
// current: a killed or frozen agent, or a failed vm.status, leaves it
// unknown. A state set by hand (no reply) has no age to judge.
bool AppState::engineKnown() const {
  if (!vmAt_.isValid() && !vmFailed_) return true;
  if (!vmAt_.isValid()) return false;
  return !stale(vmAt_);
}

bool AppState::engineRunning() const {
  return engineKnown() && str(vm_, "status") == QStringLiteral("Running");
}

// ---- health ----------------------------------------------------------------

vh::Clock::time_point clockOf(const QDateTime& when) {
  return vh::Clock::time_point(std::chrono::milliseconds(when.toMSecsSinceEpoch()));
}

namespace {

// The label of a verdict of a current status.
Label labelOf(const AppState& st, const vh::Verdict& v) {
  struct Labels {
    const AppState& st;
    const vh::Verdict& v;
    Label operator()(const vh::Synced&) const { return {QStringLiteral("100% \u00b7 synced"), Theme::ok}; }
    Label operator()(const vh::Uploading& u) const {
      if (!u.percent) return {QStringLiteral("uploading \u00b7 progress unknown"), Theme::warn};
      return {QString::number(static_cast<int>(*u.percent)) + QStringLiteral("% \u00b7 uploading"), Theme::warn};
    }
    Label operator()(const vh::Stalled& s) const {
      return {QStringLiteral("stalled \u00b7 ") + QString::fromStdString(s.reason), Theme::warn};
    }
    Label operator()(const vh::NotRunning& n) const {
      const QString waiting = !n.waiting      ? QStringLiteral(" \u00b7 waiting unknown")
                              : *n.waiting < 1 ? QString()
                                               : QStringLiteral(" \u00b7 ") + gb(static_cast<double>(*n.waiting)) +
                                                     QStringLiteral(" waiting");
      Label l;
      if (n.connecting)
        l = {QStringLiteral("connecting") + waiting, waiting.isEmpty() ? Theme::muted : Theme::warn};
      else if (waiting.isEmpty())
        l = {QStringLiteral("not started \u00b7 Mount to start"), Theme::muted};
      else
        l = {QStringLiteral("not running") + waiting, Theme::warn};
      // Its errors and a stalled write-back are said too, in warning colour.
      if (!n.problem.empty()) l = {l.text + QStringLiteral(" \u00b7 ") + QString::fromStdString(n.problem), Theme::warn};
      return l;
    }
    // Unknown says why: the reading is old (and from when), or what in it
    // cannot be read or gainsays the rest.
    Label operator()(const vh::Unknown& u) const {
      QString why = QString::fromStdString(u.reason);
      if (u.old && v.at)
        why += QStringLiteral(" (") +
               st.asOf(QDateTime::fromMSecsSinceEpoch(
                   std::chrono::duration_cast<std::chrono::milliseconds>(v.at->time_since_epoch()).count())) +
               QLatin1Char(')');
      return {QStringLiteral("status unknown \u00b7 ") + why, Theme::warn};
    }
  };
  return std::visit(Labels{st, v}, v.state);
}

}  // namespace

VolumeHealth volumeHealth(const AppState& st, const Json& volume) {
  VolumeHealth h;
  const std::int64_t id = idOf(volume, "id");
  // Shown older than a failed or missed refresh: it says when it is from and
  // claims nothing.
  if (auto t = st.statusAsOf(volume)) {
    h.verdict.state = vh::Unknown{"not refreshed"};
    h.label = {st.staleNote(*t, st.statusStaleWhy(id)), Theme::warn};
    return h;
  }
  auto it = st.statuses().find(id);
  if (it == st.statuses().end() || !it->second.is_object() || it->second.empty()) {
    // None yet: unknown, and said so ("couldn't refresh" once asking failed).
    h.verdict.state = vh::Unknown{"no status"};
    h.label = st.statusOfAnother(id) ? Label{QStringLiteral("status unknown \u00b7 ") + *st.statusFailure(id), Theme::warn}
              : st.statusFailed(id)  ? Label{QStringLiteral("couldn't refresh"), Theme::warn}
                                     : Label{QStringLiteral("status unknown"), Theme::muted};
    return h;
  }
  // Judged as it was when it arrived: its ages count from then. A status set
  // by hand is taken as arrived now.
  h.verdict = vh::read(it->second, clockOf(st.statusArrived(id).value_or(st.now())), id);
  h.label = labelOf(st, h.verdict);
  return h;
}

QString healthPhrase(const AppState& st) {
  if (st.volumes().empty()) return {};
  int synced = 0, uploading = 0, stalled = 0, stopped = 0, unknown = 0;
  for (const Json& v : st.volumes()) {
    const VolumeHealth h = volumeHealth(st, v);
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, vh::Synced>) ++synced;
          if constexpr (std::is_same_v<S, vh::Uploading>) ++uploading;
          if constexpr (std::is_same_v<S, vh::Stalled>) ++stalled;
          if constexpr (std::is_same_v<S, vh::NotRunning>) ++stopped;
          if constexpr (std::is_same_v<S, vh::Unknown>) ++unknown;
        },
        h.verdict.state);
  }
  if (st.allSynced()) return QStringLiteral("all protected");
  if (uploading > 0 && stalled + stopped + unknown == 0) return QStringLiteral("uploading");
  QStringList parts;
  auto add = [&](int n, const char* what) {
    if (n > 0) parts << QString::number(n) + QLatin1Char(' ') + QLatin1String(what);
  };
  add(uploading, "uploading");
  add(stalled, "stalled");
  add(stopped, "not running");
  add(unknown, "status unknown");
  // Every volume synced while the list itself is not current.
  if (parts.isEmpty()) return QStringLiteral("status unknown");
  return parts.join(QStringLiteral(", "));
}

Label AppState::offsiteState(const Json& volume) const { return volumeHealth(*this, volume).label; }

// Every listed volume's verdict is synced, and the list is current: an
// empty, never loaded or stale list protects nothing that can be named. A
// failed load of a list still current by its own arrival stales nothing.
bool AppState::allSynced() const {
  if (volumes_.empty() || !loaded(List::volumes) || listAsOf(List::volumes)) return false;
  for (const Json& v : volumes_)
    if (!volumeHealth(*this, v).synced()) return false;
  return true;
}

bool AppState::statusFailed(std::int64_t id) const { return statusFailed_.contains(id); }

std::optional<QString> AppState::statusFailure(std::int64_t id) const {
  auto it = statusFailed_.find(id);
  if (it == statusFailed_.end()) return std::nullopt;
  return it->second;
}

std::optional<QDateTime> AppState::statusArrived(std::int64_t id) const {
  auto it = statusAt_.find(id);
  if (it == statusAt_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vornvale
