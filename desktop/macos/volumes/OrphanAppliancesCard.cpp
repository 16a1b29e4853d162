/*
 * Draws one row for each appliance the state lists as an orphan, and removes one on request. The
 * card keeps no copy of the list: it rebuilds its rows whenever the state's orphans field changes.
 * A click runs removeOrphan, which goes through the shared choose, ask and act steps, sends
 * appliance.remove to the agent and asks the state to refresh after the reply. A changed orphans
 * list then redraws the card.
 */
#include "desktop/macos/volumes/OrphanAppliancesCard.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "cli/internal/limits/calls.hpp"
#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/volumes/VolumeActions.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

QString orphanDetail(const Json& orphan) {
  QString s = str(orphan, "status");
  // The separator comes only with ports, so a status of "running" and no ports stays "running"
  // with nothing trailing.
  if (const QString ports = str(orphan, "ports"); !ports.isEmpty()) s += QStringLiteral(" \u00b7 ") + ports;
  return s;
}

void removeOrphan(AppState& st, const QString& container, std::function<void()> done) {
  const Chosen chosen = chooseOrphan(st, Json{{"container", container.toStdString()}});
  auto ask = [&container] {
    return confirm(QStringLiteral("Remove ") + container + QStringLiteral("?"),
                   QStringLiteral("Its volume is not in this account. The appliance is stopped patiently (its last "
                                  "writes reach the vault) and removed from this Mac; its cached state stays."),
                   QStringLiteral("Remove"), true);
  };
  // The question is handed over with the action rather than asked here, and the lambda takes its
  // name from the target that actOn passes in, not from the row that was clicked.
  const bool acted = actOn(st, Action(QStringLiteral("Remove"), ask), chosen, [&st, done](const Target& t) {
    st.show(QStringLiteral("Stopping ") + t.name + QStringLiteral("\u2026"));
    QPointer<AppState> guard(&st);
    st.act("appliance.remove", Json{{"container", t.name.toStdString()}}, kRemoveWait, t.name + QStringLiteral(" removed"),
           [guard, done](const RPCResult&) { guard->refresh(done); });
  });
  // When nothing was sent there is no reply to wait for, so done runs here; otherwise it is handed
  // to the refresh that follows the reply. A caller can thus wait on done in both cases.
  if (!acted && done) done();
}

OrphanAppliancesCard::OrphanAppliancesCard(AppState& st, QWidget* parent) : Card(false, parent), st_(st) {
  setObjectName(QStringLiteral("orphansCard"));
  content()->addWidget(new SectionTitle(QStringLiteral("Appliances with no volume in this account"), false));
  content()->addWidget(wrappedLabel(QStringLiteral("Left behind by a delete from the dashboard, the CLI, another "
                                                   "computer or an older app (or another account's). They keep their "
                                                   "ports, so a new volume given one of them cannot start. Remove "
                                                   "stops each patiently: its last writes reach the vault first."),
                                    12, QFont::Normal, Theme::text, false));
  rows_ = new QWidget(this);
  auto* l = new QVBoxLayout(rows_);
  l->setContentsMargins(0, 0, 0, 0);
  content()->addWidget(rows_);
  st_.onChange(this, {AppState::Field::orphans}, [this] { rebuild(); });
  // Draws what the state already holds; the subscription above covers later changes.
  rebuild();
}

void OrphanAppliancesCard::rebuild() {
  clearLayout(rows_->layout());
  // These point at buttons of the rows just cleared, so they must go together with them.
  // Afterwards the order of buttons_ follows the order of the orphans.
  buttons_.clear();
  for (const Json& o : st_.orphans()) {
    const QString container = str(o, "container");
    auto* row = new QHBoxLayout;
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(wrappedLabel(container, 13, QFont::DemiBold, Theme::heading, true));
    text->addWidget(wrappedLabel(orphanDetail(o), 11, QFont::Normal, Theme::text, false));
    row->addLayout(text, 1);
    auto* remove = new Button(QStringLiteral("Remove"), DangerButtonStyle{});
    QPointer<AppState> st(&st_);
    // The container name is captured by value, because the record it came from belongs to the
    // state's list, which can be replaced while the row is still on screen.
    connect(remove, &QPushButton::clicked, this, [st, container] {
      if (st) removeOrphan(*st, container);
    });
    row->addWidget(remove, 0, Qt::AlignVCenter);
    buttons_.push_back(remove);
    // The cast holds because the constructor gave rows_ a QVBoxLayout; layout() returns the base
    // type, which has no addLayout.
    static_cast<QVBoxLayout*>(rows_->layout())->addLayout(row);
  }
}

}  // namespace vornvale
