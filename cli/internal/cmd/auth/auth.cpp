// vorn auth: sign this computer in and out. login checks an API token and
// saves it in a profile; enroll redeems a one-time enrolment code or link for
// a fresh token; enroll-code mints such a code for another computer; logout
// forgets (and optionally revokes) the saved token or removes the whole
// profiles file; whoami shows whom the token acts as.
#include "cli/internal/cmd/auth/auth.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/cmd/auth/token.hpp"
#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/url.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/id.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kAuthLong =
    "Sign this computer in to the control plane, and out again.\n"
    "\n"
    "Tokens are created on the dashboard (Account > API tokens) or with\n"
    "\"vorn auth token create\". A token belongs to one user and acts as that\n"
    "user and nobody else. After one login the token stays in the config file\n"
    "(0600, refused if it becomes readable by others).";

constexpr std::string_view kAuthExamples =
    "  vorn auth enroll vorn-7KQ2-M9XD-4TRW\n"
    "  vorn auth enroll 'vornvale://enroll?code=vorn-7KQ2-M9XD-4TRW&api=https://manager.example.com'\n"
    "  vorn auth login\n"
    "  vorn auth login --token vt_...\n"
    "  printf '%s\\n' \"$TOKEN\" | vorn auth login\n"
    "  vorn auth login --api https://manager.example.com --ca-cert ca.pem --profile lab\n"
    "  vorn auth logout\n"
    "  vorn auth logout --expire\n"
    "  vorn auth logout --purge\n"
    "  vorn auth whoami\n"
    "  vorn auth whoami -o json | jq .is_admin\n"
    "  vorn auth enroll-code --label \"Ann's new laptop\"";

constexpr std::string_view kProfileUsage = "save under this profile name and make it current";
constexpr std::string_view kCACertUsage = "PEM file with the manager's CA (self-hosted)";

bool isTopLevel(std::string_view name) { return name.empty() || name == "default"; }

// ---------------------------------------------------------------- input

// One line of input, without its newline (up to the end of input; a read
// error ends it quietly).
std::string readLine(std::FILE* in) {
  std::string line;
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) line += static_cast<char>(c);
  return line;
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
std::string readSecretLine(std::FILE* in, std::FILE* errOut, std::string_view prompt) {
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

  std::string line;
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

// This computer's host name up to its first ".", or "" when it cannot be read.
std::string shortHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string_view name(buf);
  return std::string(name.substr(0, name.find('.')));
}

// ---------------------------------------------------------------- enrolment links

// The code and API base of a "vornvale://enroll?code=...&api=..." link (the
// first value of each key; absent means empty); nullopt when it does not
// parse as a URL or names another host.
std::optional<std::pair<std::string, std::string>> parseEnrolLink(std::string_view link) {
  auto u = text::parseURL(link);
  if (!u || u->host != "enroll") return std::nullopt;
  return std::pair{text::queryValue(u->rawQuery, "code").value_or(""),
                   text::queryValue(u->rawQuery, "api").value_or("")};
}

// ---------------------------------------------------------------- target profile

// The flags that login and enroll share (their own, shadowing the globals).
struct signinFlags {
  std::string profile;
  std::string api;
  std::string caCert;
  std::string token;       // login only
  bool insecure = false;   // login only
};

// The profile that login or enroll writes, and the file it goes into.
struct signinTarget {
  config::File file;
  std::string name;        // "" or "default": the top-level profile
  config::Profile working;
  bool fromResolution = false;  // enroll without a name: the profile later commands use
};

enum class signinKind { login, enroll };

// Loads the file, picks the target profile, resolves the invocation and fills
// the working profile's api_base, ca_cert and (login) insecure.
sys::Result<signinTarget> prepareTarget(app& a, const signinFlags& f, signinKind kind, std::string_view linkAPI) {
  signinTarget t;
  auto file = config::Load();
  if (!file) return std::unexpected(std::move(file.error()));
  t.file = std::move(*file);

  t.name = f.profile.empty() ? a.g.profile : f.profile;
  std::optional<config::Profile> existing = t.file.Get(t.name);
  bool found = existing.has_value();
  t.working = found ? *existing : config::Profile{};

  a.g.profile = found ? t.name : "default";
  auto res = a.resolve();
  if (!res) return std::unexpected(std::move(res.error()));
  const config::Resolved& r = **res;

  // Enrolling without a profile name signs in the profile that later commands
  // pick (VORN_PROFILE, else current_profile), not a top-level profile they
  // would pass over.
  if (kind == signinKind::enroll && t.name.empty() && !isTopLevel(r.Name)) {
    if (auto p = t.file.Get(r.Name)) {
      t.name = r.Name;
      t.working = *p;
      t.fromResolution = true;
    }
  }

  t.working.APIBase = r.APIBase;
  if (kind == signinKind::enroll && !linkAPI.empty()) t.working.APIBase = std::string(linkAPI);
  if (!f.api.empty()) {
    auto base = checkURL("--api", f.api);
    if (!base) return std::unexpected(std::move(base.error()));
    t.working.APIBase = std::move(*base);
  }
  if (!r.CACert.empty()) t.working.CACert = r.CACert;
  if (!f.caCert.empty()) t.working.CACert = f.caCert;
  if (kind == signinKind::login && (r.Insecure || f.insecure)) t.working.Insecure = true;
  return t;
}

// A client for the working profile, presenting `token` (which may be empty).
sys::Result<api::Client> clientFor(app& a, const config::Profile& p, const std::string& token) {
  return api::New(api::Settings{p.APIBase, token, p.CACert, p.Insecure}, a.userAgent());
}

std::string str(const json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : output::Str(*it);
}

// ---------------------------------------------------------------- commands

std::unique_ptr<command::Command> newLoginCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "login";
  c->shortHelp = "Save an API token after checking it against the API";
  auto f = std::make_shared<signinFlags>();
  auto& fl = c->flags();
  fl.addString("token", "", "", "the API token (asked for when absent)", &f->token);
  fl.addString("api", "", "", "API base URL to save with the token", &f->api);
  fl.addString("profile", "", "", kProfileUsage, &f->profile);
  fl.addString("ca-cert", "", "", kCACertUsage, &f->caCert);
  fl.addBool("insecure", "", false, "save the profile with TLS verification off (lab only)", &f->insecure);

  c->run = [&a, f](command::Command&, const command::Args&) -> sys::Status {
    std::string token(text::trimSpace(f->token));
    if (token.empty()) {
      if (isTerminal(a.in)) {
        token = std::string(text::trimSpace(readSecretLine(a.in, a.errOut, "API token: ")));
      } else {
        token = std::string(text::trimSpace(readLine(a.in)));
      }
    }
    if (token.empty()) return fail(usage("no token given (paste it, pass --token, or pipe it on stdin)"));

    auto t = prepareTarget(a, *f, signinKind::login, "");
    if (!t) return std::unexpected(std::move(t.error()));
    t->working.Token = token;
    auto client = clientFor(a, t->working, token);
    if (!client) return std::unexpected(std::move(client.error()));

    auto reply = client->Post("/v1/auth/whoami");
    if (!reply) return fail(reply.error().wrap("login failed"));
    auto id = whoamiIdentity(*reply);
    t->working.Email = id.email;
    t->working.Operator = id.admin;

    t->file.Set(t->name, t->working);
    t->file.Current = isTopLevel(t->name) ? "" : t->name;
    if (auto st = config::Save(t->file); !st) return st;

    json who = text::objectOf(reply->value_or(json()));
    std::string email = str(who, "email");
    std::string tenant = str(who, "tenant_name");
    return a.printer->Done(*reply, "logged in as {} (tenant {}) against {}; saved to {}",
                           email.empty() ? tenant : email, tenant, t->working.APIBase, config::Path());
  };
  return c;
}

std::unique_ptr<command::Command> newEnrollCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "enroll <code|link>";
  c->shortHelp = "Sign this computer in with a one-time enrolment code from the Download page";
  c->args = command::exactArgs(1);
  auto f = std::make_shared<signinFlags>();
  auto& fl = c->flags();
  fl.addString("api", "", "", "API base URL (default: the link's, else the current profile's)", &f->api);
  fl.addString("profile", "", "", kProfileUsage, &f->profile);
  fl.addString("ca-cert", "", "", kCACertUsage, &f->caCert);

  c->run = [&a, f](command::Command&, const command::Args& args) -> sys::Status {
    auto [code, linkAPI] = parseEnrolInput(args[0]);
    if (code.empty()) return fail(usage("that is not an enrolment code or link"));
    // A link's API base is checked before it is used (an --api flag replaces it).
    if (!linkAPI.empty() && f->api.empty()) {
      auto base = checkURL("link", linkAPI);
      if (!base) return std::unexpected(std::move(base.error()));
      linkAPI = std::move(*base);
    }

    auto t = prepareTarget(a, *f, signinKind::enroll, f->api.empty() ? linkAPI : "");
    if (!t) return std::unexpected(std::move(t.error()));
    // The code is the credential here: the token being replaced stays home.
    auto client = clientFor(a, t->working, "");
    if (!client) return std::unexpected(std::move(client.error()));

    json body = {{"code", code}, {"hostname", shortHostName()}, {"kinds", json::array({"cli"})}};
    auto reply = client->Post("/v1/auth/enroll", body);
    if (!reply) return fail(reply.error().wrap("enrolment failed"));

    json root = text::objectOf(reply->value_or(json()));
    json cli = text::objectOf(root, "cli");
    std::string token = str(cli, "token");
    if (token.empty()) return fail("the server returned no CLI token");
    t->working.Token = token;
    t->working.Email = str(cli, "email");
    auto admin = cli.find("is_admin");
    t->working.Operator = admin != cli.end() && admin->is_boolean() && admin->get<bool>();

    t->file.Set(t->name, t->working);
    if (!isTopLevel(t->name) && !t->fromResolution) t->file.Current = t->name;
    if (auto st = config::Save(t->file); !st) return st;

    return a.printer->Done(*reply, "this computer is signed in as {} (tenant {}); token saved to {}",
                           t->working.Email, str(cli, "tenant_name"), config::Path());
  };
  return c;
}

std::unique_ptr<command::Command> newEnrollCodeCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "enroll-code";
  c->shortHelp = "Mint a one-time code (24 h) that signs another computer in";
  auto label = std::make_shared<std::string>();
  c->flags().addString("label", "", "", "what the code is for (shown in the token list after use)", label.get());

  c->run = [&a, label](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return std::unexpected(std::move(client.error()));
    auto reply = (*client)->Post("/v1/auth/enroll-codes", json{{"label", *label}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    json r = text::objectOf(reply->value_or(json()));
    return a.printer->Done(*reply,
                           "code: {}\nlink: {}\n(valid until {}, one use; on the other computer: vorn auth enroll "
                           "<code>, or open the link once Vornvale is installed)",
                           str(r, "code"), str(r, "link"), str(r, "expires_at"));
  };
  return c;
}

std::unique_ptr<command::Command> newLogoutCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "logout";
  c->shortHelp = "Forget the saved token (the token itself stays valid until revoked)";
  struct logoutFlags {
    bool purge = false;
    bool expire = false;
  };
  auto f = std::make_shared<logoutFlags>();
  c->flags().addBool("purge", "", false, "delete the config file entirely", &f->purge);
  c->flags().addBool("expire", "", false,
                     "revoke this computer's token as well (the only way to end the token in use)", &f->expire);

  c->run = [&a, f](command::Command&, const command::Args&) -> sys::Status {
    if (f->expire) {
      auto client = a.api(false);
      if (!client) return std::unexpected(std::move(client.error()));
      auto reply = (*client)->Post("/v1/auth/whoami");
      if (!reply) return std::unexpected(std::move(reply.error()));
      const json& who = text::objectOf(*reply);
      auto tokenID = text::jid(who, "token_id");
      if (!tokenID) {
        const json* given = text::findMember(who, "token_id");
        if (given && !given->is_null())
          return fail(fmt::format("this server names the token in use by an id that is not a whole number ({}); "
                                  "revoke it with `vorn auth token revoke`",
                                  text::displayText(given->dump())));
        return fail(
            "this server does not say which token is in use (token_id); revoke it by id with `vorn auth token "
            "revoke`");
      }
      const std::string id = std::to_string(*tokenID);
      if (auto st = a.confirm("Revoke this computer's token? Everything on this computer that uses it stops working.");
          !st)
        return st;
      auto gone = (*client)->Delete("/v1/auth/tokens/" + seg(id), {{"self", "1"}});
      if (!gone) return std::unexpected(std::move(gone.error()));
    }

    if (f->purge) {
      if (auto st = config::Remove(); !st) return st;
      return a.printer->Done(nullptr, "removed {}", config::Path());
    }

    auto file = config::Load();
    if (!file) return std::unexpected(std::move(file.error()));
    auto res = a.resolve();
    if (!res) return std::unexpected(std::move(res.error()));
    const std::string name = (*res)->Name;
    config::Profile p = file->Get(name).value_or(config::Profile{});
    p.Token.clear();
    file->Set(name, p);
    if (auto st = config::Save(*file); !st) return st;
    if (f->expire) return a.printer->Done(nullptr, "logged out of profile {}; this computer's token is revoked", name);
    return a.printer->Done(
        nullptr,
        "logged out of profile {} (revoke the token with `vorn auth token revoke` if it should stop working everywhere)",
        name);
  };
  return c;
}

std::unique_ptr<command::Command> newWhoamiCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "whoami";
  c->shortHelp = "Show who the saved token acts as";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return std::unexpected(std::move(client.error()));
    auto reply = (*client)->Post("/v1/auth/whoami");
    if (!reply) return std::unexpected(std::move(reply.error()));
    rememberIdentity(a, *reply);

    json r = text::objectOf(reply->value_or(json()));
    auto field = [&](const char* key) { return r.contains(key) ? r[key] : json(); };
    std::vector<output::KV> pairs = {
        {"email", str(r, "email")},
        {"tenant", fmt::format("{} (id {})", str(r, "tenant_name"), str(r, "tenant_id"))},
        {"operator", str(r, "is_admin")},
        {"capacity", output::Bytes(field("purchased_capacity_bytes"))},
        {"api", (*client)->Base()},
        {"profile", a.res ? a.res->Name : std::string()},
    };
    return a.printer->PrintKV(pairs, *reply);
  };
  return c;
}

}  // namespace

// ---------------------------------------------------------------- shared pieces

std::pair<std::string, std::string> parseEnrolInput(std::string_view input) {
  std::string_view s = text::trimSpace(input);
  if (s.starts_with("vornvale://")) {
    auto link = parseEnrolLink(s);
    if (!link) return {};
    return *link;
  }
  if (s.size() >= 12 && s.starts_with("vorn-")) return {std::string(s), ""};
  return {};
}

identity whoamiIdentity(const std::optional<json>& reply) {
  identity id;
  if (!reply || !reply->is_object()) return id;
  if (auto it = reply->find("email"); it != reply->end()) id.email = output::Str(*it);
  if (auto it = reply->find("is_admin"); it != reply->end() && it->is_boolean()) id.admin = it->get<bool>();
  return id;
}

void rememberIdentity(app& a, const std::optional<json>& reply) {
  if (!a.res || a.res->Source != "file") return;
  auto id = whoamiIdentity(reply);
  auto file = config::Load();
  if (!file) return;
  auto p = file->Get(a.res->Name);
  if (!p) return;
  if (p->Email == id.email && p->Operator && id.admin && *p->Operator == *id.admin) return;
  p->Email = id.email;
  p->Operator = id.admin;
  file->Set(a.res->Name, *p);
  (void)config::Save(*file);
}

std::unique_ptr<command::Command> newAuthCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "auth";
  c->shortHelp = "Log in, log out, and manage API tokens";
  c->longHelp = std::string(kAuthLong);
  c->example = std::string(kAuthExamples);
  c->addCommand([&a] { return newEnrollCmd(a); });
  c->addCommand([&a] { return newEnrollCodeCmd(a); });
  c->addCommand([&a] { return newLoginCmd(a); });
  c->addCommand([&a] { return newLogoutCmd(a); });
  c->addCommand([&a] { return newWhoamiCmd(a); });
  c->addCommand([&a] { return newAuthTokenCmd(a); });
  return c;
}

}  // namespace vorn::cmd
