// The session: restore, enrolment, status, sign-out and renewal.
#include "cli/internal/agent/session.hpp"

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/agent/params.hpp"
#include "cli/internal/agent/tools.hpp"
#include "cli/internal/agent/tokenstore.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/config/update.hpp"
#include "cli/internal/limits/calls.hpp"
#include "cli/internal/sys/host.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/enrolment.hpp"
#include "cli/internal/text/moment.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/url.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/id.hpp"

namespace vorn::agent {

namespace {

// The store of an agent built without one: keeps nothing.
class NoStore final : public TokenStore {
 public:
  sys::Status Clear() override { return {}; }
  sys::Result<SavedToken> Load() override { return SavedToken{}; }
  sys::Status Save(const SavedToken&, const sys::Context&) override { return {}; }
};

std::string tokenPath(int64_t id) { return fmt::format("/v1/auth/tokens/{}", id); }

// What the agent reads of the service's answers about its tokens. An
// enrolment's tokens are there (not empty) and strings (never a number read
// as its digits); its desktop token and a renewed one come with the time
// they expire, or renewal would never run.
const api::Shape& enrolledTokens() {
  static const api::Shape s = api::Shape::object(
      {{"desktop", api::Type::Object, "", {{"token"}}}, {"cli", api::Type::Object, "", {{"token"}}}});
  return s;
}
const api::Shape& enrolled() {
  static const api::Shape s = api::Shape::object(
      {{"desktop", api::Type::Object, "", {{"token", api::Type::String}, {"expires_at", api::Type::Time}}},
       {"cli", api::Type::Object, "", {{"token", api::Type::String}}}});
  return s;
}
const api::Shape& renewedToken() {
  static const api::Shape s = api::Shape::object({{"token"}, {"expires_at", api::Type::Time}});
  return s;
}
const api::Shape& whoami() {
  static const api::Shape s = api::Shape::object({{"email"}});
  return s;
}

}  // namespace

// ---------------------------------------------------------------- helpers

sys::Result<api::Client> newClient(std::string_view apiBase, const Options& opts, std::string_view token) {
  api::Settings s{apiBase.empty() ? opts.APIBase : std::string(apiBase), std::string(token), opts.CACert};
  return api::New(s, opts.UserAgent);
}

sys::Result<std::shared_ptr<const api::Client>> signedInClient(const Agent& agent) {
  auto s = agent.current();
  if (!s || !s->client) return sys::fail(rpcError(CodeNotSignedIn, "not signed in"));
  return s->client;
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

void registerSession(Agent& a) {
  a.registerLocal("auth.enroll", [&a](const sys::Context& ctx, const json& p) { return a.enroll(ctx, p); });
  // Inside the desktop app's wait: the service's answer and the keychain's
  // calls share one deadline; a keychain that cannot answer in what is left
  // leaves the token in the file instead.
  a.limitLocal("auth.enroll", limits::wholeCall("auth.enroll"));
  a.registerLocal(
      "auth.status", [&a](const sys::Context&, const json&) -> sys::Result<json> { return a.authStatus(); }, true);
  a.registerLocal("auth.signout", [&a](const sys::Context& ctx, const json& p) { return a.signout(ctx, p); });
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
  const text::Enrolment given = text::readEnrolment(memberText(params, "code"));
  std::string apiBase = memberText(params, "api");
  if (given.form == text::Enrolment::Form::OtherLink) return sys::fail(paramError("that is not an enrolment link"));
  // A link comes from outside: its API base passes the command line's check first.
  if (given.form == text::Enrolment::Form::Link && apiBase.empty() && !given.api.empty()) {
    auto checked = text::normalBaseURL(given.api);
    if (!checked)
      return sys::fail(paramError(fmt::format("api {}: must be a full http:// or https:// URL", text::quote(given.api))));
    apiBase = std::move(*checked);
  }
  const std::string& code = given.code;
  if (!text::isEnrolmentCode(code)) return sys::fail(paramError("that is not an enrolment code"));
  if (apiBase.empty()) apiBase = options_.APIBase;

  std::unique_lock auth(authMu_);
  auto client = newClient(apiBase, options_, "");
  if (!client) return sys::fail(client.error());
  json body = {{"code", code}, {"hostname", sys::shortHostName()}, {"kinds", json::array({"desktop", "cli"})}};
  auto reply = client->Post("/v1/auth/enroll", body, ctx);
  if (!reply) {
    // The call's own limit cut the request: a longer request time cannot
    // help then, but the way to the service or a new code can.
    if (!ctx.cancelled() && ctx.remaining() && *ctx.remaining() <= kStopOverrun)
      return sys::fail(localError(fmt::format(
          "the control plane at {} did not answer the enrolment in time. Check that this computer reaches it "
          "(`vorn version --check` says whether it answers) and enrol again; if the code is refused then, the "
          "service took it meanwhile: ask for a new one",
          apiBase)));
    return sys::fail(reply.error());
  }
  if (!enrolledTokens().fits(*reply)) return sys::fail(localError("the server returned no tokens"));
  if (auto fits = api::checkShape(enrolled(), "POST", "/v1/auth/enroll", *reply); !fits)
    return sys::fail(fits.error());

  json root = text::objectOf(reply->value_or(json()));
  json desktop = text::objectOf(root, "desktop");
  json cli = text::objectOf(root, "cli");
  std::string cliToken = memberText(cli, "token");
  SavedToken saved{
      .Token = memberText(desktop, "token"),
      .TokenID = text::jid(desktop, "id").value_or(0),
      .Email = memberText(root, "email"),
      .Tenant = memberText(root, "tenant_name"),
      .IsAdmin = text::adminFlag(root).value_or(false),
      .APIBase = apiBase,
      .Expires = memberText(desktop, "expires_at"),
      .CACert = options_.CACert,
  };

  if (auto st = store().Save(saved, ctx); !st) return sys::fail(st.error().wrap("keeping the token"));
  if (auto st = setSession(saved); !st) return sys::fail(st.error());
  auto profile = writeCLIProfile(apiBase, cliToken, saved.Email, saved.IsAdmin, options_.CACert);
  if (!profile) return sys::fail(profile.error());

  auth.unlock();
  publishAuthChanged();
  return json{{"email", saved.Email},  {"tenant", saved.Tenant},   {"is_admin", saved.IsAdmin},
              {"api", saved.APIBase},  {"cli_profile", *profile}, {"cli_config", config::Path()}};
}

sys::Result<json> Agent::signout(const sys::Context&, const json&) {
  std::unique_lock auth(authMu_);
  auto s = current();
  if (!s) return json{{"signed_in", false}};

  // The desktop token first: a revocation the service refuses leaves this
  // computer as it was, the command line's sign-in included; so does a
  // token store that cannot be cleared.
  if (s->TokenID > 0) {
    auto r = s->client->Delete(tokenPath(s->TokenID), {{"self", "1"}}, api::Shape::change());
    if (!r) {
      auto* e = r.error().as<api::Error>();
      if (!e || e->Status != 401) return sys::fail(r.error());
    }
  }

  if (auto st = store().Clear(); !st) return sys::fail(st.error());

  // Then the command-line client's sign-in from the same enrolment: its
  // token revoked (by itself, the desktop token being gone) when the service
  // confirms it belongs to this account, its sign-in removed. All best effort.
  // The file is read for the tokens to ask about and changed only after the
  // requests, each sign-in removed only while it still holds the token asked about.
  if (auto file = config::Load()) {
    std::vector<std::pair<std::string, std::string>> gone;  // profile, token
    for (std::string_view name : {"desktop", "default"}) {
      auto p = file->Get(name);
      if (!p || p->Token.empty() || p->APIBase != s->APIBase || !text::iequalsASCII(p->Email, s->Email)) continue;
      if (auto cli = newClient(s->APIBase, options_, p->Token)) {
        if (auto who = cli->Post("/v1/auth/whoami", json::object(), whoami())) {
          json w = text::objectOf(who->value_or(json()));
          // Another account's token: not ours to touch.
          if (!text::iequalsASCII(memberText(w, "email"), s->Email)) continue;
          int64_t id = text::jid(w, "token_id").value_or(0);
          if (id > 0 && id != s->TokenID) (void)cli->Do("DELETE", tokenPath(id), {{"self", "1"}}, std::nullopt);
        }
      }
      gone.emplace_back(name, p->Token);
    }
    if (!gone.empty())
      (void)config::Update([&gone](config::File& now) {
        for (const auto& [name, token] : gone) {
          auto p = now.Get(name);
          if (!p || p->Token != token) continue;
          if (name == "desktop")
            now.Delete("desktop");
          else
            now.Token.clear();
        }
        return sys::Status{};
      });
  }

  replaceSession(nullptr);
  auth.unlock();
  publishAuthChanged();
  return json{{"signed_in", false}};
}

void Agent::publishAuthChanged() {
  // Status read and sent under a lock of their own, never the auth lock: of
  // two changes close together, the last event tells the state as it is.
  std::lock_guard order(authEventsMu_);
  Publish(events::AuthChanged, authStatus());
}

void Agent::renewIfDue(const sys::Context& ctx) {
  std::lock_guard auth(authMu_);
  auto s = current();
  if (!s || s->Expires.empty()) return;
  auto expires = text::parseMoment(s->Expires);
  if (!expires || expires->timePoint() - now() > kRenewWithin) return;

  json body = {{"label", "desktop:" + sys::shortHostName()}, {"expires_in_days", kTokenDays}};
  auto reply = s->client->Post("/v1/auth/tokens", body, ctx);
  if (!reply) {
    log_->printf("renewal: {}", reply.error().text());
    return;
  }
  json r = text::objectOf(reply->value_or(json()));
  const auto fits = api::checkShape(renewedToken(), "POST", "/v1/auth/tokens", *reply);
  SavedToken renewed{
      .Token = memberText(r, "token"),
      .TokenID = text::jid(r, "id").value_or(0),
      .Email = s->Email,
      .Tenant = s->Tenant,
      .IsAdmin = s->IsAdmin,
      .APIBase = s->APIBase,
      .Expires = memberText(r, "expires_at"),
      .CACert = options_.CACert,
  };
  // A reply that is not a whole token is of no use, and a token the service
  // made for it is revoked rather than left behind; the next round asks again.
  if (!fits) {
    bool revoked = renewed.TokenID > 0 && s->client->Do("DELETE", tokenPath(renewed.TokenID), {}, std::nullopt, ctx);
    log_->printf("renewal: {}{}; the current token stays until the next try", fits.error().text(),
                 revoked ? fmt::format(" (the token {} it made was revoked)", renewed.TokenID) : "");
    return;
  }
  if (auto st = store().Save(renewed, ctx); !st) {
    log_->printf("renewal: keeping the new token: {}", st.error().text());
    return;
  }
  if (auto st = setSession(renewed); !st) {
    log_->printf("renewal: {}", st.error().text());
    return;
  }
  if (s->TokenID > 0) {
    if (auto fresh = current(); fresh && fresh->client)
      (void)fresh->client->Do("DELETE", tokenPath(s->TokenID), {}, std::nullopt);
  }
  log_->printf("renewed the desktop token ({} -> {})", s->TokenID, renewed.TokenID);
}

}  // namespace vorn::agent
