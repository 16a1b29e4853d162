// The application state's notice and the actions it runs itself: act, deploy and mount, restore points.
#include "desktop/macos/core/Model.hpp"
#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

#include <algorithm>

namespace vornvale {


// ---- notice and actions ------------------------------------------------

void AppState::act(const std::string& method, const Json& params, double timeout, const QString& notice,
                   std::function<void(const RPCResult&)> after) {
  // The error text takes the place of the notice when the call fails. The answer's handler shows
  // the message, then clears busy, then runs `after`, in that order: an `after` that starts
  // another action sets busy again, and nothing here clears it behind its back.
  setBusy(true);
  call(method, params, timeout, this, [this, notice, after = std::move(after)](RPCResult r) {
    show(r ? notice : r.error().description());
    setBusy(false);
    if (after) after(r);
  });
}

void AppState::show(const QString& text) {
  setToast(text);
  // The timer clears the toast only if it still holds the text it was set for. If "A" is followed
  // by "B" before A's time is up, A's timer finds "B" and leaves it for B's own timer.
  scheduler_->later(noticeFor_, this, [this, text] {
    if (toast_ && *toast_ == text) setToast(std::nullopt);
  });
}

void AppState::deployAndMount(std::int64_t id, const QString& name, std::function<void()> done) {
  // Busy covers the deploy alone. It is cleared before the first mount try, so the refresh timer,
  // which skips its tick while busy, keeps running through the tries.
  show(QStringLiteral("Starting the appliance for ") + name + QStringLiteral("\u2026"));
  setBusy(true);
  // The mount goes on as the action that asked for it, tries and waits
  // included: what asked waits for the last answer.
  request("appliance.deploy", Json{{"volume_id", id}}, 1800,
          [this, id, name, done, go = goingOn()](RPCResult r) mutable {
    // A failed deploy ends the chain here: no mount is tried, and `done` runs at once without a
    // refresh.
    if (!r) {
      show(r.error().description());
      setBusy(false);
      if (done) done();
      return;
    }
    setBusy(false);
    go.run([&] { mountTry(id, name, 1, done); });
  });
}

void AppState::mountTry(std::int64_t id, const QString& name, int attempt, std::function<void()> done) {
  constexpr int kTries = 12;
  request("mount.attach", Json{{"volume_id", id}}, 300,
          [this, id, name, attempt, done, go = goingOn()](RPCResult r) mutable {
    if (r) {
      // The folder is the one the agent mounted, as its answer names it.
      const QString folder = str(asObject(*r), "mountpoint");
      show(name + (folder.isEmpty() ? QStringLiteral(" is mounted") : QStringLiteral(" is mounted in ") + folder));
      // `done` is handed to the refresh, which runs it when it finishes, so the caller goes on
      // after the lists have been read again.
      refresh(done);
      return;
    }
    // Copied out as text because the timer's callback runs after this answer is gone.
    QString message = r.error().description();
    scheduler_->later(5.0, this, [this, id, name, attempt, done, message, go = std::move(go)]() mutable {
      // The limit is checked after the wait, not before it. Try 12 fails, 5 s pass, then 12 >= 12
      // shows the last error; twelve failures thus add 60 s of waiting to the calls' own time.
      if (attempt >= kTries) {
        show(message);
        refresh(done);
        return;
      }
      go.run([&] { mountTry(id, name, attempt + 1, done); });
    });
  });
}

void AppState::restorePoints(std::int64_t id, std::function<void(std::int64_t, JsonList)> done) {
  // The failure reason is dropped here, so the caller sees an empty list both for a failed call
  // and for a volume with no points. Callers that must tell them apart use loadRestorePoints.
  loadRestorePoints(id, [done](std::int64_t forId, JsonList points, std::optional<QString>) {
    done(forId, std::move(points));
  });
}

void AppState::loadRestorePoints(std::int64_t id,
                                 std::function<void(std::int64_t, JsonList, std::optional<QString>)> done) {
  request("restore_points.list", Json{{"volume_id", id}, {"cached", true}}, 120, [id, done](RPCResult r) {
    if (!r) {
      done(id, {}, r.error().description());
      return;
    }
    const Json reply = asObject(*r);
    // Three places are tried in turn, each only while the list is still empty: `recovery_points`,
    // the same member inside JSON text held in `raw`, then `points`.
    JsonList points = asObjectList(vorn::text::findMember(reply, "recovery_points"));
    if (points.empty()) {
      if (const Json* raw = vorn::text::findMember(reply, "raw"); raw && raw->is_string()) {
        // Text that does not parse becomes a discarded value, which leaves the list empty and lets
        // the next place be tried.
        Json inner = vorn::text::parseJSON(raw->get_ref<const std::string&>()).value_or(Json(Json::value_t::discarded));
        if (!inner.is_discarded()) points = asObjectList(vorn::text::findMember(asObject(inner), "recovery_points"));
      }
    }
    if (points.empty()) points = asObjectList(vorn::text::findMember(reply, "points"));
    // Oldest first, comparing timestamps as text: "2024-01-02" sorts before "2024-01-10". Points
    // with equal timestamps keep the order of the reply.
    std::stable_sort(points.begin(), points.end(), [](const Json& a, const Json& b) {
      return strUtf8(vorn::text::findMember(a, "timestamp")) < strUtf8(vorn::text::findMember(b, "timestamp"));
    });
    done(id, std::move(points), std::nullopt);
  });
}

}  // namespace vornvale
