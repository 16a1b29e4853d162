/*
 * Answers hub administration requests from in-memory state that a test can preset and read back.
 * addHubRoutes alone gives an empty hub list, while constructing a HubRoutes registers the full
 * set of handlers over one Shared object. Requests and the HubRoutes methods lock the same mutex
 * and work on the same fields, so a preset shows up in the next reply. Builds, bootstraps and
 * promotions don't advance by themselves: a request puts them at step 1, and a build or bootstrap
 * moves on when the test sets a new value.
 */
#include "tests/fakes/control_plane/hub_routes.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vorn::fakes {

using Call = FakeControlPlane::Call;
using Reply = FakeControlPlane::Reply;

namespace {

// GET /v1/admin/hubs: the hubs as listed.
Reply hubList(const json& hubs) { return Reply::ok({{"hubs", hubs}}); }

}  // namespace

void addHubRoutes(FakeControlPlane& fake) {
  fake.route("GET", "/v1/admin/hubs", [](Call&) { return hubList(json::array()); });
}

// State held by shared_ptr from both HubRoutes and the registered handlers, so the handlers can
// still use it after the HubRoutes object is gone. The member functions don't lock: the caller
// must already hold mu, which isn't recursive.
struct HubRoutes::Shared {
  std::mutex mu;
  json hubs = json::array();
  json replication = json::array();
  std::int64_t nextId = 1;
  std::map<std::string, std::string> fingerprints;  // by address
  std::map<std::int64_t, json> builds;              // by hub id
  std::map<std::string, json> bootstraps;           // by address
  json promotion = {{"state", "none"}};

  // An address without a preset gets a stable derived value: "hub-b" gives "SHA256:fake-hub-b".
  // Scan and registration therefore agree without any setup.
  std::string fingerprintOf(const std::string& address) const {
    auto it = fingerprints.find(address);
    return it != fingerprints.end() ? it->second : "SHA256:fake-" + address;
  }
  // The listed hub whose id is `id`, or nullptr.
  json* hub(std::int64_t id) {
    // Entries may be arbitrary JSON from a test, so the type checks come before get, which would
    // throw on a wrong type. The result points into the array and is good only until hubs is next
    // changed.
    for (auto& h : hubs)
      if (h.is_object() && h.contains("id") && h["id"].is_number_integer() && h["id"].get<std::int64_t>() == id)
        return &h;
    return nullptr;
  }
  bool hasPrimary() const {
    for (const auto& h : hubs)
      if (h.is_object() && h.value("role", json()).is_string() && h["role"] == "primary") return true;
    return false;
  }
};

HubRoutes::HubRoutes(FakeControlPlane& fake) : shared_(std::make_shared<Shared>()) {
  auto S = shared_;
  // Wraps a handler so that it runs with mu held from start to end; handlers must not lock it
  // again. The reference to fake is used only during registration, and the stored lambda keeps S
  // alone.
  auto R = [&fake, S](const char* method, const char* pattern, std::function<Reply(Shared&, Call&)> h) {
    fake.route(method, pattern, [S, h = std::move(h)](Call& c) {
      std::lock_guard lock(S->mu);
      return h(*S, c);
    });
  };
  auto known = [](Shared& s, Call& c) { return s.hub(c.idParam("id")); };
  // The outer lambda copies the state and returns another that writes the copy back. A field added
  // to Shared must be added to both the captures and the assignments, or it would keep its changed
  // value after a restore.
  fake.keep([S] {
    std::lock_guard lock(S->mu);
    return [S, hubs = S->hubs, replication = S->replication, nextId = S->nextId, fingerprints = S->fingerprints,
            builds = S->builds, bootstraps = S->bootstraps, promotion = S->promotion] {
      std::lock_guard lock(S->mu);
      S->hubs = hubs;
      S->replication = replication;
      S->nextId = nextId;
      S->fingerprints = fingerprints;
      S->builds = builds;
      S->bootstraps = bootstraps;
      S->promotion = promotion;
    };
  });

  // --- the lists
  R("GET", "/v1/admin/hubs", [](Shared& s, Call&) { return hubList(s.hubs); });
  R("GET", "/v1/admin/hubs/replication", [](Shared& s, Call&) { return Reply::ok({{"hubs", s.replication}}); });

  // --- a further hub: scan, register, preflight, onboarding key, build
  R("POST", "/v1/admin/hubs/scan", [](Shared& s, Call& c) {
    auto b = c.body();
    std::string address = b.value("address", "");
    if (address.empty()) return Reply::error(422, "address is required");
    return Reply::ok({{"address", address},
                      {"port", b.value("port", json(22))},
                      {"fingerprint", s.fingerprintOf(address)},
                      {"key_type", "ssh-ed25519"}});
  });
  R("POST", "/v1/admin/hubs", [](Shared& s, Call& c) {
    auto b = c.body();
    std::string name = b.value("name", ""), address = b.value("address", "");
    for (const auto& h : s.hubs)
      if (h.is_object() && h.value("name", json()) == name) return Reply::error(409, "a hub named " + name + " exists");
    // Registration needs the fingerprint that scan reports for the same address. The name check
    // runs first, so a request failing both gets the duplicate name message.
    if (b.value("fingerprint", "") != s.fingerprintOf(address))
      return Reply::error(409, "host key of " + address + " does not match");
    // The id is taken only after both checks, so a refused request uses none up. From an empty
    // state the first hub gets id 1 and role "primary", the second id 2 and "replica".
    json hub = {{"id", s.nextId++},     {"name", name},       {"address", address},
                {"port", b.value("port", json(22))}, {"fingerprint", b["fingerprint"]},
                {"role", s.hasPrimary() ? "replica" : "primary"}, {"onboard_state", "none"},
                {"enabled", true}};
    s.hubs.push_back(hub);
    return Reply::ok(hub);
  });
  R("POST", "/v1/admin/hubs/preflight", [](Shared&, Call& c) {
    auto b = c.body();
    return Reply::ok({{"output", "PASS dns " + b.value("address", "") + "\nPASS udp 51820\nPASS disk\n"},
                      {"ok", true}});
  });
  R("GET", "/v1/admin/hubs/onboard-key", [](Shared&, Call&) {
    return Reply::ok({{"pubkey", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFake onboard@hub-a"},
                      {"prep_command", "sudo tee /etc/sudoers.d/quillard <<'EOF'\nquillard ALL=(ALL) NOPASSWD:ALL\nEOF"}});
  });

  // --- actions on one hub (the build route, registered later, wins for its path)
  R("POST", "/v1/admin/hubs/{id}/{action}", [known](Shared& s, Call& c) {
    json* hub = known(s, c);
    if (!hub) return Reply::error(404, "no such hub");
    std::string action = c.param("action");
    auto b = c.body();
    // Current primaries are demoted before the target is raised. In the reverse order the loop
    // would turn the target back into a replica.
    if (action == "promote") {
      for (auto& h : s.hubs)
        if (h.is_object() && h.value("role", json()) == "primary") h["role"] = "replica";
      (*hub)["role"] = "primary";
      s.promotion = {{"state", "running"}, {"target", (*hub)["name"]}, {"step", 1}, {"total", 4}};
    } else if (action == "demote") {
      (*hub)["role"] = "replica";
    } else if (action == "enable") {
      (*hub)["enabled"] = b.value("enabled", json(true));
    } else if (action == "address") {
      (*hub)["address"] = b.value("address", json(""));
      (*hub)["fingerprint"] = b.value("fingerprint", json(""));
    } else if (action == "poll") {
      return Reply::ok({{"detail", "ok"}});
    } else if (action != "accept-deletions" && action != "rescan" && action != "onboard-revoke") {
      return Reply::error(404, "no such action");
    }
    // The actions accept-deletions, rescan and onboard-revoke arrive here with nothing changed;
    // for the others the reply shows the hub after the change.
    return Reply::ok({{"ok", true}, {"action", action}, {"hub", *hub}});
  });
  R("POST", "/v1/admin/hubs/{id}/build", [known](Shared& s, Call& c) {
    json* hub = known(s, c);
    if (!hub) return Reply::error(404, "no such hub");
    auto id = c.idParam("id");
    // Posting again replaces the entry, so a build that had moved on starts over at step 1 of 12.
    s.builds[id] = {{"state", "running"}, {"step", 1}, {"total", 12}, {"phase", "preflight"}};
    (*hub)["onboard_state"] = "running";
    return Reply::ok({{"state", "running"}});
  });
  R("GET", "/v1/admin/hubs/{id}/build", [known](Shared& s, Call& c) {
    if (!known(s, c)) return Reply::error(404, "no such hub");
    auto it = s.builds.find(c.idParam("id"));
    return Reply::ok(it != s.builds.end() ? it->second : json{{"state", "none"}});
  });
  R("GET", "/v1/admin/hubs/promote-status", [](Shared& s, Call&) { return Reply::ok(s.promotion); });
  R("DELETE", "/v1/admin/hubs/{id}", [known](Shared& s, Call& c) {
    json* hub = known(s, c);
    if (!hub) return Reply::error(404, "no such hub");
    // Copied before the erase, since afterwards hub no longer points at the removed entry.
    std::string name = (*hub)["name"];
    // Finds the iterator matching the pointer, because erase needs one. The loop must stop there,
    // as erasing invalidates it.
    for (auto it = s.hubs.begin(); it != s.hubs.end(); ++it)
      if (&*it == hub) {
        s.hubs.erase(it);
        break;
      }
    return Reply::ok({{"removed", name},
                      {"steps", json::array({"stop the hub's services on " + name, "drop " + name + " from placement",
                                             "forget its host key"})}});
  });

  // --- the first hub
  R("GET", "/v1/admin/hubs/bootstrap", [](Shared& s, Call& c) {
    std::string address = c.query("address");
    if (address.empty()) return Reply::error(422, "address is required");
    auto it = s.bootstraps.find(address);
    json build = it != s.bootstraps.end() ? it->second : json{{"state", "none"}};
    // "resolves" depends on the suffix alone, with no lookup: "a.invalid" gives false, "a.example"
    // true. The command is left empty once the build's state is "ok".
    json reply = {{"address", address},
                  {"resolves", !address.ends_with(".invalid")},
                  {"prep_command", build.value("state", "") == "ok"
                                       ? ""
                                       : "echo 'ssh-ed25519 AAAAprovision " + address + "' >> ~/.ssh/authorized_keys"},
                  {"build", build}};
    return Reply::ok(reply);
  });
  R("POST", "/v1/admin/hubs/bootstrap", [](Shared& s, Call& c) {
    auto b = c.body();
    std::string address = b.value("address", ""), name = b.value("name", "");
    // Without a name, the part before the first dot is used: "hub-a.example" gives "hub-a". With
    // no dot, find returns npos and substr keeps the whole address.
    if (name.empty()) name = address.substr(0, address.find('.'));
    s.bootstraps[address] = {{"state", "running"}, {"step", 1}, {"total", 9}, {"phase", "install"}};
    return Reply::ok({{"address", address}, {"name", name}, {"state", "running"}});
  });
  R("GET", "/v1/admin/hubs/bootstrap/{address}", [](Shared& s, Call& c) {
    auto it = s.bootstraps.find(c.param("address"));
    return Reply::ok(it != s.bootstraps.end() ? it->second : json{{"state", "none"}});
  });
  R("DELETE", "/v1/admin/hubs/bootstrap/{address}", [](Shared& s, Call& c) {
    // Erasing an unknown address does nothing, and the reply is the same either way.
    s.bootstraps.erase(c.param("address"));
    return Reply::ok({{"forgot", c.param("address")}});
  });
}

// Adds a hub without the name and fingerprint checks of the POST route, and returns its id, or 0
// if the given id isn't an integer.
std::int64_t HubRoutes::add(json hub) {
  std::lock_guard lock(shared_->mu);
  if (!hub.contains("id")) hub["id"] = shared_->nextId++;
  std::int64_t id = hub["id"].is_number_integer() ? hub["id"].get<std::int64_t>() : 0;
  // Keeps later ids clear of a given one: adding id 7 while nextId is 1 moves it to 8.
  if (id >= shared_->nextId) shared_->nextId = id + 1;
  shared_->hubs.push_back(std::move(hub));
  return id;
}

void HubRoutes::set(json hubs) {
  std::lock_guard lock(shared_->mu);
  shared_->hubs = std::move(hubs);
}

// Returns a copy made under the lock, so later requests don't alter what the caller holds.
json HubRoutes::hubs() const {
  std::lock_guard lock(shared_->mu);
  return shared_->hubs;
}

void HubRoutes::setReplication(json rows) {
  std::lock_guard lock(shared_->mu);
  shared_->replication = std::move(rows);
}

// Affects later scans and registrations; a hub already listed keeps the fingerprint stored in its
// entry.
void HubRoutes::setFingerprint(const std::string& address, const std::string& fingerprint) {
  std::lock_guard lock(shared_->mu);
  shared_->fingerprints[address] = fingerprint;
}

// The id isn't checked against the list, but the GET route answers 404 until a hub with that id is
// listed.
void HubRoutes::setBuild(std::int64_t id, json build) {
  std::lock_guard lock(shared_->mu);
  shared_->builds[id] = std::move(build);
}

void HubRoutes::setBootstrap(const std::string& address, json build) {
  std::lock_guard lock(shared_->mu);
  shared_->bootstraps[address] = std::move(build);
}

}  // namespace vorn::fakes
