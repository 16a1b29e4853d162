// vorn auth: sign this computer in and out. login checks an API token and
// saves it in a profile; enroll redeems a one-time enrolment code or link for
// a fresh token; enroll-code mints such a code for another computer; logout
// forgets (and optionally revokes) the saved token or removes the whole
// profiles file; whoami shows whom the token acts as.
#include "cli/internal/cmd/auth/auth.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "cli/internal/cmd/auth/token/common.hpp"
#include "cli/internal/cmd/root.hpp"

namespace vorn::cmd {

// The subcommands, each built in its own file; one line each below attaches them.
std::unique_ptr<command::Command> newAuthEnrollCmd(app& a);
std::unique_ptr<command::Command> newAuthEnrollCodeCmd(app& a);
std::unique_ptr<command::Command> newAuthLoginCmd(app& a);
std::unique_ptr<command::Command> newAuthLogoutCmd(app& a);
std::unique_ptr<command::Command> newAuthWhoamiCmd(app& a);
std::unique_ptr<command::Command> newAuthTokenCmd(app& a);

namespace {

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

}  // namespace

std::unique_ptr<command::Command> newAuthCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "auth";
  c->shortHelp = "Log in, log out, and manage API tokens";
  c->longHelp = std::string(kAuthLong);
  c->example = std::string(kAuthExamples);
  c->addCommand([&a] { return newAuthEnrollCmd(a); });
  c->addCommand([&a] { return newAuthEnrollCodeCmd(a); });
  c->addCommand([&a] { return newAuthLoginCmd(a); });
  c->addCommand([&a] { return newAuthLogoutCmd(a); });
  c->addCommand([&a] { return newAuthWhoamiCmd(a); });
  c->addCommand([&a] { return newAuthTokenCmd(a); });
  return c;
}

}  // namespace vorn::cmd
