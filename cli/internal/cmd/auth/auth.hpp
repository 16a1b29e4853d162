// vorn auth: sign-in, enrolment, sign-out and whoami.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/internal/command/command.hpp"

namespace vorn::cmd {

struct app;

// The `auth` group: enroll, enroll-code, login, logout, whoami (and the
// API token subgroup).
std::unique_ptr<command::Command> newAuthCmd(app& a);

// (code, api) of an enrolment input, after trimming: a "vornvale://enroll"
// link gives its `code` and `api` query values; a text of 12 or more
// characters beginning "vorn-" is a bare code. Two empty texts otherwise.
std::pair<std::string, std::string> parseEnrolInput(std::string_view input);

// Whom a whoami reply names: its e-mail, and the admin flag when the reply
// holds a boolean is_admin.
struct identity {
  std::string email;
  std::optional<bool> admin;
};
identity whoamiIdentity(const std::optional<nlohmann::json>& reply);

// Keeps the e-mail and operator flag of the resolved profile current with a
// whoami reply. Only for a token that came from the profiles file; the file
// is rewritten only when something changed; never fails.
void rememberIdentity(app& a, const std::optional<nlohmann::json>& reply);

}  // namespace vorn::cmd
