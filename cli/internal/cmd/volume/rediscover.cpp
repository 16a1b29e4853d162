// vorn volume rediscover: asks the user's storage for volumes this account
// has no record of; the service lists each one it finds as a deleted
// volume, ready to restore.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

namespace {

constexpr std::string_view kRediscoverLong =
    "Your storage carries its own record of every volume: its name, type, sizes\n"
    "and whether it is encrypted. Any volume described there that this account has\n"
    "no record of (storage attached with a recovery key, a volume lost with a\n"
    "database) is listed under \"vorn volume deleted list\", ready to restore.\n"
    "\n"
    "A volume older than that record is described from its first block. Its type\n"
    "is not recorded, so it is listed as smb: `vorn volume deleted restore <id>\n"
    "--type nfs|iscsi` says what it really was.";

}  // namespace

std::unique_ptr<command::Command> newVolumeRediscoverCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "rediscover";
  c->shortHelp = "List volumes your storage holds that this account does not know, as deleted volumes";
  c->longHelp = std::string(kRediscoverLong);
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    // The request names no volume and has no body: the search covers the account's storage as a
    // whole.
    auto reply = (*client)->Post("/v1/volumes/rediscover", std::nullopt, Shape::change());
    if (!reply) return sys::fail(reply.error());
    // An empty reply is read as an empty object, so the lookups below find no members instead of
    // failing.
    const json r = text::objectOf(reply->value_or(json()));
    const std::vector<std::string> added = textsIn(r, "added"), corrected = textsIn(r, "corrected");
    // Keyed by volume name, with a text saying where that volume's description was read from; the
    // loop over the added names looks each one up here.
    const json source = text::objectOf(r, "source");

    // With nothing added, the cases run from most to least specific and each returns. Corrected
    // volumes come first because they need action from the user, namely the key file at deploy.
    if (added.empty()) {
      if (!corrected.empty())
        return a.printer->Done(*reply,
                               "nothing new, but {} now marked encrypted: the key file from the computer that ran it "
                               "is needed at deploy",
                               fmt::join(corrected, ", "));
      // An answer that lists nothing says nothing of what the storage holds.
      if (!memberOf(r, "added").is_array() || !memberOf(r, "known").is_array())
        return a.printer->Done(*reply, "rediscovery done: `vorn volume deleted list` shows the volumes it found");
      // Both lists are known to be arrays by now, so only emptiness is left to decide. With
      // "added" empty, "known" of ["a"] means everything is already listed, while [] means the
      // storage holds no volumes; a reply of {} has already returned above with the neutral
      // message.
      auto known = r.find("known");
      if (known != r.end() && known->is_array() && !known->empty())
        return a.printer->Done(*reply, "nothing new: every volume in your storage is already listed");
      return a.printer->Done(*reply, "your storage holds no volumes");
    }

    // Volumes described from their first block carry no recorded type.
    std::vector<std::string> flagged;
    // With added ["a", "b"] and source {"b": "block0"}, only b is flagged; a name missing from
    // source is not.
    for (const auto& name : added)
      if (field(source, name) == "block0") flagged.push_back(name);
    // The result is printed before the note on types, and a failed print ends the command with
    // that error.
    if (auto st = a.printer->Done(*reply,
                                  "found {} volume(s) in your storage ({}), now under `vorn volume deleted list`: "
                                  "`vorn volume deleted restore <id>` the ones you want, then `vorn appliance deploy "
                                  "<volume> --rebuild`",
                                  added.size(), fmt::join(added, ", "));
        !st)
      return st;
    // A separate notice, because these volumes are listed as smb whatever they were: the user has
    // to supply the type at restore, and only for the names given here.
    if (!flagged.empty())
      a.printer->Notice("{}: type not recorded, listed as smb -- restore with --type nfs|iscsi if that is what it was",
                        fmt::join(flagged, ", "));
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
