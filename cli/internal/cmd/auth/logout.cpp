// vorn auth logout: forget the saved token (the token itself stays valid until
// revoked).
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/auth/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/config/update.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/id.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newAuthLogoutCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "logout";
  c->shortHelp = "Forget the saved token (the token itself stays valid until revoked)";
  struct LogoutFlags {
    bool purge = false;
    bool expire = false;
  };
  auto f = std::make_shared<LogoutFlags>();
  c->flags().addBool("purge", "", false, "delete the config file entirely", &f->purge);
  c->flags().addBool("expire", "", false,
                     "revoke this computer's token as well (the only way to end the token in use)", &f->expire);

  c->run = [&a, f](command::Command&, const command::Args&) -> sys::Status {
    // The profile to sign out and the token it holds now: only that token is
    // forgotten (with --expire, the one revoked when it came from the file),
    // so a sign-in that saves another one while the service answers keeps it.
    std::string name, held;
    if (!f->purge) {
      auto res = a.resolve();
      if (!res) return std::unexpected(std::move(res.error()));
      name = (*res)->Name;
      if ((*res)->Source == "file") {
        held = (*res)->Token;
      } else {
        auto file = config::Load();
        if (!file) return std::unexpected(std::move(file.error()));
        held = file->Get(name).value_or(config::Profile{}).Token;
      }
    }

    if (f->expire) {
      auto client = a.api(false);
      if (!client) return std::unexpected(std::move(client.error()));
      // Only token_id is read here, and an answer without a usable one is
      // explained below (nothing is revoked).
      auto reply = (*client)->Post("/v1/auth/whoami", std::nullopt, Shape::lenient());
      if (!reply) return std::unexpected(std::move(reply.error()));
      const json& who = text::objectOf(*reply);
      auto tokenID = idIn(who, "token_id");
      if (!tokenID) {
        const json* given = text::findMember(who, "token_id");
        if (given && !given->is_null())
          return sys::fail(fmt::format("this server names the token in use by an id that is not a whole number ({}); "
                                  "revoke it with `vorn auth token revoke`",
                                  text::displayText(given->dump())));
        return sys::fail(
            "this server does not say which token is in use (token_id); revoke it by id with `vorn auth token "
            "revoke`");
      }
      const std::string id = std::to_string(*tokenID);
      if (auto st = a.confirm("Revoke this computer's token? Everything on this computer that uses it stops working.");
          !st)
        return st;
      auto gone = (*client)->Delete("/v1/auth/tokens/" + seg(id), {{"self", "1"}},
                                        Shape::change());
      if (!gone) return std::unexpected(std::move(gone.error()));
    }

    if (f->purge) {
      if (auto st = config::Remove(); !st) return st;
      return a.printer->Done(nullptr, "removed {}", config::Path());
    }

    bool cleared = false;
    auto saved = config::Update([&](config::File& file) {
      config::Profile p = file.Get(name).value_or(config::Profile{});
      if (p.Token != held) return sys::Status{};
      p.Token.clear();
      file.Set(name, p);
      cleared = true;
      return sys::Status{};
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (!cleared)
      return a.printer->Done(nullptr, "{}profile {} was signed in again meanwhile and keeps its new token",
                             f->expire ? "this computer's token is revoked; " : "", name);
    if (f->expire) return a.printer->Done(nullptr, "logged out of profile {}; this computer's token is revoked", name);
    return a.printer->Done(
        nullptr,
        "logged out of profile {} (revoke the token with `vorn auth token revoke` if it should stop working everywhere)",
        name);
  };
  return c;
}

}  // namespace vorn::cmd
