// The rules of the storage screen and its add-store form, apart from the
// widgets: the provider table and endpoint rule, the request body, when the
// buttons may be pressed, the probe result lines and the row texts.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

struct StoreProvider {
  QString key;
  QString label;
};

// The providers the form offers, in order.
const std::vector<StoreProvider>& storeProviders();

// The provider's regional endpoint ("https://s3." + region + "." + domain),
// the region inserted as typed; none for providers without a known domain.
std::optional<QString> providerEndpoint(const QString& provider, const QString& region);

// The texts of the add-store form and the endpoint rule that ties them.
struct StoreForm {
  QString name;
  QString provider = QStringLiteral("aws");
  QString endpoint = *providerEndpoint(QStringLiteral("aws"), QStringLiteral("us-east-1"));
  QString region = QStringLiteral("us-east-1");
  QString bucket;
  QString accessKey;
  QString secretKey;
  Json probe = Json::object();  // the last "Test connection" reply

  // A new provider proposes its endpoint (Amazon S3, Wasabi) or keeps the
  // endpoint as it is; picking the provider already chosen changes nothing.
  void setProvider(const QString& key);
  // A new region rebuilds the endpoint while Amazon S3 is chosen.
  void setRegion(const QString& text);
  // Empties the name, bucket, both keys and the probe; provider, region and
  // endpoint stay.
  void clear();

  // The body of both stores.probe and stores.create: all seven keys, the
  // endpoint, region and bucket without spaces and tabs at their ends.
  Json body() const;
  bool canTest(bool busy) const;
  bool canSave(bool busy) const;
};

// The lines of the probe result box under its first line, one per check.
QStringList probeCheckLines(const Json& probe);
// "Test: " + the probe's state.
QString probeHeadline(const Json& probe);

// "no volumes", "1 volume", "3 volumes".
QString storeVolumeCount(std::int64_t n);
// The number of volumes a store record lists ("volumes" not a list: 0).
std::int64_t storeVolumes(const Json& store);
// Provider, bucket and endpoint joined by " · ".
QString storeDetail(const Json& store);
// The store's features joined by " · "; empty when it lists none.
QString storeFeatures(const Json& store);
// Each warning of the store, in order.
QStringList storeWarnings(const Json& store);

// The address of the store set-up guide for the signed-in account's service
// (auth's "api", else the hosted default).
QString storeGuideLink(const Json& auth);

}  // namespace vornvale
