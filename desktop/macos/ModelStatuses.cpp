#include "cli/internal/text/json.hpp"
#include "desktop/macos/ModelInternal.hpp"

namespace vornvale {

using namespace model;

// ---- per-volume status and copies --------------------------------------

namespace {

// Collects the outcomes of concurrent calls in the order they finish, off
// the main thread, and hands the whole set to the main thread at the end.
template <class Key>
struct Gather {
  std::mutex mu;
  std::vector<std::pair<Key, RPCBox>> outcomes;
  std::size_t left = 0;
  QString failure;  // the first failed call's reason
};

// One round of status calls, on the main thread: each answer with the moment
// it arrived, held until the round ends or until the first held one has
// waited its time, so that a slow answer keeps no other from the screens.
struct StatusRound {
  struct Answer {
    std::int64_t id;
    RPCBox box;
    QDateTime at;
  };
  std::vector<Answer> held;
  std::size_t left = 0;
  bool flushArmed = false;
  std::function<void()> done;
};

}  // namespace

void AppState::refreshStatuses(std::function<void()> done) {
  std::vector<std::int64_t> ids;
  for (const Json& v : volumes_) ids.push_back(num(v, "id"));
  if (ids.empty()) {
    if (done) done();
    return;
  }
  auto round = std::make_shared<StatusRound>();
  round->left = ids.size();
  round->done = std::move(done);
  *inFlight_ += ids.size();
  QPointer<AppState> guard(this);
  // Writes the answers held so far, each stamped with its own arrival, in
  // place: a thousand statuses are neither copied nor compared again as a
  // whole; only one that differs counts as a change.
  auto flush = [guard, round] {
    if (!guard || round->held.empty()) return;
    AppState& st = *guard;
    bool news = false;
    const std::set<std::int64_t> failedBefore = st.statusFailed_;
    for (auto& a : round->held) {
      if (!a.box) {
        st.statusFailed_.insert(a.id);
        continue;
      }
      st.statusFailed_.erase(a.id);
      st.statusAt_[a.id] = a.at;
      Json status = a.box->is_object() ? std::move(*a.box) : Json::object();
      auto [it, added] = st.statuses_.try_emplace(a.id);
      if (added || it->second != status) {
        it->second = std::move(status);
        news = true;
      }
    }
    round->held.clear();
    // A status that came again unchanged is only younger; the agent watch
    // tells the screens when that changes what they say.
    if (news) emit st.changed(Field::statuses);
    if (st.statusFailed_ != failedBefore) emit st.changed(Field::loadErrors);
  };
  for (std::int64_t id : ids) {
    lane_->call("volumes.status", Json{{"volume_id", id}}, waitFor("volumes.status", 30),
                dropOnSilence(lane_, [guard, round, id, flush, inFlight = inFlight_](RPCResult r) {
      RPCBox box = r ? RPCBox(std::move(*r)) : RPCBox();
      postToMain(guard, [guard, round, id, flush, inFlight, box = std::move(box)]() mutable {
        round->held.push_back({id, std::move(box), guard->now()});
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

void AppState::refreshCopies(std::function<void()> done) {
  std::vector<std::pair<std::int64_t, std::string>> pairs;
  for (const Json& v : volumes_) pairs.emplace_back(num(v, "id"), strUtf8(vorn::text::findMember(v, "name")));
  // A volume whose call failed keeps the copies last known for it: a copy
  // never vanishes from the list because its volume did not answer.
  auto build = [](std::vector<std::pair<std::string, RPCBox>> outcomes, const JsonList& before) {
    // By volume name in code-point order (UTF-8 byte order); stable, so one
    // name's outcomes keep the order in which their calls finished.
    std::stable_sort(outcomes.begin(), outcomes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    JsonList copies;
    for (auto& [name, box] : outcomes) {
      if (!box) {
        for (const Json& c : before)
          if (strUtf8(vorn::text::findMember(c, "source_name")) == name) copies.push_back(c);
        continue;
      }
      Json reply = asObject(*box);
      for (Json& rec : asObjectList(vorn::text::findMember(reply, "recoveries"))) {
        if (strUtf8(vorn::text::findMember(rec, "state")) != "ready") continue;
        const Json* h = vorn::text::findMember(rec, "hydration_pct");
        if (h && !h->is_null()) continue;
        rec["source_name"] = name;
        copies.push_back(std::move(rec));
      }
    }
    return copies;
  };
  if (pairs.empty()) {
    setReadyCopies({});
    setLoadOutcome(List::copies, std::nullopt);
    if (done) done();
    return;
  }
  auto g = std::make_shared<Gather<std::string>>();
  g->left = pairs.size();
  *inFlight_ += pairs.size();
  QPointer<AppState> guard(this);
  auto apply = [guard, g, build, n = pairs.size(), inFlight = inFlight_, done = std::move(done)] {
    const std::optional<QString> failed = g->failure.isEmpty() ? std::nullopt : std::optional(g->failure);
    guard->setReadyCopies(build(std::move(g->outcomes), guard->readyCopies_));
    guard->setLoadOutcome(List::copies, failed);
    if (done) done();
    *inFlight -= n;
  };
  for (const auto& [id, name] : pairs) {
    lane_->call("recoveries.list_for_volume", Json{{"volume_id", id}}, waitFor("recoveries.list_for_volume", 60),
                dropOnSilence(lane_, [guard, g, name = name, apply](RPCResult r) {
                 bool last;
                 {
                   std::lock_guard lk(g->mu);
                   if (!r && g->failure.isEmpty()) g->failure = r.error().description();
                   g->outcomes.emplace_back(name, r ? RPCBox(std::move(*r)) : RPCBox());
                   last = --g->left == 0;
                 }
                 if (last) postToMain(guard, apply);
               }));
  }
}

}  // namespace vornvale
