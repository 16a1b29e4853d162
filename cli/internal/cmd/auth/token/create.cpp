// vorn auth token create: mint a new token for the same user (shown once).
#include "cli/internal/cmd/auth/token/common.hpp"

#include <charconv>
#include <limits>
#include <string>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

sys::Result<std::int64_t> parseExpiry(std::string_view input) {
  std::string s = text::asciiLower(text::trimSpace(input));
  if (s.empty()) return -1;
  if (s == "0" || s == "none" || s == "never") return 0;
  std::int64_t factor = 1;
  switch (s.back()) {
    case 'd': factor = 1; s.pop_back(); break;
    case 'w': factor = 7; s.pop_back(); break;
    case 'm': factor = 30; s.pop_back(); break;
    case 'y': factor = 365; s.pop_back(); break;
    default: break;
  }
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  // A lifetime beyond what a day count can hold is refused like any other bad one.
  if (!whole || n <= 0 || n > std::numeric_limits<std::int64_t>::max() / factor)
    return std::unexpected(usage("--expires wants a lifetime like 30d, 12w, 6m, 1y, or never"));
  return n * factor;
}

std::unique_ptr<command::Command> newAuthTokenCreateCmd(app& a) {
  struct Options {
    std::string label, expires;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<command::Command>();
  c->use = "create";
  c->shortHelp = "Mint a new token for the same user (shown once)";
  c->flags().addString("label", "", "", "what this token is for", &o->label);
  c->flags().addString("expires", "", "", "lifetime: 30d, 90d, 1y or never (default: the server's 90 days)",
                       &o->expires);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    json body = {{"label", o->label}};
    auto days = parseExpiry(o->expires);
    if (!days) return sys::fail(days.error());
    if (*days >= 0) body["expires_in_days"] = *days;
    auto reply = (*client)->Post("/v1/auth/tokens", body, Shape::change());
    if (!reply) return sys::fail(reply.error());
    const json r = text::objectOf(*reply);
    // The token was made, but its value is what the user came for.
    if (field(r, "token").empty()) {
      const std::string id = field(r, "id");
      const std::string revoke = id.empty() ? "`vorn auth token list` shows its id, `vorn auth token revoke <id>` ends it"
                                            : "`vorn auth token revoke " + id + "`";
      notReturned(a, fmt::format("the service created the token but returned no value for it, which cannot be shown "
                                 "again: revoke it ({}) and create another",
                                 revoke));
      if (a.printer->Format == output::Format::JSON) return a.printer->PrintJSON(*reply);
      return {};
    }
    if (a.printer->Format == output::Format::JSON) return a.printer->PrintJSON(*reply);

    // The secret is shown this once: it prints under --quiet too.
    if (auto st = a.printer->PrintText(field(r, "token")); !st) return st;
    std::string expires = field(r, "expires_at");
    a.printer->Notice("token {} created (label {}, expires {}). It is shown once; store it now.", field(r, "id"),
                      text::quote(o->label), expires.empty() ? "never" : expires);
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
