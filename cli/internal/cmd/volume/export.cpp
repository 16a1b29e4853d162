// vorn volume export: a copy of a volume, as a download link that works for
// 48 hours or written to a shipped medium at a quoted price; --status shows
// the latest copy and --remove ends it. A deleted volume whose data is still
// kept can be exported by its id. Nothing chargeable starts without a
// question (or --yes).
#include "cli/internal/text/whose.hpp"
#include "cli/internal/text/id.hpp"
#include "cli/internal/cmd/volume/export.hpp"

#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/apiclient.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/cmd/volumes.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

constexpr std::string_view kExportLong =
    "Ask for a copy of a volume.\n"
    "\n"
    "The hub that holds the volume packs it into zip files of at most 100 GB\n"
    "each. You get one link on the service's download endpoint (/dl/...), shown\n"
    "here and sent by email, that works for 48 hours.\n"
    "\n"
    "An encrypted volume leaves as its ciphertext: only its key file opens the\n"
    "copy. A volume that was not encrypted is readable without a key, and the\n"
    "link is the only secret.\n"
    "\n"
    "One copy at a time per volume; --remove ends it early. A deleted volume\n"
    "whose data is still stored works too: give its id.\n"
    "\n"
    "On any computer with vorn, no account needed:\n"
    "  vorn export download <link> --to ~/vorn-copy\n"
    "  vorn export extract ~/vorn-copy [--key ~/.vorn/vorn-<volume>.key] --to <folder>\n"
    "\n"
    "Shipped copies: --medium list prices every disc, tape, SSD and hard disk that\n"
    "holds the volume (the medium at its listed price, the work, and shipping to\n"
    "--region US, EU or other). --medium <key> --address \"...\" orders it at that\n"
    "price: invoiced by email, shipped once paid, the tracking number by email.\n"
    "The medium opens with vorn and the same key.";

constexpr std::string_view kExportExamples =
    "  vorn volume export backups\n"
    "  vorn volume export backups --status\n"
    "  vorn volume export backups --email ops@example.com\n"
    "  vorn volume export backups --remove\n"
    "  vorn volume export backups --medium list --region EU\n"
    "  vorn volume export backups --medium hdd4 --region EU --address \"Ann Smith, Hauptstr. 1, 10115 Berlin, "
    "Germany\"";

// A JSON number as it is; anything else counts as 0.
double amount(const json& v) { return v.is_number() ? v.get<double>() : 0; }

// A number cut toward zero to a whole one, kept within range.
std::int64_t whole(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

struct ExportFlags {
  std::string email, medium, region, address;
  bool status = false, remove = false;
};

// The checks that come before anything is sent, in order.
sys::Status validate(const ExportFlags& f) {
  if (f.status && f.remove) return fail(usage("--status and --remove exclude each other"));
  if (!f.medium.empty() && (f.status || f.remove))
    return fail(usage("--medium goes with an order, not with --status or --remove"));
  if (f.region != "US" && f.region != "EU" && f.region != "other") return fail(usage("--region is US, EU or other"));
  if (!f.medium.empty() && f.medium != "list") {
    static const RE2 key("^[a-z0-9-]{1,16}$");
    if (!RE2::FullMatch(f.medium, key)) return fail(usage("--medium: a key from `--medium list`"));
    if (text::trimSpace(f.address).size() < 10)
      return fail(usage("--address is required for an order (name, street, city, postcode, country)"));
    if (f.address.size() > 1000) return fail(usage("--address is too long"));
  }
  if (!f.email.empty())
    if (auto st = checkEmail(f.email); !st) return st;
  return {};
}

// What GET .../export/media answers: the price of a link copy and the media.
// Any answer is read: one that is not an object counts as an empty object, a
// missing list as an empty list, a missing figure as 0.
Shape quoteShape() { return Shape::unread(); }

// The lookups' client: each list is fetched once, however often it is read.
class ListsOnce final : public apiClient {
 public:
  explicit ListsOnce(const api::Client& c) : c_(c) {}
  // Each path is read with one shape.
  sys::Result<std::optional<json>> Get(std::string_view path, const api::Query& query,
                                       const api::Shape& shape) const override {
    if (!query.empty()) return c_.Get(path, query, shape);
    auto it = replies_.find(path);
    if (it == replies_.end()) it = replies_.emplace(std::string(path), c_.Get(path, query, shape)).first;
    return it->second;
  }
  sys::Result<std::optional<json>> Post(std::string_view path, const std::optional<json>& body,
                                        const api::Shape& shape) const override {
    return c_.Post(path, body, shape);
  }

 private:
  const api::Client& c_;
  mutable std::map<std::string, sys::Result<std::optional<json>>, std::less<>> replies_;
};

// The volume the argument names: a live one, else a deleted one whose data is
// still kept (by its id). The deleted list is asked only when the live list
// is a list without such a volume: a lookup that failed, a reply that is no
// list (no body, null, an object), or a live volume without a usable id, ends
// here. The id goes back to the service only when it is a whole number the
// service could have given.
struct Target {
  std::int64_t id = 0;
  std::string name;
};
sys::Result<Target> findVolume(const api::Client& client, std::string_view ref) {
  ListsOnce lists(client);
  auto v = resolveVolume(lists, ref);
  if (v) return Target{v->ID, v->Name};
  const auto* notFound = v.error().as<exitError>();
  if (!notFound || notFound->code != 4) return std::unexpected(std::move(v.error()));
  auto deleted = deletedVolume(lists, ref);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  const auto& d = *deleted;
  if (!d) return std::unexpected(std::move(v.error()));
  std::string name = field(*d, "name");
  auto id = text::volumeIdOf(memberOf(*d, "id"));
  if (!id) return fail(fmt::format("deleted volume {} has no usable id in the service's list", text::quote(name)));
  return Target{*id, name};
}

std::unique_ptr<command::Command> newCopyCmd(app& a) {
  auto f = std::make_shared<ExportFlags>();
  auto c = std::make_unique<command::Command>();
  c->use = "export <volume>";
  c->shortHelp =
      "Ask for a copy of the volume: a temporary download link (48 hours), or shipped on a disc, tape or drive";
  c->longHelp = std::string(kExportLong);
  c->example = std::string(kExportExamples);
  c->args = command::exactArgs(1);
  auto& fl = c->flags();
  fl.addString("email", "", "", "send the link (or the invoice and tracking) to this address (default: your account's)",
               &f->email);
  fl.addString("medium", "", "", "shipped on media: `list` prices the options, or a key from that list to order",
               &f->medium);
  fl.addString("region", "", "US", "where it ships: US, EU or other (sets the shipping price)", &f->region);
  fl.addString("address", "", "", "postal address for a media order", &f->address);
  fl.addBool("status", "", false, "show the latest copy's state and link", &f->status);
  fl.addBool("remove", "", false, "remove the copy and end its link", &f->remove);

  c->run = [&a, f](command::Command&, const command::Args& args) -> sys::Status {
    if (auto st = validate(*f); !st) return st;
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto vol = findVolume(**client, args[0]);
    if (!vol) return fail(vol.error());
    const std::string path = volPath(vol->id, "/export");
    const std::string quotePath = path + "/media";

    if (!f->medium.empty()) {
      auto quote = (*client)->Get(quotePath, {{"region", f->region}}, quoteShape());
      if (!quote) return fail(quote.error());
      const std::vector<json> options = objectsIn(*quote, "options");
      if (f->medium == "list") {
        std::vector<output::Row> rows;
        for (const json& o : options)
          rows.push_back({field(o, "medium"), field(o, "name"), field(o, "units"), dollars(memberOf(o, "unit_price")),
                          dollars(memberOf(o, "total")), field(o, "note")});
        if (auto st = a.printer->PrintTable({"medium", "what", "units", "each", "total", "note"}, rows, *quote); !st)
          return st;
        a.printer->Notice(
            "USD, all in (media, writing, verifying, packing, shipping); order with --medium <key> --address \"...\"");
        return {};
      }
      const json* offer = nullptr;
      for (const json& o : options)
        if (field(o, "medium") == f->medium) offer = &o;
      if (!offer)
        return fail(usage(fmt::format("medium {} does not hold {}; `--medium list` shows what does",
                                      text::quote(f->medium), vol->name)));
      if (auto st = a.confirm(fmt::format(
              "Order a copy of {} on {} for {} (invoiced by email, shipped to the address given once paid)?",
              vol->name, field(*offer, "name"), dollars(memberOf(*offer, "total"))));
          !st)
        return st;
      json body = {{"delivery", "media"}, {"medium", f->medium}, {"region", f->region}, {"address", f->address}};
      if (!f->email.empty()) body["email"] = f->email;
      auto reply = (*client)->Post(path, body, changeOf(**client, vol->id, vol->name));
      if (!reply) return fail(reply.error());
      json asked = body;
      asked["volume"] = vol->name;
      if (auto st = printExportJob(a, *reply, asked); !st) return st;
      a.printer->Notice("ordered; a confirmation went by email, the invoice follows, and the tracking number comes when "
                        "it ships");
      return {};
    }

    if (f->status) {
      auto reply = (*client)->Get(path, {}, exportJobShape());
      if (!reply) return fail(reply.error());
      return printExportJob(a, *reply);
    }

    if (f->remove) {
      if (auto st = a.confirm(
              fmt::format("Remove the copy of {} and its link? The volume's data is untouched.", vol->name));
          !st)
        return st;
      auto reply = (*client)->Delete(path, {}, changeOf(**client, vol->id, vol->name));
      if (!reply) return fail(reply.error());
      return a.printer->Done(*reply, "the copy of {} and its link are gone", vol->name);
    }

    // A link copy may be charged: the price is looked at first, and only its
    // "retrieval.total" decides (missing, it is 0). A quote that cannot be
    // had, whose total is there but no number, or whose total is missing or
    // nothing next to what it charges, counts as a charge of unknown size and
    // is asked about like one.
    auto quote = (*client)->Get(quotePath, {}, quoteShape());
    const json quoted = quote ? quote->value_or(json()) : json();
    const json& retrieval = memberOf(quoted, "retrieval");
    const json& total = memberOf(retrieval, "total");
    const json& charged = memberOf(retrieval, "charged_bytes");
    std::string why;
    if (!quote)
      why = quote.error().text();
    else if (!total.is_null() && !total.is_number())
      why = "its total is not a number";
    else if (total.is_null() && (amount(charged) > 0 || amount(memberOf(retrieval, "charged_gb")) > 0))
      why = "it charges without a total";
    else if (amount(total) <= 0 && amount(charged) > 0)
      why = fmt::format("its total is {} for {} charged", dollars(total), output::Bytes(charged));
    if (!why.empty()) {
      if (auto st = a.confirm(fmt::format("The price of a copy of {} could not be read ({}); it may be charged and "
                                          "invoiced by email. Go on?",
                                          vol->name, why));
          !st)
        return st;
    } else if (amount(total) > 0) {
      if (auto st = a.confirm(fmt::format(
              "A copy of {} is {} over the free {} GB: up to {} GB at {} per GB = {}, charged on what the hub packs "
              "and invoiced by email. Go on?",
              vol->name, output::Bytes(memberOf(retrieval, "charged_bytes")),
              whole(amount(memberOf(retrieval, "free_bytes")) / 1e9), whole(amount(memberOf(retrieval, "charged_gb"))),
              dollars(memberOf(retrieval, "per_gb")), dollars(total)));
          !st)
        return st;
    }
    json body = json::object();
    if (!f->email.empty()) body["email"] = f->email;
    auto reply = (*client)->Post(path, body, changeOf(**client, vol->id, vol->name));
    if (!reply) return fail(reply.error());
    json asked = body;
    asked["volume"] = vol->name;
    if (auto st = printExportJob(a, *reply, asked); !st) return st;
    a.printer->Notice(
        "the hub is preparing the copy (about a minute per 10 GB); `vorn volume export {} --status` shows the link "
        "when it is ready, and an email goes out",
        vol->name);
    return {};
  };
  return c;
}

}  // namespace

std::string dollars(const json& v) { return fmt::format("${:.2f}", amount(v)); }

api::Shape exportJobShape() { return Shape::lenient(); }

sys::Status printExportJob(app& a, const std::optional<json>& reply, const json& asked) {
  json job = text::objectOf(reply);
  if (asked.is_object())
    for (auto it = asked.begin(); it != asked.end(); ++it)
      if (memberOf(job, it.key()).is_null()) job[it.key()] = it.value();
  std::vector<output::KV> rows = {{"volume", field(job, "volume")}, {"state", field(job, "state")}};
  std::string scheme = field(job, "scheme");
  if (scheme == "none")
    scheme = "not encrypted: readable as it is, the link is the secret";
  else if (scheme == "volume-key")
    scheme = "the volume's own key file opens it; nobody else can read it";
  rows.emplace_back("protection", scheme);
  if (field(job, "delivery") == "media") {
    const json& quote = memberOf(job, "quote");
    rows.emplace_back("order", fmt::format("{} x {} at {} = {}, all in", field(quote, "units"), field(quote, "name"),
                                           dollars(memberOf(quote, "unit_price")), dollars(memberOf(quote, "total"))));
    if (std::string tracking = field(job, "tracking"); !tracking.empty())
      rows.emplace_back("shipped", field(job, "shipped_at") + ", tracking " + tracking);
    if (std::string note = field(job, "open_note"); !note.empty())
      rows.emplace_back("when it arrives", std::string(text::trimSpace(note)));
  }
  for (auto [label, key] : {std::pair{"served as", "presentation_type"}, std::pair{"link goes to", "email"},
                            std::pair{"price", "retrieval_note"}, std::pair{"error", "error"}})
    if (std::string v = field(job, key); !v.empty()) rows.emplace_back(label, v);
  if (std::string link = field(job, "link"); !link.empty()) {
    const json& parts = memberOf(job, "parts");
    rows.emplace_back("link", link);
    rows.emplace_back("files", fmt::format("{}, {}", parts.is_array() ? parts.size() : 0,
                                           output::Bytes(memberOf(job, "bytes"))));
    rows.emplace_back("expires", field(job, "expires_at"));
    rows.emplace_back("next", std::string(text::trimSpace(field(job, "next"))));
  } else if (std::string expires = field(job, "expires_at"); !expires.empty() && field(job, "state") == "preparing") {
    rows.emplace_back("expires", expires + " (once ready)");
  }
  return a.printer->PrintKV(rows, reply);
}

std::unique_ptr<command::Command> newVolumeExportCmd(app& a) { return newCopyCmd(a); }

}  // namespace vorn::cmd
