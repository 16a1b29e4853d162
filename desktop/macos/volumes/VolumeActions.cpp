/*
 * Carries out the user's commands on one volume. Each command goes through actOn, which hands the
 * action the Target to work on; resize and delete also give it a question that must be answered
 * first. Start, unmount, resize and delete share one course: mark the state busy, send a call, and
 * in the reply show the outcome, clear the busy mark and refresh. Mounting is left to
 * deployAndMount, while the Finder and time-travel commands only open something and send no call
 * from here.
 */
#include "desktop/macos/volumes/VolumeActions.hpp"

#include <QPointer>
#include <QVariantMap>

#include "cli/internal/limits/calls.hpp"
#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/core/Navigator.hpp"
#include "desktop/macos/core/Workspace.hpp"
#include "desktop/macos/volumes/VolumeRules.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

void startVolume(AppState& st, const Chosen& chosen) {
  actOn(st, "Start", chosen, [&st](const Target& t) {
    // The reply runs after this function has returned, when the reference t may no longer hold, so
    // the lambda carries its own copy of the name.
    const QString n = t.name;
    QPointer<AppState> guard(&st);
    st.show(QStringLiteral("Starting the appliance for ") + n + QStringLiteral("\u2026"));
    st.setBusy(true);
    // 1800 is how long the reply is waited for, the same argument that removeVolume fills with
    // kRemoveWait.
    st.call("appliance.deploy", Json{{"volume_id", t.id}}, 1800, &st, [guard, n](RPCResult r) {
      // A result that tests false carries an error, whose description is shown instead. Either way
      // the busy mark set above is cleared, or it would outlast the call.
      guard->show(r ? QStringLiteral("appliance for ") + n + QStringLiteral(" started") : r.error().description());
      guard->setBusy(false);
      guard->refresh();
    });
  });
}

void mountVolume(AppState& st, const Chosen& chosen) {
  actOn(st, "Mount", chosen, [&st](const Target& t) { st.deployAndMount(t.id, t.name); });
}

void unmountVolume(AppState& st, const Chosen& chosen) {
  actOn(st, "Unmount", chosen, [&st](const Target& t) {
    const QString n = t.name;
    QPointer<AppState> guard(&st);
    st.setBusy(true);
    st.call("mount.detach", Json{{"volume_id", t.id}, {"name", n.toStdString()}}, 300, &st, [guard, n](RPCResult r) {
      guard->show(r ? QStringLiteral("unmounted ") + n : r.error().description());
      guard->setBusy(false);
      guard->refresh();
    });
  });
}

void showVolumeInFinder(AppState& st, const Chosen& chosen) {
  actOn(st, "Show in Finder", chosen, [&st](const Target& t) {
    // With no mount known for the name there is no folder to open, and the command ends silently.
    if (auto m = st.mountOf(t.name)) workspace().openFolder(*m);
  });
}

// The direction comes from the exact byte counts: seen 2000 and wanted 1000 gives "shrink". Equal
// sizes give "grow".
Json resizeParams(std::int64_t id, std::int64_t seenBytes, std::int64_t wantedBytes) {
  return Json{{"volume_id", id},
              {"size_bytes", wantedBytes},
              {"direction", wantedBytes < seenBytes ? "shrink" : "grow"},
              {"seen_size_bytes", seenBytes}};
}

void resizeVolume(AppState& st, const Chosen& volume) {
  // The size the user sees in the dialog is the one taken with the choice;
  // the resize grows or shrinks from it, so it goes only while it holds.
  Chosen chosen = volume;
  // The condition is added to a copy, since the caller's choice is const.
  chosen.depending("size_bytes", QStringLiteral("its size"), [](const Json& v) { return gb(numReal(v, "size_bytes")); });
  const std::int64_t seenBytes = num(chosen.target.record, "size_bytes");
  // Integer division drops the fraction, so a volume of 2.5 GB is shown and prefilled as 2. The
  // exact seenBytes is kept for the request, where it decides the direction.
  const std::int64_t current = seenBytes / kGiB;
  Alert a;
  a.message = QStringLiteral("Resize ") + chosen.target.name;
  a.informative = QStringLiteral("Now ") + QString::number(current) +
                  QStringLiteral(" GB. Whole GB only; the filesystem follows.");
  a.fields = {AlertField{QString(), 120, 24, QString::number(current)}};
  a.buttons = {AlertButton{QStringLiteral("Resize")}, AlertButton{QStringLiteral("Cancel"), AlertButton::Role::reject}};
  std::optional<std::int64_t> wanted;
  auto ask = [&] {
    const AlertAnswer answer = alertRunner().run(a);
    // Button 0 is "Resize", the first in a.buttons; reordering the buttons would change what
    // counts as consent.
    if (answer.button != 0 || answer.fieldTexts.isEmpty()) return false;
    const QString text = answer.fieldTexts.front();
    if (text.isEmpty()) return false;
    wanted = parseWholeNumber(text);
    // Text that is no whole number, such as "12.5", and the size already shown both count as a
    // refusal, so no call is sent for them.
    return wanted && *wanted != current;
  };
  // wanted is captured by reference and filled by ask, so actOn has to ask first and be done with
  // both lambdas before resizeVolume returns. The reply lambda below copies what it needs instead.
  actOn(st, Action(QStringLiteral("Resize"), ask), chosen, [&st, current, seenBytes, &wanted](const Target& t) {
    const std::int64_t next = *wanted;
    const QString n = t.name;
    const auto bytes = gbToBytes(next);
    // The multiplication overflowed. Leaving here, before the busy mark is set, means there is
    // nothing to undo.
    if (!bytes) {
      st.show(QString::number(next) + QStringLiteral(" GB is more than a volume can hold; nothing was changed."));
      return;
    }
    st.show((current < next ? QStringLiteral("Growing") : QStringLiteral("Shrinking")) + QStringLiteral(" ") + n +
            QStringLiteral(" to ") + QString::number(next) +
            QStringLiteral(" GB\u2026 the mount comes back by itself when the appliance is done."));
    QPointer<AppState> guard(&st);
    st.setBusy(true);
    st.call("volumes.resize", resizeParams(t.id, seenBytes, *bytes), 1500, &st, [guard, n, next](RPCResult r) {
      if (!r) {
        guard->show(r.error().description());
        guard->setBusy(false);
      } else {
        guard->setBusy(false);
        // A reply without a boolean "remounted" counts as not remounted, so the notice claims a
        // mount only when the agent reported one.
        const bool remounted =
            vorn::text::flag(asObject(*r), "remounted", vorn::text::Spellings::Boolean).value_or(false);
        guard->show(n + QStringLiteral(" is now ") + QString::number(next) +
                    (remounted ? QStringLiteral(" GB and mounted again.") : QStringLiteral(" GB.")));
      }
      guard->refresh();
    });
  });
}

void openInTimeTravel(AppState& st, const Chosen& chosen) {
  actOn(st, "Time travel", chosen, [&st](const Target& t) {
    // The volume is selected before the section change is posted, so the selection is already in
    // place when the post is handled.
    st.setSelectedVolume(t.id);
    Navigator::instance().post(
        QVariantMap{{QStringLiteral("section"), QStringLiteral("timetravel")}, {QStringLiteral("volume"), qint64(t.id)}});
  });
}

void removeVolume(AppState& st, const Chosen& chosen) {
  const QString n = chosen.target.name;
  // ask refers to the outer n, which lives until actOn returns; the action below takes its own
  // copy from the target.
  auto ask = [&n] {
    return confirm(QStringLiteral("Delete ") + n + QStringLiteral("?"),
                   QStringLiteral("The volume is unmounted and its appliance removed from this Mac. Its data and "
                                  "history stay recoverable for 30 days, then are destroyed."),
                   QStringLiteral("Delete"), true);
  };
  actOn(st, Action(QStringLiteral("Delete"), ask), chosen, [&st](const Target& t) {
    const QString n = t.name;
    st.show(QStringLiteral("Deleting ") + n +
            QStringLiteral(": unmounting, then stopping its appliance once its last writes reach the vault\u2026"));
    QPointer<AppState> guard(&st);
    st.setBusy(true);
    // With the name confirmed: the agent deletes the id only while the
    // service still calls it so.
    st.call("volumes.remove", Json{{"volume_id", t.id}, {"name", n.toStdString()}}, kRemoveWait, &st, [guard, n](RPCResult r) {
      guard->show(r ? removedNotice(n, asObject(*r)) : r.error().description());
      guard->setBusy(false);
      // Dropped before the refresh, so that the deleted volume's id does not stay selected.
      guard->setSelectedVolume(std::nullopt);
      guard->refresh();
    });
  });
}

}  // namespace vornvale
