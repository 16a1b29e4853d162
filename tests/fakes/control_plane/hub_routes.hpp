// The operator's hub routes as the hub commands expect them of the service:
// the hub list, replication, host-key scans, registration, builds, the hub
// actions, removal and the first hub's bootstrap, all under /v1/admin/hubs
// (so a customer's token gets 404).
//
//   FakeControlPlane fake;
//   fake.start();
//   HubRoutes hubs(fake);                          // replaces the built-in empty list
//   auto id = hubs.add({{"name", "hub-a"}, {"address", "hub-a.example.com"}, {"role", "primary"}});
//   hubs.setReplication(json::array({...}));      // what /replication lists
//   hubs.setFingerprint("hub-b.example.com", "");  // a scan that finds no key
//
// Hubs keep their records as given (any id, any shape), so a test can list
// odd records; requests naming a hub find it by its id in the path. The object
// must outlive the fake's serving (the routes share its state).
//
// addHubRoutes: the built-in list, which has no hubs (part of the built-in
// routes; a HubRoutes replaces it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

void addHubRoutes(FakeControlPlane& fake);

class HubRoutes {
 public:
  explicit HubRoutes(FakeControlPlane& fake);

  // Appends a hub record; without an "id" it gets a fresh one. Returns the id
  // given or made (0 when the record's id is not an integer).
  std::int64_t add(json hub);
  // Replaces the whole list (records as given, in order).
  void set(json hubs);
  // The list as it stands.
  json hubs() const;

  // The rows GET /v1/admin/hubs/replication lists.
  void setReplication(json rows);
  // What a scan of `address` finds; by default "SHA256:fake-<address>".
  void setFingerprint(const std::string& address, const std::string& fingerprint);
  // The state a hub's build reports (GET /v1/admin/hubs/{id}/build).
  void setBuild(std::int64_t id, json build);
  // The record a bootstrap of `address` reports (GET .../bootstrap/{address}
  // and the `build` of GET .../bootstrap).
  void setBootstrap(const std::string& address, json build);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn::fakes
