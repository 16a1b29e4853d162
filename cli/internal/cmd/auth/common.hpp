// vorn auth: what the sign-in commands share across their files (the flags
// and target profile of login and enroll, the client they sign in with, the
// whoami reading) and what their tests call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/internal/api/client.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

struct app;

// The usage texts of --profile and --ca-cert in login and enroll.
inline constexpr std::string_view kProfileUsage = "save under this profile name and make it current";
inline constexpr std::string_view kCACertUsage = "PEM file with the manager's CA (self-hosted)";

// Whether a profile name stands for the top-level profile of the file.
inline bool isTopLevel(std::string_view name) { return name.empty() || name == "default"; }

// The flags that login and enroll share (their own, shadowing the globals).
struct SigninFlags {
  std::string profile;
  std::string api;
  std::string caCert;
  std::string token;       // login only
  bool insecure = false;   // login only
};

// The profile that login or enroll writes.
struct SigninTarget {
  std::string name;        // "" or "default": the top-level profile
  config::Profile working;
  bool fromResolution = false;  // enroll without a name: the profile later commands use
};

enum class SigninKind { login, enroll };

// Loads the file, picks the target profile, resolves the invocation and fills
// the working profile's api_base, ca_cert and (login) insecure.
sys::Result<SigninTarget> prepareTarget(app& a, const SigninFlags& f, SigninKind kind, std::string_view linkAPI);

// Saves the sign-in: the target profile's api_base, token, e-mail and
// operator flag (ca_cert and insecure when the sign-in set them) go into the
// file as it stands, and login makes the profile current, enroll a profile it
// was named. One locked change, after the sign-in's requests.
sys::Status saveSignin(const SigninTarget& t, SigninKind kind);

// A client for the working profile, presenting `token` (which may be empty).
sys::Result<api::Client> clientFor(app& a, const config::Profile& p, const std::string& token);

// (code, api) of an enrolment input, after trimming: a "vornvale://enroll"
// link gives its `code` and `api` query values; a text of 12 or more
// characters beginning "vorn-" is a bare code. Two empty texts otherwise.
std::pair<std::string, std::string> parseEnrolInput(std::string_view input);

// Whom a whoami reply names: its e-mail, and the admin flag when the reply
// holds a boolean is_admin.
struct Identity {
  std::string email;
  std::optional<bool> admin;
};
Identity whoamiIdentity(const std::optional<nlohmann::json>& reply);

// How POST /v1/auth/whoami is read: an identity, anything that is no
// object counting as an empty one.
api::Shape whoamiShape();

// Keeps the e-mail and operator flag of the resolved profile current with a
// whoami reply. Only for a token that came from the profiles file, and only
// while the profile still holds that token; the file is rewritten only when
// something changed; never fails.
void rememberIdentity(app& a, const std::optional<nlohmann::json>& reply);

}  // namespace vorn::cmd
