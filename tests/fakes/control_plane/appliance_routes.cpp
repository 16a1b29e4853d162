/*
 * Answers three appliance paths in two alternative ways. addApplianceRoutes works replies out from
 * the volume: a token request builds the identity, run command and mount commands and stores a
 * record, which the other two handlers need and answer 404 without. ApplianceReplies computes
 * nothing and returns what a test stored for the volume. Both keep their data outside the fake's
 * own state, in an object shared with the handlers, and so hand the fake a function through keep
 * that can copy that data and put it back.
 */
#include "tests/fakes/control_plane/appliance_routes.hpp"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/text/ascii.hpp"

namespace vorn::fakes {

namespace {

using Call = FakeControlPlane::Call;
using Reply = FakeControlPlane::Reply;

// A volume that does not exist and one of another owner both give null, so the caller gets the
// same 404 and cannot tell them apart. The pointer leads into the state, and the token handler
// writes through it.
json* ownVolume(Call& c) {
  auto it = c.state.volumes.find(c.idParam("volume_id"));
  return it != c.state.volumes.end() && c.owns(it->second) ? &it->second : nullptr;
}

// Whatever is not linux or windows, the empty string included, counts as macos, so this cannot
// fail.
std::string osOf(std::string_view given) {
  const std::string os = text::asciiLower(given);
  if (os == "linux" || os == "windows") return os;
  return "macos";
}

// UTC, as the closing Z says; gmtime_r fills a local struct, where gmtime would share one between
// threads.
std::string inAnHour() {
  std::time_t t = std::time(nullptr) + 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Adds 32 hex digits, four times eight, to the prefix. They come from rand, so they are made-up
// values for tests and not fit to protect anything.
std::string secret(std::string_view prefix) {
  std::string s(prefix);
  for (int i = 0; i < 4; ++i) s += fmt::format("{:08x}", static_cast<unsigned>(std::rand()));
  return s;
}

// The mount commands for one computer.
json mountCommands(const json& v, const json& identity, const std::string& os) {
  const std::string name = v.value("name", "");
  const std::string type = v.value("presentation_type", "nfs");
  // Searched for, not compared, because a type may name both protocols. SMB then wins over NFS in
  // the Linux and macOS commands.
  const bool smb = type.find("smb") != std::string::npos;
  const auto nfsPort = identity.value("nfs_port", 0), smbPort = identity.value("smb_port", 0);
  // Stays empty for iscsi and none: those types get a note in place of a command.
  json commands = json::array();
  if (type == "iscsi" || type == "none")
    return json{{"notes", {name + " is served as " + type + " by its appliance; nothing to mount"}}, {"commands", commands}};
  if (os == "windows") {
    commands.push_back(fmt::format("net use V: \\\\localhost@{}\\{} /user:vorn", smbPort, name));
  } else if (os == "linux") {
    if (smb)
      commands.push_back(fmt::format("sudo mount -t cifs -o port={},username=vorn //127.0.0.1/{} /mnt/{}", smbPort, name, name));
    else
      commands.push_back(fmt::format("sudo mkdir -p /mnt/{} && sudo mount -t nfs4 -o port={} 127.0.0.1:/{} /mnt/{}",
                                     name, nfsPort, name, name));
  } else if (smb) {
    commands.push_back(fmt::format("mkdir -p ~/Vornvale/{} && mount_smbfs //vorn@localhost:{}/{} ~/Vornvale/{}", name,
                                   smbPort, name, name));
  } else {
    commands.push_back(fmt::format("mkdir -p ~/Vornvale/{} && mount_nfs -o vers=4,port={} 127.0.0.1:/{} ~/Vornvale/{}",
                                   name, nfsPort, name, name));
  }
  return json{{"notes", {"run these on the computer that runs the appliance of " + name}}, {"commands", commands}};
}

// Both maps are filled by the token handler and read by the others. The passwords stand apart from
// the records because they outlive a new token request, while the record is replaced.
struct Appliances {
  std::map<std::int64_t, json> records;     // the appliance record, by volume id
  std::map<std::int64_t, std::string> smb;  // SMB passwords, by volume id
};

}  // namespace

void addApplianceRoutes(FakeControlPlane& fake) {
  auto shared = std::make_shared<Appliances>();  // used under the fake's state lock only
  // Calling the outer function copies the maps as they are at that moment; the function it returns
  // writes that copy back. Capturing the shared pointer in both keeps the handlers on the same
  // object after a restore.
  fake.keep([shared] { return [shared, saved = *shared] { *shared = saved; }; });
  fake.route("POST", "/v1/volumes/{volume_id}/appliance/token", [shared](Call& c) {
    json* v = ownVolume(c);
    if (!v) return Reply::error(404, "volume not found");
    auto id = (*v)["id"].get<std::int64_t>();
    auto b = c.body();
    const std::string os = osOf(b.value("host_os", "macos"));
    const std::string container = fmt::format("vorn-{}", id);
    const std::string type = v->value("presentation_type", "nfs");
    // Gives a volume a fixed pair of ports, NFS even and SMB the next one, between 20000 and
    // 29999. Volume 7 gets 20014 and 20015; ids 5000 apart get the same pair.
    const int nfsPort = static_cast<int>(20000 + 2 * (id % 5000)), smbPort = nfsPort + 1;
    json identity = {{"container", container},
                     {"state_volume", container + "-state"},
                     {"image", "vornvale/appliance:1"},
                     {"port", type.find("smb") != std::string::npos ? smbPort : nfsPort},
                     {"share", (*v)["name"]},
                     {"mount", "/srv/vorn"},
                     {"smb_host", "localhost"},
                     {"smb_port", smbPort},
                     {"nfs_port", nfsPort}};
    // Only ports of protocols named in the type are published, and only on loopback. A type with
    // both nfs and smb gets two; iscsi uses the number that NFS would have had.
    std::string publish;
    if (type.find("nfs") != std::string::npos) publish += fmt::format(" -p 127.0.0.1:{}:2049", nfsPort);
    if (type.find("smb") != std::string::npos) publish += fmt::format(" -p 127.0.0.1:{}:445", smbPort);
    if (type == "iscsi") publish += fmt::format(" -p 127.0.0.1:{}:3260", nfsPort);
    // Left out altogether when the request has no cache_mb, so the appliance is started without
    // that setting.
    std::string cache = b.contains("cache_mb") ? fmt::format(" --env=VORN_CACHE_MB={}", b.value("cache_mb", 0)) : "";
    // The enrolment token reaches docker on its standard input (printf is the
    // shell's own), never in an argument list every local user can read.
    json reply = {{"run_command",
                   fmt::format("printf 'VORN_ENROLMENT_TOKEN=%s\\n' {} | limactl shell --workdir / vorn docker run -d "
                               "--name {} --restart=unless-stopped --label io.vornvale.bucket={} -v "
                               "{}-state:/var/lib/vorn{}{} --env-file /dev/stdin vornvale/appliance:1",
                               secret("et_"), container, FakeControlPlane::bucketOf(*c.user), container, publish,
                               cache)},
                  {"expires_at", inAnHour()},
                  {"install",
                   {{"title", "the Vorn VM"},
                    {"notes", {"the engine the appliance runs in: a small Linux VM on Lima"}},
                    {"commands",
                     {"limactl create --name=vorn --tty=false https://vornvale.io/dl/client/vm/vorn-vm-" + os + ".yaml",
                      "limactl start vorn --tty=false"}}}},
                  {"identity", identity},
                  {"mount", mountCommands(*v, identity, os)}};
    if (type.find("smb") != std::string::npos) {
      // operator[] makes an empty entry on the first request, which the next line fills. Later
      // requests get the same password, so existing mounts keep their login, unless rebuild asks
      // for a new one.
      auto& password = shared->smb[id];
      if (password.empty() || b.value("rebuild", false)) password = secret("");
      reply["smb_password"] = password;
    }
    (*v)["appliance"] = {{"container", container}};
    // Replaces an earlier record, so the last token request decides the recorded OS.
    shared->records[id] = {{"identity", identity},
                           {"recorded_host_os", os},
                           {"state", {{"connected", true}, {"online", true}, {"appliances", 1}, {"age_seconds", 5}}}};
    return Reply::ok(reply);
  });
  fake.route("GET", "/v1/volumes/{volume_id}/appliance", [shared](Call& c) {
    json* v = ownVolume(c);
    if (!v) return Reply::error(404, "volume not found");
    auto it = shared->records.find((*v)["id"].get<std::int64_t>());
    if (it == shared->records.end()) return Reply::error(404, "no appliance for this volume: vorn appliance deploy " + v->value("name", ""));
    return Reply::ok(it->second);
  });
  fake.route("GET", "/v1/volumes/{volume_id}/mount", [shared](Call& c) {
    json* v = ownVolume(c);
    if (!v) return Reply::error(404, "volume not found");
    auto id = (*v)["id"].get<std::int64_t>();
    auto it = shared->records.find(id);
    if (it == shared->records.end()) return Reply::error(404, "no appliance for this volume: vorn appliance deploy " + v->value("name", ""));
    // The ports come from the stored identity, but the OS comes from this query and not from the
    // recorded one, so a volume can be mounted from another kind of computer.
    json reply = mountCommands(*v, it->second["identity"], osOf(c.query("os")));
    reply["username"] = "vorn";
    // The count check keeps operator[] from adding an empty entry for a volume without SMB.
    reply["password"] = shared->smb.count(id) ? shared->smb[id] : "";
    return Reply::ok(reply);
  });
}

// Has its own mutex because the setters are called from a test while the handlers may be serving.
struct ApplianceReplies::Shared {
  std::mutex mu;
  std::map<std::int64_t, json> appliances, tokens, mounts;  // by volume id
};

ApplianceReplies::ApplianceReplies(FakeControlPlane& fake) : shared_(std::make_shared<Shared>()) {
  // One handler body serves the three routes; the pointer to member picks the map it reads.
  auto answer = [shared = shared_](std::map<std::int64_t, json> Shared::*which) {
    return [shared, which](FakeControlPlane::Call& c) {
      auto id = c.idParam("volume_id");
      auto v = c.state.volumes.find(id);
      if (v == c.state.volumes.end() || !c.owns(v->second)) return FakeControlPlane::Reply::error(404, "volume not found");
      std::lock_guard lock(shared->mu);
      auto& m = (*shared).*which;
      auto it = m.find(id);
      // A stored null counts as nothing stored, so a test can take a reply away by setting null.
      if (it == m.end() || it->second.is_null()) return FakeControlPlane::Reply::error(404, "no appliance for this volume");
      return FakeControlPlane::Reply::ok(it->second);
    };
  };
  // The lock is held while the maps are copied and released on return; the restoring function runs
  // later and takes it again, so it does not deadlock on the mutex, which is not recursive.
  fake.keep([shared = shared_] {
    std::lock_guard lock(shared->mu);
    return [shared, appliances = shared->appliances, tokens = shared->tokens, mounts = shared->mounts] {
      std::lock_guard lock(shared->mu);
      shared->appliances = appliances;
      shared->tokens = tokens;
      shared->mounts = mounts;
    };
  });
  fake.route("GET", "/v1/volumes/{volume_id}/appliance", answer(&Shared::appliances));
  fake.route("POST", "/v1/volumes/{volume_id}/appliance/token", answer(&Shared::tokens));
  fake.route("GET", "/v1/volumes/{volume_id}/mount", answer(&Shared::mounts));
}

// Takes effect from the next request and replaces the former value. The volume need not exist yet,
// but the handler answers 404 until it does and belongs to the caller.
void ApplianceReplies::set(std::int64_t volumeId, json appliance) {
  std::lock_guard lock(shared_->mu);
  shared_->appliances[volumeId] = std::move(appliance);
}

void ApplianceReplies::setToken(std::int64_t volumeId, json reply) {
  std::lock_guard lock(shared_->mu);
  shared_->tokens[volumeId] = std::move(reply);
}

void ApplianceReplies::setMount(std::int64_t volumeId, json reply) {
  std::lock_guard lock(shared_->mu);
  shared_->mounts[volumeId] = std::move(reply);
}

}  // namespace vorn::fakes
