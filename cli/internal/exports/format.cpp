/*
 * Turns the pieces of an export into text and back: part and block names, unpadded URL-safe
 * base64, JSON index lines, the manifest, the key check and the checksum list. The writers put
 * members out in a fixed order through json::Writer. On the way in, parseObject yields one JSON
 * object, readString and readInt copy its members into a struct, and TRY ends the parse at the
 * first error. Index lines have a quicker reader that is tried first and hands over to this
 * general road when in doubt. Two nested values, volume_manifest and keycheck, travel as raw JSON
 * text and are not taken apart here.
 */
#include "cli/internal/exports/format.hpp"
#include "cli/internal/text/hex.hpp"
#include "cli/internal/text/sha256.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "cli/internal/exports/bundlejson.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/jsondepth.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/ascii.hpp"

namespace vorn::exports {

using sys::Error;
using sys::Result;

namespace {

// Compiled on first use (a function-local static is initialised once, safely
// from any thread), not at every start of the program.
const RE2& zipNamePattern() {
  // Two digits is the least and not the most, which matches the {:02d} of PartDirName: part 3 of
  // 12 gives "part03of12" and part 100 gives three digits. The name and ID in the middle may hold
  // only ASCII letters, digits, '_', '.' and '-'.
  static const RE2 re(R"(^VORN-EXPORT-[A-Za-z0-9_.-]+-part[0-9]{2,}of[0-9]{2,}\.zip$)");
  return re;
}

// The position of a character is its six-bit value. The val lambda in decodeBase64 spells out the
// inverse by hand, so the two must change together.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// ---- member readers (absent or null: left as it is; another type: an error) ----

using njson = nlohmann::json;

// What a member holds, as a reader names it: "number 5", "text", "a list".
std::string heldAs(const njson& v) {
  switch (v.type()) {
    case njson::value_t::string: return "text";
    case njson::value_t::boolean: return "true or false";
    case njson::value_t::array: return "a list";
    case njson::value_t::object: return "an object";
    default: return "number " + v.dump();
  }
}

// `wanted` names what belongs there: "text", "an object", "a whole number
// from 0 to 4294967295".
Error typeError(const njson& v, std::string_view field, std::string_view wanted) {
  // An empty field name stands for the document as a whole, which is how parseObject reports a top
  // level that is not an object.
  const std::string where = field.empty() ? std::string("the file") : fmt::format("member {}", field);
  return Error(fmt::format("{} holds {} where {} belongs", where, heldAs(v), wanted));
}

// The bounds come from the field's own type, so the message always states the range that readInt
// was asked for.
template <class T>
std::string wholeNumber() {
  return fmt::format("a whole number from {} to {}", std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

// Success does not tell the caller whether the member was there. The output is written only after
// the type check, so a failed read leaves it untouched.
sys::Status readString(const njson& obj, const char* k, std::string& out) {
  auto it = obj.find(k);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(typeError(*it, k, "text"));
  out = it->get<std::string>();
  return {};
}

// T is deduced from the struct field passed in. Changing the type of that field therefore changes
// both which numbers are accepted and the range named in the error.
template <class T>
sys::Status readInt(const njson& obj, const char* k, T& out) {
  auto it = obj.find(k);
  if (it == obj.end() || it->is_null()) return {};
  auto v = text::intValue<T>(*it);
  if (!v) return std::unexpected(typeError(*it, k, wholeNumber<T>()));
  out = *v;
  return {};
}

// Leaves the enclosing function with the error, so it fits only functions that return a Result or
// Status. The do/while makes it a single statement, which keeps it usable under an if without
// braces.
#define TRY(expr)                                              \
  do {                                                         \
    if (auto _st = (expr); !_st) return std::unexpected(_st.error()); \
  } while (0)

Result<njson> parseObject(std::string_view text) {
  // The common case, an index line or manifest in plain ASCII that parses
  // and nests no deeper than every JSON reader allows: no copy. Anything else
  // takes the road below, whose messages are the bundle scanner's own.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
      !vorn::text::jsonTooDeep(text)) {
    // With exceptions off, a syntax error gives a discarded value. It is not reported here but
    // falls through, so that the text is scanned again below for its message.
    njson v = njson::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!v.is_discarded()) {
      if (!v.is_object()) return std::unexpected(typeError(v, "", "an object"));
      return v;
    }
  }
  std::string clean = json::sanitizeUTF8(text);
  // Syntax errors in the words of the bundle's own scanner.
  if (auto c = json::compact(clean); !c) return std::unexpected(c.error());
  njson v;
  // The parser also throws for numbers too large for a double, such as 1e999, so the catch is
  // needed even for text whose syntax is correct.
  try {
    v = njson::parse(clean);
  } catch (const std::exception& e) {
    return sys::fail(e.what());
  }
  if (!v.is_object()) return std::unexpected(typeError(v, "", "an object"));
  return v;
}

// The raw text of a member that holds a value other than null.
std::optional<std::string> rawOf(const std::vector<std::pair<std::string, std::string>>& members, std::string_view k) {
  // Absent and null both come back as nullopt. ManifestJSON leaves the member out in that case, so
  // a null that was read is not written again.
  for (const auto& [name, raw] : members)
    if (name == k && raw != "null") return raw;
  return std::nullopt;
}

}  // namespace

// Eight random bytes give 16 lower-case hex digits. RAND_bytes reports success only with 1; on any
// other result the buffer must not be used, so no ID is made.
Result<std::string> NewExportID() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) return sys::fail("cannot read the system's random source");
  return text::hexLower(b, sizeof b);
}

// Only the first eight characters of the ID go into the name, and a shorter ID is used whole.
// Volume "data", ID "0123456789abcdef", part 3 of 12 gives "VORN-EXPORT-data-01234567-part03of12".
std::string PartDirName(std::string_view volume, std::string_view exportID, std::int64_t n, std::int64_t total) {
  return fmt::format("VORN-EXPORT-{}-{}-part{:02d}of{:02d}", volume, exportID.substr(0, 8), n, total);
}

// Eight hex digits hold every 32-bit number, and the fixed width makes the order of the names the
// order of the numbers. Block 255 is "000000ff".
std::string BlockName(std::uint32_t n) { return fmt::format("{:08x}", n); }

// The inverse of BlockName. Capitals and other lengths are refused, so each block number has
// exactly one accepted name.
std::optional<std::uint32_t> ParseBlockName(std::string_view name) {
  if (name.size() != 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : name) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    // Each digit shifts the earlier ones up by four bits: "0000001f" goes from 1 to 1 * 16 + 15 =
    // 31. Eight digits fill the 32 bits exactly, so nothing is shifted out.
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

bool IsZipPartName(std::string_view fileName) {
  return RE2::FullMatch(re2::StringPiece(fileName.data(), fileName.size()), zipNamePattern());
}

std::string encodeBase64(std::string_view in) {
  std::string out;
  // The exact length without padding: 1, 2, 3 and 4 bytes need 2, 3, 4 and 6 characters.
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise be sign-extended
  // and spoil the higher bits of the group.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kB64[v >> 18 & 63], out += kB64[v >> 12 & 63], out += kB64[v >> 6 & 63], out += kB64[v & 63];
  }
  // A rest of one or two bytes gives two or three characters and no '='. The byte 'M' (0x4D)
  // becomes 0x4D0000, whose top two groups are 19 and 16, so the output is "TQ".
  if (in.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += kB64[v >> 18 & 63], out += kB64[v >> 12 & 63];
  } else if (in.size() - i == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += kB64[v >> 18 & 63], out += kB64[v >> 12 & 63], out += kB64[v >> 6 & 63];
  }
  return out;
}

// Reads the form encodeBase64 writes. Padding, white space and the '+' and '/' of the standard
// alphabet are all errors, reported with their position.
Result<std::string> decodeBase64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single character left over carries six bits, too few for a byte. This is checked before the
  // characters are looked at, so a text of 5 characters is reported at byte 4 whatever it holds.
  if (in.size() % 4 == 1) return sys::fail(fmt::format("illegal base64 data at input byte {}", in.size() - 1));
  std::string out;
  out.reserve(in.size() * 3 / 4);
  // Only the lowest `bits` bits of acc are still waiting for output; older ones move up and are
  // masked off. For "TQ", 19 and 16 give 1232 with 12 bits, and 1232 >> 4 is 77, the byte 'M'.
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); i++) {
    int v = val(in[i]);
    if (v < 0) return sys::fail(fmt::format("illegal base64 data at input byte {}", i));
    acc = acc << 6 | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

// ---- index lines ----------------------------------------------------------------

std::string IndexEntry::json() const {
  // The member names here are repeated in parseCanonicalIndexLine and ParseIndexEntry. A new
  // member that the quick reader lacks only sends the line down the slower road, but one that
  // ParseIndexEntry lacks is dropped there without an error.
  json::Writer w;
  w.beginObject();
  w.member("key", key);
  w.memberU("block", block);
  w.member("size", size);
  w.memberOmitEmpty("content_encoding", content_encoding);
  w.memberOmitEmpty("hmac", hmac);
  w.memberOmitEmpty("etag", etag);
  w.member("sha256", sha256);
  w.memberOmitEmpty("inner_encoding", inner_encoding);
  w.memberOmitEmpty("s3backer_filesize", s3backer_filesize);
  w.memberOmitEmpty("s3backer_blocksize", s3backer_blocksize);
  w.endObject();
  return w.take();
}

namespace {

// An index line in the form the writer gives it: one flat object of known
// members, ASCII strings without escapes, whole numbers in range, no white
// space. It is read here directly; any other line (and any line this reader
// has doubts about) goes through the JSON reader, which gives the same
// result for these and the messages for the rest.
bool parseCanonicalIndexLine(std::string_view s, IndexEntry& e) {
  // The cursor i is shared by the lambdas, and str and num move it past what they accept. A false
  // result may leave e partly filled, so the caller has to throw it away.
  std::size_t i = 0;
  auto at = [&](char c) { return i < s.size() && s[i] == c; };
  // Gives a view into the line without the quotes. That is enough only because a backslash makes
  // it give up: no escape ever has to be decoded.
  auto str = [&](std::string_view& out) {
    if (!at('"')) return false;
    std::size_t start = ++i;
    for (; i < s.size() && s[i] != '"'; i++) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    if (i >= s.size()) return false;
    out = s.substr(start, i - start);
    i++;
    return true;
  };
  // Reads a JSON whole number up to max. A lone '-' or a leading zero as in "007" is refused, as
  // JSON does not allow them.
  auto num = [&](std::int64_t& out, std::uint64_t max) {
    bool neg = at('-');
    if (neg) i++;
    std::size_t start = i;
    std::uint64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Checked before the multiplication, so that v * 10 + 9 still fits into 64 bits.
      if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    const std::size_t digits = i - start;
    if (digits == 0 || (digits > 1 && s[start] == '0')) return false;
    // A fraction or exponent, such as 1.0 or 1e3, is left for the JSON reader to judge.
    if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return false;
    // A minus sign is accepted only with the full signed 64-bit limit, so never for "block". The
    // lowest int64 value has a magnitude one above the limit and takes the slower road, which
    // keeps the negation below from overflowing.
    if (neg ? (max != static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
               v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            : v > max)
      return false;
    out = neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    return true;
  };
  constexpr auto kInt64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!at('{')) return false;
  i++;
  // One bit for each member already read. A repeated name makes the reader give up, so that the
  // JSON reader alone decides what a duplicate means.
  unsigned seen = 0;
  if (at('}')) return i + 1 == s.size();
  for (;;) {
    std::string_view k, v;
    if (!str(k) || !at(':')) return false;
    i++;
    std::string* text = nullptr;
    std::int64_t* number = nullptr;
    std::uint64_t max = kInt64;
    // num writes 64-bit values while the block number has 32 bits. It lands here first and is
    // narrowed only after the check against the 32-bit maximum.
    std::int64_t block = 0;
    unsigned bit;
    if (k == "key") text = &e.key, bit = 1;
    else if (k == "block") number = &block, max = std::numeric_limits<std::uint32_t>::max(), bit = 2;
    else if (k == "size") number = &e.size, bit = 4;
    else if (k == "content_encoding") text = &e.content_encoding, bit = 8;
    else if (k == "hmac") text = &e.hmac, bit = 16;
    else if (k == "etag") text = &e.etag, bit = 32;
    else if (k == "sha256") text = &e.sha256, bit = 64;
    else if (k == "inner_encoding") text = &e.inner_encoding, bit = 128;
    else if (k == "s3backer_filesize") number = &e.s3backer_filesize, bit = 256;
    else if (k == "s3backer_blocksize") number = &e.s3backer_blocksize, bit = 512;
    else return false;
    if (seen & bit) return false;
    seen |= bit;
    if (text) {
      if (!str(v)) return false;
      text->assign(v);
    } else {
      if (!num(*number, max)) return false;
      if (number == &block) e.block = static_cast<std::uint32_t>(block);
    }
    // After a comma the loop demands another quoted name, so a trailing comma as in {"size":1,} is
    // refused.
    if (at(',')) {
      i++;
      continue;
    }
    if (!at('}')) return false;
    // The brace must be the last character; even a line end after it sends the line to the JSON
    // reader.
    return i + 1 == s.size();
  }
}

}  // namespace

Result<IndexEntry> ParseIndexEntry(std::string_view line) {
  // A quick attempt that fails is discarded together with whatever it had filled in, and the
  // general road starts below with a fresh entry. There members may come in any order, and unknown
  // ones are ignored.
  if (IndexEntry fast; parseCanonicalIndexLine(line, fast)) return fast;
  auto v = parseObject(line);
  if (!v) return std::unexpected(v.error());
  IndexEntry e;
  TRY(readString(*v, "key", e.key));
  TRY(readInt(*v, "block", e.block));
  TRY(readInt(*v, "size", e.size));
  TRY(readString(*v, "content_encoding", e.content_encoding));
  TRY(readString(*v, "hmac", e.hmac));
  TRY(readString(*v, "etag", e.etag));
  TRY(readString(*v, "sha256", e.sha256));
  TRY(readString(*v, "inner_encoding", e.inner_encoding));
  TRY(readInt(*v, "s3backer_filesize", e.s3backer_filesize));
  TRY(readInt(*v, "s3backer_blocksize", e.s3backer_blocksize));
  return e;
}

// ---- manifest ---------------------------------------------------------------------

Result<std::string> ManifestJSON(const Manifest& m, bool escapeHTML) {
  json::Writer w(escapeHTML);
  w.beginObject();
  w.member("vorn_export", m.vorn_export);
  w.member("export_id", m.export_id);
  w.member("created_at", m.created_at);
  w.member("tool", m.tool);
  w.memberOmitEmpty("label", m.label);

  w.key("volume");
  w.beginObject();
  w.member("name", m.volume.name);
  w.member("bucket", m.volume.bucket);
  w.member("prefix", m.volume.prefix);
  w.memberOmitEmpty("encrypt_salt_prefix", m.volume.encrypt_salt_prefix);
  w.memberOmitEmpty("presentation_type", m.volume.presentation_type);
  w.memberOmitEmpty("size_bytes", m.volume.size_bytes);
  w.memberOmitEmpty("device_size_bytes", m.volume.device_size_bytes);
  // Raw JSON goes in as a value and not as a quoted string. If the writer refuses it, the whole
  // manifest fails with an error that names the member; no partial text is returned.
  if (m.volume.volume_manifest) {
    w.key("volume_manifest");
    if (auto st = w.raw(*m.volume.volume_manifest); !st)
      return sys::fail(st.error().wrap("volume.volume_manifest is not JSON"));
  }
  w.endObject();

  w.key("blocks");
  w.beginObject();
  w.member("block_bytes", m.blocks.block_bytes);
  w.member("size_bytes", m.blocks.size_bytes);
  w.member("num_blocks", m.blocks.num_blocks);
  w.member("exported", m.blocks.exported);
  w.member("bytes", m.blocks.bytes);
  w.endObject();

  w.key("encryption");
  w.beginObject();
  w.member("scheme", m.encryption.scheme);
  w.memberOmitEmpty("cipher", m.encryption.cipher);
  if (m.encryption.keycheck) {
    w.key("keycheck");
    if (auto st = w.raw(*m.encryption.keycheck); !st)
      return sys::fail(st.error().wrap("encryption.keycheck is not JSON"));
  }
  w.memberOmitEmpty("key_fingerprint", m.encryption.key_fingerprint);
  w.memberOmitEmpty("recipient", m.encryption.recipient);
  w.memberOmitEmpty("wrapped_key", m.encryption.wrapped_key);
  w.memberOmitEmpty("salt", m.encryption.salt);
  w.endObject();

  // The list is written even when there are no parts, unlike the optional members, which are left
  // out when empty.
  w.key("parts");
  w.beginArray();
  for (const auto& p : m.parts) {
    w.beginObject();
    w.member("n", p.n);
    w.member("dir", p.dir);
    w.memberOmitEmpty("container", p.container);
    w.memberOmitEmpty("file", p.file);
    w.member("blocks", p.blocks);
    w.member("bytes", p.bytes);
    w.memberU("first_block", p.first_block);
    w.memberU("last_block", p.last_block);
    w.endObject();
  }
  w.endArray();

  w.member("part", m.part);
  w.member("skipped_objects", m.skipped_objects);
  w.endObject();
  return w.take();
}

// The form for people to read: the compact JSON indented by two spaces, with a line end added. An
// error from ManifestJSON is passed on unchanged.
Result<std::string> RenderManifest(const Manifest& m) {
  auto c = ManifestJSON(m);
  if (!c) return c;
  std::string out = json::indent(*c, "", "  ");
  out += '\n';
  return out;
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  // Cleaned once up front, because the text is read twice: as a JSON tree, and again by rawMembers
  // for the raw members. Both must see the same bytes.
  std::string clean = json::sanitizeUTF8(bytes);
  auto parsed = parseObject(clean);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& v = *parsed;
  Manifest m;
  TRY(readInt(v, "vorn_export", m.vorn_export));
  TRY(readString(v, "export_id", m.export_id));
  TRY(readString(v, "created_at", m.created_at));
  TRY(readString(v, "tool", m.tool));
  TRY(readString(v, "label", m.label));

  // nlohmann::json sorts object members by name, so dumping a subtree again could change its text.
  // The raw text is kept beside the tree for the members that are to stay as written.
  auto top = json::rawMembers(clean);
  if (!top) return std::unexpected(top.error());

  // Has three outcomes: an error for a wrong type, a null pointer for an absent or null section,
  // whose fields then keep their defaults, and otherwise a pointer into the parsed tree, valid
  // only while that tree lives.
  auto object = [&](const char* k) -> Result<const nlohmann::json*> {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return nullptr;
    if (!it->is_object()) return std::unexpected(typeError(*it, k, "an object"));
    return &*it;
  };

  auto vol = object("volume");
  if (!vol) return std::unexpected(vol.error());
  if (*vol) {
    const auto& o = **vol;
    TRY(readString(o, "name", m.volume.name));
    TRY(readString(o, "bucket", m.volume.bucket));
    TRY(readString(o, "prefix", m.volume.prefix));
    TRY(readString(o, "encrypt_salt_prefix", m.volume.encrypt_salt_prefix));
    TRY(readString(o, "presentation_type", m.volume.presentation_type));
    TRY(readInt(o, "size_bytes", m.volume.size_bytes));
    TRY(readInt(o, "device_size_bytes", m.volume.device_size_bytes));
    // The raw text is reached in two steps, first the whole "volume" object and then the member
    // inside it. The keycheck further down is found the same way under "encryption".
    if (auto raw = rawOf(*top, "volume")) {
      auto members = json::rawMembers(*raw);
      if (!members) return std::unexpected(members.error());
      m.volume.volume_manifest = rawOf(*members, "volume_manifest");
    }
  }

  auto blk = object("blocks");
  if (!blk) return std::unexpected(blk.error());
  if (*blk) {
    const auto& o = **blk;
    TRY(readInt(o, "block_bytes", m.blocks.block_bytes));
    TRY(readInt(o, "size_bytes", m.blocks.size_bytes));
    TRY(readInt(o, "num_blocks", m.blocks.num_blocks));
    TRY(readInt(o, "exported", m.blocks.exported));
    TRY(readInt(o, "bytes", m.blocks.bytes));
  }

  auto enc = object("encryption");
  if (!enc) return std::unexpected(enc.error());
  if (*enc) {
    const auto& o = **enc;
    TRY(readString(o, "scheme", m.encryption.scheme));
    TRY(readString(o, "cipher", m.encryption.cipher));
    TRY(readString(o, "key_fingerprint", m.encryption.key_fingerprint));
    TRY(readString(o, "recipient", m.encryption.recipient));
    TRY(readString(o, "wrapped_key", m.encryption.wrapped_key));
    TRY(readString(o, "salt", m.encryption.salt));
    if (auto raw = rawOf(*top, "encryption")) {
      auto members = json::rawMembers(*raw);
      if (!members) return std::unexpected(members.error());
      m.encryption.keycheck = rawOf(*members, "keycheck");
    }
  }

  if (auto it = v.find("parts"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(typeError(*it, "parts", "a list"));
    for (const auto& p : *it) {
      PartInfo pi;
      // A null in the list still counts as a part, with default values, so the entries after it
      // keep their positions.
      if (p.is_null()) {
        m.parts.push_back(pi);
        continue;
      }
      if (!p.is_object()) return std::unexpected(typeError(p, "parts", "an object"));
      TRY(readInt(p, "n", pi.n));
      TRY(readString(p, "dir", pi.dir));
      TRY(readString(p, "container", pi.container));
      TRY(readString(p, "file", pi.file));
      TRY(readInt(p, "blocks", pi.blocks));
      TRY(readInt(p, "bytes", pi.bytes));
      TRY(readInt(p, "first_block", pi.first_block));
      TRY(readInt(p, "last_block", pi.last_block));
      m.parts.push_back(std::move(pi));
    }
  }
  TRY(readInt(v, "part", m.part));
  TRY(readInt(v, "skipped_objects", m.skipped_objects));
  return m;
}

// ---- key check -----------------------------------------------------------------

std::string KeyCheck::json() const {
  // All three members are written, even when empty. The result can serve as the raw text that
  // ManifestJSON puts under "keycheck".
  json::Writer w;
  w.beginObject();
  w.member("v", v);
  w.member("salt", salt);
  w.member("verifier", verifier);
  w.endObject();
  return w.take();
}

// Absent members are no error and keep their defaults, so a caller that needs the salt or the
// verifier has to look whether it is empty.
Result<KeyCheck> ParseKeyCheck(std::string_view bytes) {
  auto v = parseObject(bytes);
  if (!v) return std::unexpected(v.error());
  KeyCheck k;
  TRY(readInt(*v, "v", k.v));
  TRY(readString(*v, "salt", k.salt));
  TRY(readString(*v, "verifier", k.verifier));
  return k;
}

// ---- SHA256SUMS ------------------------------------------------------------------

std::string Sums::bytes() const {
  // One line for each file: the digest, two spaces, the path. ParseSums relies on exactly this
  // gap, and no entries give an empty text.
  std::string out;
  for (const auto& [path, hex] : sums_) out += fmt::format("{}  {}\n", hex, path);
  return out;
}

// Gives a map from path to digest. Blank lines are skipped, one malformed line fails the whole
// list, and if a path appears twice the later line wins.
Result<std::map<std::string, std::string>> ParseSums(std::string_view content) {
  std::map<std::string, std::string> sums;
  while (!content.empty()) {
    std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // A last line without a line end is still read: content becomes empty and the loop stops after
    // it.
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
    // The limit applies to the line as it stands, before trimming, so surrounding white space
    // counts too.
    if (line.size() > kSumsLineLimit) return sys::fail(fmt::format("{}: line longer than {} bytes", kSumsFile, kSumsLineLimit));
    line = text::trimSpace(line);
    if (line.empty()) continue;
    std::size_t gap = line.find("  ");
    // The first double space must come right after 64 characters, the length of a SHA-256 in hex.
    // A line without any gap gives npos and fails the same test. The path then starts at 64 + 2 =
    // 66.
    if (gap != 64) return sys::fail(fmt::format("{}: malformed line {}", kSumsFile, text::quote(line)));
    std::string_view path = line.substr(66);
    if (!path.empty() && path.front() == '*') path.remove_prefix(1);
    // Lower case is the form text::hexLower produces, so digests can be compared as plain strings
    // whichever case the list used.
    std::string hex = text::asciiLower(line.substr(0, 64));
    // The lists are written sorted: each line then goes in at the end at once.
    sums.insert_or_assign(sums.end(), std::string(path), std::move(hex));
  }
  return sums;
}

}  // namespace vorn::exports
