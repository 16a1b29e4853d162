// The application state's agent calls: a screen's, the refresh's through the lane, and how long each waits.
#include "desktop/macos/core/Model.hpp"

#include <QPointer>

#include <algorithm>

#include "cli/internal/limits/calls.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/UserMessage.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {


// ---- agent calls -------------------------------------------------------

void AppState::call(const std::string& method, const Json& params, double timeout, QObject* receiver,
                    std::function<void(RPCResult)> done) {
  QPointer<QObject> guard(receiver ? receiver : this);
  ++*inFlight_;
  // A change the service refused is told one way for every action, naming
  // what the user chose as it was when the call was sent.
  std::string volume, target;
  if (params.is_object() && params.contains("volume_id")) {
    const std::int64_t id = idOf(params, "volume_id");
    for (const Json& v : volumes_)
      if (idOf(v, "id") == id) volume = str(v, "name").toStdString();
  }
  const Target* chosen = acting();
  if (chosen) target = chosen->name.toStdString();
  // What an action sends the agent to forward names the volume it acts on,
  // as the user chose it (else as listed), so that the agent judges the
  // answer as `vorn` does: an answer about another volume is refused, and a
  // name of digits ("2024") is read as a name.
  Json sent = params;
  if (chosen && !vorn::limits::find(method) && sent.is_object() && sent.contains("volume_id") &&
      !sent.contains("target_name")) {
    std::string name = volume;
    if (chosen->kind == QStringLiteral("volume") && chosen->id == idOf(params, "volume_id")) name = target;
    if (!name.empty()) sent["target_name"] = name;
  }
  // Once an action's change has left, a lost agent leaves its outcome
  // unknown, and it is said so, never "nothing was changed".
  auto told = [method, params, volume = std::move(volume), target = std::move(target),
               change = chosen != nullptr](RPCResult r) {
    if (r) return r;
    RPCError e = r.error();
    if (refusedByService(e.code, e.status)) {
      e.message = refusedNotice(method, params, volume, target, e.message);
    } else if (std::string unknown = change ? unknownNotice(method, params, volume, target, e.message) : "";
               !unknown.empty()) {
      e.message = std::move(unknown);
    } else {
      return r;
    }
    return RPCResult(std::unexpected(std::move(e)));
  };
  // An action's call holds its intent (Target.hpp) until it is answered:
  // freed before the action's own completion, which may judge the control.
  // The completion moves to the main thread whole, so what it holds (an
  // action going on) is let go there, right after it ran.
  // An unknown outcome is told even when the screen that asked is gone
  // (the agent stopping replaces it).
  QPointer<AppState> self(this);
  const bool change = chosen != nullptr;
  rpc_->call(method, sent, waitFor(method, timeout),
             [guard, self, change, inFlight = inFlight_, told = std::move(told), done = std::move(done),
              intent = actingIntent()](RPCResult r) mutable {
               const bool lost = !r && change && r.error().message == kConnectionClosed;
               postToMain([guard, self, lost, inFlight, done = std::move(done), r = told(std::move(r)),
                           intent = std::move(intent)]() mutable {
                 intent.reset();
                 // Nobody answered in time: the list is read again to show
                 // what came of it (a lost agent's return reads it anyway).
                 const bool unanswered = !lost && !r && unknownOutcome(r.error().message);
                 if (guard)
                   done(r);
                 else if (lost && self)
                   self->show(r.error().description());
                 --*inFlight;
                 if (unanswered && self) self->refresh();
               });
             });
}

void AppState::request(const std::string& method, const Json& params, double timeout,
                       std::function<void(RPCResult)> done) {
  call(method, params, timeout, this, std::move(done));
}

// A refresh's call: it waits its turn in the lane, and nobody answering it
// ends the calls still waiting behind it (the service or the agent would
// keep them waiting as long). The outcome reaches the main thread.
void AppState::laneCall(const std::string& method, const Json& params, double timeout,
                        std::function<void(RPCResult)> done) {
  QPointer<AppState> guard(this);
  ++*inFlight_;
  lane_->call(method, params, waitFor(method, timeout),
              dropOnSilence(lane_, [guard, inFlight = inFlight_, done = std::move(done)](RPCResult r) mutable {
                postToMain([guard, inFlight, done = std::move(done), r = std::move(r)] {
                  if (guard) done(r);
                  --*inFlight;
                });
              }));
}

double AppState::waitFor(const std::string& method, double asked) const {
  // The agent's own limits, from the table it bounds its methods by: the
  // service's for what it forwards; for what it serves itself, its bound
  // (and the service's, for the requests it ends with); none for what it
  // answers at hand or never cuts short.
  double limit = serviceLimit_;
  if (const vorn::limits::Call* c = vorn::limits::find(method)) {
    if (c->bound == vorn::limits::Bound::AtHand || c->bound == vorn::limits::Bound::Open) return asked;
    limit = static_cast<double>(c->agent.count()) + (c->plusService ? serviceLimit_ : 0);
  }
  return std::max(asked, limit + static_cast<double>(vorn::limits::kMargin.count()));
}

}  // namespace vornvale
