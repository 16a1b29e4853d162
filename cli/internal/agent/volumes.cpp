#include "cli/internal/agent/volumes.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "cli/internal/agent/appliance.hpp"
#include "cli/internal/agent/engine.hpp"
#include "cli/internal/agent/mount.hpp"
#include "cli/internal/agent/params.hpp"
#include "cli/internal/agent/session.hpp"
#include "cli/internal/agent/wanted.hpp"
#include "cli/internal/agent/whose.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/sys/sleep.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/whose.hpp"

namespace vorn::agent {

namespace {

json replyOf(const std::optional<json>& r) { return r ? *r : json(); }

sys::Error cancelled(const sys::Context& ctx) { return sys::Error(sys::contextErrorText(ctx)); }

// Whether a change's failure is the service's answer that it did not make
// it: an error status, or an answer that says no. Any other failure (no
// answer in time, a lost connection, an answer that could not be read or
// confirmed) leaves the change's outcome unknown.
bool saidNo(const sys::Error& e) { return e.is<api::Error>() || e.is<api::RefusedError>(); }

// The patterns of the appliance's announcement lines, compiled once.
struct ISCSIPatterns {
  RE2 target{R"(iqn\.2026-09\.io\.vornvale:[A-Za-z0-9._:-]+)"};
  RE2 user{R"((?i)CHAP user:\s*(\S+))"};
  RE2 password{R"((?i)CHAP (?:pass|password|secret):\s*(\S+))"};
};
const ISCSIPatterns& iscsiPatterns() {
  static const ISCSIPatterns p;
  return p;
}

// Whether a list of views (GET /v1/volumes/<id>/views) gives view `name` open.
bool isOpen(const json& reply, std::string_view name) {
  const json& views = text::memberOf(text::objectOf(reply), "views");
  if (views.is_array())
    for (const auto& v : views)
      if (memberText(v, "name") == name && text::objectOf(v).value("open", json()) == json(true)) return true;
  return false;
}

// A size a read gives: a member that is there (0 too), or nothing.
std::optional<int64_t> sizeIn(const json& obj) {
  const json& v = text::memberOf(obj, "size_bytes");
  if (v.is_null()) return std::nullopt;
  return text::jint(obj, "size_bytes");
}

}  // namespace

std::string viewName(const std::string& name, const std::string& timestamp) {
  if (!name.empty()) return name;
  std::string out = "tt-";
  for (char c : timestamp)
    if (c >= '0' && c <= '9' && out.size() < 17) out += c;
  return out;
}

json iscsiDetails(std::string_view log) {
  const auto& p = iscsiPatterns();
  std::string user, password;
  json out = {{"target", ""}, {"chap_user", "vorn"}, {"chap_password", nullptr}};
  re2::StringPiece whole;
  if (p.target.Match(log, 0, log.size(), RE2::UNANCHORED, &whole, 1)) out["target"] = std::string(whole);
  if (RE2::PartialMatch(log, p.user, &user)) out["chap_user"] = user;
  if (RE2::PartialMatch(log, p.password, &password)) out["chap_password"] = password;
  return out;
}

Volumes::Volumes(Agent& agent, std::shared_ptr<const Engine> engine, std::shared_ptr<const Mounts> mounts,
                 std::shared_ptr<const Appliances> appliances, std::shared_ptr<const WantedMounts> wanted,
                 VolumeTiming timing)
    : agent_(agent),
      engine_(std::move(engine)),
      mounts_(std::move(mounts)),
      appliances_(std::move(appliances)),
      wanted_(std::move(wanted)),
      timing_(timing) {}

void Volumes::progress(int64_t id, std::string message) const {
  agent_.Publish(events::VolumesProgress, {{"volume_id", id}, {"message", std::move(message)}});
}

sys::Result<json> Volumes::attachTries(const sys::Context& ctx, const json& params, int tries) const {
  sys::Error last;
  for (int i = 0; i < tries; ++i) {
    auto r = mounts_->attach(ctx, params);
    if (r) return r;
    last = r.error();
    if (last.is<OtherFolder>()) break;  // another object's folder stays so
    if (!sys::sleepFor(ctx, timing_.retry)) return sys::fail(cancelled(ctx));
  }
  return sys::fail(last);
}

sys::Error Volumes::putBack(const sys::Context& ctx, const json& params, const std::string& what,
                            std::string_view done, sys::Error why, const Held& held) const {
  const std::string reason = toRPCError(why).Message;
  if (saidNo(why)) {
    auto again = attachTries(ctx, params, 3);
    if (again) return why;
    return localError(fmt::format("{} was not {}: {}; its folder could not be mounted again: {}", what, done, reason,
                                  toRPCError(again.error()).Message));
  }
  // Whether the service made the change is not known: what it holds now
  // decides, and only a folder of what it still holds is mounted again.
  std::string_view cause = reason;
  while (cause.ends_with('.')) cause.remove_suffix(1);
  const std::string head = fmt::format("{} may have been {}: {}", what, done, cause);
  auto still = held.read();
  if (!still)
    return localError(fmt::format("{}; what the service holds now could not be read ({}), so its folder is not "
                                  "mounted again. The list will show it",
                                  head, toRPCError(still.error()).Message));
  if (!*still)
    return localError(fmt::format("{}; {}, so its folder is not mounted again. The list will show it", head, held.gone));
  auto again = attachTries(ctx, params, 3);
  if (!again)
    return localError(fmt::format("{}; {}, but its folder could not be mounted again: {}. The list will show it", head,
                                  held.still, toRPCError(again.error()).Message));
  return localError(fmt::format(
      "{}; {}, so its folder is mounted again, and whether it was {} could not be confirmed. The list will show it",
      head, held.still, done));
}

sys::Result<json> Volumes::remove(const sys::Context& ctx, const json& params) const {
  auto client = signedInClient(agent_);
  if (!client) return sys::fail(client.error());
  const api::Client& api = **client;
  int64_t id = volumeIdParam(params);
  if (id <= 0) return sys::fail(paramError("volume_id is required"));
  // A caller may say which volume its user confirmed by name: when the
  // service names the id otherwise (another volume holds it now, or the
  // caller's list was old) nothing is detached, forgotten or deleted.
  std::optional<std::string> confirmed;
  if (params.is_object() && params.contains("name")) {
    const json& n = params["name"];
    if (!n.is_string() || n.get_ref<const std::string&>().empty())
      return sys::fail(paramError("name is the volume's name"));
    confirmed = n.get<std::string>();
  }
  const std::vector<wantedMount> wanted = mounts_->wantedList();
  const std::string known = confirmed ? *confirmed : wantedName(wanted, id);
  // Every read must name this volume: a status of another (by id, or by a
  // name the list does not give it), or an appliance the list gives another
  // volume, ends the request before anything here changes.
  std::string container, smbHost, smbPort;
  if (auto a = api.Get(fmt::format("/v1/volumes/{}/appliance", id), {{"os", "macos"}}, ctx); a) {
    json identity = text::objectOf(replyOf(*a), "identity");
    container = memberText(identity, "container");
    smbHost = memberText(identity, "smb_host");
    smbPort = memberText(identity, "smb_port");
  }
  const StatusRead status = readStatus(api, id, known, ctx);
  if (status.other) return sys::fail(*status.why);
  const std::string name = status.reply ? status.name : std::string();
  if (confirmed && !status.reply)
    return sys::fail(localError(fmt::format("could not read volume {} to confirm it is {}: {}; nothing was changed", id,
                                            *confirmed, toRPCError(*status.why).Message)));
  if (confirmed && name != *confirmed)
    return sys::fail(localError(
        name.empty() ? fmt::format("the service gives no name for volume {} to confirm it is {}; nothing was changed",
                                   id, *confirmed)
                     : fmt::format("volume {} is {} now, not {} as confirmed; nothing was changed", id, name,
                                   *confirmed)));
  // The list says whose the appliance is; only its removal needs it. A list
  // that cannot be read leaves the appliance where it is (said in `note`),
  // and the volume is deleted all the same.
  std::optional<sys::Error> unlisted;
  if (auto list = api.Get("/v1/volumes", {}, api::Shape::list(), ctx); !list) {
    unlisted = list.error();
  } else {
    const json all = list->value_or(json::array());
    if (container.empty())
      if (auto v = api::listedVolume(all, id)) container = v->container;
    if (auto why = notItsAppliance(all, id, container)) return sys::fail(*why);
  }
  smbHost = smbHostFor(container, smbHost);
  // The folder goes first, so that nothing writes to the volume as it goes:
  // the one holding its share, whatever the service calls it now. A volume
  // the service keeps (it said no, or the request failed) is kept here too:
  // mounted again, still wanted, its appliance left alone.
  bool unmounted = false;
  std::optional<MountEntry> folder;
  const std::string called = name.empty() ? known : name;
  if (auto table = mounts_->table(ctx); table) folder = volumeFolder(*table, wanted, id, called);
  if (folder) (void)mounts_->detachFolder(ctx, folder->name, true, &unmounted);
  // Judged as `vorn volume delete` judges it: the list is read once more
  // before an answer naming the volume otherwise is refused.
  auto deleted = api.Delete(fmt::format("/v1/volumes/{}", id), {}, api::volumeChange(api, id, called, ctx), ctx);
  if (!deleted) {
    if (!unmounted) return sys::fail(deleted.error());
    const Held listed{[&]() -> sys::Result<bool> {
                        auto list = api.Get("/v1/volumes", {}, api::Shape::list(), ctx);
                        if (!list) return sys::fail(list.error());
                        return api::listedVolume(list->value_or(json::array()), id).has_value();
                      },
                      fmt::format("the volume list still gives volume {}", id),
                      fmt::format("the volume list no longer gives volume {}", id)};
    return sys::fail(putBack(ctx, json{{"volume_id", id}}, called.empty() ? fmt::format("volume {}", id) : called,
                             "deleted", deleted.error(), listed));
  }
  // Only once the service has let go of the volume is it no longer wanted
  // here: its entry, by its id.
  if (auto st = wanted_->forget(id, ""); !st) agent_.log().printf("volumes.remove: {}", st.error().text());
  // Nor is the SMB password its mounts kept in the keychain.
  mounts_->forgetPasswords(ctx, smbHost, smbPort);
  json answer = {{"volume_id", id}, {"deleted", true}, {"result", replyOf(*deleted)}, {"appliance_removed", false}};
  if (!container.empty() && unlisted) {
    answer["note"] = fmt::format(
        "the volume is deleted; its appliance {} was not removed here, as the volume list could not be read to confirm "
        "it is this volume's: {}",
        container, toRPCError(*unlisted).Message);
  } else if (!container.empty()) {
    agent_.Publish(events::ApplianceProgress,
                   {{"volume_id", id},
                    {"message", fmt::format("stopping the appliance {} (its last writes reach the vault first)", container)}});
    auto removed = appliances_->remove(ctx, json{{"container", container}});
    if (removed)
      answer["appliance_removed"] = true;
    else
      answer["note"] = fmt::format("the volume is deleted; its appliance {} could not be removed here: {}", container,
                                   toRPCError(removed.error()).Message);
  }
  mounts_->publishState();
  return answer;
}

sys::Result<json> Volumes::resize(const sys::Context& ctx, const json& params) const {
  auto client = signedInClient(agent_);
  if (!client) return sys::fail(client.error());
  const api::Client& api = **client;
  int64_t id = volumeIdParam(params), want = text::jint(params, "size_bytes");
  if (id <= 0 || want <= 0) return sys::fail(paramError("volume_id and size_bytes are required"));
  // A caller may say what it means: the size its user saw and whether that
  // user grows or shrinks the volume. When the volume changed since (another
  // client resized it) nothing is sent, so that a grow never turns into a
  // shrink. A caller that says neither gets the direction from the sizes.
  const std::string direction = memberText(params, "direction");
  if (!direction.empty() && direction != "grow" && direction != "shrink")
    return sys::fail(paramError("direction is grow or shrink"));
  std::optional<int64_t> seen;
  if (params.is_object() && params.contains("seen_size_bytes")) {
    seen = text::jint(params, "seen_size_bytes");
    if (*seen <= 0) return sys::fail(paramError("seen_size_bytes is a size in bytes"));
  }
  // The volume's name is the one its status gives it (whose.hpp's rule);
  // its folder here is the one holding its share.
  const std::vector<wantedMount> wanted = mounts_->wantedList();
  std::string known = wantedName(wanted, id);
  // Nothing has been sent yet: a status that could not be read (the service
  // silent, the connection gone, an error) is that read's failure, never a
  // resize whose outcome is unknown.
  const StatusRead status = readStatus(api, id, known, ctx);
  if (status.other) return sys::fail(*status.why);
  if (!status.reply) {
    const RPCError cause = toRPCError(*status.why);
    std::string text = fmt::format("couldn't read the status of volume {} to resize it: {}; nothing was changed", id,
                                   cause.Message);
    return sys::fail(cause.Code == CodeREST ? rpcError(CodeREST, std::move(text), cause.Status)
                                            : localError(std::move(text)));
  }
  json volume = status.volume();
  const std::string name = status.name.empty() ? known : status.name;
  if (name.empty())
    return sys::fail(localError(fmt::format("the service gives no name for volume {}; nothing was changed", id)));
  std::string type = memberText(volume, "presentation_type");
  std::optional<int64_t> size = sizeIn(volume);
  // A status may leave out the size that the volume list gives: the list's
  // entry of this id then says it (a list that cannot be read says
  // nothing). Only a size that some read gives can refuse the resize.
  if (!size)
    if (auto list = api.Get("/v1/volumes", {}, api::Shape::list(), ctx); list && *list && (*list)->is_array())
      for (const json& v : **list)
        if (text::volumeIdOf(text::memberOf(v, "id")) == id) {
          size = sizeIn(v);
          break;
        }
  if (seen && size && *seen != *size) {
    std::string now = humanBytes(json(*size)), then = humanBytes(json(*seen));
    if (now == then) now = fmt::format("{} bytes", *size), then = fmt::format("{} bytes", *seen);
    return sys::fail(localError(
        fmt::format("{} is {} now, not the {} the resize was chosen at; nothing was changed", name, now, then)));
  }
  // With no read giving the size, the size the user saw (or the way the
  // caller says it goes) stands for it; with neither, which way it would go
  // is not known, and nothing is sent.
  if (!size && !seen && direction.empty())
    return sys::fail(localError(fmt::format(
        "the service gives no size for {} to resize it from; nothing was changed", name.empty() ? fmt::format("volume {}", id) : name)));
  const int64_t current = size ? *size : seen ? *seen : direction == "grow" ? want - 1 : want + 1;
  if (current == want) return json{{"volume_id", id}, {"name", name}, {"size_bytes", current}, {"changed", false}};
  if (!direction.empty() && direction != (current < want ? "grow" : "shrink"))
    return sys::fail(localError(fmt::format("{} is {} now: {} to {} would {} it; nothing was changed", name,
                                            humanBytes(json(current)), direction == "grow" ? "growing" : "shrinking",
                                            humanBytes(json(want)), direction == "grow" ? "shrink" : "grow")));

  // Mounted: the folder holding the volume's share, whatever its name.
  std::optional<MountEntry> folder;
  if (auto table = mounts_->table(ctx); table) folder = volumeFolder(*table, wanted, id, name);
  const std::string fstype = folder ? folder->fstype : std::string();
  const std::string mp = folder ? folder->mountpoint : sys::joinPath({mountRoot(), name});
  const std::string verb = current < want ? "grow" : "shrink";
  const std::string stem = verb.ends_with('e') ? verb.substr(0, verb.size() - 1) : verb;
  progress(id, fmt::format("{}ing {} to {}\u2026", stem, name, want));
  auto posted = api.Post(fmt::format("/v1/volumes/{}/{}", id, verb), json{{"size_bytes", want}},
                         api::volumeChange(api, id, name, ctx), ctx);
  if (!posted) return sys::fail(posted.error());

  const auto deadline = sys::Context::Clock::now() + timing_.resizeLimit;
  std::string judged = name;  // the name later reads are judged with (a rename meanwhile moves it)
  bool done = false;
  while (!done) {
    if (sys::Context::Clock::now() >= deadline)
      return sys::fail(localError(fmt::format(
          "{} of {} is still running on the appliance; the volume keeps working and the mount follows when it "
          "finishes",
          verb, name)));
    if (!sys::sleepFor(ctx, timing_.poll)) return sys::fail(cancelled(ctx));
    // A status of another volume ends the wait: nothing of it is this one's,
    // and the service has taken the resize, so its outcome is unknown.
    // One that names the volume by the name the list gives it now (renamed
    // meanwhile) is its own, and later reads are judged with that name.
    StatusRead s = readStatus(api, id, judged, ctx);
    if (s.other)
      return sys::fail(localError(fmt::format(
          "the service took the {} of {}, but its status of volume {} is of {}: whether the {} finished is not "
          "known, and the mount here is left as it is. The list will show it",
          verb, name, id, s.whose, verb)));
    if (!s.reply) continue;
    if (!s.name.empty()) judged = s.name;
    const json& reply = *s.reply;
    json r = text::objectOf(reply, "resize");
    if (!r.empty()) {
      progress(id, fmt::format("{}: {}", name, memberText(r, "phase")));
      continue;
    }
    json local = text::objectOf(text::objectOf(reply, "sync"), "local");
    if (memberText(local, "RESIZE_RUNNING") == "yes") continue;
    if (text::jint(text::objectOf(reply, "volume"), "size_bytes") == want) break;
    if (memberText(local, "RESIZE_TARGET_BYTES") == std::to_string(want)) {
      std::string exit = memberText(local, "RESIZE_EXIT");
      if (exit == "0") break;
      if (!exit.empty())
        return sys::fail(localError(
            fmt::format("the appliance could not {} {}: {}", verb, name, memberText(local, "RESIZE_LAST_LINE"))));
    }
  }

  json answer = {{"volume_id", id}, {"name", name}, {"size_bytes", want}, {"changed", true}, {"remounted", false}};
  if (fstype.empty()) return answer;
  progress(id, "putting the mount back\u2026");
  if (type == "iscsi" && fstype != "cifs" && fstype != "nfs" && fstype != "nfs4" && fstype != "smbfs") {
    if (verb == "grow")
      return sys::fail(localError(
          fmt::format("{} is an iSCSI volume; grow its filesystem on the machine that mounts it", mp)));
    answer["remounted"] = true;
    mounts_->publishState();
    return answer;
  }
  (void)mounts_->detachFolder(ctx, folder->name);
  auto attached = attachTries(ctx, json{{"volume_id", id}}, 12);
  if (!attached) {
    if (ctx.done()) return sys::fail(attached.error());
    return sys::fail(localError(fmt::format("{} is now {} but could not be mounted again: {}", name, want,
                                            toRPCError(attached.error()).Message)));
  }
  // Put back in another folder (the volume was renamed since it was first
  // mounted): it is wanted there from now on.
  const std::string now = memberText(text::objectOf(*attached), "mountpoint");
  if (now != folder->mountpoint &&
      std::any_of(wanted.begin(), wanted.end(), [&](const wantedMount& m) { return m.VolumeID == id; })) {
    auto st = wanted_->forget(id, "");
    if (st) st = wanted_->remember(id, now.substr(now.rfind('/') + 1));
    if (!st) agent_.log().printf("volumes.resize: {}", st.error().text());
  }
  answer["remounted"] = true;
  return answer;
}

sys::Result<json> Volumes::openView(const sys::Context& ctx, const json& params) const {
  auto client = signedInClient(agent_);
  if (!client) return sys::fail(client.error());
  const api::Client& api = **client;
  int64_t id = volumeIdParam(params);
  std::string timestamp(text::trimSpace(memberText(params, "timestamp")));
  if (id <= 0 || timestamp.empty()) return sys::fail(paramError("volume_id and timestamp are required"));
  std::string name = viewName(memberText(params, "name"), timestamp);
  if (auto ok = checkName("the view name", name); !ok) return sys::fail(ok.error());
  // The answer is judged as `vorn` judges it, with the volume's name as the
  // list gives it before the request ("" when the list cannot be read) and
  // again after it when the answer names the volume otherwise.
  const std::string volume = api::volumeNameNow(api, id, ctx);
  auto posted = api.Post(fmt::format("/v1/volumes/{}/views", id), json{{"timestamp", timestamp}, {"name", name}},
                         api::volumeChange(api, id, volume, ctx), ctx);
  if (!posted) return sys::fail(posted.error());
  json answer = {{"volume_id", id}, {"name", name}, {"timestamp", timestamp}, {"mounted", false}};

  const auto deadline = sys::Context::Clock::now() + timing_.viewLimit;
  bool open = false;
  while (!open && sys::Context::Clock::now() < deadline) {
    if (auto list = api.Get(fmt::format("/v1/volumes/{}/views", id), {}, ctx); list) open = isOpen(replyOf(*list), name);
    if (open) break;
    if (!sys::sleepFor(ctx, timing_.poll)) return sys::fail(cancelled(ctx));
  }
  if (!open) {
    answer["note"] = "the view is still being prepared on the appliance; Mount it from the list when it is open";
    return answer;
  }
  auto attached = attachTries(ctx, json{{"volume_id", id}, {"view", name}}, 6);
  if (!attached) {
    if (ctx.done()) return sys::fail(attached.error());
    answer["note"] = "the view is open but could not be mounted: " + toRPCError(attached.error()).Message;
    return answer;
  }
  answer["mounted"] = true;
  answer["mountpoint"] = text::objectOf(*attached).value("mountpoint", json());
  return answer;
}

sys::Result<json> Volumes::closeView(const sys::Context& ctx, const json& params) const {
  auto client = signedInClient(agent_);
  if (!client) return sys::fail(client.error());
  const api::Client& api = **client;
  int64_t id = volumeIdParam(params);
  std::string name = memberText(params, "name");
  if (id <= 0 || name.empty()) return sys::fail(paramError("volume_id and name are required"));
  // A name this computer cannot mount (another client's view) is still
  // released at the service; "." and ".." would move the request elsewhere.
  auto mountable = checkName("the view name", name);
  if (!mountable && (name == "." || name == "..")) return sys::fail(mountable.error());
  // The view's folder is named after the volume as it was when the view
  // was mounted: its name now, or the name it is wanted under here; it is
  // the view's only when the view's share is mounted there.
  const std::vector<wantedMount> wanted = mounts_->wantedList();
  std::string known = wantedName(wanted, id);
  const StatusRead status = readStatus(api, id, known, ctx);
  if (!status.reply) return sys::fail(*status.why);
  const std::string volume = status.name.empty() ? known : status.name;
  std::optional<std::string> folder, refused;
  if (mountable)
    if (auto table = mounts_->table(ctx); table)
      for (const std::string& v : {volume, known}) {
        if (v.empty() || folder) continue;
        const MountEntry* e = mountedAt(*table, v + "-view-" + name);
        if (!e) continue;
        if (std::string why = notItsFolder(*e, "view-" + name, {}, id); why.empty())
          folder = e->name;
        else if (!refused)
          refused = fmt::format("{} {}, not the view {}'s, so it was left mounted", e->mountpoint, why, name);
      }
  // As for a volume: a view the service keeps open stays mounted here; one
  // it released is not mounted again.
  bool unmounted = false;
  if (folder) (void)mounts_->detachFolder(ctx, *folder, false, &unmounted);
  // The name is one path segment, whatever it holds.
  auto released = api.Post(fmt::format("/v1/volumes/{}/views/{}/release", id, escapeSegment(name)), std::nullopt,
                           api::volumeChange(api, id, volume, ctx), ctx);
  if (!released) {
    if (!unmounted) return sys::fail(released.error());
    const Held open{[&]() -> sys::Result<bool> {
                      auto views = api.Get(fmt::format("/v1/volumes/{}/views", id), {}, ctx);
                      if (!views) return sys::fail(views.error());
                      return isOpen(replyOf(*views), name);
                    },
                    fmt::format("the service still lists the view {} open", name),
                    fmt::format("the service no longer lists the view {} open", name)};
    return sys::fail(putBack(ctx, json{{"volume_id", id}, {"view", name}}, "the view " + name, "closed",
                             released.error(), open));
  }
  mounts_->publishState();
  json answer = {{"volume_id", id}, {"name", name}, {"released", true}};
  if (refused && !folder) answer["note"] = *refused;
  return answer;
}

sys::Result<json> Volumes::iscsiLocal(const sys::Context& ctx, const json& params) const {
  auto client = signedInClient(agent_);
  if (!client) return sys::fail(client.error());
  int64_t id = volumeIdParam(params);
  if (id <= 0) return sys::fail(paramError("volume_id is required"));
  const api::Client& api = **client;
  auto a = api.Get(fmt::format("/v1/volumes/{}/appliance", id), {{"os", "macos"}}, ctx);
  if (!a) return sys::fail(a.error());
  std::string container = memberText(text::objectOf(replyOf(*a), "identity"), "container");
  if (container.empty()) return sys::fail(localError("this volume has no appliance yet"));
  // The log holds the target and the CHAP secret: it is read only of an
  // appliance the list does not give another volume.
  auto found = listedFor(api, id, ctx);
  if (!found) return sys::fail(found.error());
  if (auto why = notItsAppliance(found->second, id, container)) return sys::fail(*why);
  // And only of one the engine gives this account.
  if (!ownedBy(*engine_, ctx, container, accountBucket(agent_, ctx))) {
    auto ps = engine_->docker(ctx, {"ps", "-a", "--filter", fmt::format("name=^{}$", container), "--format", "{{.Names}}"});
    if (ps && text::trimSpace(*ps) != container)
      return sys::fail(localError(fmt::format("the appliance {} is not on this computer's engine", container)));
    return sys::fail(notOwned(container));
  }
  auto log = engine_->docker(ctx, {"logs", "--tail", "400", container}, Engine::Output::Tail);
  if (!log) return sys::fail(localError(fmt::format("the appliance {} is not on this computer's engine", container)));
  json out = iscsiDetails(*log);
  out["container"] = container;
  return out;
}

void registerVolumeMethods(Agent& agent, std::shared_ptr<const Volumes> volumes) {
  (void)iscsiPatterns();  // compiled as the agent starts
  using Method = sys::Result<json> (Volumes::*)(const sys::Context&, const json&) const;
  auto add = [&](const char* name, Method m) {
    agent.registerLocal(name, [volumes, m](const sys::Context& ctx, const json& p) { return ((*volumes).*m)(ctx, p); });
  };
  add("volumes.resize", &Volumes::resize);
  add("views.open", &Volumes::openView);
  add("volumes.iscsi.local", &Volumes::iscsiLocal);
  add("volumes.remove", &Volumes::remove);
  add("views.close", &Volumes::closeView);
  const ToolTimes& times = volumes->engine().tools().times;
  agent.limitLocal("views.open", times.views);
  agent.limitLocal("views.close", times.views);
  agent.limitLocal("volumes.iscsi.local", times.shortCall);
}

}  // namespace vorn::agent
