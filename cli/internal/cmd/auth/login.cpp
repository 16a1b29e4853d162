// vorn auth login: save an API token after checking it against the API.
#include <signal.h>
#include <termios.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/auth/common.hpp"
#include "cli/internal/cmd/prompt.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/url.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// One line of input, without its newline (up to the end of input; a read
// error ends it quietly). A line longer than any token is refused.
sys::Result<std::string> readLine(std::FILE* in) {
  AnswerLine line = readAnswerLine(in);
  if (!line.whole)
    return fail(usage(fmt::format("the token given is longer than {} bytes; nothing was read after that",
                                  kAnswerLineMax)));
  return std::move(line.text);
}

// The terminal whose echo is off while a secret is typed, so that a signal
// arriving meanwhile can switch it back on before the process ends.
int gQuietFd = -1;
struct termios gSavedTerm {};

extern "C" void restoreTerminalAndRaise(int sig) {
  if (gQuietFd >= 0) ::tcsetattr(gQuietFd, TCSANOW, &gSavedTerm);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Writes `prompt` to `errOut` and reads one line typed at the terminal `in`
// without echoing it (the Enter still moves to a new line). Echo goes off
// before the prompt appears, so nothing typed after it shows. Falls back to a
// plain read when the terminal's settings cannot be changed.
sys::Result<std::string> readSecretLine(std::FILE* in, std::FILE* errOut, std::string_view prompt) {
  auto ask = [&] {
    std::fwrite(prompt.data(), 1, prompt.size(), errOut);
    std::fflush(errOut);
  };
  int fd = ::fileno(in);
  struct termios old {};
  if (fd < 0 || ::tcgetattr(fd, &old) != 0) {
    ask();
    return readLine(in);
  }
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL | ICANON;

  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction saved[std::size(kSignals)] {};
  gSavedTerm = old;
  gQuietFd = fd;
  struct sigaction sa {};
  sa.sa_handler = restoreTerminalAndRaise;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &saved[i]);

  sys::Result<std::string> line;
  if (::tcsetattr(fd, TCSANOW, &quiet) == 0) {
    ask();
    line = readLine(in);
    ::tcsetattr(fd, TCSANOW, &old);
  } else {
    ask();
    line = readLine(in);
  }
  gQuietFd = -1;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved[i], nullptr);
  return line;
}

}  // namespace

std::unique_ptr<command::Command> newAuthLoginCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "login";
  c->shortHelp = "Save an API token after checking it against the API";
  auto f = std::make_shared<SigninFlags>();
  auto& fl = c->flags();
  fl.addString("token", "", "", "the API token (asked for when absent)", &f->token);
  fl.addString("api", "", "", "API base URL to save with the token", &f->api);
  fl.addString("profile", "", "", kProfileUsage, &f->profile);
  fl.addString("ca-cert", "", "", kCACertUsage, &f->caCert);
  fl.addBool("insecure", "", false, "save the profile with TLS verification off (lab only)", &f->insecure);

  c->run = [&a, f](command::Command&, const command::Args&) -> sys::Status {
    std::string token(text::trimSpace(f->token));
    if (token.empty()) {
      auto typed = isTerminal(a.in) ? readSecretLine(a.in, a.errOut, "API token: ") : readLine(a.in);
      if (!typed) return std::unexpected(std::move(typed.error()));
      token = std::string(text::trimSpace(*typed));
    }
    if (token.empty()) return fail(usage("no token given (paste it, pass --token, or pipe it on stdin)"));

    auto t = prepareTarget(a, *f, SigninKind::login, "");
    if (!t) return std::unexpected(std::move(t.error()));
    t->working.Token = token;
    auto client = clientFor(a, t->working, token);
    if (!client) return std::unexpected(std::move(client.error()));

    auto reply = client->Post("/v1/auth/whoami", std::nullopt, whoamiShape());
    if (!reply) return fail(reply.error().wrap("login failed"));
    // A token is saved only for an account the service names: a portal or a
    // gateway answering `{}` confirms nothing.
    const json& who = **reply;
    auto id = whoamiIdentity(*reply);
    t->working.Email = id.email;
    t->working.Operator = id.admin;

    if (auto st = saveSignin(*t, SigninKind::login); !st) return st;

    // An account without an e-mail is named by its tenant.
    return a.printer->Done(*reply, "logged in as {} (tenant {}) against {}; saved to {}",
                           fieldOr(who, "email", field(who, "tenant_name")), field(who, "tenant_name"),
                           t->working.APIBase, config::Path());
  };
  return c;
}

}  // namespace vorn::cmd
