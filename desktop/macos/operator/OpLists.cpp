#include "desktop/macos/operator/OpLists.hpp"

#include <QHBoxLayout>
#include <QScrollArea>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/components/Page.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

JsonList listUnder(const Json& reply, std::string_view key) {
  if (const Json* v = vorn::text::findMember(reply, key); v && v->is_array() && !v->empty()) return asObjectList(v);
  if (reply.is_array()) return asObjectList(&reply);
  return {};
}

JsonList exportOrders(const Json& reply) {
  if (const Json* v = vorn::text::findMember(reply, "exports"); v && v->is_array() && !v->empty()) return asObjectList(v);
  if (const Json* v = vorn::text::findMember(reply, "jobs"); v && v->is_array()) return asObjectList(v);
  return {};
}

QString joinParts(const QStringList& parts) {
  QStringList kept;
  for (const QString& p : parts)
    if (!p.isEmpty()) kept << p;
  return kept.join(QStringLiteral(" \u00b7 "));
}

QString hubRole(const Json& hub) {
  const QString role = str(hub, "role");
  return role.isEmpty() ? QStringLiteral("\u2014") : role;
}

bool hubIsPrimary(const Json& hub) { return str(hub, "role") == QLatin1String("primary"); }

QString hubDetail(const Json& hub) {
  QString s = str(hub, "address") + QStringLiteral(" \u00b7 ") + str(hub, "state");
  if (const QString sold = str(hub, "sold_pct"); !sold.isEmpty()) s += QStringLiteral(" \u00b7 ") + sold + QStringLiteral("% sold");
  return s;
}

QString replicaKey(const Json& replica) {
  const QString name = str(replica, "name");
  return name.isEmpty() ? str(replica, "address") : name;
}

QString replicaValue(const Json& replica) {
  const QString lag = str(replica, "lag");
  return joinParts({str(replica, "state"), lag.isEmpty() ? QString() : QStringLiteral("lag ") + lag});
}

QString userState(const Json& user) {
  const QString s = str(user, "state");
  return s.isEmpty() ? str(user, "status") : s;
}

QString userDetail(const Json& user) {
  return joinParts({str(user, "tenant_name"), userState(user), shortDate(str(user, "created_at"))});
}

QString accountValue(const Json& account) {
  return gb(numReal(account, "purchased_capacity_bytes")) + QStringLiteral(" purchased \u00b7 ") +
         gb(numReal(account, "allocated_bytes")) + QStringLiteral(" allocated \u00b7 ") + str(account, "state");
}

bool tokenRevoked(const Json& token) {
  if (!str(token, "revoked_at").isEmpty()) return true;
  return vorn::text::flag(token, "revoked", vorn::text::Spellings::Boolean).value_or(false);
}

QString tokenLabel(const Json& token) {
  const QString l = str(token, "label");
  return l.isEmpty() ? QStringLiteral("(no label)") : l;
}

QString tokenDetail(const Json& token) {
  const QString expires = str(token, "expires_at");
  return joinParts({str(token, "email"), QStringLiteral("created ") + shortDate(str(token, "created_at")),
                    expires.isEmpty() ? QStringLiteral("never expires") : QStringLiteral("expires ") + shortDate(expires),
                    tokenRevoked(token) ? QStringLiteral("revoked") : QString()});
}

QString orderTitle(const Json& order) {
  QString volume = str(order, "volume_name");
  if (volume.isEmpty()) volume = str(order, "volume");
  return QStringLiteral("#") + QString::number(num(order, "id")) + QLatin1Char(' ') + volume;
}

QString orderDetail(const Json& order) {
  return joinParts({str(order, "tenant_name"), str(order, "delivery"), str(order, "state"), str(order, "medium")});
}

bool orderShippable(const Json& order) {
  return str(order, "delivery") == QLatin1String("media") && str(order, "state") == QLatin1String("ready");
}

void addListNotice(QVBoxLayout* into, const AppState& st, AppState::List list, const QString& what,
                   std::function<void()> retry) {
  const QString notice = st.loadNotice(list, what);
  if (notice.isEmpty()) return;
  auto* f = new LoadFailure(std::move(retry));
  f->setNotice(notice);
  into->addWidget(f);
}

QVBoxLayout* operatorPage(QWidget* screen) {
  QVBoxLayout* col = scrollPage(screen, QMargins(24, 0, 24, 24), 16);
  col->setAlignment(Qt::AlignTop);
  return col;
}

QLabel* wrapped(const QString& text, int px, QFont::Weight weight, Rgb color, bool mono) {
  QLabel* l = makeLabel(text, px, weight, color, mono);
  l->setWordWrap(true);
  return l;
}

QVBoxLayout* rowText(const QString& title, const QString& detail, int detailPx, bool mono) {
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  text->addWidget(new ElidedLabel(title, 14, QFont::DemiBold, Theme::heading));
  text->addWidget(new ElidedLabel(detail, detailPx, QFont::Normal, Theme::text, mono));
  return text;
}

QWidget* listRow(QVBoxLayout* text, const std::vector<QWidget*>& buttons, int pad, Qt::Alignment align) {
  auto* row = new QWidget;
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, pad, 0, pad);
  holdButtonHeight(l);
  l->addLayout(text, 1);
  for (QWidget* b : buttons) l->addWidget(b, 0, align);
  return row;
}

void rebuild(QWidget* content, const std::function<void(QVBoxLayout*)>& build) {
  auto* l = static_cast<QVBoxLayout*>(content->layout());
  clearLayout(l);
  build(l);
}

QWidget* contentBox(QVBoxLayout* into) {
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(16);
  into->addWidget(w);
  return w;
}

}  // namespace vornvale
