// vorn volume: a volume is a block device kept by the service, with every
// overwritten block kept as history, and presented on a computer by an
// appliance. list, show, create and delete talk to the control plane;
// delete then asks the local agent to take the volume's appliance off this
// computer.
#include "cli/internal/cmd/volume/volume.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/cmd/agentcall.hpp"
#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/volume/status.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

// The group's other members, each built in its own file; one line each in
// newVolumeCmd attaches them.
std::unique_ptr<command::Command> newVolumeRediscoverCmd(app& a);
std::unique_ptr<command::Command> newVolumeGrowCmd(app& a);
std::unique_ptr<command::Command> newVolumeShrinkCmd(app& a);
std::unique_ptr<command::Command> newVolumeDeletedCmd(app& a);
std::unique_ptr<command::Command> newVolumeExportCmd(app& a);
std::unique_ptr<command::Command> newVolumeIscsiCmd(app& a);
std::unique_ptr<command::Command> newVolumeCompressionCmd(app& a);
std::unique_ptr<command::Command> newVolumeWritebackCmd(app& a);
std::unique_ptr<command::Command> newVolumeReclaimCmd(app& a);

namespace {

using json = nlohmann::json;
using sys::fail;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// How long the agent may take to remove an appliance: it gives the
// appliance up to an hour to hand its last writes to the vault first.
constexpr std::chrono::seconds kApplianceRemoveWait{3900};

constexpr std::string_view kVolumeLong =
    "A volume is a block device backed by your Vorn hub (or your own S3 store).\n"
    "Every write stays in its history, so you can restore it to any point in\n"
    "time. An appliance on your computer presents it as NFS, SMB or iSCSI.";

constexpr std::string_view kVolumeExamples =
    "  vorn volume list\n"
    "  vorn volume list -o plain | cut -f1          # names only\n"
    "  vorn volume list -o json | jq .\n"
    "  vorn volume show backups\n"
    "  vorn volume show backups -o json\n"
    "  vorn volume create backups --size 100GB --type nfs\n"
    "  vorn volume create finance --size 2TB --type smb --encryption customer\n"
    "  vorn volume create archive --size 500GB --type nfs --store 3   # on your own S3 store\n"
    "  vorn volume delete old-backups\n"
    "  vorn volume delete old-backups --yes";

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

constexpr std::string_view kDeleteLong =
    "Delete a volume: its slot is freed and its appliance disconnected.\n"
    "\n"
    "The data stays: \"vorn volume deleted list\" shows the volume and\n"
    "\"vorn volume deleted restore\" brings it back, until it is purged.";

// The volume lookups' client, keeping the last volume list it fetched, so
// that a resolved record can be matched with the element it came from (the
// record cannot tell a missing appliance from an empty one).
class listKeeper final : public apiClient {
 public:
  explicit listKeeper(const api::Client& c) : c_(c) {}

  sys::Result<std::optional<json>> Get(std::string_view path, const api::Query& query) const override {
    auto r = c_.Get(path, query);
    if (r && path == "/v1/volumes") list_ = r->value_or(json());
    return r;
  }
  sys::Result<std::optional<json>> Post(std::string_view path, const std::optional<json>& body) const override {
    return c_.Post(path, body);
  }

  // The listed element `v` was read from: the first with its id and name,
  // which is the one the lookup picked. nullptr when there is none.
  const json* elementOf(const volume& v) const {
    if (!list_.is_array()) return nullptr;
    for (const auto& e : list_) {
      volume w;
      from_json(e, w);
      if (w.ID == v.ID && w.Name == v.Name) return &e;
    }
    return nullptr;
  }

 private:
  const api::Client& c_;
  mutable json list_;
};

// The element's appliance object, or null when it has none.
json applianceOf(const json* element) {
  if (!element || !element->is_object()) return nullptr;
  auto it = element->find("appliance");
  return it != element->end() && it->is_object() ? *it : json(nullptr);
}

// The appliance column of `list`.
std::string applianceText(const json& appliance) {
  if (!appliance.is_object()) return "none";
  for (const char* key : {"state", "status", "name"}) {
    auto it = appliance.find(key);
    if (it != appliance.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return "configured";
}

// The record as the service lists it, for show when the status is unavailable.
json recordObject(const volume& v, const json& appliance) {
  return json{{"id", v.ID ? json(v.ID) : json(nullptr)},
              {"name", v.Name},
              {"size_bytes", v.SizeBytes},
              {"presentation_type", v.PresentationType},
              {"encryption", v.Encryption ? json(*v.Encryption) : json(nullptr)},
              {"nbd_device", v.NbdDevice},
              {"created_at", v.CreatedAt},
              {"storage_target_id", v.StorageTargetID ? json(*v.StorageTargetID) : json(nullptr)},
              {"appliance", appliance}};
}


// ---------------------------------------------------------------- list

std::unique_ptr<command::Command> newListCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "list";
  c->shortHelp = "List your volumes";
  c->run = [&a](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto list = listVolumes(**client);
    if (!list) return fail(list.error());

    std::vector<output::Row> rows;
    for (std::size_t i = 0; i < list->volumes.size(); ++i) {
      const volume& v = list->volumes[i];
      const json* element = list->reply && list->reply->is_array() ? &(*list->reply)[i] : nullptr;
      rows.push_back({v.Name, stored(json(v.SizeBytes)), v.PresentationType,
                      v.Encryption ? encryptionLabel(json(*v.Encryption), true) : "unknown",
                      applianceText(applianceOf(element)), v.ID ? std::to_string(v.ID) : ""});
    }
    if (rows.empty() && a.printer->Format == output::Format::Table) {
      a.printer->Notice("no volumes yet: `vorn volume create <name> --size 100GB --type nfs`");
      return {};
    }
    return a.printer->PrintTable({"name", "size", "type", "encryption", "appliance", "id"}, rows, list->reply);
  };
  return c;
}

// ---------------------------------------------------------------- show

std::unique_ptr<command::Command> newShowCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "show <volume>";
  c->shortHelp = "Show one volume with its appliance, sync and storage state";
  c->args = command::exactArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    listKeeper lookups(**client);
    auto v = resolveVolume(lookups, args[0]);
    if (!v) return fail(v.error());

    auto reply = (*client)->Get(volPath(v->ID, "/status"));
    if (reply) return printStatus(a, reply->value_or(json()), true);
    // Without a status the record itself is shown, the same way.
    json fallback = {{"volume", recordObject(*v, applianceOf(lookups.elementOf(*v)))}};
    return printStatus(a, fallback, true);
  };
  return c;
}

// ---------------------------------------------------------------- create

std::unique_ptr<command::Command> newCreateCmd(app& a) {
  struct options {
    std::string size, type, encryption, compression, writeback;
    std::int64_t store = 0, compressionLevel = 0;
    bool noReclaim = false;
  };
  auto o = std::make_shared<options>();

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
    auto client = a.api(false);
    if (!client) return fail(client.error());
    const std::string& name = args[0];
    if (auto st = checkName("volume name", name); !st) return st;
    auto bytes = parseSize(o->size);
    if (!bytes) return fail(bytes.error());

    // A volume is a whole number of GiB: round up, unless that no longer fits.
    std::int64_t size = *bytes;
    if (size % kGiB != 0) {
      std::int64_t gib = size / kGiB + 1;
      if (gib > std::numeric_limits<std::int64_t>::max() / kGiB)
        return fail(usage(fmt::format("size {} is out of range", text::quote(o->size))));
      size = gib * kGiB;
      a.printer->Notice("{} is not a whole GiB; volumes come in whole GiB -- creating {}GiB ({})", o->size, gib,
                        output::Bytes(static_cast<double>(size)));
    }
    auto presentation = checkPresentation(o->type);
    if (!presentation) return fail(presentation.error());
    auto encryption = parseEncryption(o->encryption);
    if (!encryption) return fail(encryption.error());
    if (self.changed("store") && o->store < 1) return fail(usage("--store wants a store id (see: vorn store list)"));

    // Keys the service has defaults for go only when their flag was given.
    json body = {{"name", name}, {"size_bytes", size}, {"presentation_type", *presentation}};
    if (!encryption->empty()) body["encryption"] = *encryption;
    if (o->store > 0) body["storage_target_id"] = o->store;
    if (self.changed("compression")) body["compression"] = o->compression;
    if (self.changed("compression-level")) body["compression_level"] = o->compressionLevel;
    if (self.changed("writeback")) body["writeback_profile"] = o->writeback;
    if (o->noReclaim) body["reclaim"] = false;

    auto reply = (*client)->Post("/v1/volumes", body);
    if (!reply) return fail(reply.error());
    const json created = text::objectOf(reply->value_or(json()));
    const std::string createdName = output::Str(text::memberOf(created, "name"));
    if (auto st = a.printer->Done(*reply,
                                  "created volume {} ({}, {}). Next: `vorn appliance deploy {}` to run it on a "
                                  "computer.",
                                  createdName, output::Bytes(text::memberOf(created, "size_bytes")),
                                  output::Str(text::memberOf(created, "presentation_type")), createdName);
        !st)
      return st;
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

// ---------------------------------------------------------------- delete

std::unique_ptr<command::Command> newDeleteCmd(app& a) {
  auto storageGone = std::make_shared<bool>(false);

  auto c = std::make_unique<command::Command>();
  c->use = "delete <volume>";
  c->shortHelp = "Delete a volume (its data stays restorable until purged)";
  c->longHelp = std::string(kDeleteLong);
  c->args = command::exactArgs(1);
  c->flags().addBool("storage-gone", "", false,
                     "the hub holding the data no longer exists (skip hub-side cleanup)", storageGone.get());

  c->run = [&a, storageGone](command::Command&, const command::Args& args) -> sys::Status {
    auto client = a.api(false);
    if (!client) return fail(client.error());
    listKeeper lookups(**client);
    auto v = resolveVolume(lookups, args[0]);
    if (!v) return fail(v.error());
    const json appliance = applianceOf(lookups.elementOf(*v));

    if (auto st = a.confirm(fmt::format(
            "Delete volume {} ({})? The appliance is disconnected; data stays restorable until purged.", v->Name,
            output::Bytes(v->SizeBytes)));
        !st)
      return st;

    api::Query query;
    if (*storageGone) query.emplace_back("storage_gone", "1");
    auto reply = (*client)->Delete(volPath(v->ID), query);
    if (!reply) return fail(reply.error());
    if (auto st = a.printer->Done(*reply, "deleted volume {}; `vorn volume deleted list` shows it until purged",
                                  v->Name);
        !st)
      return st;

    // The service's part is done; what follows only tidies this computer and
    // never fails the command.
    if (!appliance.is_object()) return {};
    const std::string container = output::Str(text::memberOf(appliance, "container"));
    if (!container.empty()) {
      a.printer->Notice("stopping its appliance {} on this computer (its last writes reach the vault first)\u2026",
                        container);
      if (localAgentCall("appliance.remove", json{{"container", container}}, kApplianceRemoveWait)) {
        a.printer->Notice("its appliance {} is removed from this computer", container);
        return {};
      }
    }
    a.printer->Notice(
        "Its appliance is still on the computer that ran it: `vorn appliance cleanup --names {}` prints the steps "
        "to clear it.",
        v->Name);
    return {};
  };
  return c;
}

}  // namespace

// ---------------------------------------------------------------- the group

std::unique_ptr<command::Command> newVolumeCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "volume";
  c->aliases = {"vol", "volumes"};
  c->shortHelp = "Create, list, resize and delete volumes";
  c->longHelp = std::string(kVolumeLong);
  c->example = std::string(kVolumeExamples);

  // In this order:
  c->addCommand([&a] { return newVolumeRediscoverCmd(a); });
  c->addCommand([&a] { return newListCmd(a); });
  c->addCommand([&a] { return newShowCmd(a); });
  c->addCommand([&a] { return newVolumeStatusCmd(a); });
  c->addCommand([&a] { return newCreateCmd(a); });
  c->addCommand([&a] { return newDeleteCmd(a); });
  c->addCommand([&a] { return newVolumeGrowCmd(a); });
  c->addCommand([&a] { return newVolumeShrinkCmd(a); });
  c->addCommand([&a] { return newVolumeDeletedCmd(a); });
  c->addCommand([&a] { return newVolumeExportCmd(a); });
  c->addCommand([&a] { return newVolumeIscsiCmd(a); });
  c->addCommand([&a] { return newVolumeCompressionCmd(a); });
  c->addCommand([&a] { return newVolumeWritebackCmd(a); });
  c->addCommand([&a] { return newVolumeReclaimCmd(a); });
  return c;
}

}  // namespace vorn::cmd
