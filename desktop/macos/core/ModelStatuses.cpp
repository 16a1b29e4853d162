// The application state's per-volume calls: each volume's status and ready copies.
#include "desktop/macos/core/Model.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/whose.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

#include <QPointer>

#include <algorithm>

namespace vornvale {


// ---- per-volume status and copies --------------------------------------

// One volume's answer, with the moment it arrived.
struct AppState::Held {
  std::int64_t id;
  RPCBox box;
  QString why;  // a failed call's reason
  QDateTime at;
};

namespace {

// One round of per-volume calls, on the main thread: each answer held until
// the round ends or until the first held one has waited its time, so that a
// slow answer keeps no other from the screens.
template <class Answer>
struct Round {
  std::vector<Answer> held;
  std::size_t left = 0;
  bool flushArmed = false;
  std::function<void()> done;
};

}  // namespace

void AppState::askEach(const std::string& method, double timeout, std::vector<std::int64_t> ids,
                       std::set<std::int64_t> AppState::*asking, void (AppState::*write)(std::vector<Held>&),
                       std::function<void()> done) {
  auto round = std::make_shared<Round<Held>>();
  round->left = ids.size();
  round->done = std::move(done);
  *inFlight_ += ids.size();
  QPointer<AppState> guard(this);
  auto flush = [guard, round, write] {
    if (!guard || round->held.empty()) return;
    ((*guard).*write)(round->held);
    round->held.clear();
  };
  for (std::int64_t id : ids) {
    lane_->call(method, Json{{"volume_id", id}}, waitFor(method, timeout),
                dropOnSilence(lane_, [guard, round, id, flush, asking, inFlight = inFlight_,
                                      epoch = accountEpoch_](RPCResult r) {
      Held a{id, r ? RPCBox(std::move(*r)) : RPCBox(), r ? QString() : r.error().description(), {}};
      postToMain(guard, [guard, round, flush, asking, inFlight, epoch, a = std::move(a)]() mutable {
        // An answer asked for an account that has left since is dropped.
        if (guard->accountEpoch_ == epoch) {
          (guard.data()->*asking).erase(a.id);
          a.at = guard->now();
          round->held.push_back(std::move(a));
        }
        if (--round->left == 0) {
          flush();
          if (round->done) round->done();
        } else if (!round->flushArmed) {
          round->flushArmed = true;
          guard->scheduler_->later(guard->holdStatusesFor_, guard, [round, flush] {
            round->flushArmed = false;
            flush();
          });
        }
        --*inFlight;
      });
    }));
  }
}

void AppState::refreshStatuses(std::function<void()> done) {
  // A volume whose call still runs is not asked again.
  std::vector<std::int64_t> ids;
  for (const Json& v : volumes_)
    if (const std::int64_t id = idOf(v, "id"); id > 0 && statusAsking_.insert(id).second) ids.push_back(id);
  if (ids.empty()) {
    if (done) done();
    return;
  }
  askEach("volumes.status", 30, std::move(ids), &AppState::statusAsking_, &AppState::writeStatuses, std::move(done));
}

// Writes the answers held so far, each stamped with its own arrival, in
// place: a thousand statuses are neither copied nor compared again as a
// whole; only one that differs counts as a change. An answer that is
// another volume's status is not this volume's: the volume keeps its own
// last one, and says why it is not refreshed.
void AppState::writeStatuses(std::vector<Held>& held) {
  bool news = false;
  const auto failedBefore = statusFailed_;
  const auto anotherBefore = statusOfAnother_;
  for (Held& a : held) {
    statusOfAnother_.erase(a.id);
    if (!a.box) {
      statusFailed_[a.id] = a.why;
      continue;
    }
    Json status = a.box->is_object() ? std::move(*a.box) : Json::object();
    std::string name;
    for (const Json& v : volumes_)
      if (idOf(v, "id") == a.id) name = strUtf8(vorn::text::findMember(v, "name"));
    if (const std::string other = vorn::text::ofAnotherVolume(vorn::text::memberOf(status, "volume"), a.id, name);
        !other.empty()) {
      statusFailed_[a.id] = QStringLiteral("the service answered with another volume's status (") +
                            QString::fromStdString(other) + QLatin1Char(')');
      statusOfAnother_.insert(a.id);
      continue;
    }
    statusFailed_.erase(a.id);
    statusAt_[a.id] = a.at;
    auto [it, added] = statuses_.try_emplace(a.id);
    if (added || it->second != status) {
      it->second = std::move(status);
      news = true;
    }
  }
  // A status that came again unchanged is only younger; the agent watch
  // tells the screens when that changes what they say.
  if (news) emit changed(Field::statuses);
  if (statusFailed_ != failedBefore || statusOfAnother_ != anotherBefore) emit changed(Field::loadErrors);
}

void AppState::refreshCopies(std::function<void()> done) {
  if (volumes_.empty()) {
    copiesOf_.clear();
    copiesFailed_.clear();
    setReadyCopies({});
    setLoadOutcome(List::copies, std::nullopt);
    if (done) done();
    return;
  }
  std::vector<std::int64_t> ids;
  for (const Json& v : volumes_)
    if (const std::int64_t id = idOf(v, "id"); id > 0 && copiesAsking_.insert(id).second) ids.push_back(id);
  if (ids.empty()) {
    if (done) done();
    return;
  }
  askEach("recoveries.list_for_volume", 60, std::move(ids), &AppState::copiesAsking_, &AppState::writeCopies,
          std::move(done));
}

// The ready copies of every listed volume, by volume name in code-point
// order (UTF-8 byte order), then in list order. A volume whose call failed,
// or has not answered yet, keeps the copies last known for it: a copy never
// vanishes from the list because its volume did not answer.
void AppState::writeCopies(std::vector<Held>& held) {
  for (Held& a : held) {
    if (!a.box) {
      copiesFailed_[a.id] = a.why;
      continue;
    }
    copiesFailed_.erase(a.id);
    JsonList ready;
    Json reply = asObject(*a.box);
    for (Json& rec : asObjectList(vorn::text::findMember(reply, "recoveries"))) {
      if (strUtf8(vorn::text::findMember(rec, "state")) != "ready") continue;
      const Json* h = vorn::text::findMember(rec, "hydration_pct");
      if (h && !h->is_null()) continue;
      ready.push_back(std::move(rec));
    }
    copiesOf_[a.id] = std::move(ready);
  }
  std::vector<std::pair<std::string, std::int64_t>> order;
  for (const Json& v : volumes_) order.emplace_back(strUtf8(vorn::text::findMember(v, "name")), idOf(v, "id"));
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Copies of a volume that never answered (set by hand), by its name.
  std::map<std::string, JsonList> before;
  for (const Json& c : readyCopies_) before[strUtf8(vorn::text::findMember(c, "source_name"))].push_back(c);
  JsonList copies;
  std::set<std::int64_t> listed;
  std::optional<QString> failed;
  for (const auto& [name, id] : order) {
    listed.insert(id);
    if (auto f = copiesFailed_.find(id); f != copiesFailed_.end() && !failed) failed = f->second;
    auto known = copiesOf_.find(id);
    if (known == copiesOf_.end()) {
      auto b = before.find(name);
      if (b == before.end()) continue;
      for (Json& c : b->second) copies.push_back(std::move(c));
      before.erase(b);
      continue;
    }
    for (Json rec : known->second) {
      rec["source_name"] = name;
      copies.push_back(std::move(rec));
    }
  }
  std::erase_if(copiesOf_, [&](const auto& e) { return !listed.contains(e.first); });
  std::erase_if(copiesFailed_, [&](const auto& e) { return !listed.contains(e.first); });
  setReadyCopies(std::move(copies));
  setLoadOutcome(List::copies, failed);
}

}  // namespace vornvale
