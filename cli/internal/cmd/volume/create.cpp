// vorn volume create: create a volume.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/sizes.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volume/common.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// Builds the `volume create` command, which turns flags into one POST to /v1/volumes and reports
// the result. Its run gets the client, checks the name, rounds the size up to whole GiB, and
// checks the presentation, encryption and store before it builds the body. Flags with a service
// default are sent only when given, so the defaults in the flag table serve as help text for
// those. The answer, completed from the body, supplies the closing message and the warning about a
// customer key.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

constexpr std::string_view kCreateLong =
    "Create a volume.\n"
    "\n"
    "--type is how the appliance presents the volume on your computer:\n"
    "  nfs      Linux, macOS\n"
    "  smb      Windows, macOS\n"
    "  iscsi    a block device over iSCSI\n"
    "  none     a block device only\n"
    "  nfs+smb  both\n"
    "\n"
    "Sizes are decimal (100GB = 100,000,000,000 bytes) unless written as GiB.\n"
    "\n"
    "--encryption customer encrypts every block with a key only you hold. The\n"
    "key file is created on the computer that runs the appliance by\n"
    "\"vorn appliance deploy\" (~/.vorn/<container>.key). The server never sees\n"
    "it, so losing that file makes the volume unrecoverable by anyone. The\n"
    "choice is fixed when the volume is created.";

}  // namespace

std::unique_ptr<command::Command> newVolumeCreateCmd(app& a) {
  struct Options {
    std::string size, type, encryption, compression, writeback;
    std::int64_t store = 0, compressionLevel = 0;
    bool noReclaim = false;
  };
  // Shared between the flags, which write into its fields, and run, which reads them after this
  // function has returned.
  auto o = std::make_shared<Options>();

  auto c = std::make_unique<command::Command>();
  c->use = "create <name>";
  c->shortHelp = "Create a volume";
  c->longHelp = std::string(kCreateLong);
  c->args = command::exactArgs(1);
  auto& f = c->flags();
  f.addString("size", "", "", "size, e.g. 100GB, 2TB, 50GiB (required)", &o->size).markRequired();
  f.addString("type", "", "nfs", "presentation: nfs, smb, iscsi, none or nfs+smb", &o->type);
  f.addString("encryption", "", "none",
              "customer (a key only you hold, created on your computer at deploy) or none", &o->encryption);
  f.addInt64("store", "", 0, "id of your own S3 store to keep the data on (see: vorn store list)", &o->store);
  f.addString("compression", "", "zstd", "how new blocks are compressed before upload: zstd, deflate or off",
              &o->compression);
  f.addInt64("compression-level", "", 0, "zstd 1-19 (default 3), deflate 1-9 (default 6)", &o->compressionLevel);
  f.addString("writeback", "", "",
              "when writes are uploaded: vm, files or database (default: vm for iscsi, files otherwise; see vorn "
              "volume writeback)",
              &o->writeback);
  f.addBool("no-reclaim", "", false,
            "keep freed blocks instead of handing them back to the store (see vorn volume reclaim)", &o->noReclaim);

  c->run = [&a, o](command::Command& self, const command::Args& args) -> sys::Status {
    // Fetched before the arguments are checked, so a client error is reported ahead of a bad name
    // or size.
    auto client = a.api(false);
    if (!client) return fail(client.error());
    const std::string& name = args[0];
    if (auto st = checkName("volume name", name); !st) return st;
    auto bytes = parseSize(o->size);
    if (!bytes) return fail(bytes.error());

    // A volume is a whole number of GiB: round up, unless that no longer fits.
    std::int64_t size = *bytes;
    // A size that is already whole, such as 50GiB, skips this block and is sent unchanged, without
    // a notice.
    if (size % kGiB != 0) {
      // Division drops the remainder, so one is added: 100GB is 100,000,000,000 / 1,073,741,824 =
      // 93, which becomes 94 GiB. The limit test compares GiB counts before multiplying, since
      // signed overflow is undefined; the largest count that fits is 8,589,934,591.
      std::int64_t gib = size / kGiB + 1;
      if (gib > std::numeric_limits<std::int64_t>::max() / kGiB)
        return fail(usage(fmt::format("size {} is out of range", text::quote(o->size))));
      // For 100GB this gives 94 * 1,073,741,824 = 100,931,731,456 bytes.
      size = gib * kGiB;
      // Shown before the remaining checks and the request, so it can appear even when the command
      // then fails.
      a.printer->Notice("{} is not a whole GiB; volumes come in whole GiB -- creating {}GiB ({})", o->size, gib,
                        output::Bytes(static_cast<double>(size)));
    }
    auto presentation = checkPresentation(o->type);
    if (!presentation) return fail(presentation.error());
    auto encryption = parseEncryption(o->encryption);
    if (!encryption) return fail(encryption.error());
    // The default 0 stands for no store, so only changed() can tell an explicit `--store 0`, which
    // is refused, from an absent flag.
    if (self.changed("store") && o->store < 1) return fail(usage("--store wants a store id (see: vorn store list)"));

    // Keys the service has defaults for go only when their flag was given.
    json body = {{"name", name}, {"size_bytes", size}, {"presentation_type", *presentation}};
    if (!encryption->empty()) body["encryption"] = *encryption;
    if (o->store > 0) body["storage_target_id"] = o->store;
    // The test is whether the flag was given, not its value: `--compression zstd` is sent although
    // it equals the default shown. The value goes as typed, with no check here.
    if (self.changed("compression")) body["compression"] = o->compression;
    if (self.changed("compression-level")) body["compression_level"] = o->compressionLevel;
    if (self.changed("writeback")) body["writeback_profile"] = o->writeback;
    // Only false is ever sent; without the flag the member is absent.
    if (o->noReclaim) body["reclaim"] = false;

    auto reply = (*client)->Post("/v1/volumes", body, Shape::change());
    if (!reply) return fail(reply.error());
    // The line is built from the answer, and from what was sent where the
    // answer leaves a member out.
    json created = text::objectOf(*reply);
    // A null member is filled in like a missing one. All three keys were set when the body was
    // built, so body[key] finds a value and adds nothing. Done still receives the untouched
    // answer.
    for (const char* key : {"name", "size_bytes", "presentation_type"})
      if (text::memberOf(created, key).is_null()) created[key] = body[key];
    const std::string createdName = output::Str(text::memberOf(created, "name"));
    if (auto st = a.printer->Done(*reply,
                                  "created volume {} ({}, {}). Next: `vorn appliance deploy {}` to run it on a "
                                  "computer.",
                                  createdName, output::Bytes(text::memberOf(created, "size_bytes")),
                                  output::Str(text::memberOf(created, "presentation_type")), createdName);
        !st)
      return st;
    // Reached only once the result has been printed without error. It tests the parsed choice, not
    // the raw flag text.
    if (*encryption == "customer")
      a.printer->Notice(
          "Encrypted with a key only you hold: `vorn appliance deploy {}` creates the key file on the computer that "
          "runs the appliance (~/.vorn/<container>.key). vornvale has no copy. Lose that file and the volume is "
          "unrecoverable, by anyone: back it up.",
          createdName);
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
