/*
 * Runs the macOS mount tools to attach and detach appliance shares as folders, and reads the mount
 * table anew to tell what is mounted. An attach goes from volume status to mount table to
 * appliance identity, and splits into SMB or NFS only at the end; a detach ends in detachFolder,
 * which goes by the table before and after. Whose folder it is follows from the share in the mount
 * source and the wanted list. Mounts only reads that list; the registered handlers change it once
 * the mount work has succeeded.
 */
#include "cli/internal/agent/mount.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/internal/agent/appliance.hpp"
#include "cli/internal/agent/params.hpp"
#include "cli/internal/agent/session.hpp"
#include "cli/internal/agent/wanted.hpp"
#include "cli/internal/agent/whose.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/sys/process.hpp"
#include "cli/internal/sys/tcp.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/duration.hpp"
#include "cli/internal/text/hex.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::agent {

namespace {

// An absent reply becomes JSON null, so callers read members from one kind of value.
json replyOf(const std::optional<json>& r) { return r ? *r : json(); }

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    // Only a percent sign followed by two hex digits is decoded: "a%20b" gives "a b", while "50%"
    // and "%zz" stay as they are. The i += 2 and the loop's own step together pass the three
    // characters.
    if (s[i] == '%' && i + 2 < s.size() && (hi = text::hexDigit(s[i + 1])) >= 0 && (lo = text::hexDigit(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

MountTools MountTools::system() {
  return {sys::systemPath("/sbin/mount_smbfs"), sys::systemPath("/sbin/mount_nfs"), sys::systemPath("/usr/sbin/diskutil"),
          sys::systemPath("/sbin/umount"),      sys::systemPath("/sbin/mount"),     sys::systemPath("/usr/bin/security"),
          ToolTimes{}};
}

// Worked out again at each call. table, mountedAt and detachFolder all compare paths built from
// it, so they agree only while HOME stays the same.
std::string mountRoot() {
  std::string home = sys::envOr("HOME");
  if (home.empty()) {
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) home = "/";
  return sys::joinPath({home, "Vornvale"});
}

// Slashes and dots are refused, so a joined path stays directly under the mount root: "docs-2"
// passes, while "", "..", "a/b" and non-ASCII letters fail.
sys::Status checkName(std::string_view what, std::string_view name) {
  bool ok = !name.empty();
  for (char c : name)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  if (!ok)
    return sys::fail(localError(
        fmt::format("{} {} cannot be a folder name (letters, digits, - and _ only)", what, text::quote(name))));
  return {};
}

std::optional<std::string> keychainLine(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    if (w.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) return std::nullopt;
    if (!line.empty()) line += ' ';
    // The quotes are written for an empty word too, so it still counts as an argument and the
    // words after it do not shift. The word a"b comes out as "a\"b".
    line += '"';
    for (char c : w) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

std::optional<SMBServer> smbServerOf(std::string_view source) {
  if (!source.starts_with("//")) return std::nullopt;
  source.remove_prefix(2);
  auto slash = source.find('/');
  std::string_view auth = source.substr(0, slash);
  // The search covers only the part before the first slash, so an @ in the share is not taken for
  // the end of the user.
  auto at = auth.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view hostPort = auth.substr(at + 1);
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return SMBServer{percentDecoded(auth.substr(0, at)), std::string(hostPort.substr(0, colon)),
                   std::string(hostPort.substr(colon + 1))};
}

std::string smbHostFor(std::string_view container, std::string_view smbHost) {
  if (!container.empty() &&
      (smbHost.empty() || smbHost == "localhost" || smbHost == "127.0.0.1" || smbHost.starts_with("$(")))
    return std::string(container) + ".localhost";
  if (smbHost.empty()) return "127.0.0.1";
  return std::string(smbHost);
}

// The counterpart of smbServerOf and shareOf, which decode what is encoded here, so that a share
// read back from the mount table can be compared with the plain name.
std::string smbURL(std::string_view user, std::string_view host, std::string_view port, std::string_view share) {
  return fmt::format("//{}@{}:{}/{}", escapeSegment(user), host, port, escapeSegment(share));
}

std::string shareOf(std::string_view source) {
  if (source.starts_with("//")) {
    // An SMB source without a user or port gives "", which equals no real share, so the folder
    // counts as holding something else.
    if (!smbServerOf(source)) return {};
    source.remove_prefix(2);
    auto slash = source.find('/');
    return slash == std::string_view::npos ? std::string() : percentDecoded(source.substr(slash + 1));
  }
  auto at = source.find(":/");
  return at == std::string_view::npos ? std::string() : std::string(source.substr(at + 2));
}

// The pointer goes into the caller's table, so it is valid only while that vector lives unchanged.
const MountEntry* mountedAt(const std::vector<MountEntry>& table, const std::string& folderName) {
  const std::string mp = sys::joinPath({mountRoot(), folderName});
  const MountEntry* found = nullptr;
  for (const auto& e : table)
    if (e.mountpoint == mp) found = &e;  // the last mount there is the one seen
  return found;
}

std::string notItsFolder(const MountEntry& e, const std::string& share, const std::vector<wantedMount>& wanted,
                         int64_t id) {
  // The text completes a sentence that starts with the mountpoint. When no share can be read from
  // the source, the quoted source stands in for it.
  if (const std::string held = shareOf(e.source); held != share)
    return fmt::format("holds the share {}", held.empty() ? text::quote(e.source) : held);
  // The right share name is not enough, since two ids can have had one name: if the list gives
  // "media" to volume 5, a call for volume 7 gets "holds volume 5's share".
  for (const auto& m : wanted)
    if (m.Name == e.name && m.VolumeID != id) return fmt::format("holds volume {}'s share", m.VolumeID);
  return {};
}

std::optional<MountEntry> volumeFolder(const std::vector<MountEntry>& table, const std::vector<wantedMount>& wanted,
                                       int64_t id, const std::string& name) {
  // The list comes first because it still has the folder's name after the service renamed the
  // volume. Share and folder name must be equal, which keeps a view's folder from passing as a
  // volume's.
  if (id > 0)
    for (const auto& m : wanted)
      if (m.VolumeID == id && !m.Name.empty())
        if (const MountEntry* e = mountedAt(table, m.Name); e && shareOf(e->source) == m.Name) return *e;
  // attach and detach pass an empty name, which turns this lookup off; they check the folder of
  // the name themselves, to refuse it with a reason.
  if (!name.empty())
    if (const MountEntry* e = mountedAt(table, name); e && notItsFolder(*e, name, wanted, id).empty()) return *e;
  return std::nullopt;
}

Mounts::Mounts(Agent& agent, std::shared_ptr<const Engine> engine, MountTools tools)
    : agent_(agent), engine_(std::move(engine)), tools_(std::move(tools)) {}

// Before setWanted the list is empty, and folders are then matched by name and share alone.
std::vector<wantedMount> Mounts::wantedList() const { return wanted_ ? wanted_->read() : std::vector<wantedMount>{}; }

sys::Result<std::vector<MountEntry>> Mounts::table(const sys::Context& ctx) const {
  // Bound by its own time-out, the agent's life and the deadline of the call
  // it serves, if any.
  auto r = runTool(ctx, sys::RunOptions{.argv = {tools_.mount}}, tools_.times.look, kListingLimit);
  if (!r) return sys::fail(r.error());
  // The ToolHung cause is what answerState uses to tell a hung tool from other failures.
  if (r->timedOut)
    return sys::fail(sys::Error(fmt::format("mount: no answer within {} (stopped)", text::formatDuration(r->allowed)))
                         .with(ToolHung{}));
  if (!r->ok()) return sys::fail("mount: " + (lastLine(r->err).empty() ? r->status() : lastLine(r->err)));
  // A cut listing is an error and not a shorter table: a mount lost from its end would read as not
  // mounted, and detachFolder would report success for it.
  if (r->outputCut) return sys::fail(fmt::format("mount: the mount table is larger than {} MiB", kListingLimit >> 20));
  return parseMountTable(r->out, mountRoot());
}

std::vector<MountEntry> Mounts::state() const { return table().value_or(std::vector<MountEntry>{}); }

sys::Result<std::vector<MountEntry>> Mounts::answerState(const sys::Context& ctx) const {
  auto entries = table(ctx);
  // Only a hang is passed on as an error. publishTick then sends no mount.changed, where an empty
  // list would tell subscribers that all mounts are gone.
  if (!entries && entries.error().is<ToolHung>()) return sys::fail(localError(entries.error().text()));
  return entries.value_or(std::vector<MountEntry>{});
}

sys::Result<sys::RunResult> Mounts::runMountTool(const sys::Context& ctx, sys::RunOptions o) const {
  // Error output is merged into out, where the callers look with lastLine for the tool's message.
  o.combineOutput = true;
  // argv must not be empty. The keychain tool gets the shorter-named look limit, the mounting and
  // unmounting tools the change limit; the output is held to 64 KiB.
  auto limit = o.argv.front() == tools_.security ? tools_.times.look : tools_.times.change;
  return runTool(ctx, std::move(o), limit, 64u << 10);
}

// state reads with a context of its own, so a deadline of the call that has just mounted or
// unmounted does not bear on this read. A table that cannot be read goes out as an empty list.
void Mounts::publishState() const { agent_.Publish(events::MountChanged, mountEntriesJSON(state())); }

// Everything that can refuse the volume comes before the first change on this Mac: parameters,
// status, names, protocol, the folder's present mount, and the appliance's owner. Only then does
// attachSMB or mountNFSDarwin create a folder.
sys::Result<json> Mounts::attach(const sys::Context& ctx, const json& params) const {
  auto client = signedInClient(agent_);
  if (!client) return sys::fail(client.error());
  const api::Client& api = **client;
  int64_t id = volumeIdParam(params);
  if (id <= 0) return sys::fail(paramError("volume_id is required"));
  std::string view = memberText(params, "view");
  // The status first: a volume the service no longer has is its 404. Its
  // name names the folder and the share; a status of another volume mounts
  // nothing.
  const std::vector<wantedMount> wanted = wantedList();
  std::string known = wantedName(wanted, id);
  const StatusRead status = readStatus(api, id, known, ctx);
  if (!status.reply) return sys::fail(*status.why);
  // The service's present name wins; the wanted list's name serves when the status carries none.
  const std::string name = status.name.empty() ? known : status.name;
  std::string type = memberText(status.volume(), "presentation_type");
  if (auto ok = checkName("the volume name", name); !ok) return sys::fail(ok.error());
  if (!view.empty())
    if (auto ok = checkName("the view name", view); !ok) return sys::fail(ok.error());
  if (type.find("smb") == std::string::npos && type.find("nfs") == std::string::npos)
    return sys::fail(localError(fmt::format(
        "on a Mac, Vornvale mounts SMB and NFS volumes; {} is {} (the appliance serves it to other machines)", name,
        text::asciiUpper(type))));

  // What is mounted already: the folder holding the volume's share answers
  // at once; a folder of the name holding another share is never handed out.
  auto mounted = table(ctx);
  // Without a table neither an existing mount nor a foreign share in the folder could be seen, so
  // the attach stops here.
  if (!mounted) return sys::fail(localError("mount: " + mounted.error().text()));
  // View x of volume docs has the share "view-x" and the folder "docs-view-x". A volume called
  // docs-view-x would use the same folder with another share, which notItsFolder tells apart.
  const std::string share = view.empty() ? name : "view-" + view;
  const std::string folderName = view.empty() ? name : name + "-view-" + view;
  std::optional<std::string> already;
  // Finds a renamed volume: if id 7 was mounted as "media" and is now "films", the answer is the
  // folder "media", not a second mount. Views are not in the list, so they go by folder name
  // below.
  if (view.empty())
    if (auto own = volumeFolder(*mounted, wanted, id, "")) already = own->name;
  if (!already)
    if (const MountEntry* e = mountedAt(*mounted, folderName)) {
      if (std::string why = notItsFolder(*e, share, wanted, id); !why.empty())
        return sys::fail(localError(fmt::format("{} {}, so {} was not mounted there", e->mountpoint, why,
                                                view.empty() ? name : "the view " + view + " of " + name))
                             .with(OtherFolder{}));
      already = folderName;
    }

  auto appliance = api.Get(fmt::format("/v1/volumes/{}/appliance", id), {{"os", "macos"}}, ctx);
  if (!appliance) return sys::fail(appliance.error());
  json identity = text::objectOf(replyOf(*appliance), "identity");
  const std::string container = memberText(identity, "container");
  if (!container.empty()) {
    // An appliance another id's entry of the list gives is not this
    // volume's; the list is asked only for that, and one that cannot be
    // read names no other volume.
    if (auto list = api.Get("/v1/volumes", {}, api::Shape::list(), ctx); list)
      if (auto why = notItsAppliance(list->value_or(json::array()), id, container)) return sys::fail(*why);
    // Its shares are mounted and its inside entered only when the engine
    // gives it to this account.
    if (auto owned = mustOwn(agent_, *engine_, ctx, container); !owned) return sys::fail(owned.error());
  }
  // For a renamed volume the folder has the old name and the share the new one. That pair reaches
  // no mount command, because mounted is true then.
  Target t{id, name, view, share, sys::joinPath({mountRoot(), already ? *already : folderName}), already.has_value()};
  // A type that contains both names is mounted over SMB.
  if (type.find("smb") != std::string::npos) return attachSMB(ctx, api, identity, t);
  return mountNFSDarwin(ctx, identity, t);
}

sys::Result<json> Mounts::attachSMB(const sys::Context& ctx, const api::Client& api, const json& identity,
                                    const Target& t) const {
  json answer = {{"volume_id", t.id}, {"name", t.name}, {"mountpoint", t.folder}, {"protocol", "smb"}};
  // A share already mounted is answered before the credentials are asked for, so the keychain is
  // left as it is and no event is published.
  if (t.mounted) return answer;
  auto mount = api.Get(fmt::format("/v1/volumes/{}/mount", t.id), {{"os", "macos"}}, ctx);
  if (!mount) return sys::fail(mount.error());
  json creds = replyOf(*mount);
  std::string user = memberText(creds, "username");
  if (user.empty()) user = "vorn";
  std::string password = memberText(creds, "password");
  // The mount tool runs without a prompt, so an empty password could not be made up for later.
  if (password.empty()) return sys::fail(localError(fmt::format("the control plane has no SMB password for {}", t.name)));
  std::string host = smbHostFor(memberText(identity, "container"), memberText(identity, "smb_host"));
  std::string port = memberText(identity, "smb_port");
  // The folder must exist before the mount tool runs; 0700 keeps it to its owner. It stays behind
  // when a later step fails.
  if (auto made = sys::makeDirs(t.folder, 0700); !made) return sys::fail(made.error());

  // Waiting here turns a slow appliance start into an answer that says to try again, in place of a
  // mount tool failure.
  if (auto up = sys::waitForPort(ctx, host, port, kPortLimit); !up)
    return sys::fail(localError(fmt::format(
        "{} is not answering on port {} yet (the appliance is still starting): try again in a moment", host, port)));

  // The password never goes on a command line (any local user could read it
  // there): it goes into the login keychain as the internet password of this
  // server and user, through the keychain tool's standard input, where the
  // mount tool looks for it.
  // Every word goes quoted to the tool's interactive mode, whatever it holds.
  auto line = keychainLine({"add-internet-password", "-U", "-a", user, "-s", host, "-P", port, "-X", text::hexLower(password)});
  // The password is in hex digits by now ("pw" is 7077), so only the user, host or port can hold a
  // line break or NUL. The message names those three and leaves the password out.
  if (!line)
    return sys::fail(localError(fmt::format("the SMB server of {} is not usable: {}@{}:{}", t.name, user, host, port)));
  // The line feed ends the command for the interactive mode. -U updates an item that an earlier
  // attach left for this server and user, which would otherwise be refused as a duplicate.
  auto kept = runMountTool(ctx, sys::RunOptions{.argv = {tools_.security, "-i"}, .input = *line + "\n"});
  if (!kept || !kept->ok())
    return sys::fail(localError("the SMB password could not be handed to the mount tool: " +
                                (kept ? lastLine(kept->out).empty() ? kept->status() : lastLine(kept->out)
                                      : kept.error().text())));

  // -N stops the tool from asking for a password, as there is nobody to answer. The user, host and
  // port must be the ones just stored, or the keychain item is not found.
  auto r = runMountTool(ctx, sys::RunOptions{.argv = {tools_.mountSmbfs, "-N", smbURL(user, host, port, t.share), t.folder}});
  if (!r) return sys::fail(localError("mount_smbfs: " + r.error().text()));
  if (!r->ok()) return sys::fail(localError("mount_smbfs: " + (lastLine(r->out).empty() ? r->status() : lastLine(r->out))));
  publishState();
  return answer;
}

sys::Result<json> Mounts::mountNFSDarwin(const sys::Context& ctx, const json& identity, const Target& t) const {
  // Port 2049 gives "vers=4,port=2049" for a volume and "vers=4,port=2049,rdonly" for a view.
  std::string options = "vers=4,port=" + memberText(identity, "nfs_port");
  if (!t.view.empty()) options += ",rdonly";
  if (auto made = sys::makeDirs(t.folder, 0700); !made) return sys::fail(made.error());

  std::string container = memberText(identity, "container");
  // Runs for a volume that is already mounted too. The script changes the owner only while it is
  // uid 0, so an owner set before is kept. Its result is ignored: the mount goes ahead even if the
  // command fails. Views are read-only and need no change of owner.
  if (t.view.empty() && !container.empty()) {
    // The export folder belongs to root inside the appliance at first; the
    // Mac's user gets it, so its files are writable through the mount.
    std::string script = fmt::format(
        "d=\"${{VORN_EXPORT_DIR:-/srv/vorn}}\"; [ \"$(stat -c %u \"$d\")\" = 0 ] && chown {}:{} \"$d\" || true",
        ::getuid(), ::getgid());
    (void)engine_->docker(ctx, {"exec", container, "sh", "-c", script});
  }
  // A mounted share skips only the tool; the event and the answer below are the same either way.
  if (!t.mounted) {
    auto r = runMountTool(ctx, sys::RunOptions{.argv = {tools_.mountNfs, "-o", options, "127.0.0.1:/" + t.share, t.folder}});
    if (!r) return sys::fail(localError("mount_nfs: " + r.error().text()));
    if (!r->ok()) return sys::fail(localError("mount_nfs: " + (lastLine(r->out).empty() ? r->status() : lastLine(r->out))));
  }
  publishState();
  return json{{"volume_id", t.id}, {"name", t.name}, {"mountpoint", t.folder}, {"protocol", "nfs"}};
}

// An id is looked up in the wanted list first, then by the name given, then by the service's name.
// Without an id the name alone picks the folder, and the owner is not checked.
sys::Result<json> Mounts::detach(const sys::Context& ctx, const json& params) const {
  std::string name = memberText(params, "name");
  const int64_t id = volumeIdParam(params);
  if (id <= 0) return detachFolder(ctx, name, true);
  // By the id: the folder holding the volume's share, whatever the service
  // calls the volume now.
  auto mounted = table(ctx);
  if (!mounted) return sys::fail(localError("unmount: " + mounted.error().text()));
  const std::vector<wantedMount> wanted = wantedList();
  if (auto own = volumeFolder(*mounted, wanted, id, ""); own) return detachFolder(ctx, own->name, true);
  if (name.empty()) {
    auto client = signedInClient(agent_);
    // With neither a name, a listed folder nor a client to ask, nothing says which folder is
    // meant, so the error asks for the parameters.
    if (!client) return sys::fail(paramError("name or volume_id"));
    const StatusRead status = readStatus(**client, id, "", ctx);
    if (!status.reply) return sys::fail(*status.why);
    name = status.name;
  }
  if (auto ok = checkName("the folder name", name); !ok) return sys::fail(ok.error());
  // The name may by now belong to another volume's folder, so a mounted folder is checked before
  // it is taken away. One that is not mounted goes on to detachFolder, which answers without
  // running a tool.
  if (const MountEntry* e = mountedAt(*mounted, name))
    if (std::string why = notItsFolder(*e, name, wanted, id); !why.empty())
      return sys::fail(localError(fmt::format("{} {}, not volume {}'s; nothing was unmounted", e->mountpoint, why, id))
                           .with(OtherFolder{}));
  return detachFolder(ctx, name, true);
}

sys::Result<json> Mounts::detachFolder(const sys::Context& ctx, const std::string& name, bool forGood,
                                       bool* unmounted) const {
  if (unmounted) *unmounted = false;
  // Checked here as well, because a name given without an id comes straight from the parameters.
  if (auto ok = checkName("the folder name", name); !ok) return sys::fail(ok.error());
  const std::string mp = sys::joinPath({mountRoot(), name});
  // "Not mounted" must come from a table that was read.
  auto before = table();
  if (!before) return sys::fail(localError("unmount: " + before.error().text()));
  // A copy, since its file system type and source are needed after the mount has gone. The last
  // match wins, as in mountedAt.
  std::optional<MountEntry> entry;
  for (const auto& e : *before)
    if (e.mountpoint == mp) entry = e;
  json answer = {{"detached", mp}};
  // Nothing mounted counts as detached: the call succeeds, unmounted stays false and the keychain
  // is not touched.
  if (!entry) return answer;
  // Each message without output of its own gets a line feed, so that the two tools' texts can be
  // joined and lastLine prefers what umount said.
  auto tool = [&](std::vector<std::string> argv) -> std::pair<bool, std::string> {
    auto r = runMountTool(ctx, sys::RunOptions{.argv = std::move(argv)});
    if (!r) return {false, r.error().text() + "\n"};
    return {r->ok(), r->out.empty() ? r->status() + "\n" : r->out};
  };
  auto [diskutilOK, diskutilSaid] = tool({tools_.diskutil, "unmount", mp});
  // umount is tried only after diskutil has failed; the call gives up here only when both have.
  if (!diskutilOK) {
    auto [umountOK, umountSaid] = tool({tools_.umount, mp});
    if (!umountOK) return sys::fail(localError("unmount: " + lastLine(diskutilSaid + umountSaid)));
  }
  // Success is what the mount table says, not what the tools said.
  auto after = table();
  if (!after) return sys::fail(localError("unmount: " + after.error().text()));
  // Two mounts stacked on one folder end here: the tool takes away the upper one, and the lower
  // one still shows in the table.
  for (const auto& e : *after)
    if (e.mountpoint == mp) return sys::fail(localError(fmt::format("unmount: {} is still mounted", mp)));
  // Set only once the table shows the folder free, so a caller never puts back a mount that is
  // still there.
  if (unmounted) *unmounted = true;
  // The user, host and port come from the mount's own source, as attachSMB stored them. The volume
  // is unmounted already, so a failed removal is ignored.
  if (forGood && entry->fstype == "smbfs")
    if (auto server = smbServerOf(entry->source))
      (void)runMountTool(ctx, sys::RunOptions{.argv = {tools_.security, "delete-internet-password", "-a", server->user,
                                                       "-s", server->host, "-P", server->port}});
  publishState();
  return answer;
}

void Mounts::forgetPasswords(const sys::Context& ctx, const std::string& host, const std::string& port) const {
  if (host.empty() || port.empty()) return;
  // One item a call; a handful at most were ever made for one server.
  for (int i = 0; i < 8; ++i) {
    // No user is given, so each call removes an item of whichever user. The tool fails when none
    // is left, which ends the loop; the count bounds it if the tool keeps succeeding.
    auto r = runMountTool(ctx, sys::RunOptions{.argv = {tools_.security, "delete-internet-password", "-s", host, "-P", port}});
    if (!r || !r->ok()) return;
  }
}

void registerMountMethods(Agent& agent, std::shared_ptr<const Mounts> mounts, std::shared_ptr<const WantedMounts> wanted) {
  // The mount is done either way; a list that could not be saved is the
  // caller's to know (the next attach or detach saves it again).
  agent.registerLocal("mount.attach", [mounts, wanted](const sys::Context& ctx, const json& p) -> sys::Result<json> {
    auto r = mounts->attach(ctx, p);
    // A failed attach is not remembered, and neither is a view: the list holds volumes only.
    if (!r || !memberText(p, "view").empty()) return r;
    json done = text::objectOf(*r);
    // Remembered under the folder it is mounted in, which holds its share.
    const std::string folder = memberText(done, "mountpoint");
    // The part after the last slash is the folder's name: /Users/me/Vornvale/media gives "media".
    // For a renamed volume this keeps the old name, under which volumeFolder finds it again.
    if (auto st = wanted->remember(volumeIdParam(p), folder.substr(folder.rfind('/') + 1)); !st)
      return sys::fail(localError(fmt::format("{} is mounted, but it will not be mounted again when this Mac starts: {}",
                                              memberText(done, "mountpoint"), st.error().text())));
    return r;
  });
  agent.registerLocal("mount.detach", [mounts, wanted](const sys::Context& ctx, const json& p) -> sys::Result<json> {
    auto r = mounts->detach(ctx, p);
    // After a failed unmount the entry stays in the list, in step with the mount that is still
    // there.
    if (!r) return r;
    // Forgotten by the id when one is given: a name is the folder's alone.
    const int64_t id = volumeIdParam(p);
    // With volume_id 7 this is forget(7, ""), with only the name "media" it is forget(0, "media").
    if (auto st = id > 0 ? wanted->forget(id, "") : wanted->forget(0, memberText(p, "name")); !st)
      return sys::fail(localError(fmt::format("{} is unmounted, but it will be mounted again when this Mac starts: {}",
                                              memberText(text::objectOf(*r), "detached"), st.error().text())));
    return r;
  });
  agent.registerLocal("mount.state", [mounts](const sys::Context& ctx, const json&) -> sys::Result<json> {
    auto entries = mounts->answerState(ctx);
    if (!entries) return sys::fail(entries.error());
    return mountEntriesJSON(*entries);
  });
  // The call limits come from the same ToolTimes as the limits of the single tools, so a change to
  // one must be weighed against the other.
  const ToolTimes& times = mounts->tools().times;
  agent.limitLocal("mount.attach", times.mountCall);
  agent.limitLocal("mount.detach", times.mountCall);
  agent.limitLocal("mount.state", times.mountState);
}

}  // namespace vorn::agent
