#include "cli/internal/cmd/root.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/cmd/account/account.hpp"
#include "cli/internal/cmd/admin/admin.hpp"
#include "cli/internal/cmd/appliance/appliance.hpp"
#include "cli/internal/cmd/auth/auth.hpp"
#include "cli/internal/cmd/batch.hpp"
#include "cli/internal/cmd/completion.hpp"
#include "cli/internal/cmd/config/config.hpp"
#include "cli/internal/cmd/docs.hpp"
#include "cli/internal/cmd/history/history.hpp"
#include "cli/internal/cmd/prompt.hpp"
#include "cli/internal/cmd/recovery/recovery.hpp"
#include "cli/internal/cmd/restore.hpp"
#include "cli/internal/cmd/restore_points/restore_points.hpp"
#include "cli/internal/cmd/secrets.hpp"
#include "cli/internal/cmd/snapshot/snapshot.hpp"
#include "cli/internal/cmd/store/store.hpp"
#include "cli/internal/cmd/uninstall.hpp"
#include "cli/internal/cmd/update.hpp"
#include "cli/internal/cmd/version.hpp"
#include "cli/internal/cmd/view/view.hpp"
#include "cli/internal/cmd/volume/volume.hpp"
#include "cli/internal/sys/env.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/host.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/credential.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/url.hpp"

namespace vorn::cmd {

const sys::Error errNotLoggedIn = sys::Error::typed(std::string(kNotLoggedIn), NotLoggedIn{});

namespace {

using sys::fail;

// ---------------------------------------------------------------- texts

constexpr std::string_view kUsageHint = "Run 'vorn --help' or 'vorn <command> --help'.";

constexpr std::string_view kRootLong =
    "Vorn is disaster-recovery backup as a service. This command line manages your\n"
    "volumes, restore points, views and appliances and, for an operator, the hubs,\n"
    "users and tenants of the service. It always goes through the control-plane API,\n"
    "so it works the same against the hosted service and a self-hosted manager.\n"
    "\n"
    "Getting started:\n"
    "  1. Create an API token on the dashboard under Account > API tokens.\n"
    "  2. vorn auth login      (paste the token)\n"
    "  3. vorn volume list\n"
    "\n"
    "In scripts, use -o json for output a program can read and --yes to answer\n"
    "every confirmation.\n"
    "\n"
    "Exit codes:\n"
    "  0  ok\n"
    "  1  error\n"
    "  2  usage\n"
    "  3  not authorised\n"
    "  4  not found\n"
    "  5  refused: a confirmation was needed and --yes was absent\n"
    "\n"
    "Environment:\n"
    "  VORN_TOKEN        API token (instead of the saved one)\n"
    "  VORN_API_BASE     control-plane API base URL\n"
    "  VORN_PROFILE      config profile to use\n"
    "  VORN_CA_CERT      PEM file with an extra CA to trust\n"
    "  VORN_INSECURE=1   skip TLS certificate verification (lab use only)\n"
    "  VORN_CONFIG_DIR   folder of the config file (default ~/.vorn)";

constexpr std::string_view kRootExamples =
    "  vorn auth login\n"
    "  vorn volume list -o json\n"
    "  vorn volume create backups --size 100GB --type nfs\n"
    "  vorn restore-points list backups --since 7d\n"
    "  vorn restore backups 2026-09-20T08:00:00Z --as backups-before-upgrade\n"
    "  vorn update";

}  // namespace

// ---------------------------------------------------------------- errors

sys::Error exitError::make(int code, std::string msg) {
  std::string text = msg;
  return sys::Error::typed(std::move(text), exitError{code, std::move(msg)});
}

sys::Error usage(std::string msg) { return exitError::make(2, std::move(msg)); }

bool isUsageMessage(std::string_view msg) {
  static constexpr std::string_view phrases[] = {
      "unknown command", "unknown flag",      "unknown shorthand flag", "flag needs an argument",
      "bad flag syntax", "accepts ",          "required flag",          "invalid argument",
      "requires at least", "requires exactly",
  };
  for (auto p : phrases)
    if (msg.find(p) != std::string_view::npos) return true;
  return false;
}

bool isTerminal(std::FILE* f) {
  if (!f) return false;
  int fd = ::fileno(f);
  if (fd < 0) return false;
  // A terminal, not any character device: /dev/null and /dev/zero are none.
  return ::isatty(fd) == 1;
}

sys::Result<std::string> checkURL(std::string_view what, std::string_view raw) {
  auto refuse = [&] {
    return fail(usage(fmt::format("{} {}: must be a full http:// or https:// URL", what, text::quote(raw))));
  };
  if (text::hasQueryOrFragment(raw))
    return fail(usage(fmt::format("{} {}: must not contain a query or fragment", what, text::quote(raw))));
  auto base = text::normalBaseURL(raw);
  if (!base) return refuse();
  return *base;
}

// ---------------------------------------------------------------- app

sys::Result<const config::Resolved*> app::resolve() {
  if (res) return res.get();
  if (!g.apiBase.empty()) {
    auto base = checkURL("--api", g.apiBase);
    if (!base) return std::unexpected(base.error());
    g.apiBase = std::move(*base);
  }
  auto r = config::Resolve(g.profile, g.apiBase, g.token, g.caCert, g.insecure);
  if (!r) return std::unexpected(r.error());
  res = std::make_shared<config::Resolved>(std::move(*r));
  // No output shows the token this invocation signs in with.
  if (secrets) secrets->add(res->Token);
  return res.get();
}

namespace {

std::vector<std::string> ownSecrets(const app& a);

// Once per run: the user is told that TLS verification is off.
void warnIfInsecure(app& a, bool insecure) {
  if (!insecure || a.warned) return;
  (void)output::Write(a.errOut, "vorn: warning: TLS verification is off (--insecure)\n");
  a.warned = true;
}

}  // namespace

sys::Result<const api::Client*> app::api(bool allowNoToken) {
  if (client) return client.get();
  auto r = resolve();
  if (!r) return std::unexpected(r.error());
  if ((*r)->Token.empty() && !allowNoToken) return fail(exitError::make(3, std::string(kNotLoggedIn)));
  auto c = api::New(**r, userAgent());
  if (!c) return std::unexpected(c.error());
  warnIfInsecure(*this, c->Insecure());
  client = std::make_shared<api::Client>(std::move(*c));
  return client.get();
}

sys::Status app::trust(http::Options& o) {
  auto r = resolve();
  if (!r) return fail(r.error());
  if (auto st = api::applyTrust(api::Settings{.CACert = (*r)->CACert, .Insecure = (*r)->Insecure}, o); !st) return st;
  warnIfInsecure(*this, o.insecure);
  return {};
}

sys::Status app::confirm(std::string_view prompt) {
  if (g.yes) return {};
  return ask(prompt);
}

sys::Status app::ask(std::string_view prompt) {
  if (!isTerminal(in)) return fail(exitError::make(5, std::string(prompt) + " (add --yes to confirm non-interactively)"));
  (void)output::Write(errOut, fmt::format("{} [y/N] ", output::Escape(prompt)));
  // One line; its first blank-separated word is the answer. A line too long
  // to be an answer is none.
  const AnswerLine line = readAnswerLine(in);
  if (!line.whole) return fail(exitError::make(5, "cancelled"));
  std::string_view rest = text::trimSpace(line.text);
  auto end = rest.find_first_of(" \t\r\v\f");
  const std::string word = text::asciiLower(rest.substr(0, end));
  if (word == "y" || word == "yes") return {};
  return fail(exitError::make(5, "cancelled"));
}

bool app::savedProfileIsCustomer() const {
  std::string name;
  for (std::size_t i = 0; i < rawArgs.size(); i++) {
    const std::string& arg = rawArgs[i];
    if (arg == "--token" || arg.starts_with("--token=")) return false;
    if (arg == "--profile" && i + 1 < rawArgs.size()) {
      name = rawArgs[i + 1];
    } else if (arg.starts_with("--profile=")) {
      name = arg.substr(std::string_view("--profile=").size());
    }
  }
  auto r = config::Resolve(name, "", "", "", false);
  if (!r) return false;
  return r->Source == "file" && r->Operator.has_value() && !*r->Operator;
}

std::string app::userAgent() const { return fmt::format("vorn-cli/{} ({})", build.Version, sys::kPlatform); }

// ---------------------------------------------------------------- tree

std::unique_ptr<command::Command> newRoot(app& a) {
  auto root = std::make_unique<command::Command>();
  root->use = "vorn";
  root->shortHelp = "Vorn: disaster-recovery backup as a service";
  root->longHelp = std::string(kRootLong);
  root->example = std::string(kRootExamples);

  auto& pf = root->persistentFlags();
  pf.addString("profile", "", "", "config profile to use (see: vorn config)", &a.g.profile);
  pf.addString("api", "", "", fmt::format("API base URL (default from the profile, or {})", config::DefaultAPIBase),
               &a.g.apiBase);
  pf.addString("token", "", "", "API token (default from the profile; prefer VORN_TOKEN in scripts)", &a.g.token);
  pf.addString("ca-cert", "", "", "PEM file with an extra CA to trust (self-hosted managers)", &a.g.caCert);
  pf.addBool("insecure", "", false, "skip TLS certificate verification (lab use only)", &a.g.insecure);
  pf.addString("output", "o", "table", "output format: table, json or plain", &a.g.output);
  pf.addBool("quiet", "q", false, "print results only, no notices", &a.g.quiet);
  pf.addBool("yes", "y", false, "answer yes to every confirmation (for scripts)", &a.g.yes);

  // Every command's handler finds the printer built from -o and -q.
  // Its output withholds the credentials of every answer but those it
  // declares it shows.
  root->persistentPreRun = [&a](command::Command& c, const command::Args&) -> sys::Status {
    auto format = output::Parse(a.g.output);
    if (!format) return fail(usage(format.error().text()));
    a.secrets = std::make_shared<text::Secrets>(shownSecrets(c), ownSecrets(a), stepMembers(c));
    a.printer = std::make_shared<output::Printer>(output::Printer{a.out, *format, a.g.quiet, a.secrets});
    return {};
  };

  // The groups, in this order (help lists them sorted by name). Each is built
  // when a command line or a help text first needs it.
  root->addCommand([&a] { return newAuthCmd(a); });
  root->addCommand([&a] { return newVolumeCmd(a); });
  root->addCommand([&a] { return newRestorePointsCmd(a); });
  root->addCommand([&a] { return newRestoreCmd(a); });
  root->addCommand([&a] { return newRecoveryCmd(a); });
  root->addCommand([&a] { return newViewCmd(a); });
  root->addCommand([&a] { return newHistoryCmd(a); });
  root->addCommand([&a] { return newSnapshotCmd(a); });
  root->addCommand([&a] { return newApplianceCmd(a); });
  root->addCommand([&a] { return newStoreCmd(a); });
  root->addCommand([&a] { return newExportCmd(a); });
  root->addCommand([&a] { return newAccountCmd(a); });
  root->addCommand([&a] {
    // A customer's help leaves the operator commands out.
    auto admin = newAdminCmd(a);
    if (a.savedProfileIsCustomer()) admin->hidden = true;
    return admin;
  });
  root->addCommand([&a] { return newConfigCmd(a); });
  root->addCommand([&a] { return newVersionCmd(a); });
  root->addCommand([&a] { return newUpdateCmd(a); });
  root->addCommand([&a] { return newUninstallCmd(a); });
  root->addCommand([&a] { return newBatchCmd(a); });
  root->addCommand([&a] { return newCompletionCmd(a); });
  root->addCommand([&a] { return newDocsCmd(a); });

  rejectStrayArgs(*root);
  return root;
}

void rejectStrayArgs(command::Command& c) {
  c.applyBelow([](command::Command& child) {
    if (child.hasSubCommands() && !child.run) {
      child.run = [](command::Command& self, const command::Args& args) -> sys::Status {
        if (args.empty()) return self.help();
        return fail(usage(self.unknownCommandText(args[0])));
      };
    }
  });
}

// ---------------------------------------------------------------- run

namespace {

// The secrets this invocation carries: its token (--token, VORN_TOKEN or
// the profile's), those written on its command line (secretsIn: the value of
// every flag whose name names a credential, --secret-key ..., and a recovery
// key) and the value of every VORN_ variable whose name names a credential
// (VORN_STORE_SECRET_KEY, VORN_EXPORT_S3_SECRET_KEY ...).
std::vector<std::string> ownSecrets(const app& a) {
  std::vector<std::string> out = secretsIn(a.rawArgs);
  out.push_back(a.g.token);
  if (a.res) out.push_back(a.res->Token);
  for (char* const* e = sys::environment(); *e; ++e) {
    std::string_view kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos || !kv.starts_with("VORN_")) continue;
    if (text::isCredential(kv.substr(0, eq))) out.emplace_back(kv.substr(eq + 1));
  }
  return out;
}

}  // namespace

int run(app& a, const std::vector<std::string>& args) {
  a.rawArgs = args;
  // Nothing of an earlier run: the command of this run declares what it
  // shows (its pre-run hook builds the secrets object).
  a.secrets.reset();
  auto root = newRoot(a);
  return runTree(a, *root, args);
}

int runTree(app& a, command::Command& root, const std::vector<std::string>& args) {
  root.setOut(a.out);
  root.setErr(a.errOut);
  root.setIn(a.in);
  auto st = root.execute(args);
  std::fflush(a.out);
  if (st) return 0;

  const sys::Error& err = st.error();
  int code = 1;
  const auto* exit = err.as<exitError>();
  const auto* apiErr = err.as<api::Error>();
  if (exit) {
    code = exit->code;
  } else if (apiErr) {
    code = (apiErr->Status == 401 || apiErr->Status == 403) ? 3 : apiErr->Status == 404 ? 4 : 1;
  } else if (err.is<NotLoggedIn>()) {
    code = 3;
  }

  // The error may quote a service's words, and those may quote what this
  // invocation sent it.
  // Before the pre-run hook (a usage error) there is no secrets object yet.
  if (!a.secrets) a.secrets = std::make_shared<text::Secrets>(std::vector<std::string>{}, ownSecrets(a));
  std::string msg = a.secrets->quoting(err.text(), api::ruledWords(err));
  // A customer's token gets "not found" on every operator path. For a token
  // the saved profile knows to be an operator's, it is the service's own
  // not-found (a mistyped id, say), shown as it is.
  const bool knownOperator = a.res && a.res->Source == "file" && a.res->Operator.value_or(false);
  if (!exit && apiErr && apiErr->Status == 404 && apiErr->Path.starts_with("/v1/admin") && !knownOperator) {
    std::string who = a.res && !a.res->Email.empty() ? a.res->Email : "this token";
    msg = fmt::format(
        "operator commands are not available to {} -- `vorn admin` needs the operator account's token "
        "(`vorn auth whoami` shows `operator: yes`)",
        who);
  }

  if (isUsageMessage(msg)) {
    (void)output::Write(a.errOut, fmt::format("vorn: {}\n{}\n", output::Escape(msg), kUsageHint));
    return 2;
  }
  // The error's text may carry the service's: it reaches the terminal
  // escaped, as success lines do. Nothing is left to tell a failed write to.
  (void)output::Write(a.errOut, fmt::format("vorn: {}\n", output::Escape(msg)));
  return code;
}

int Execute(const BuildInfo& build, const std::vector<std::string>& args) {
  app a;
  a.build = build;
  a.out = stdout;
  a.errOut = stderr;
  a.in = stdin;
  return run(a, args);
}

}  // namespace vorn::cmd
