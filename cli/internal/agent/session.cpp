// The session: restore, enrolment, status, sign-out and renewal.
#include "cli/internal/agent/session.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "cli/internal/agent/params.hpp"
#include "cli/internal/agent/tokenstore.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/url.hpp"

namespace vorn::agent {

namespace {

// The store of an agent built without one: keeps nothing.
class NoStore final : public TokenStore {
 public:
  sys::Status Clear() override { return {}; }
  sys::Result<SavedToken> Load() override { return SavedToken{}; }
  sys::Status Save(const SavedToken&) override { return {}; }
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads `n` decimal digits at s[at...]; -1 when they are not all digits.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::string tokenPath(int64_t id) { return fmt::format("/v1/auth/tokens/{}", id); }

}  // namespace

// ---------------------------------------------------------------- helpers

sys::Result<api::Client> newClient(std::string_view apiBase, const Options& opts, std::string_view token) {
  api::Settings s{apiBase.empty() ? opts.APIBase : std::string(apiBase), std::string(token), opts.CACert,
                  opts.Insecure};
  return api::New(s, opts.UserAgent);
}

std::string shortHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string_view h(buf);
  return std::string(h.substr(0, h.find('.')));
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  // 2006-01-02T15:04:05
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (s.size() < 20 || y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || se < 0) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::size_t at = 19;
  nanoseconds frac{0};
  if (s[at] == '.' || s[at] == ',') {
    std::size_t start = ++at;
    int64_t scale = 100000000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      frac += nanoseconds((s[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  seconds offset{0};
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    if (oh < 0 || om < 0 || at + 3 >= s.size() || s[at + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  auto t = sys_days(date) + hours(h) + minutes(mi) + seconds(se) - offset;
  return time_point_cast<system_clock::duration>(t + frac);
}

// ---------------------------------------------------------------- the agent's side

TokenStore& Agent::store() const {
  static NoStore none;
  return store_ ? *store_ : none;
}

void Agent::setClock(std::function<std::chrono::system_clock::time_point()> now) { clock_ = std::move(now); }

std::chrono::system_clock::time_point Agent::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void Agent::addSessionMethods() {
  registerLocal("auth.enroll", [this](const sys::Context& ctx, const json& p) { return enroll(ctx, p); });
  registerLocal("auth.status",
                [this](const sys::Context&, const json&) -> sys::Result<json> { return authStatus(); });
  registerLocal("auth.signout", [this](const sys::Context& ctx, const json& p) { return signout(ctx, p); });
}

sys::Status Agent::Restore() {
  std::lock_guard auth(authMu_);
  auto saved = store().Load();
  if (!saved) return sys::fail(saved.error());
  if (saved->Token.empty()) return {};
  return setSession(*saved);
}

sys::Status Agent::setSession(const SavedToken& t) {
  auto client = newClient(t.APIBase, options_, t.Token);
  if (!client) return sys::fail(client.error());
  replaceSession(std::make_shared<const Session>(Session{
      .Token = t.Token,
      .TokenID = t.TokenID,
      .Email = t.Email,
      .Tenant = t.Tenant,
      .IsAdmin = t.IsAdmin,
      .APIBase = t.APIBase,
      .Expires = t.Expires,
      .client = std::make_shared<const api::Client>(std::move(*client)),
  }));
  return {};
}

json Agent::authStatus() const {
  auto s = current();
  if (!s) return json{{"signed_in", false}, {"api", options_.APIBase}};
  return json{{"signed_in", true}, {"email", s->Email},     {"tenant", s->Tenant},       {"is_admin", s->IsAdmin},
              {"api", s->APIBase}, {"token_id", s->TokenID}, {"expires_at", s->Expires}};
}

sys::Result<json> Agent::enroll(const sys::Context& ctx, const json& params) {
  std::string code = textOf(params, "code");
  std::string apiBase = textOf(params, "api");
  if (code.size() >= 11 && code.starts_with("vornvale://")) {
    auto link = text::parseURL(code);
    if (!link || link->host != "enroll") return sys::fail(paramError("that is not an enrolment link"));
    code = text::queryValue(link->rawQuery, "code").value_or("");
    if (apiBase.empty()) {
      // A link comes from outside: its API base passes the command line's check first.
      std::string linkAPI = text::queryValue(link->rawQuery, "api").value_or("");
      if (!linkAPI.empty()) {
        auto checked = text::normalBaseURL(linkAPI);
        if (!checked)
          return sys::fail(
              paramError(fmt::format("api {}: must be a full http:// or https:// URL", text::quote(linkAPI))));
        apiBase = std::move(*checked);
      }
    }
  }
  if (code.size() < 12 || !code.starts_with("vorn-")) return sys::fail(paramError("that is not an enrolment code"));
  if (apiBase.empty()) apiBase = options_.APIBase;

  std::lock_guard auth(authMu_);
  auto client = newClient(apiBase, options_, "");
  if (!client) return sys::fail(client.error());
  json body = {{"code", code}, {"hostname", shortHostName()}, {"kinds", json::array({"desktop", "cli"})}};
  auto reply = client->Post("/v1/auth/enroll", body, ctx);
  if (!reply) return sys::fail(reply.error());

  json root = objectOf(reply->value_or(json()));
  json desktop = objectOf(root, "desktop");
  json cli = objectOf(root, "cli");
  std::string cliToken = textOf(cli, "token");
  SavedToken saved{
      .Token = textOf(desktop, "token"),
      .TokenID = numberOf(desktop, "id"),
      .Email = textOf(root, "email"),
      .Tenant = textOf(root, "tenant_name"),
      .IsAdmin = root.contains("is_admin") && root["is_admin"].is_boolean() && root["is_admin"].get<bool>(),
      .APIBase = apiBase,
      .Expires = textOf(desktop, "expires_at"),
      .CACert = options_.CACert,
  };
  if (saved.Token.empty() || cliToken.empty()) return sys::fail(localError("the server returned no tokens"));

  if (auto st = store().Save(saved); !st) return sys::fail(st.error().wrap("keeping the token"));
  if (auto st = setSession(saved); !st) return sys::fail(st.error());
  auto profile = writeCLIProfile(apiBase, cliToken, saved.Email, saved.IsAdmin, options_.CACert);
  if (!profile) return sys::fail(profile.error());

  Publish(events::AuthChanged, authStatus());
  return json{{"email", saved.Email},  {"tenant", saved.Tenant},   {"is_admin", saved.IsAdmin},
              {"api", saved.APIBase},  {"cli_profile", *profile}, {"cli_config", config::Path()}};
}

sys::Result<json> Agent::signout(const sys::Context&, const json&) {
  std::lock_guard auth(authMu_);
  auto s = current();
  if (!s) return json{{"signed_in", false}};

  // The command-line client's sign-in from the same enrolment: revoked when
  // the service confirms it belongs to this account, then removed. All best effort.
  if (auto file = config::Load()) {
    bool changed = false;
    for (std::string_view name : {"desktop", "default"}) {
      auto p = file->Get(name);
      if (!p || p->Token.empty() || p->APIBase != s->APIBase || !equalFold(p->Email, s->Email)) continue;
      if (auto cli = newClient(s->APIBase, options_, p->Token)) {
        if (auto who = cli->Post("/v1/auth/whoami", json::object())) {
          json w = objectOf(who->value_or(json()));
          // Another account's token: not ours to touch.
          if (!equalFold(textOf(w, "email"), s->Email)) continue;
          int64_t id = numberOf(w, "token_id");
          if (id > 0 && id != s->TokenID) (void)s->client->Do("DELETE", tokenPath(id), {}, std::nullopt);
        }
      }
      if (name == "desktop")
        file->Delete("desktop");
      else
        file->Token.clear();
      changed = true;
    }
    if (changed) (void)config::Save(*file);
  }

  if (s->TokenID > 0) {
    auto r = s->client->Do("DELETE", tokenPath(s->TokenID), {{"self", "1"}}, std::nullopt);
    if (!r) {
      auto* e = r.error().as<api::Error>();
      if (!e || e->Status != 401) return sys::fail(r.error());
    }
  }
  if (auto st = store().Clear(); !st) return sys::fail(st.error());
  replaceSession(nullptr);
  Publish(events::AuthChanged, authStatus());
  return json{{"signed_in", false}};
}

void Agent::renewIfDue(const sys::Context& ctx) {
  std::lock_guard auth(authMu_);
  auto s = current();
  if (!s || s->Expires.empty()) return;
  auto expires = parseRFC3339(s->Expires);
  if (!expires || *expires - now() > kRenewWithin) return;

  json body = {{"label", "desktop:" + shortHostName()}, {"expires_in_days", kTokenDays}};
  auto reply = s->client->Post("/v1/auth/tokens", body, ctx);
  if (!reply) {
    log_->printf("renewal: {}", reply.error().text());
    return;
  }
  json r = objectOf(reply->value_or(json()));
  SavedToken renewed{
      .Token = textOf(r, "token"),
      .TokenID = numberOf(r, "id"),
      .Email = s->Email,
      .Tenant = s->Tenant,
      .IsAdmin = s->IsAdmin,
      .APIBase = s->APIBase,
      .Expires = textOf(r, "expires_at"),
      .CACert = options_.CACert,
  };
  if (renewed.Token.empty()) return;
  if (auto st = store().Save(renewed); !st) {
    log_->printf("renewal: keeping the new token: {}", st.error().text());
    return;
  }
  if (!setSession(renewed)) return;
  if (s->TokenID > 0) {
    if (auto fresh = current(); fresh && fresh->client)
      (void)fresh->client->Do("DELETE", tokenPath(s->TokenID), {}, std::nullopt);
  }
  log_->printf("renewed the desktop token ({} -> {})", s->TokenID, renewed.TokenID);
}

}  // namespace vorn::agent
