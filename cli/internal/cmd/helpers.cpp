/*
 * Turns the service's loosely shaped JSON replies, and the text a user types, into values that
 * commands can act on. A volume reference is matched against the live list first; the deleted list
 * is fetched when nothing live matches, and one matching rule serves both. Size text runs through
 * parseByteSize, parseSize and parseResizeSize, each adding a limit to the one before. The reply
 * helpers read missing or wrong-kind values as empty ones, so one odd record does not lose the
 * rest, while refused input comes back as an error in a sys::Result.
 */
#include "cli/internal/cmd/helpers.hpp"

#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/id.hpp"

namespace vorn::cmd {

// ---------------------------------------------------------------------------
// The volume record

void from_json(const json& j, volume& v) {
  // Resetting first means a reused record keeps nothing from an earlier decode, and a value that
  // is not an object leaves plain defaults.
  v = volume{};
  if (!j.is_object()) return;
  // Zero stands for "no usable id" from here on: namedBy won't match it and resolveVolume refuses
  // to return it.
  v.ID = text::jid(j, "id").value_or(0);
  v.Name = text::jstr(j, "name");
  v.SizeBytes = text::jnum(j, "size_bytes");
  v.PresentationType = text::jstr(j, "presentation_type");
  if (auto it = j.find("encryption"); it != j.end() && it->is_string()) v.Encryption = it->get<std::string>();
  v.NbdDevice = text::jstr(j, "nbd_device");
  v.CreatedAt = text::jstr(j, "created_at");
  // Text such as "3" leaves the optional unset, because only a JSON number counts as a target id.
  if (auto it = j.find("storage_target_id"); it != j.end() && it->is_number())
    v.StorageTargetID = text::jint(j, "storage_target_id");
  if (auto it = j.find("appliance"); it != j.end() && it->is_object()) v.Appliance = *it;
}

// ---------------------------------------------------------------------------
// Lookups

sys::Result<volumeList> listVolumes(const apiClient& c) {
  // The list shape turns a missing body or an object into an error, which is what lets the code
  // below dereference the reply.
  auto reply = c.Get("/v1/volumes", {}, api::Shape::list());
  if (!reply) return std::unexpected(std::move(reply.error()));
  volumeList out;
  out.reply = std::move(*reply);
  out.volumes.reserve(out.reply->size());
  // Every item gets a record, even one that is not an object, so volumes[i] and (*reply)[i]
  // describe the same entry. resolveVolume depends on that pairing.
  for (const auto& item : *out.reply) {
    volume v;
    from_json(item, v);
    out.volumes.push_back(std::move(v));
  }
  return out;
}

namespace {

// A decimal int64: an optional sign, then decimal digits only; nullopt when
// out of range.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  // The sign is taken off by hand because from_chars on an unsigned type accepts none. A second
  // sign, as in "+-5", therefore fails below.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // Stopping before the end means trailing text, so "12x" and "12.0" are refused rather than read
  // as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t lim = std::uint64_t{1} << 63;
  if (neg) {
    if (mag > lim) return std::nullopt;
    // The magnitude 2^63 is valid only with a minus sign. Casting it to int64 and negating would
    // overflow, so the minimum is returned directly.
    return mag == lim ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  }
  if (mag >= lim) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

}  // namespace

namespace {

// What a reference can name: an id (0 when none is usable) and a name.
struct namedEntry {
  std::int64_t id = 0;
  std::string name;
};

// The entries `ref` names: by their name exactly, or by their id when `ref`
// is a whole number. Live and deleted volumes are looked up by this one rule.
std::vector<std::size_t> namedBy(const std::vector<namedEntry>& all, std::string_view ref) {
  const std::optional<std::int64_t> id = parseInt64(ref);
  std::vector<std::size_t> hits;
  // Name and id are one condition, so a volume named "22" whose id is also 22 is a single hit, not
  // an ambiguity. The zero check keeps the text "0" from matching entries without a usable id.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].name == ref || (id && all[i].id != 0 && all[i].id == *id)) hits.push_back(i);
  return hits;
}

// A text that names more than one volume is refused, as acting on either
// could hit the wrong one (exit code 2, the ids listed).
sys::Error ambiguous(std::string_view ref, std::string_view what, const std::vector<namedEntry>& all,
                     const std::vector<std::size_t>& hits) {
  std::string ids;
  for (std::size_t i : hits) {
    if (!ids.empty()) ids += ", ";
    ids += all[i].id != 0 ? std::to_string(all[i].id) : std::string("none");
  }
  return exitError::make(2, fmt::format("{} names {} {} (ids {}); nothing was done: give the id of the one you mean, "
                                        "or a name only it has",
                                        text::quote(ref), hits.size(), what, ids));
}

}  // namespace

// One live match is returned, several are refused, and none leads to the deleted list, which
// serves only to word a better error. A failed live list ends the lookup at once, since it can't
// show that the volume is gone.
sys::Result<volume> resolveVolume(const apiClient& c, std::string_view ref) {
  auto list = listVolumes(c);
  if (!list) return std::unexpected(std::move(list.error()));
  // A volume whose id is unusable is never sent back as another number.
  auto usable = [&](std::size_t i) -> sys::Result<volume> {
    const volume& v = list->volumes[i];
    if (v.ID != 0) return v;
    // The id is quoted as the service sent it, so 7.9 appears as 7.9 and not as the 0 it was
    // decoded to. The conditional yields a temporary, which the reference keeps alive.
    const json& id = list->reply ? text::memberOf((*list->reply)[i], "id") : json();
    return sys::fail(fmt::format("volume {} has no usable id in the volume list ({}); nothing was sent",
                                 text::quote(v.Name.empty() ? ref : std::string_view(v.Name)),
                                 id.is_null() ? "none" : text::encodeJSON(id, {.indent = 0})));
  };
  std::vector<namedEntry> live;
  live.reserve(list->volumes.size());
  for (const volume& v : list->volumes) live.push_back({v.ID, v.Name});
  const std::vector<std::size_t> matches = namedBy(live, ref);
  if (matches.size() == 1) return usable(matches[0]);
  if (matches.size() > 1) return std::unexpected(ambiguous(ref, "volumes", live, matches));
  auto deleted = deletedVolume(c, ref);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (const auto& d = *deleted) {
    std::string id = output::Str((*d)["id"]);
    // Exit code 4 is shared by both not-found outcomes, this one and the unknown name at the end.
    return std::unexpected(exitError::make(
        4, fmt::format("volume {} was deleted on {} (id {}). Its appliance may still be on the computer that ran "
                       "it: `vorn appliance cleanup --names {}` prints the steps to clear it; `vorn volume deleted "
                       "restore {}` brings the volume back.",
                       text::quote(ref), output::Str((*d)["deleted_at"]), id, ref, id)));
  }
  std::string yours;
  if (list->volumes.empty()) {
    yours = "you have no volumes";
  } else {
    yours = "yours: ";
    for (size_t i = 0; i < list->volumes.size(); ++i) {
      if (i) yours += ", ";
      yours += list->volumes[i].Name;
    }
  }
  return std::unexpected(exitError::make(4, fmt::format("no volume named {} ({})", text::quote(ref), yours)));
}

// Reports a failed request, unlike deletedVolumes, which turns it into an empty list.
sys::Result<std::vector<json>> listDeletedVolumes(const apiClient& c) {
  auto reply = c.Get("/v1/volumes/deleted/list", {}, api::Shape::listIn("deleted_volumes"));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return objectsIn(*reply, "deleted_volumes");
}

std::vector<json> deletedVolumes(const apiClient& c) { return listDeletedVolumes(c).value_or(std::vector<json>{}); }

// Has three outcomes: an error when several match, an empty optional when none does, otherwise the
// raw record. A failed request counts as no match, so resolveVolume then goes on to its "no volume
// named" message.
sys::Result<std::optional<json>> deletedVolume(const apiClient& c, std::string_view ref) {
  std::vector<json> all = deletedVolumes(c);
  std::vector<namedEntry> entries;
  entries.reserve(all.size());
  for (const json& d : all) entries.push_back({text::idOf(memberOf(d, "id")).value_or(0), field(d, "name")});
  const std::vector<std::size_t> matches = namedBy(entries, ref);
  if (matches.empty()) return std::optional<json>{};
  if (matches.size() > 1) return std::unexpected(ambiguous(ref, "deleted volumes", entries, matches));
  // Entries and records share indices, so the match found in one picks the record from the other.
  return std::optional<json>(std::move(all[matches[0]]));
}

// The newline is consumed but not stored. End of input before any byte gives the same empty text
// as a blank line.
answerLine readAnswerLine(std::FILE* in) {
  answerLine line;
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
    // Testing before appending lets a line of exactly kAnswerLineMax bytes through whole. One more
    // byte marks it cut; that byte is dropped and the rest of the line stays unread in the stream.
    if (line.text.size() == kAnswerLineMax) {
      line.whole = false;
      break;
    }
    line.text += static_cast<char>(c);
  }
  return line;
}

// The suffix brings its own slash: 7 with "/grow" gives /v1/volumes/7/grow.
std::string volPath(std::int64_t id, std::string_view suffix) { return fmt::format("/v1/volumes/{}{}", id, suffix); }

std::string jsonMarshal(const json& v) { return text::encodeJSON(v, {.indent = 0}); }

// ---------------------------------------------------------------------------
// Sizes

sys::Result<std::int64_t> parseByteSize(std::string_view s) {
  static const RE2& re = []() -> const RE2& {
    // UTF-8, so that case-insensitive matching folds as Unicode does: KELVIN
    // SIGN is a k. Digits and blanks are ASCII only.
    RE2::Options opts;
    opts.set_log_errors(false);
    // Digits are required on both sides of a dot and a unit must follow, so "1.GB", ".5TB" and a
    // bare "100" do not match.
    auto* r = new RE2(R"((?i)^\s*(\d+(?:\.\d+)?)\s*([kmgtp]i?b?|b)\s*$)", opts);  // lives for the process
    if (!r->ok()) {
      std::fprintf(stderr, "vorn: internal error: size pattern: %s\n", r->error().c_str());
      std::abort();
    }
    return *r;
  }();
  std::string number, unit;
  if (!RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re, &number, &unit))
    return std::unexpected(usage(
        fmt::format("cannot read size {} -- a number with a unit: 100GB, 2TB, 50GiB", text::quote(s))));

  errno = 0;
  char* end = nullptr;
  double n = std::strtod(number.c_str(), &end);
  // A number too long for a double becomes infinity, as 400 nines do, and is refused here before
  // any arithmetic.
  if (end != number.c_str() + number.size() || std::isinf(n))
    return std::unexpected(usage(fmt::format("cannot read size {}", text::quote(s))));

  // The sign is three bytes in UTF-8, and the switch below looks at a single byte, so it has to
  // become a plain k first.
  if (unit.starts_with("\xE2\x84\xAA")) unit.replace(0, 3, "k");  // KELVIN SIGN
  unit = text::asciiLower(unit);
  // The endings come off in order, b and then i: "gib" becomes "gi", then "g" with base 1024,
  // while "gb" becomes "g" with base 1000. A lone "b" leaves nothing, so the exponent stays 0 and
  // the factor is 1.
  if (!unit.empty() && unit.back() == 'b') unit.pop_back();
  double base = 1000;
  if (!unit.empty() && unit.back() == 'i') {
    base = 1024;
    unit.pop_back();
  }
  int exp = 0;
  if (!unit.empty()) {
    switch (unit[0]) {
      case 'k': exp = 1; break;
      case 'm': exp = 2; break;
      case 'g': exp = 3; break;
      case 't': exp = 4; break;
      case 'p': exp = 5; break;
      default: break;
    }
  }
  double bytes = n * std::pow(base, exp);
  // The bound is 2^63, which a double holds exactly. It must be tested before the cast, as
  // converting an out-of-range double is undefined. 9223PB passes and 9224PB does not; the cast
  // then drops any fraction of a byte.
  if (bytes >= 9223372036854775808.0)
    return std::unexpected(usage(fmt::format("size {} is out of range", text::quote(s))));
  return static_cast<std::int64_t>(bytes);
}

sys::Result<std::int64_t> parseSize(std::string_view s) {
  auto bytes = parseByteSize(s);
  if (!bytes) return bytes;
  // The floor is a decimal gigabyte, so 953MiB, or 999292928 bytes, falls just short.
  if (*bytes < 1000000000)
    return std::unexpected(usage(fmt::format("size {} is below the smallest volume, 1GB", text::quote(s))));
  return bytes;
}

sys::Result<std::int64_t> parseResizeSize(std::string_view s) {
  auto bytes = parseSize(s);
  if (!bytes) return bytes;
  constexpr std::int64_t GiB = std::int64_t{1} << 30;
  if (*bytes % GiB == 0) return bytes;
  // Integer division gives the whole GiB below: 50GB is about 46.57GiB, so the message offers
  // 46GiB and 47GiB.
  std::int64_t below = *bytes / GiB;
  return std::unexpected(usage(fmt::format("a volume grows and shrinks in whole GiB: {} is not one -- use {}GiB or {}GiB",
                                           text::quote(s), below, below + 1)));
}

// ---------------------------------------------------------------------------
// Printing generic replies

sys::Status textResult(const output::Printer& p, const std::optional<json>& reply) {
  if (reply && reply->is_object()) {
    // "output" is tried before "raw", and a value that is not text is passed over: with output 3
    // and raw "raw text", the raw text is printed.
    for (const char* key : {"output", "raw"}) {
      auto it = reply->find(key);
      if (it != reply->end() && it->is_string()) return p.PrintText(it->get_ref<const std::string&>(), *reply);
    }
  }
  return p.PrintJSON(reply);
}

sys::Status textResult(app& a, const std::optional<json>& reply) { return textResult(*a.printer, reply); }

sys::Status changeResult(app& a, const std::optional<json>& reply, std::string_view line) {
  // No body, null and {} all count as silent and print the caller's line. An empty array does not,
  // and goes through textResult.
  const bool silent = !reply || reply->is_null() || (reply->is_object() && reply->empty());
  if (silent) return a.printer->Done(reply, "{}", line);
  return textResult(a, reply);
}

void notReturned(app& a, std::string_view text) {
  (void)output::Write(a.errOut, "vorn: " + output::Escape(text) + "\n");
}

// Accepts a usable JSON number, or text made of digits alone with a value of at least 1. "0",
// "+4", "4 1" and text beyond int64 give nullopt.
std::optional<std::int64_t> idIn(const json& obj, std::string_view key) {
  const json& v = text::memberOf(obj, key);
  if (auto id = text::idOf(v)) return id;
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || id < 1 || s[0] == '+' || s[0] == '-')
    return std::nullopt;
  return id;
}

std::string fieldOr(const json& obj, std::string_view key, std::string_view asked) {
  std::string v = field(obj, key);
  return v.empty() ? std::string(asked) : v;
}

// Appends a row per leaf, with the path joined by dots. An empty object adds no row, while an
// empty array adds one with an empty value.
void flatten(std::string_view prefix, const json& value, std::vector<output::KV>& out) {
  auto child = [&](std::string_view key) {
    return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
  };
  if (value.is_object()) {
    // nlohmann::json keeps object keys in ascending byte order.
    for (auto it = value.begin(); it != value.end(); ++it) flatten(child(it.key()), it.value(), out);
    return;
  }
  if (value.is_array()) {
    // Only direct elements are examined. [1, 2] becomes one row, "1,2", but [{"b": 1}, 2] under a
    // becomes a.0.b and a.1.
    bool hasObject = false;
    for (const auto& e : value)
      if (e.is_object()) hasObject = true;
    if (!hasObject) {
      out.emplace_back(std::string(prefix), output::Str(value));
      return;
    }
    size_t i = 0;
    for (const auto& e : value) flatten(child(std::to_string(i++)), e, out);
    return;
  }
  out.emplace_back(std::string(prefix), output::Str(value));
}

std::vector<output::KV> kvFromMap(const json& m, const std::vector<std::string>& first) {
  std::vector<output::KV> out;
  if (!m.is_object()) return out;
  // Keys in display order, each once.
  std::vector<std::string> order;
  std::map<std::string, bool, std::less<>> taken;
  for (const auto& k : first) {
    // The lookup in m comes first, so a requested key that is absent never enters taken, and a
    // repeated one is listed once.
    if (m.contains(k) && !taken[k]) {
      taken[k] = true;
      order.push_back(k);
    }
  }
  for (auto it = m.begin(); it != m.end(); ++it)
    if (!taken.contains(it.key())) order.push_back(it.key());
  for (const auto& k : order) {
    const json& v = m.at(k);
    // Arrays stay in one row here even when they hold objects, unlike in flatten: [{"x": 1}]
    // prints as {"x":1}.
    if (v.is_object())
      flatten(k, v, out);
    else
      out.emplace_back(k, output::Str(v));
  }
  return out;
}

std::vector<json> listOf(const std::optional<json>& reply) {
  std::vector<json> out;
  if (!reply || !reply->is_array()) return out;
  out.reserve(reply->size());
  // An item that is not an object becomes an empty one instead of being skipped, which keeps count
  // and positions.
  for (const auto& item : *reply) out.push_back(item.is_object() ? item : json::object());
  return out;
}

std::vector<json> objectsIn(const std::optional<json>& reply, std::string_view key) {
  std::vector<json> out;
  if (!reply || !reply->is_object()) return out;
  auto it = reply->find(key);
  if (it == reply->end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const auto& item : *it) out.push_back(item.is_object() ? item : json::object());
  return out;
}

std::vector<std::string> textsIn(const json& obj, std::string_view key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const auto& e : *it) out.push_back(output::Str(e));
  return out;
}

std::string field(const json& obj, std::string_view key) { return output::Str(text::memberOf(obj, key)); }

// The client comes first, so failing to get one ends the command before any volume is looked up.
sys::Result<volumeTarget> clientAndVolume(app& a, std::string_view ref) {
  auto client = a.api(false);
  if (!client) return std::unexpected(std::move(client.error()));
  auto v = resolveVolume(**client, ref);
  if (!v) return std::unexpected(std::move(v.error()));
  return volumeTarget{*client, std::move(*v)};
}



}  // namespace vorn::cmd
