/*
 * Answers per-volume setting and appliance requests from memory. A shared wrapper finds the
 * caller's volume, replies 404 if there is none, then runs the route's handler with the settings
 * locked. A setting is stored once a PUT has been accepted, and until then a GET fills in
 * defaults, so a missing entry is meaningful. Each settings PUT stores first and builds its reply
 * with the function the matching GET uses, so the two agree. Cleanup names no single volume and is
 * registered without the wrapper.
 */
#include "tests/fakes/control_plane/volume_setting_routes.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vorn::fakes {

namespace {

using Call = FakeControlPlane::Call;
using Reply = FakeControlPlane::Reply;

// Settings a volume holds until a PUT changes them, by volume id.
struct Settings {
  // Guards the four maps. Handlers registered through V already run with it held and must not lock
  // it again, as std::mutex is not recursive.
  std::mutex mu;
  // An id without an entry is on the defaults. Looking a volume up must therefore not insert one,
  // which is why readers use find or contains before operator[].
  std::map<std::int64_t, json> compression, iscsi, reclaim, writeback;
};

// Returns a reference into the fake's own volume table, or to a static empty value when nothing
// matches, so the reference is valid either way. Callers must test found before reading fields.
// Another owner's volume looks the same as a missing one.
const json& volumeOf(Call& c, bool& found) {
  static const json none;
  auto it = c.state.volumes.find(c.idParam("volume_id"));
  found = it != c.state.volumes.end() && c.owns(it->second);
  return found ? it->second : none;
}

// Any name but vm and database gets the files timing (15, 5 and 600 seconds). The custom profile
// is handled by the caller and does not come here.
json writebackProfile(const std::string& name) {
  if (name == "vm") return {{"quiet_seconds", 30}, {"idle_seconds", 10}, {"max_age_seconds", 900}};
  if (name == "database") return {{"quiet_seconds", 5}, {"idle_seconds", 2}, {"max_age_seconds", 300}};
  return {{"quiet_seconds", 15}, {"idle_seconds", 5}, {"max_age_seconds", 600}};
}

}  // namespace

void addVolumeSettingRoutes(FakeControlPlane& fake) {
  auto S = std::make_shared<Settings>();
  // The outer function copies all four maps under the lock and returns one that writes those
  // copies back. A new settings map must be added both to the capture list and to the assignments,
  // or its changes would survive a restore.
  fake.keep([S] {
    std::lock_guard lock(S->mu);
    return [S, compression = S->compression, iscsi = S->iscsi, reclaim = S->reclaim, writeback = S->writeback] {
      std::lock_guard lock(S->mu);
      S->compression = compression;
      S->iscsi = iscsi;
      S->reclaim = reclaim;
      S->writeback = writeback;
    };
  });
  // A route on one live volume of the caller's: 404 for any other.
  auto V = [&fake, S](const char* method, const std::string& suffix,
                      std::function<Reply(Settings&, Call&, const json& volume)> h) {
    // The closure holds its own reference to the settings and its own handler, since both are used
    // long after this call returns. With suffix "/iscsi" the pattern becomes
    // "/v1/volumes/{volume_id}/iscsi".
    fake.route(method, "/v1/volumes/{volume_id}" + suffix, [S, h = std::move(h)](Call& c) {
      bool found = false;
      const json& v = volumeOf(c, found);
      if (!found) return Reply::error(404, "volume not found");
      // Held until the handler returns, so a PUT's store and the reply built from it cannot mix
      // with another request's change.
      std::lock_guard lock(S->mu);
      return h(*S, c, v);
    });
  };

  // --- compression
  auto compression = [](Settings& s, const json& v) {
    auto id = v["id"].get<std::int64_t>();
    auto it = s.compression.find(id);
    // A stored record replaces the default whole: after a PUT of just "off" the reply has no
    // level, not level 3.
    json m = it != s.compression.end() ? it->second : json{{"compression", "zstd"}, {"level", 3}};
    m["volume"] = v["name"];
    return m;
  };
  V("GET", "/compression", [compression](Settings& s, Call&, const json& v) { return Reply::ok(compression(s, v)); });
  V("PUT", "/compression", [compression](Settings& s, Call& c, const json& v) {
    auto b = c.body();
    // A missing field reads as an empty name and is refused below with 422, before anything is
    // stored.
    std::string algorithm = b.value("compression", "");
    if (algorithm != "zstd" && algorithm != "deflate" && algorithm != "off")
      return Reply::error(422, "compression must be zstd, deflate or off");
    json m = {{"compression", algorithm}};
    if (b.contains("level")) m["level"] = b["level"];
    s.compression[v["id"].get<std::int64_t>()] = m;
    json reply = compression(s, v);
    reply["applies"] = "new blocks use it from the appliance's next start";
    return Reply::ok(reply);
  });

  // --- iSCSI
  auto iscsi = [](Settings& s, const json& v) {
    auto id = v["id"].get<std::int64_t>();
    json m = s.iscsi.contains(id) ? s.iscsi[id] : json{{"portal", ""}, {"chap", true}};
    std::string portal = m.value("portal", "");
    std::string target = "iqn.2026-01.io.vornvale:" + v["name"].get<std::string>();
    // With no portal set the reply shows the loopback address, and portal_is_set tells that case
    // from a portal someone chose.
    std::string at = portal.empty() ? "127.0.0.1" : portal;
    return json{{"volume", v["name"]},
                {"target", target},
                {"portal", at},
                {"portal_is_set", !portal.empty()},
                {"port", 3260},
                {"lun", 0},
                {"chap", m["chap"]},
                {"chap_user", m["chap"].get<bool>() ? "vorn" : ""},
                {"chap_password", m["chap"].get<bool>() ? "s3cret-chap" : ""},
                {"commands",
                 {{"linux", {"iscsiadm -m discovery -t st -p " + at, "iscsiadm -m node -T " + target + " --login"}},
                  {"windows", {"New-IscsiTargetPortal -TargetPortalAddress " + at}}}},
                {"notes", json::array()}};
  };
  V("GET", "/iscsi", [iscsi](Settings& s, Call&, const json& v) { return Reply::ok(iscsi(s, v)); });
  V("PUT", "/iscsi", [iscsi](Settings& s, Call& c, const json& v) {
    // Changing iSCSI settings needs an iSCSI volume; the GET above has no such check and answers
    // for other kinds too.
    if (v.value("presentation_type", "") != "iscsi") return Reply::error(409, "not an iSCSI volume");
    auto id = v["id"].get<std::int64_t>();
    // Starts from the current settings, so a PUT of {"chap": false} keeps the portal set earlier.
    // Compression, by contrast, replaces its whole record.
    json m = s.iscsi.contains(id) ? s.iscsi[id] : json{{"portal", ""}, {"chap", true}};
    auto b = c.body();
    if (b.contains("portal")) m["portal"] = b["portal"];
    if (b.contains("chap")) m["chap"] = b["chap"];
    s.iscsi[id] = m;
    return Reply::ok(iscsi(s, v));
  });

  // --- space reclaim
  auto reclaim = [](Settings& s, const json& v) {
    auto id = v["id"].get<std::int64_t>();
    // "default" reports whether a PUT was made, not what it said: storing enabled = true still
    // turns default to false.
    bool set = s.reclaim.contains(id);
    return json{{"volume", v["name"]},
                {"kind", v.value("presentation_type", "")},
                {"enabled", set ? s.reclaim[id]["enabled"] : json(true)},
                {"default", !set},
                {"granularity_bytes", 4194304},
                {"limits", {"only whole 4 MiB blocks come back", "discards must pass every layer"}}};
  };
  V("GET", "/reclaim", [reclaim](Settings& s, Call&, const json& v) { return Reply::ok(reclaim(s, v)); });
  V("PUT", "/reclaim", [reclaim](Settings& s, Call& c, const json& v) {
    // A body without "enabled" counts as true and is stored as an explicit choice.
    s.reclaim[v["id"].get<std::int64_t>()] = {{"enabled", c.body().value("enabled", true)}};
    json reply = reclaim(s, v);
    reply["applies"] = "the appliance applies it at its next start";
    return Reply::ok(reply);
  });
  V("POST", "/reclaim/now", [](Settings&, Call&, const json& v) {
    if (v.value("presentation_type", "") == "iscsi")
      return Reply::error(409, "an iSCSI volume is trimmed by the computer that mounted it");
    return Reply::ok({{"volume", v["name"]}, {"reclaimed_bytes", 0}, {"at", "2026-09-20T08:00:00Z"}});
  });

  // --- upload timing
  auto writeback = [](Settings& s, const json& v) {
    auto id = v["id"].get<std::int64_t>();
    json m = s.writeback.contains(id) ? s.writeback[id] : json{{"profile", ""}};
    std::string profile = m.value("profile", "");
    // No entry, an empty profile and "default" all resolve by kind. An iSCSI volume with nothing
    // stored answers vm with 30, 10 and 900 seconds and default = true.
    bool isDefault = profile.empty() || profile == "default";
    if (isDefault) profile = v.value("presentation_type", "") == "iscsi" ? "vm" : "files";
    // For custom, the stored body itself is the base of the reply, so the caller's own values come
    // back as sent.
    json reply = profile == "custom" ? m : writebackProfile(profile);
    reply["volume"] = v["name"];
    reply["profile"] = profile;
    reply["default"] = isDefault;
    reply["profiles"] = {{"vm", {{"label", "virtual disks"}}},
                         {"files", {{"label", "office files and mixed use"}}},
                         {"database", {{"label", "frequent small writes"}}},
                         {"custom", {{"label", "your own values"}}}};
    return reply;
  };
  V("GET", "/writeback", [writeback](Settings& s, Call&, const json& v) { return Reply::ok(writeback(s, v)); });
  V("PUT", "/writeback", [writeback](Settings& s, Call& c, const json& v) {
    auto b = c.body();
    std::string profile = b.value("profile", "");
    // Checked before storing, because writebackProfile would quietly give an unknown name the
    // files timing.
    if (profile != "vm" && profile != "files" && profile != "database" && profile != "custom" && profile != "default")
      return Reply::error(422, "unknown profile " + profile);
    // The whole body is kept, which custom relies on. "default" is stored too rather than erasing
    // the entry, and still reads back as the default.
    s.writeback[v["id"].get<std::int64_t>()] = b;
    json reply = writeback(s, v);
    reply["applies"] = "the appliance applies it within a second";
    return Reply::ok(reply);
  });

  // --- the appliance (its record and deploy tokens: ApplianceReplies)
  V("GET", "/mount", [](Settings&, Call& c, const json& v) {
    std::string os = c.query("os");
    return Reply::ok({{"notes", {"mounts " + v["name"].get<std::string>() + " on " + os}},
                      {"commands", {"mount-" + os + " " + v["name"].get<std::string>()}}});
  });
  V("GET", "/remove-steps", [](Settings&, Call& c, const json& v) {
    std::string os = c.query("os");
    // The two steps differ in shape on purpose of display: the first has an action and no
    // commands, the second has a notes list, a single note and a command.
    return Reply::ok({{"steps",
                       {{{"title", "flush it"}, {"action", "flush"}},
                        {{"title", "stop it on " + os},
                         {"notes", {"from the computer that runs it"}},
                         {"note", "takes a minute"},
                         {"commands", {"vorn-stop " + v["name"].get<std::string>()}}}}}});
  });
  V("POST", "/appliance/disconnect", [](Settings&, Call&, const json&) { return Reply::ok({{"disconnected", 1}}); });
  V("POST", "/flush", [](Settings&, Call&, const json&) {
    return Reply::ok({{"STARTED", true}, {"REASON", "asked"}, {"blocks", 12}});
  });
  // Public access lets a caller without a token use it. The names go into the title and command
  // exactly as received, blanks included.
  fake.route(
      "GET", "/v1/cleanup",
      [](Call& c) {
        std::string os = c.query("os"), names = c.query("names");
        return Reply::ok({{"steps", {{{"title", "clear " + names + " on " + os}, {"commands", {"vorn-clean " + names}}}}}});
      },
      FakeControlPlane::Access::Public);
}

}  // namespace vorn::fakes
