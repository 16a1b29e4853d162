#include "desktop/macos/volumes/CopyActions.hpp"

#include <QPointer>

#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

void promoteCopy(AppState& st, const Chosen& copy, const PromoteTexts& texts,
                 std::function<void(std::function<void()>)> reload, std::function<void()> done) {
  const QString n = copy.target.name;
  Alert a;
  a.message = QStringLiteral("Make ") + n + QStringLiteral(" a volume?");
  a.informative = texts.informative;
  a.fields = {AlertField{QString(), 260, 24, n}};
  a.buttons = {{QStringLiteral("Create volume"), AlertButton::Role::accept, false},
               {QStringLiteral("Cancel"), AlertButton::Role::reject, false}};
  QString typed;
  auto ask = [&] {
    const AlertAnswer answer = alertRunner().run(a);
    typed = answer.fieldTexts.value(0);
    return answer.button == 0;
  };
  const bool acted = actOn(st, Action(QStringLiteral("Make it a volume"), ask), copy, [&](const Target& t) {
    const QString newName = trimSpacesTabs(typed);
    QPointer<AppState> guard(&st);
    st.act("recovery.promote", Json{{"recovery_id", t.id}, {"new_name", newName.toStdString()}}, 600,
           newName + texts.next, [guard, reload, done](const RPCResult& r) {
             if (!r || !guard) {
               if (done) done();
               return;
             }
             const std::int64_t id = idOf(r->is_object() ? *r : Json::object(), "id");
             auto select = [guard, id, done] {
               if (guard) guard->setSelectedVolume(id);
               if (done) done();
             };
             guard->refresh([reload, select] {
               if (reload)
                 reload(select);
               else
                 select();
             });
           });
  });
  if (!acted && done) done();
}

void discardCopy(AppState& st, const Chosen& copy, std::function<void(std::function<void()>)> reload,
                 std::function<void()> done) {
  const QString n = copy.target.name;
  auto ask = [&n] {
    return confirm(QStringLiteral("Discard ") + n + QStringLiteral("?"),
                   QStringLiteral("The copy is deleted. The original volume and its history are untouched."),
                   QStringLiteral("Discard"), true);
  };
  const bool acted = actOn(st, Action(QStringLiteral("Discard"), ask), copy, [&st, reload, done](const Target& t) {
    QPointer<AppState> guard(&st);
    st.act("recovery.delete", Json{{"recovery_id", t.id}}, 300, QStringLiteral("discarded"),
           [guard, reload, done](const RPCResult&) {
             if (!guard) {
               if (done) done();
               return;
             }
             guard->refresh([reload, done] {
               if (reload)
                 reload(done);
               else if (done)
                 done();
             });
           });
  });
  if (!acted && done) done();
}

}  // namespace vornvale
