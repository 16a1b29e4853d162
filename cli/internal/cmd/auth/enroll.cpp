// vorn auth enroll: sign this computer in with a one-time enrolment code from
// the Download page.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/auth/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/sys/host.hpp"
#include "cli/internal/text/enrolment.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

}  // namespace

std::pair<std::string, std::string> parseEnrolInput(std::string_view input) {
  text::Enrolment given = text::readEnrolment(input);
  using Form = text::Enrolment::Form;
  if (given.form != Form::Link && given.form != Form::Code) return {};
  return {std::move(given.code), std::move(given.api)};
}

std::unique_ptr<command::Command> newAuthEnrollCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "enroll <code|link>";
  c->shortHelp = "Sign this computer in with a one-time enrolment code from the Download page";
  c->args = command::exactArgs(1);
  auto f = std::make_shared<SigninFlags>();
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

    auto t = prepareTarget(a, *f, SigninKind::enroll, f->api.empty() ? linkAPI : "");
    if (!t) return std::unexpected(std::move(t.error()));
    // The code is the credential here: the token being replaced stays home.
    auto client = clientFor(a, t->working, "");
    if (!client) return std::unexpected(std::move(client.error()));

    json body = {{"code", code}, {"hostname", sys::shortHostName()}, {"kinds", json::array({"cli"})}};
    auto reply = client->Post("/v1/auth/enroll", body, Shape::change());
    if (!reply) return fail(reply.error().wrap("enrolment failed"));

    json root = text::objectOf(reply->value_or(json()));
    json cli = text::objectOf(root, "cli");
    std::string token = field(cli, "token");
    // Without a token nothing signs this computer in: the command fails and
    // nothing is saved (the code may well be spent at the service).
    if (token.empty()) return fail("the server returned no CLI token");
    t->working.Token = token;
    t->working.Email = field(cli, "email");
    t->working.Operator = text::adminFlag(cli).value_or(false);

    if (auto st = saveSignin(*t, SigninKind::enroll); !st) return st;

    // An account without an e-mail is named by its tenant.
    const std::string who = t->working.Email.empty() ? field(cli, "tenant_name") : t->working.Email;
    return a.printer->Done(*reply, "this computer is signed in as {} (tenant {}); token saved to {}", who,
                           field(cli, "tenant_name"), config::Path());
  };
  return c;
}

}  // namespace vorn::cmd
