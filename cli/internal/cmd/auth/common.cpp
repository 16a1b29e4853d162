// vorn auth: the pieces the sign-in commands share.
#include "cli/internal/cmd/auth/common.hpp"

#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/config/update.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/url.hpp"

namespace vorn::cmd {

// Loads the file, picks the target profile, resolves the invocation and fills
// the working profile's api_base, ca_cert and (login) insecure.
sys::Result<SigninTarget> prepareTarget(app& a, const SigninFlags& f, SigninKind kind, std::string_view linkAPI) {
  SigninTarget t;
  auto file = config::Load();
  if (!file) return std::unexpected(std::move(file.error()));

  t.name = f.profile.empty() ? a.g.profile : f.profile;
  std::optional<config::Profile> existing = file->Get(t.name);
  bool found = existing.has_value();
  t.working = found ? *existing : config::Profile{};

  a.g.profile = found ? t.name : "default";
  auto res = a.resolve();
  if (!res) return std::unexpected(std::move(res.error()));
  const config::Resolved& r = **res;

  // Enrolling without a profile name signs in the profile that later commands
  // pick (VORN_PROFILE, else current_profile), not a top-level profile they
  // would pass over.
  if (kind == SigninKind::enroll && t.name.empty() && !isTopLevel(r.Name)) {
    if (auto p = file->Get(r.Name)) {
      t.name = r.Name;
      t.working = *p;
      t.fromResolution = true;
    }
  }

  t.working.APIBase = r.APIBase;
  if (kind == SigninKind::enroll && !linkAPI.empty()) t.working.APIBase = std::string(linkAPI);
  if (!f.api.empty()) {
    auto base = checkURL("--api", f.api);
    if (!base) return std::unexpected(std::move(base.error()));
    t.working.APIBase = std::move(*base);
  }
  if (!r.CACert.empty()) t.working.CACert = r.CACert;
  if (!f.caCert.empty()) t.working.CACert = f.caCert;
  if (kind == SigninKind::login && (r.Insecure || f.insecure)) t.working.Insecure = true;
  return t;
}

// A client for the working profile, presenting `token` (which may be empty).
sys::Result<api::Client> clientFor(app& a, const config::Profile& p, const std::string& token) {
  return api::New(api::Settings{p.APIBase, token, p.CACert, p.Insecure}, a.userAgent());
}

api::Shape whoamiShape() { return api::Shape::lenient(); }

Identity whoamiIdentity(const std::optional<json>& reply) {
  Identity id;
  if (!reply || !reply->is_object()) return id;
  if (auto it = reply->find("email"); it != reply->end()) id.email = output::Str(*it);
  id.admin = text::adminFlag(*reply);
  return id;
}

void rememberIdentity(app& a, const std::optional<json>& reply) {
  if (!a.res || a.res->Source != "file") return;
  auto id = whoamiIdentity(reply);
  const std::string& name = a.res->Name;
  // The reply is about the token it was asked with; a sign-in that saved
  // another token meanwhile keeps the identity it saved with it.
  const std::string& asked = a.res->Token;
  auto stale = [&](const std::optional<config::Profile>& p) {
    return !p || p->Token != asked ||
           (p->Email == id.email && p->Operator && id.admin && *p->Operator == *id.admin);
  };
  // Read first, so that a file that already knows the identity is not rewritten.
  if (auto file = config::Load(); !file || stale(file->Get(name))) return;
  (void)config::Update([&](config::File& file) {
    auto p = file.Get(name);
    if (!p || p->Token != asked) return sys::Status{};
    p->Email = id.email;
    p->Operator = id.admin;
    file.Set(name, *p);
    return sys::Status{};
  });
}

sys::Status saveSignin(const SigninTarget& t, SigninKind kind) {
  auto saved = config::Update([&t, kind](config::File& file) {
    // Only what the sign-in sets; the profile's other settings are as the
    // file holds them now, changed meanwhile or not.
    config::Profile p = file.Get(t.name).value_or(config::Profile{});
    p.APIBase = t.working.APIBase;
    p.Token = t.working.Token;
    p.Email = t.working.Email;
    p.Operator = t.working.Operator;
    if (!t.working.CACert.empty()) p.CACert = t.working.CACert;
    if (t.working.Insecure) p.Insecure = true;
    file.Set(t.name, p);
    if (kind == SigninKind::login) file.Current = isTopLevel(t.name) ? "" : t.name;
    else if (!isTopLevel(t.name) && !t.fromResolution) file.Current = t.name;
    return sys::Status{};
  });
  if (!saved) return sys::fail(saved.error());
  return {};
}

}  // namespace vorn::cmd
