/*
 * Deploys, stops, removes, restarts and reports on the vorn-* containers in the engine's VM, by
 * running docker commands there and asking the control plane about volumes.
 * registerApplianceMethods puts one shared Appliances object behind the appliance.* local methods.
 * The methods that act on a container named by the caller check the name first, then that the
 * container carries the signed-in account's bucket, and only then touch it. deploy starts from a
 * volume id instead: it either starts the container already present or fetches a run block and
 * runs it in the VM. What exists is asked of docker and the control plane on each call, and steps
 * under way go out as progress events.
 */
#include "cli/internal/agent/appliance.hpp"

#include <set>

#include <fmt/format.h>

#include "cli/internal/agent/params.hpp"
#include "cli/internal/agent/session.hpp"
#include "cli/internal/agent/whose.hpp"
#include "cli/internal/sys/sleep.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::agent {

namespace {

// Asked first by ownedBy, as inspect answers for a stopped container too.
constexpr std::string_view kBucketLabel = R"({{index .Config.Labels "io.vornvale.bucket"}})";
// With `// empty`, jq prints nothing for a missing bucket where it would otherwise print the word
// null, so the comparison in ownedBy fails cleanly.
constexpr std::string_view kEnrolmentBucket =
    "jq -r '.storage.bucket // empty' /var/lib/vorn/enrolment.json 2>/dev/null";
// The names of the Docker volumes a container mounts, one a line.
constexpr std::string_view kMountNames = "{{range .Mounts}}{{println .Name}}{{end}}";
constexpr std::string_view kBadName = "container must be a vorn-* name";

// The views point into `text`, which must outlive them. A closing line feed adds no empty line,
// but one in the middle does: "a\n\nb\n" gives "a", "", "b", and an empty text gives no lines at
// all.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // On the last line without a line feed, nl is npos and substr takes all that is left.
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A line cut at its first two tabs (the third field keeps any later tab).
std::vector<std::string_view> fields3(std::string_view line) {
  // There is always at least one field, possibly empty, so f[0] can be read unchecked, while later
  // fields need a size check. "a\tb" gives two fields, and "a\tb\tc\td" gives "a", "b" and "c\td".
  std::vector<std::string_view> f;
  for (int i = 0; i < 2; ++i) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    f.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  f.push_back(line);
  return f;
}

// For example, id 7 with "/appliance" gives "/v1/volumes/7/appliance".
std::string volumePath(int64_t id, std::string_view rest = "") { return fmt::format("/v1/volumes/{}{}", id, rest); }

// An empty reply becomes a JSON null, so callers handle one type whether or not there was a body.
json replyOf(const std::optional<json>& r) { return r ? *r : json(); }

// Runs before any docker command in the methods that take a container from their caller, so a name
// outside vorn-* never gets that far.
sys::Result<std::string> containerParam(const json& params) {
  std::string c = memberText(params, "container");
  if (!isApplianceName(c)) return sys::fail(paramError(std::string(kBadName)));
  return c;
}

}  // namespace

// Looks at the prefix alone. Whether the container exists and whose it is gets settled by ownedBy.
bool isApplianceName(std::string_view container) { return container.size() >= 5 && container.starts_with("vorn-"); }

Appliances::Appliances(Agent& agent, std::shared_ptr<const Engine> engine) : agent_(agent), engine_(std::move(engine)) {}

// `key` is "volume_id" in deploy and "container" in the others, so a listener can tie the message
// to the object it asked about.
void Appliances::progress(const char* key, const json& who, std::string message) const {
  agent_.Publish(events::ApplianceProgress, {{key, who}, {"message", std::move(message)}});
}

// Being signed out, a failed request and an account without a bucket all give "". ownedBy refuses
// an empty bucket, so in each case no container counts as owned.
std::string accountBucket(const Agent& agent, const sys::Context& ctx) {
  auto client = signedInClient(agent);
  if (!client) return "";
  auto account = (*client)->Get("/v1/account", {}, api::Shape::object({{"bucket", api::Type::Text}}), ctx);
  if (!account) return "";
  return memberText(replyOf(*account), "bucket");
}

// The label decides when there is one, even if it names another bucket. Only without a label is
// the enrolment file inside the container read.
bool ownedBy(const Engine& engine, const sys::Context& ctx, const std::string& container, const std::string& bucket) {
  // Without this, a container with no enrolment file would give empty output, which would equal an
  // empty bucket and pass as owned.
  if (container.empty() || bucket.empty()) return false;
  if (auto label = engine.docker(ctx, {"inspect", "-f", std::string(kBucketLabel), container}); label) {
    std::string_view l = text::trimSpace(*label);
    // A missing label may print as empty text or as the template's <no value>; both lead on to the
    // enrolment file.
    if (!l.empty() && l != "<no value>") return l == bucket;
  }
  // docker exec needs a running container, so a stopped one without the label counts as not owned.
  auto enrolled = engine.docker(ctx, {"exec", container, "sh", "-c", std::string(kEnrolmentBucket)});
  return enrolled && text::trimSpace(*enrolled) == bucket;
}

// One text covers both cases, because ownedBy answers false for another account's container and
// for one that is not there.
sys::Error notOwned(const std::string& container) {
  return localError(fmt::format(
      "{} does not belong to the account this app is signed in to (or is not on this computer); it was not touched",
      container));
}

// Asks the control plane for the bucket on each call, so the answer follows whoever is signed in
// now.
sys::Status mustOwn(const Agent& agent, const Engine& engine, const sys::Context& ctx, const std::string& container) {
  if (ownedBy(engine, ctx, container, accountBucket(agent, ctx))) return {};
  return sys::fail(notOwned(container));
}

// Succeeds only for the state "running". No matching line means the container is missing; any
// other state is reported together with the last line of its log.
sys::Status Appliances::mustRun(const sys::Context& ctx, const std::string& container) const {
  // Docker reads the name filter as a pattern; the anchors keep vorn-a from also matching vorn-ab.
  auto ps = engine_->docker(ctx, {"ps", "-a", "--filter", fmt::format("name=^{}$", container), "--format",
                                  "{{.Names}}\t{{.State}}"});
  if (!ps) return sys::fail(ps.error());
  std::string state;
  for (auto line : lines(text::trimSpace(*ps))) {
    auto f = fields3(line);
    if (f.size() >= 2 && f[0] == container) state = std::string(text::trimSpace(f[1]));
  }
  if (state == "running") return {};
  if (state.empty()) return sys::fail(localError(fmt::format("{} is not in the Vorn VM after it was started", container)));
  // Why it stopped is usually the last thing it said.
  auto log = engine_->docker(ctx, {"logs", "--tail", "1", container}, Engine::Output::Tail);
  // A log that cannot be read is worded like an empty one, since the state is the main news here.
  std::string last = log ? lastLine(*log) : "";
  return sys::fail(localError(fmt::format("{} is not running ({}): {}", container, state,
                                          last.empty() ? "its log is empty" : last)));
}

// First settles whether the volume's container is already here, then either starts it or asks for
// a token and runs the block that comes with it. The look-up can also turn `rebuild` on, which
// changes what is asked for.
sys::Result<json> Appliances::deploy(const sys::Context& ctx, const json& params) const {
  auto client = signedInClient(agent_);
  if (!client) return sys::fail(client.error());
  const api::Client& api = **client;
  int64_t id = volumeIdParam(params);
  if (id <= 0) return sys::fail(paramError("volume_id is required"));
  // A container the service names for the volume is acted on only when the
  // volume list does not say it is another volume's.
  auto itsOwn = [&](const std::string& container) -> sys::Status {
    auto found = listedFor(api, id, ctx);
    if (!found) return sys::fail(found.error());
    if (auto why = notItsAppliance(found->second, id, container)) return sys::fail(*why);
    return {};
  };
  // Only a JSON true counts; the text "true" or the number 1 does not. value() throws on anything
  // but an object, hence the check before it.
  bool rebuild = params.is_object() && params.value("rebuild", json()) == json(true);
  int64_t cacheMB = text::jint(params, "cache_mb");

  // The docker commands below run in the VM, so it has to be up before the look-up.
  if (!engine_->status(ctx).running()) {
    if (auto vm = engine_->prepare(ctx); !vm) return sys::fail(vm.error());
  }

  // Whether an appliance of this volume is already here (running or not).
  auto existing = [&]() -> std::optional<std::pair<json, std::string>> {
    // A rebuild the caller asked for skips the look-up, so a container already here is not simply
    // started again.
    if (rebuild) return std::nullopt;
    auto reply = api.Get(volumePath(id, "/appliance"), {{"os", "macos"}}, ctx);
    // A failed look-up counts as nothing found, and deploy goes on to ask for a token.
    if (!reply) return std::nullopt;
    json appliance = replyOf(*reply);
    json identity = text::objectOf(appliance, "identity");
    std::string container = memberText(identity, "container");
    if (container.empty()) return std::nullopt;
    auto ps = engine_->docker(ctx, {"ps", "-a", "--filter", fmt::format("name=^{}$", container), "--format",
                                    "{{.Names}}\t{{.State}}"});
    // The filter is anchored, so the output is either empty or this container's line. The line is
    // handed back as well, because its state decides whether a start is needed.
    if (ps && text::trimSpace(*ps).starts_with(container)) return std::pair{appliance, *ps};

    std::string stateVolume = memberText(identity, "state_volume");
    std::string hostOS = memberText(appliance, "recorded_host_os");
    // An appliance with no recorded system is treated as one of this system.
    bool sameOS = hostOS.empty() || hostOS == "macos";
    if (!stateVolume.empty() && sameOS) {
      auto vols = engine_->docker(ctx, {"volume", "ls", "-q", "--filter", fmt::format("name=^{}$", stateVolume)});
      if (vols && text::trimSpace(*vols) == stateVolume) {
        progress("volume_id", id,
                 fmt::format("reinstalling {} on this computer (its state is still here)", container));
        // Sets deploy's own variable, so the token request below carries rebuild as true although
        // the caller did not ask for it.
        rebuild = true;
      }
    }
    // An appliance recorded for another system never turns `rebuild` on here.
    if (rebuild || !sameOS) return std::nullopt;
    json state = text::objectOf(appliance, "state");
    // A missing "online" counts as not online, but "connected" must be exactly true.
    if (state.value("connected", json()) == json(true) && state.value("online", json()) != json(true)) {
      progress("volume_id", id,
               fmt::format("rebuilding {} on this computer (the appliance recorded for it is not reporting and "
                           "nothing of it is left here)",
                           container));
      rebuild = true;
    }
    return std::nullopt;
  }();

  if (existing) {
    const auto& [appliance, ps] = *existing;
    json identity = text::objectOf(appliance, "identity");
    std::string container = memberText(identity, "container");
    // Two separate questions come before the start: whether the container is this volume's, by the
    // volume list, and whether it is this account's, by its bucket.
    if (auto own = itsOwn(container); !own) return sys::fail(own.error());
    if (!ownedBy(ctx, container, accountBucket(ctx)))
      return sys::fail(localError(fmt::format(
          "an appliance named {} that belongs to another account is on this computer; it must be removed by that "
          "account before this volume can run here",
          container)));
    json answer = {{"volume_id", id}, {"identity", identity}, {"output", "already deployed"}};
    // The text is name, tab, state: "vorn-7\trunning" returns here, while "vorn-7\texited" goes on
    // to the start. The tab keeps a name containing "running" from matching.
    if (ps.find("\trunning") != std::string::npos) return answer;
    progress("volume_id", id, "starting the existing appliance " + container);
    if (auto st = engine_->docker(ctx, {"start", container}); !st) return sys::fail(st.error());
    // docker start can succeed for a container that exits straight afterwards, so its state is
    // read again.
    if (auto up = mustRun(ctx, container); !up) return sys::fail(up.error());
    return answer;
  }

  // `rebuild` is the caller's wish or what the look-up above found, so this must come after it.
  json body = {{"host_os", "macos"}, {"rebuild", rebuild}};
  // A zero or negative size is left out of the request rather than sent.
  if (cacheMB > 0) body["cache_mb"] = cacheMB;
  // Only the run block is needed; `identity` and `mount` are passed on as
  // they come. The container the identity names, when it names one, is
  // checked before the run block and found running after it. An answer
  // naming the volume by a text is judged with the name the list gives it,
  // read then.
  // The list that says whose a container is, read before the single-use
  // token is asked for: a token is spent only where what it names can be
  // judged.
  auto listed = listedFor(api, id, ctx);
  if (!listed) return sys::fail(listed.error());
  auto token = api.Post(volumePath(id, "/appliance/token"), body,
                        api::Shape::lenient().on({}, api::volumeNameAnew(api, id, ctx)), ctx);
  if (!token) return sys::fail(token.error());
  json reply = replyOf(*token);
  std::string run = memberText(reply, "run_command");
  if (run.empty()) return sys::fail(localError("the control plane returned no run command"));
  const std::string container = memberText(text::objectOf(reply, "identity"), "container");
  if (!container.empty())
    if (auto why = notItsAppliance(listed->second, id, container)) return sys::fail(*why);
  progress("volume_id", id, "starting the appliance in the Vorn VM");
  auto ran = engine_->bash(ctx, run);
  // An error here means the block gave no result; `ok` being false means it ran and failed, and
  // the last line of its output is given as the reason.
  if (!ran) return sys::fail(ran.error());
  if (!ran->ok) return sys::fail(localError("the run block failed: " + lastLine(ran->output)));
  if (!container.empty())
    if (auto up = mustRun(ctx, container); !up) return sys::fail(up.error());
  return json{{"volume_id", id},
              {"identity", text::memberOf(reply, "identity")},
              {"output", std::string(text::trimSpace(ran->output))},
              {"mount", text::memberOf(reply, "mount")}};
}

// docker stop asks the container to end and kills it once the grace seconds are over, so that time
// is what its uploads have to finish.
sys::Result<json> Appliances::stop(const sys::Context& ctx, const json& params) const {
  auto container = containerParam(params);
  if (!container) return sys::fail(container.error());
  if (auto owned = mustOwn(ctx, *container); !owned) return sys::fail(owned.error());
  progress("container", *container, fmt::format("stopping {} (waiting for its uploads)", *container));
  auto st = engine_->docker(ctx, {"stop", "-t", std::to_string(Engine::kStopGraceSeconds), *container});
  if (!st) return sys::fail(st.error());
  return json{{"stopped", *container}};
}

// The order matters: the volume's claim is checked while the container can still be inspected,
// then the container goes, then the volume, which docker will not remove while a container uses
// it.
sys::Result<json> Appliances::remove(const sys::Context& ctx, const json& params) const {
  auto container = containerParam(params);
  if (!container) return sys::fail(container.error());
  if (auto owned = mustOwn(ctx, *container); !owned) return sys::fail(owned.error());
  std::string stateVolume = memberText(params, "state_volume");
  // A missing state_volume, or one without the prefix, is ignored: the container is removed and
  // its volume stays.
  bool withVolume = stateVolume.starts_with("vorn-");
  if (withVolume) {
    // Only a volume this container itself uses: another appliance's state is
    // not ours to remove through this one.
    auto mounts = engine_->docker(ctx, {"inspect", "-f", std::string(kMountNames), *container});
    // Stays false when inspect fails, so the call is refused before anything has been stopped.
    bool itsOwn = false;
    if (mounts)
      for (auto l : lines(*mounts)) itsOwn = itsOwn || text::trimSpace(l) == stateVolume;
    if (!itsOwn)
      return sys::fail(localError(
          fmt::format("{} is not a state volume of {}; nothing was touched", stateVolume, *container)));
  }
  (void)engine_->docker(ctx, {"stop", "-t", std::to_string(Engine::kStopGraceSeconds), *container});
  // The result of the stop is dropped because rm without force refuses a running container, so a
  // stop that did not work shows up here.
  if (auto rm = engine_->docker(ctx, {"rm", *container}); !rm) return sys::fail(rm.error());
  if (withVolume) {
    // The container is already gone by now; an error here means only the volume is left.
    if (auto rm = engine_->docker(ctx, {"volume", "rm", stateVolume}); !rm) return sys::fail(rm.error());
  }
  return json{{"removed", *container}};
}

// Has no way to report an error: when docker cannot be asked, the list is empty.
json Appliances::list(const sys::Context& ctx) const {
  json out = json::array();
  auto ps = engine_->docker(ctx, {"ps", "-a", "--filter", "name=^vorn-", "--format",
                                  "{{.Names}}\t{{.Status}}\t{{.Image}}"});
  if (!ps) return out;
  // Read once for the whole list; ownedBy then costs one or two docker calls for each container.
  std::string bucket = accountBucket(ctx);
  for (auto line : lines(text::trimSpace(*ps))) {
    auto f = fields3(line);
    if (f.size() != 3) continue;
    std::string container(f[0]);
    if (!ownedBy(ctx, container, bucket)) continue;
    out.push_back({{"container", container}, {"status", std::string(f[1])}, {"image", std::string(f[2])}});
  }
  return out;
}

sys::Result<json> Appliances::logs(const sys::Context& ctx, const json& params) const {
  auto container = containerParam(params);
  if (!container) return sys::fail(container.error());
  // The logs carry the appliance's CHAP secret: only the owner reads them.
  if (auto owned = mustOwn(ctx, *container); !owned) return sys::fail(owned.error());
  // Zero and negative counts fall back to 60 lines.
  int64_t n = text::jint(params, "lines");
  if (n <= 0) n = 60;
  auto out = engine_->docker(ctx, {"logs", "--tail", std::to_string(n), *container}, Engine::Output::Tail);
  if (!out) return sys::fail(out.error());
  // A view into `out`, which has to live until the lines are copied. In the cut below, a text
  // without a line feed is kept whole, because npos + 1 wraps to 0.
  std::string_view text = *out;
  // Only the end of very long logs is kept: the first line may be cut.
  if (text.size() >= kTailLimit) text.remove_prefix(std::min(text.size(), text.find('\n') + 1));
  while (text.ends_with('\n')) text.remove_suffix(1);
  // Unlike lines(), this split gives one empty line for an empty log, so "lines" always has an
  // entry.
  json ls = json::array();
  for (;;) {
    auto nl = text.find('\n');
    ls.push_back(std::string(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return json{{"container", *container}, {"lines", std::move(ls)}};
}

// Unmounts the share, stops and starts the container, then mounts again, so the mount is not in
// use while its server is away.
sys::Result<json> Appliances::restart(const sys::Context& ctx, const json& params) const {
  auto container = containerParam(params);
  if (!container) return sys::fail(container.error());
  if (auto owned = mustOwn(ctx, *container); !owned) return sys::fail(owned.error());
  std::string name = memberText(params, "name");
  int64_t id = volumeIdParam(params);
  // The folder holding the volume's share, whatever the service calls it now.
  const std::optional<std::string> folder =
      (!name.empty() || id > 0) && remount_.folder ? remount_.folder(name, id) : std::nullopt;
  // False when the caller gave neither name nor id, when no folder look-up is set, or when it
  // finds no folder. The restart then leaves mounts alone.
  const bool mounted = folder.has_value();
  if (mounted) {
    progress("container", *container, "unmounting " + *folder);
    // A failed unmount ends the call with the container still untouched.
    if (auto d = remount_.detach(ctx, *folder); !d) return sys::fail(d.error());
  }
  progress("container", *container, fmt::format("restarting {} (waiting for its uploads)", *container));
  if (auto st = engine_->docker(ctx, {"stop", "-t", std::to_string(Engine::kStopGraceSeconds), *container}); !st)
    return sys::fail(st.error());
  if (auto st = engine_->docker(ctx, {"start", *container}); !st) return sys::fail(st.error());
  json answer = {{"restarted", *container}, {"remounted", false}};
  // Mounting again goes by id. A folder found by name alone is unmounted and stays so, and
  // "remounted" remains false.
  if (!mounted || id <= 0) return answer;
  sys::Error last;
  // The container may need a while before it serves the share, so failed mounts are tried again,
  // keeping the latest error for the final message. A cancelled or expired context ends the wait
  // early with its own error.
  for (int i = 0; i < kRemountTries; ++i) {
    auto a = remount_.attach(ctx, id);
    if (a) {
      answer["remounted"] = true;
      return answer;
    }
    last = a.error();
    if (!sys::sleepFor(ctx, kRemountWait)) return sys::fail(sys::Error(sys::contextErrorText(ctx)));
  }
  return sys::fail(localError(
      fmt::format("{} restarted, but {} could not be mounted again: {}", *container, name, last.text())));
}

// Finds this account's containers that no volume in the control plane's list names.
sys::Result<json> Appliances::orphans(const sys::Context& ctx) const {
  auto client = signedInClient(agent_);
  if (!client) return sys::fail(client.error());
  // Only a list of volumes tells which containers are theirs: any other
  // answer would make every appliance an orphan.
  auto volumes = (*client)->Get("/v1/volumes", {}, api::Shape::list(), ctx);
  if (!volumes) return sys::fail(volumes.error());
  json list = replyOf(*volumes);
  std::set<std::string> known;
  if (list.is_array())
    for (const auto& v : list) {
      std::string c = memberText(text::objectOf(v, "appliance"), "container");
      if (!c.empty()) known.insert(c);
    }
  json out = json::array();
  // Volumes that all name no container say nothing about which are in use, so nothing is reported.
  // An empty list does go on, and then each container of this account is an orphan.
  if (list.is_array() && !list.empty() && known.empty()) return out;
  auto ps = engine_->docker(ctx, {"ps", "-a", "--filter", "name=^vorn-", "--format",
                                  "{{.Names}}\t{{.Status}}\t{{.Ports}}"});
  if (!ps) return out;
  std::string bucket = accountBucket(ctx);
  for (auto line : lines(text::trimSpace(*ps))) {
    auto f = fields3(line);
    // Ports may be empty, and trimming the whole output can take the last line's closing tab with
    // them, so two fields are enough here and "ports" is optional.
    if (f.size() < 2) continue;
    std::string container(f[0]);
    // ownedBy comes last because it runs docker commands; containers already known are dropped
    // before that.
    if (known.count(container) || !container.starts_with("vorn-") || !ownedBy(ctx, container, bucket)) continue;
    json o = {{"container", container}, {"status", std::string(f[1])}};
    if (f.size() == 3) o["ports"] = std::string(f[2]);
    out.push_back(std::move(o));
  }
  return out;
}

// Each handler holds a reference to `apps`, which keeps the object alive as long as the table.
// None is registered as at hand, since they wait on docker or the network.
void registerApplianceMethods(Agent& agent, std::shared_ptr<const Appliances> apps) {
  using Method = sys::Result<json> (Appliances::*)(const sys::Context&, const json&) const;
  auto add = [&](const char* name, Method m) {
    agent.registerLocal(name, [apps, m](const sys::Context& ctx, const json& p) { return ((*apps).*m)(ctx, p); });
  };
  add("appliance.deploy", &Appliances::deploy);
  add("appliance.stop", &Appliances::stop);
  add("appliance.remove", &Appliances::remove);
  add("appliance.restart", &Appliances::restart);
  agent.registerLocal("appliance.list", [apps](const sys::Context& ctx, const json&) -> sys::Result<json> {
    return apps->list(ctx);
  });
  add("appliance.logs", &Appliances::logs);
  agent.registerLocal("appliance.orphans", [apps](const sys::Context& ctx, const json&) { return apps->orphans(ctx); });
  // Must follow the registration: limitLocal ignores a name not yet in the table, and registering
  // the name again clears its limit.
  agent.limitLocal("appliance.deploy", apps->engine().tools().times.deploy);
}

}  // namespace vorn::agent
