/*
 * Holds the decisions behind the add-store form and turns store records and probe replies into
 * display text, without touching a widget or making a call. Edits go through setProvider and
 * setRegion, which keep the endpoint in step with providerEndpoint; canTest and canSave then gate
 * the buttons, and body builds the request from the fields. The free functions after them keep no
 * state: they read Json and return text or counts, and a list that is missing or not an array
 * gives an empty result or 0.
 */
#include "desktop/macos/volumes/StoreForm.hpp"

#include "cli/internal/sys/path.hpp"
#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

const QString kDot = QStringLiteral(" \u00b7 ");

// A null pointer or a value that is not an array gives an empty string, so storeFeatures can pass
// on what findMember returns unchecked.
QString joinTexts(const Json* list) {
  QStringList parts;
  if (list && list->is_array())
    for (const Json& v : *list) parts << str(v);
  return parts.join(kDot);
}

}  // namespace

const std::vector<StoreProvider>& storeProviders() {
  static const std::vector<StoreProvider> all{
      {QStringLiteral("aws"), QStringLiteral("Amazon S3")},
      {QStringLiteral("wasabi"), QStringLiteral("Wasabi")},
      {QStringLiteral("minio"), QStringLiteral("MinIO / self-hosted")},
      {QStringLiteral("weka"), QStringLiteral("WEKA")},
      {QStringLiteral("other"), QStringLiteral("Other S3-compatible")},
  };
  return all;
}

std::optional<QString> providerEndpoint(const QString& provider, const QString& region) {
  if (provider == QLatin1String("aws")) return QStringLiteral("https://s3.") + region + QStringLiteral(".amazonaws.com");
  if (provider == QLatin1String("wasabi"))
    return QStringLiteral("https://s3.") + region + QStringLiteral(".wasabisys.com");
  // None, rather than an empty string, is what lets setProvider keep the address already in the
  // form.
  return std::nullopt;
}

void StoreForm::setProvider(const QString& key) {
  // Without this return, picking the same provider again would overwrite an endpoint typed by
  // hand.
  if (key == provider) return;
  provider = key;
  if (auto e = providerEndpoint(provider, region)) endpoint = *e;
}

void StoreForm::setRegion(const QString& text) {
  if (text == region) return;
  region = text;
  // The dereference needs no check, because providerEndpoint returns a value for "aws" whatever
  // the region.
  if (provider == QLatin1String("aws")) endpoint = *providerEndpoint(provider, region);
}

void StoreForm::clear() {
  // Overwrite the credentials before letting go of them.
  accessKey.fill(QLatin1Char(' '));
  secretKey.fill(QLatin1Char(' '));
  name.clear();
  bucket.clear();
  accessKey.clear();
  secretKey.clear();
  probe = Json::object();
}

Json StoreForm::body() const {
  auto u = [](const QString& s) { return s.toStdString(); };
  return Json{{"name", u(name)},
              {"provider", u(provider)},
              {"endpoint_url", u(trimSpacesTabs(endpoint))},
              {"region", u(trimSpacesTabs(region))},
              {"bucket", u(trimSpacesTabs(bucket))},
              {"access_key", u(accessKey)},
              {"secret_key", u(secretKey)}};
}

bool StoreForm::canTest(bool busy) const { return !bucket.isEmpty() && !endpoint.isEmpty() && !busy; }

// Only saving needs a name. The probe is not consulted, so a store can be saved untested.
bool StoreForm::canSave(bool busy) const { return !name.isEmpty() && canTest(busy); }

QString probeHeadline(const Json& probe) { return QStringLiteral("Test: ") + str(probe, "state"); }

QStringList probeCheckLines(const Json& probe) {
  QStringList out;
  const Json* checks = vorn::text::findMember(probe, "checks");
  if (!checks || !checks->is_array()) return out;
  for (const Json& c : *checks) {
    // An entry that is no object, or an empty one, has no members to read, yet it still gets its
    // own line.
    if (!c.is_object() || c.empty()) {
      out << str(c);
      continue;
    }
    // Two spellings are accepted for label and outcome: {"check":"write","state":"ok","detail":"12
    // ms"} gives "write: ok -- 12 ms".
    QString label = str(c, "name");
    if (label.isEmpty()) label = str(c, "check");
    QString outcome = str(c, "result");
    if (outcome.isEmpty()) outcome = str(c, "state");
    QString line = label + QStringLiteral(": ") + outcome;
    if (const QString d = str(c, "detail"); !d.isEmpty()) line += QStringLiteral(" -- ") + d;
    out << line;
  }
  return out;
}

QString storeVolumeCount(std::int64_t n) {
  if (n == 0) return QStringLiteral("no volumes");
  return QString::number(n) + (n == 1 ? QStringLiteral(" volume") : QStringLiteral(" volumes"));
}

std::int64_t storeVolumes(const Json& store) {
  const Json* v = vorn::text::findMember(store, "volumes");
  return v && v->is_array() ? static_cast<std::int64_t>(v->size()) : 0;
}

QString storeDetail(const Json& store) {
  return str(store, "provider") + kDot + str(store, "bucket") + kDot + str(store, "endpoint_url");
}

QString storeFeatures(const Json& store) { return joinTexts(vorn::text::findMember(store, "features")); }

QStringList storeWarnings(const Json& store) {
  QStringList out;
  if (const Json* w = vorn::text::findMember(store, "warnings"); w && w->is_array())
    for (const Json& v : *w) out << str(v);
  return out;
}

QString storeGuideLink(const Json& auth) {
  QString base = str(auth, "api");
  if (base.isEmpty()) base = QString::fromUtf8(vorn::sys::DefaultAPIBase.data(), vorn::sys::DefaultAPIBase.size());
  return base + QStringLiteral("/dashboard/stores/aws-guide");
}

}  // namespace vornvale
