/*
 * Turns requests about the virtual machine into runs of limactl and reads the answers back from
 * its text output. Machine and container commands go through Engine::limactl, with docker() adding
 * the prefix that enters the machine; it picks the time limit from the arguments and reduces a
 * failure to a one-line error. readStatus puts a vmInfo together from up to three such runs; a
 * successful start, and a stop of a running machine, end by reading it again and publishing it.
 * The methods are const and share only the tools, the default definition and the publisher set at
 * construction.
 */
#include "cli/internal/agent/engine.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/internal/agent/params.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/sys/env.hpp"
#include "cli/internal/sys/process.hpp"
#include "cli/internal/text/bytes.hpp"
#include "cli/internal/text/duration.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/url.hpp"


namespace vorn::agent {

namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// A script may carry secrets (the run block holds the appliance's enrolment
// token), so it never travels in an argument list, which every local user
// can read: it arrives on descriptor 3, which is closed before it runs, and
// runs through eval exactly as `bash -c <script>` would run it, with stdin
// still empty.
constexpr std::string_view kScriptFromFd3 =
    R"(IFS= read -r -d '' vorn_script <&3; exec 3<&-; eval "unset vorn_script; $vorn_script")";

// For error texts only: arguments are not quoted, so one holding a space looks like two.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Where the machine image is downloaded from, as the progress message names it.
std::string downloadHost() {
  auto u = text::parseURL(config::DefaultDownloadBase);
  // A base that does not parse as a URL is shown whole, so the message still names a source.
  return u ? u->hostname() : std::string(config::DefaultDownloadBase);
}

}  // namespace

json vmInfoJSON(const vmInfo& v) {
  json j = {{"exists", v.Exists}, {"status", v.Status}};
  if (!v.Arch.empty()) j["arch"] = v.Arch;
  if (v.CPUs != 0) j["cpus"] = v.CPUs;
  if (!v.Memory.empty()) j["memory"] = v.Memory;
  if (!v.Disk.empty()) j["disk"] = v.Disk;
  if (!v.Dir.empty()) j["dir"] = v.Dir;
  // A missing "docker" member means either that the machine is not running or that its docker
  // version call failed.
  if (!v.Docker.empty()) j["docker"] = v.Docker;
  if (!v.Limactl.empty()) j["limactl"] = v.Limactl;
  return j;
}

std::string lastLine(std::string_view text) {
  // Trimming comes before the search; otherwise a newline at the end of the text would make the
  // last line empty.
  text = text::trimSpace(text);
  auto nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

std::string humanBytes(const json& value) {
  // A discarded value is nlohmann's mark for a failed parse; it reads as absent, like null.
  if (value.is_null() || value.is_discarded()) return "";
  if (value.is_string()) return value.get<std::string>();
  // The reader keeps whole numbers as integers; they are sizes in bytes all the same.
  if (value.is_number()) return text::byteSize(value.get<double>(), text::ByteForm::WholeBinary);
  return text::jtext(value);
}

std::vector<std::string> runEnv(const std::vector<std::string>& environ, const std::string& limactl) {
  std::vector<std::string> out;
  std::string path;
  for (const auto& e : environ) {
    if (e.starts_with("PATH=")) {
      path = e.substr(5);  // the last one is the one a lookup would see
      continue;
    }
    out.push_back(e);
  }
  // An empty "PATH=" entry counts as no PATH at all.
  if (path.empty()) path = kDefaultPath;
  if (limactl.starts_with("/")) {
    std::string dir = limactl.substr(0, limactl.rfind('/'));
    // For "/limactl" the last slash is at 0, which leaves an empty folder name where the root is
    // meant.
    if (dir.empty()) dir = "/";
    // The colons around both sides make only whole entries match: with /opt/lima/binx on the path,
    // /opt/lima/bin is still missing and goes in front.
    if ((":" + path + ":").find(":" + dir + ":") == std::string::npos) path = dir + ":" + path;
  }
  out.push_back("PATH=" + path);
  out.push_back("LIMA_SSH_PORT_FORWARDER=true");
  return out;
}

void readLimaList(std::string_view out, vmInfo& info) {
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    // A cheap text search that spares parsing the lines of other machines. It knows two spellings
    // of the member, without and with a space after the colon, and may let through a nested
    // "name", which the check after parsing rejects.
    if (line.find(R"("name":"vorn")") == std::string_view::npos &&
        line.find(R"("name": "vorn")") == std::string_view::npos)
      continue;
    auto j = text::parseJSON(line);
    // is_object comes before value(), which throws on anything but an object. A missing name
    // becomes null and so differs from kVMName.
    if (!j || !j->is_object() || j->value("name", json()) != json(kVMName)) continue;
    // A match sets every field the list provides, so nothing of an earlier matching line shows
    // through. Docker and Limactl are left as they were.
    info.Exists = true;
    info.Status = memberText(*j, "status");
    info.Arch = memberText(*j, "arch");
    info.CPUs = text::jint(*j, "cpus");
    info.Memory = humanBytes(j->value("memory", json()));
    info.Disk = humanBytes(j->value("disk", json()));
    info.Dir = memberText(*j, "dir");
  }
}

EngineTools EngineTools::from(const Options& opts) {
  std::vector<std::string> env;
  for (char* const* e = sys::environment(); *e; ++e) env.emplace_back(*e);
  EngineTools t;
  t.limactl = opts.Limactl.empty() ? "limactl" : opts.Limactl;
  // runEnv gets the option as given, not the default name; a bare name adds no folder to PATH in
  // either case.
  t.env = runEnv(env, opts.Limactl);
  return t;
}

Engine::Engine(EngineTools tools, std::string vmYaml, Publisher publish)
    : tools_(std::move(tools)), vmYaml_(std::move(vmYaml)), publish_(std::move(publish)) {}

// Goes by argument position, so it depends on the layout docker() builds: shell, --workdir, /, the
// machine, docker, then the verb at index 5 and its first argument at 6. A change to that prefix
// must be made here too, or docker calls all fall back to the short look time.
std::chrono::milliseconds Engine::timeoutFor(const std::vector<std::string>& args) const {
  const ToolTimes& t = tools_.times;
  // Reading past the end gives "", so short argument lists fall through the comparisons without a
  // size check.
  auto arg = [&](size_t i) -> std::string_view { return i < args.size() ? std::string_view(args[i]) : ""; };
  if (arg(0) == "create") return t.create;
  if (arg(0) == "start") return t.startVM;
  if (arg(0) == "stop") return arg(1) == "-f" ? t.change : t.stopVM;
  if (arg(0) != "shell" || arg(4) != "docker") return t.look;  // --version, list
  std::string_view verb = arg(5);
  if (verb == "stop") {
    // docker stop -t <seconds> <container>: docker's own grace, and a margin.
    int seconds = 10;
    // With "-t 30" the call may take 30 seconds plus stopGrace, and without -t 10 seconds plus
    // stopGrace. atoi turns text that is no number into 0, and the max below lifts negative values
    // to 0.
    if (arg(6) == "-t") seconds = std::atoi(std::string(arg(7)).c_str());
    return std::chrono::seconds(std::max(seconds, 0)) + t.stopGrace;
  }
  if (verb == "start" || verb == "rm" || verb == "run" || (verb == "volume" && arg(6) == "rm")) return t.change;
  return t.look;  // version, ps, volume ls, inspect, logs, exec of a short script
}

// Outcomes are told apart in order: the tool could not be run, it succeeded, it overran its own
// limit, or it failed in another way. Only the third carries ToolHung.
sys::Result<std::string> Engine::limactl(const sys::Context& ctx, const std::vector<std::string>& args,
                                         Output kept) const {
  sys::RunOptions o;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(tools_.limactl);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = tools_.env;
  const size_t limit = kept == Output::Tail ? kTailLimit : kListingLimit;
  auto r = runTool(ctx, o, timeoutFor(args), limit);
  std::string why;
  if (!r) {
    why = r.error().text();
  } else if (r->ok()) {
    // A cut listing would look complete while missing entries, so it is an error. A tail is cut by
    // design and passes, as does a listing of exactly the limit with nothing dropped.
    if (kept == Output::Listing && r->out.size() >= limit && r->outputCut)
      return sys::fail(localError(fmt::format("limactl {}: its output is larger than {} MiB, more than any listing "
                                              "of the engine holds; it was not read",
                                              joinArgs(args), limit >> 20)));
    return std::move(r->out);
  } else if (r->timedOut && !ctx.expired()) {
    // ToolHung is what readStatus looks for. It is withheld when the caller's own context has
    // expired, since then limactl is not known to have been slow.
    return sys::fail(localError(fmt::format("limactl {}: no answer within {} (stopped)", joinArgs(args),
                                            text::formatDuration(r->allowed)))
                         .with(ToolHung{}));
  } else {
    why = std::string(text::trimSpace(r->err));
    // A tool that fails without a word on standard error is described by its exit status instead.
    if (why.empty()) why = r->status();
  }
  return sys::fail(localError(fmt::format("limactl {}: {}", joinArgs(args), lastLine(why))));
}

sys::Result<std::string> Engine::docker(const sys::Context& ctx, const std::vector<std::string>& args,
                                        Output kept) const {
  // Without --workdir, limactl shell tries to enter the caller's current folder inside the
  // machine, where it may not exist.
  std::vector<std::string> all = {"shell", "--workdir", "/", std::string(kVMName), "docker"};
  all.insert(all.end(), args.begin(), args.end());
  return limactl(ctx, all, kept);
}

sys::Result<Engine::ScriptResult> Engine::bash(const sys::Context& ctx, const std::string& script) const {
  sys::RunOptions o;
  o.argv = {"bash", "-c", std::string(kScriptFromFd3)};
  o.input = script;
  // Must be the descriptor that kScriptFromFd3 reads from and closes.
  o.inputFd = 3;
  o.env = tools_.env;
  o.combineOutput = true;
  // The script gets as long as a machine creation, and only the end of its output is kept.
  auto r = runTool(ctx, o, tools_.times.create, kTailLimit);
  if (!r) return sys::fail(r.error());
  if (r->cancelled) return sys::fail(sys::Error(sys::contextErrorText(ctx)));
  // Names whose limit ran out: the caller's context, or the time allowed for the run block.
  if (r->timedOut)
    return sys::fail(localError(ctx.expired() ? std::string(sys::contextErrorText(ctx))
                                              : fmt::format("the run block did not finish within {}",
                                                            text::formatDuration(r->allowed))));
  // A script that exits with a failure is still a result, with ok false, so the caller can show
  // its output. Errors are kept for scripts that did not run to their end.
  return ScriptResult{r->ok(), std::move(r->out)};
}

vmInfo Engine::status(const sys::Context& ctx) const { return readStatus(ctx, false).info; }

sys::Result<vmInfo> Engine::answerStatus(const sys::Context& ctx) const {
  auto read = readStatus(ctx, true);
  if (read.hung) return sys::fail(std::move(*read.hung));
  return read.info;
}

// Fills in what it can and returns the rest empty. With stopAtHang, a hang of the version or list
// call ends the reading and is handed back in hung; otherwise a failed version call does not keep
// the list from being tried.
Engine::StatusRead Engine::readStatus(const sys::Context& ctx, bool stopAtHang) const {
  StatusRead read;
  vmInfo& info = read.info;
  if (auto v = limactl(ctx, {"--version"}); v) {
    std::string_view s = text::trimSpace(*v);
    constexpr std::string_view prefix = "limactl version ";
    // "limactl version 1.2.3" becomes "1.2.3"; text without the prefix is kept whole.
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    info.Limactl = std::string(s);
  } else if (stopAtHang && v.error().is<ToolHung>()) {
    // A limactl that cannot tell its version in time is hung: its list would
    // only use up the rest of the caller's wait.
    read.hung = std::move(v.error());
    return read;
  }
  auto list = limactl(ctx, {"list", "--json"});
  if (!list) {
    if (stopAtHang && list.error().is<ToolHung>()) read.hung = std::move(list.error());
    return read;
  }
  readLimaList(*list, info);
  // The docker call needs a machine that is up, so it is skipped in any other state.
  if (info.Status == "Running") {
    if (auto d = docker(ctx, {"version", "--format", "{{.Server.Version}}"}); d)
      info.Docker = std::string(text::trimSpace(*d));
  }
  return read;
}

sys::Result<vmInfo> Engine::prepare(const sys::Context& ctx, const std::string& definition) const {
  // For a machine that exists, `definition` is not used: it is only started.
  if (!status(ctx).Exists) {
    publish(events::VMProgress,
            {{"step", "create"},
             {"message", fmt::format("downloading the Vorn VM image from {} (about 600 MB)", downloadHost())}});
    auto created = limactl(ctx, {"create", fmt::format("--name={}", kVMName), "--tty=false",
                            definition.empty() ? vmYaml_ : definition});
    if (!created) return sys::fail(created.error());
  }
  return start(ctx);
}

sys::Result<vmInfo> Engine::start(const sys::Context& ctx) const {
  publish(events::VMProgress, {{"step", "start"}, {"message", "starting the Vorn VM"}});
  auto started = limactl(ctx, {"start", std::string(kVMName), "--tty=false"});
  if (!started) return sys::fail(started.error());
  // The state is read back rather than assumed, and the event and the answer carry the same
  // record.
  vmInfo info = status(ctx);
  publish(events::VMChanged, vmInfoJSON(info));
  return info;
}

vmInfo Engine::stop(const sys::Context& ctx, bool patient) const {
  vmInfo before = status(ctx);
  // Nothing is published when there is nothing to stop.
  if (!before.running()) return before;
  if (patient) {
    // If the names cannot be listed, the loop runs zero times and the machine is stopped anyway.
    // Appliances are stopped one after another, each with its own bound, so the waits add up; a
    // failed one does not hold back the rest.
    for (const auto& name : applianceNames(ctx).value_or(std::vector<std::string>{})) {
      publish(events::VMProgress,
              {{"step", "stop"}, {"message", fmt::format("stopping {} (waiting for its uploads)", name)}});
      (void)docker(ctx.withTimeout(kPatientStopBound), {"stop", "-t", std::to_string(kStopGraceSeconds), name});
    }
  }
  publish(events::VMProgress, {{"step", "stop"}, {"message", "stopping the Vorn VM"}});
  // The forced stop runs only after the ordinary one failed. "-f" has to come right after "stop",
  // where timeoutFor looks for it.
  if (!limactl(ctx, {"stop", std::string(kVMName)})) (void)limactl(ctx, {"stop", "-f", std::string(kVMName)});
  vmInfo after = status(ctx);
  publish(events::VMChanged, vmInfoJSON(after));
  return after;
}

sys::Result<std::vector<std::string>> Engine::applianceNames(const sys::Context& ctx) const {
  auto out = docker(ctx, {"ps", "--filter", "name=^vorn-", "--format", "{{.Names}}"});
  if (!out) return sys::fail(out.error());
  std::vector<std::string> names;
  std::string_view rest = text::trimSpace(*out);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty()) names.emplace_back(line);
    // The trimmed text has no final newline, so the last name ends here. Going on would compute
    // npos + 1, which is 0, and loop forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return names;
}

// Each handler holds its own shared_ptr, so the engine lives as long as the methods that use it.
void registerEngineMethods(Agent& agent, std::shared_ptr<const Engine> engine) {
  // A limactl that hangs fails vm.status, naming it, rather than reading as no machine.
  agent.registerLocal("vm.status", [engine](const sys::Context& ctx, const json&) -> sys::Result<json> {
    auto v = engine->answerStatus(ctx);
    if (!v) return sys::fail(v.error());
    return vmInfoJSON(*v);
  });
  // The definition is the `yaml` parameter when given (only the agent's own
  // user reaches the socket), else the agent's setting.
  agent.registerLocal("vm.prepare", [engine](const sys::Context& ctx, const json& p) -> sys::Result<json> {
    auto v = engine->prepare(ctx, memberText(p, "yaml"));
    if (!v) return sys::fail(v.error());
    return vmInfoJSON(*v);
  });
  agent.registerLocal("vm.start", [engine](const sys::Context& ctx, const json&) -> sys::Result<json> {
    auto v = engine->start(ctx);
    if (!v) return sys::fail(v.error());
    return vmInfoJSON(*v);
  });
  agent.registerLocal("vm.stop", [engine](const sys::Context& ctx, const json&) -> sys::Result<json> {
    // stop() reports no error, so a caller learns from "status" whether the machine really went
    // down.
    return vmInfoJSON(engine->stop(ctx, false));
  });
  agent.registerLocal("engine.stop_safely", [engine](const sys::Context& ctx, const json&) -> sys::Result<json> {
    return vmInfoJSON(engine->stop(ctx, true));
  });
  // The two stop methods get no limit here; a patient stop may wait over an hour for one
  // appliance.
  const ToolTimes& times = engine->tools().times;
  agent.limitLocal("vm.status", times.vmStatus);
  agent.limitLocal("vm.prepare", times.vmPrepare);
  agent.limitLocal("vm.start", times.vmStart);
}

}  // namespace vorn::agent
