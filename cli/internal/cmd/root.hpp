// The spine of `vorn`: the invocation context every command handler gets,
// the error that carries an exit code, the root command with the global
// flags, and run(), the one place where an error becomes a message on
// standard error and an exit code.
//
// A command group is a function that takes the context and returns its
// command:
//
//   std::unique_ptr<command::Command> newVolumeCmd(app& a);
//
// Handlers capture `a` by reference; by the time one runs, a.printer is set
// (the root's pre-run hook builds it), and a.api(false) gives the REST client.
// Errors are returned unchanged; exit codes come from exitError (usage(),
// exitError::make) or from the typed causes api::Error and errNotLoggedIn.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/api/client.hpp"
#include "cli/internal/command/command.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/http/client.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

// Build facts, fixed when the program is built.
struct BuildInfo {
  std::string Version;
  std::string Commit;
  std::string Date;
};

// The values of the global flags.
struct globals {
  std::string profile;  // --profile
  std::string apiBase;  // --api
  std::string token;    // --token
  std::string caCert;   // --ca-cert
  bool insecure = false;  // --insecure
  std::string output;   // -o, --output
  bool quiet = false;   // -q, --quiet
  bool yes = false;     // -y, --yes
};

// The error that carries the process exit code. Its text is msg.
struct exitError : sys::Cause {
  int code = 1;
  std::string msg;

  exitError() = default;
  exitError(int c, std::string m) : code(c), msg(std::move(m)) {}
  const std::string& Error() const { return msg; }

  // An error value whose text is msg and whose exit code is code.
  static sys::Error make(int code, std::string msg);
};

// A usage error: exit code 2.
sys::Error usage(std::string msg);

// The text of errNotLoggedIn.
inline constexpr std::string_view kNotLoggedIn = "not logged in: run `vorn auth login` first";
// The marker cause of errNotLoggedIn (exit code 3, also when wrapped).
struct NotLoggedIn : sys::Cause {};
// The shared not-signed-in error.
extern const sys::Error errNotLoggedIn;

// The context of one invocation.
struct app {
  BuildInfo build;
  globals g;
  std::FILE* out = stdout;     // results and help
  std::FILE* errOut = stderr;  // errors, warnings, prompts
  std::FILE* in = stdin;       // confirmation answers
  std::shared_ptr<output::Printer> printer;  // set by the root's pre-run hook
  // The one secrets object of this invocation, which the printer and the
  // error line go through: set by the root's pre-run hook (what the command
  // shows on purpose, the secrets its command line and environment carry);
  // resolve() adds the token it signs in with.
  std::shared_ptr<text::Secrets> secrets;
  std::shared_ptr<config::Resolved> res;     // cached by resolve()
  std::shared_ptr<api::Client> client;       // cached by api()
  bool warned = false;                       // the insecure-TLS warning was printed
  std::vector<std::string> rawArgs;          // the command line, as given

  // The resolved profile of this invocation (resolved once): --api is
  // checked with checkURL first; then config::Resolve with the global flags.
  sys::Result<const config::Resolved*> resolve();

  // The REST client of this invocation (built once). Without a token and
  // without allowNoToken: an exitError code 3 with the errNotLoggedIn text.
  // Prints the TLS warning once when verification is off.
  sys::Result<const api::Client*> api(bool allowNoToken);

  // The TLS trust of this invocation applied to `o`, for a server other than
  // the control plane (a download link): the extra CA and the switch that
  // turns verification off, from --ca-cert and --insecure, else
  // VORN_CA_CERT and VORN_INSECURE, else the profile, as for the service.
  // Prints the TLS warning once when verification is off.
  sys::Status trust(http::Options& o);

  // Success under --yes, or when the user answers y/yes at a terminal;
  // otherwise an exitError code 5: "<prompt> (add --yes to confirm
  // non-interactively)" without a terminal, "cancelled" for another answer.
  sys::Status confirm(std::string_view prompt);
  // The question of confirm() at the terminal, whatever --yes says (for the
  // few answers --yes must not give); the same refusals.
  sys::Status ask(std::string_view prompt);

  // Whether the saved profile is known to belong to a customer (hides
  // `admin`). Decided from rawArgs and the profiles file only.
  bool savedProfileIsCustomer() const;

  // "vorn-cli/<version> (<platform>)".
  std::string userAgent() const;
};

// Whether f is open on a terminal (isatty).
bool isTerminal(std::FILE* f);

// The cleaned base URL (normal form, scheme lower-case, no trailing "/"), or a
// usage error "<what> <raw quoted>: must be a full http:// or https:// URL"
// for anything but an http(s) URL with a host and without user information.
sys::Result<std::string> checkURL(std::string_view what, std::string_view raw);

// Whether msg carries one of the command-line parser's usage phrases.
bool isUsageMessage(std::string_view msg);

// The root command bound to `a`.
std::unique_ptr<command::Command> newRoot(app& a);

// Gives every group below c that has no handler one: help without
// arguments, `unknown command "x" for "vorn group"` (exit code 2) with.
void rejectStrayArgs(command::Command& c);

// Runs one command line on `a`; returns the exit code. Errors are written to
// a.errOut as "vorn: <message>" (usage errors with a hint line).
int run(app& a, const std::vector<std::string>& args);

// run() after the tree is built: executes `root` (bound to `a`) with args
// and turns the outcome into the message and exit code. Tests use it with
// trees of their own.
int runTree(app& a, command::Command& root, const std::vector<std::string>& args);

// The process entry's work: an app on the standard streams, run(args).
int Execute(const BuildInfo& build, const std::vector<std::string>& args);

// The `export` group (its subcommands attach in export/export.cpp).
std::unique_ptr<command::Command> newExportCmd(app& a);

}  // namespace vorn::cmd
