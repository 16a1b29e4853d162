/*
 * Talks to an S3-compatible store over signed GET requests: it lists a bucket page by page and
 * fetches an object's headers or its whole body. NewS3 checks the settings and fills in the
 * client. List, Get and GetBytes all go through send, which has sign build the request, runs it
 * and turns the status into a result: a 404 becomes a typed error, and another status outside 2xx
 * an error with the store's message. Callers pass send two callbacks, one that sees the headers
 * and may decline the body, and one that takes the body in pieces. List and GetBytes bound what
 * they collect, so a store cannot make them buffer without end.
 */
#include "cli/internal/s3/client.hpp"

#include <expat.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <optional>
#include <unordered_set>

#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/hex.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/sha256.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/url.hpp"

namespace vorn::s3 {

namespace {

constexpr std::size_t kErrorBodyLimit = 2048;
constexpr std::string_view kMetaPrefix = "x-amz-meta-";

// White space, then double quotes, trimmed from both ends.
std::string trimETag(std::string_view s) {
  // The order matters: space outside the quotes goes first, or the quotes would not be at the
  // ends. Space inside them stays, and a value of nothing but quotes gives an empty string.
  s = text::trimSpace(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// An XML boolean (xsd:boolean): "true" or "1", in any case, around white space.
bool xmlTrue(std::string_view s) {
  s = text::trimSpace(s);
  return s == "1" || text::asciiLower(s) == "true";
}

// ListObjectsV2's answer, read with expat whatever its root element is called.
struct Listing {
  bool IsTruncated = false;
  std::string NextContinuationToken;
  std::vector<Object> Contents;
};

// Collects a listing from expat's callbacks. path tells where the parser stands and text holds the
// characters since the last tag, so a field is read when its element closes. Only depth decides,
// not the root's name: children of the root are at size 2 and the fields of an entry at size 3, so
// a deeper element, such as one inside an entry's owner, is passed over.
struct ListParser {
  Listing out;
  std::vector<std::string> path;  // element names from the root down
  std::string text;
  Object cur;
  std::string error;

  static void start(void* u, const XML_Char* name, const XML_Char**) {
    auto* p = static_cast<ListParser*>(u);
    p->path.emplace_back(name);
    p->text.clear();
    // A fresh object for each entry: without it, an entry lacking a size or an ETag would start
    // from what the previous one left behind.
    if (p->path.size() == 2 && p->path[1] == "Contents") p->cur = Object{};
  }
  static void end(void* u, const XML_Char*) {
    auto* p = static_cast<ListParser*>(u);
    // The closing element is still the last one on path here; it is popped only after its text has
    // been used.
    const auto& path = p->path;
    if (path.size() == 2) {
      const std::string& n = path[1];
      if (n == "IsTruncated") p->out.IsTruncated = xmlTrue(p->text);
      else if (n == "NextContinuationToken") p->out.NextContinuationToken = p->text;
      else if (n == "Contents") p->out.Contents.push_back(std::move(p->cur));
    } else if (path.size() == 3 && path[1] == "Contents") {
      const std::string& n = path[2];
      if (n == "Key") {
        p->cur.Key = p->text;
      } else if (n == "ETag") {
        p->cur.ETag = trimETag(p->text);
      } else if (n == "Size") {
        auto v = text::trimSpace(p->text);
        std::int64_t size = 0;
        // The number must fill the whole text: "12x" stops early and fails on ptr, and an empty
        // text fails on ec. The error is only noted, as expat's callback returns nothing, and
        // parseListing reports it after the parse.
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), size);
        if (ec != std::errc() || ptr != v.data() + v.size())
          p->error = fmt::format("the size {} of {} is not a whole number of bytes", text::quote(v),
                                 text::quote(p->cur.Key));
        p->cur.Size = size;
      }
    }
    p->path.pop_back();
    p->text.clear();
  }
  static void chars(void* u, const XML_Char* s, int len) {
    // expat may deliver one run of text in several calls, for instance around an entity, so the
    // pieces are appended.
    static_cast<ListParser*>(u)->text.append(s, static_cast<std::size_t>(len));
  }
};

sys::Result<Listing> parseListing(std::string_view body) {
  ListParser p;
  XML_Parser x = XML_ParserCreate("UTF-8");
  if (!x) return sys::fail("cannot make an XML parser");
  XML_SetUserData(x, &p);
  XML_SetElementHandler(x, ListParser::start, ListParser::end);
  XML_SetCharacterDataHandler(x, ListParser::chars);
  // The whole body goes in with the final flag set, so an empty or cut-off document counts as a
  // syntax error and not as a short listing.
  bool ok = XML_Parse(x, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
  // The line number and the error code live in the parser, so the message has to be built before
  // the parser is freed.
  std::string why = ok ? "" : fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(x),
                                          XML_ErrorString(XML_GetErrorCode(x)));
  XML_ParserFree(x);
  if (!ok) return sys::fail(why);
  if (!p.error.empty()) return sys::fail(p.error);
  // out is a member of a local, which a return does not move by itself; without std::move the
  // whole listing would be copied.
  return std::move(p.out);
}

std::string amzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // UTC in the compact form that the signature asks for. tm counts years from 1900 and months from
  // 0, so tm_mon 2 with tm_mday 5 gives "0305". sign takes the first eight characters as the day.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string uriEncode(std::string_view text, bool encodeSlash) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps bytes above 127 valid for isalnum and gives them two hex digits: an
  // accented e in UTF-8 becomes %C3%A9. A space becomes %20, never a plus sign, as the signature
  // requires.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && !encodeSlash))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Builds the query both for the signature and for the URL. Names and values are encoded with their
// slashes, so a list-type of 2 and a prefix of a/b give "list-type=2&prefix=a%2Fb". A name with no
// values adds nothing.
std::string canonicalQuery(const S3Query& values) {
  std::string out;
  for (const auto& [name, vals] : values) {  // std::map: names in byte order
    std::vector<std::string> sorted = vals;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& v : sorted) {
      if (!out.empty()) out += '&';
      out += uriEncode(name, true) + "=" + uriEncode(v, true);
    }
  }
  return out;
}

std::string hexSHA256(std::string_view data) { return text::sha256Hex(data); }

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  // These are raw bytes, not hex, because sign feeds them back in as the next key. They may
  // contain zeros, so the string is built with its length.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string storeMessage(std::string_view body) {
  std::string_view s = text::trimSpace(body);
  if (auto i = s.find("<Message>"); i != std::string_view::npos) {
    // 9 is the length of "<Message>". If the closing tag is missing, as when the body was cut at
    // the limit, the rest is kept; a body without the tag is returned whole.
    s = s.substr(i + 9);
    if (auto j = s.find("</Message>"); j != std::string_view::npos) s = s.substr(0, j);
  }
  return std::string(s);
}

sys::Result<S3> NewS3(std::string_view endpoint, std::string_view region, std::string_view accessKey,
                      std::string_view secretKey, std::shared_ptr<const http::Client> client) {
  auto u = text::parseURL(endpoint);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https"))
    return sys::fail(fmt::format("endpoint must be http(s)://host[:port], got {}", text::quote(endpoint)));
  // Request URLs are built from scheme and host alone, so a path in the endpoint would be lost
  // without a word. A single "/" means no path.
  if (!u->path.empty() && u->path != "/")
    return sys::fail(fmt::format("endpoint must not have a path, got {}", text::quote(endpoint)));
  if (accessKey.empty() || secretKey.empty()) return sys::fail("access key and secret key are required");
  S3 s;
  s.EndpointScheme = u->scheme;
  s.EndpointHost = u->host;
  s.Region = region.empty() ? "us-east-1" : std::string(region);
  s.AccessKey = std::string(accessKey);
  s.SecretKey = std::string(secretKey);
  if (!client) {
    http::Options o;
    o.timeout = std::chrono::seconds(600);
    client = std::make_shared<http::Client>(o);
  }
  s.HTTP = std::move(client);
  return s;
}

// The bucket goes into the path, not the host name. The store rebuilds the same texts from the
// request it receives, so any difference between what is signed and what is sent makes the
// signature fail.
SignedRequest S3::sign(std::string_view method, std::string_view bucket, std::string_view key,
                       const S3Query& query) const {
  std::string uri = "/" + uriEncode(bucket, false);
  if (!key.empty()) uri += "/" + uriEncode(key, false);
  const std::string cq = canonicalQuery(query);

  // The clock is read once: the date header, the scope and the text to sign must agree, and a
  // second reading could fall on the next second or the next day.
  const std::string date = amzDate(now());
  const std::string stamp = date.substr(0, 8);
  const std::string_view payload = kEmptyPayloadHash;
  // The names are in alphabetical order and match the lines of canonicalHeaders. A further signed
  // header has to be added in both places and to the headers sent.
  const std::string signedHeaders = "host;x-amz-content-sha256;x-amz-date";
  const std::string canonicalHeaders =
      fmt::format("host:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n", EndpointHost, payload, date);
  // canonicalHeaders already ends in a newline and the format adds another; the empty line between
  // them is part of the signed form.
  const std::string canonicalRequest =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, uri, cq, canonicalHeaders, signedHeaders, payload);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", stamp, Region);
  const std::string toSign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date, scope, hexSHA256(canonicalRequest));
  // Each result is the key of the next step, which narrows the key to a day, a region and a
  // service; the order is fixed by the signing scheme.
  std::string k = hmacSHA256("AWS4" + SecretKey, stamp);
  k = hmacSHA256(k, Region);
  k = hmacSHA256(k, "s3");
  k = hmacSHA256(k, "aws4_request");
  const std::string signature = text::hexLower(hmacSHA256(k, toSign));

  SignedRequest r;
  r.method = std::string(method);
  r.url = EndpointScheme + "://" + EndpointHost + uri;
  if (!cq.empty()) r.url += "?" + cq;
  r.headers = {
      {"Host", EndpointHost},
      {"X-Amz-Date", date},
      {"X-Amz-Content-Sha256", std::string(payload)},
      {"Authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", AccessKey,
                                    scope, signedHeaders, signature)},
  };
  return r;
}

sys::Result<http::Response> S3::send(const sys::Context& ctx, std::string_view method, std::string_view bucket,
                                   std::string_view key, const S3Query& query,
                                   const std::function<bool(const http::Response&)>& onHeaders,
                                   const std::function<sys::Status(std::string_view)>& onBody) const {
  SignedRequest sr = sign(method, bucket, key, query);
  http::Request req{sr.method, sr.url, sr.headers};
  long status = 0;
  std::string errBody;
  bool errFull = false;  // the first 2048 bytes of an error answer are enough
  auto resp = HTTP->perform(
      ctx, req,
      [&](const http::Response& r) {
        // Kept for the body callback and the checks below, which have no other view of the status.
        // Returning false skips the body, and Get relies on perform still reporting success then.
        status = r.status;
        if (status == 404) return false;
        if (status >= 200 && status < 300) return onHeaders ? onHeaders(r) : true;
        return true;
      },
      [&](std::string_view piece) -> sys::Status {
        if (status >= 200 && status < 300) return onBody ? onBody(piece) : sys::Status{};
        // errBody never grows past the limit: with 2000 bytes held, room is 48, and a piece of 100
        // is cut to fit. The failure returned once it is full only serves to stop the transfer.
        std::size_t room = kErrorBodyLimit - errBody.size();
        errBody.append(piece.substr(0, room));
        if (errBody.size() < kErrorBodyLimit) return {};
        errFull = true;
        return sys::fail("enough of the error answer");
      });
  // A stop caused by a full error body is no transport failure, so it goes on to the status checks
  // and is reported with the store's message.
  if (!resp && !errFull) return resp;
  if (status == 404)
    return sys::fail(sys::Error::typed(fmt::format("{}/{}: object not found", bucket, key), ObjectNotFound{}));
  if (status >= 200 && status < 300) return resp;
  std::string uri = "/" + uriEncode(bucket, false);
  if (!key.empty()) uri += "/" + uriEncode(key, false);
  return sys::fail(fmt::format("{} {}: HTTP {} {}", method, uri, status, storeMessage(errBody)));
}

// visit runs as each page arrives, so a failure on a later page comes after earlier objects were
// already handed over. Every key seen is kept in memory until the listing ends.
sys::Status S3::List(const sys::Context& ctx, std::string_view bucket, std::string_view prefix,
                     const std::function<sys::Status(const Object&)>& visit) const {
  std::string token;
  // A store whose pages go round (a token or a key given again) would list for
  // ever: either ends the listing at once.
  std::unordered_set<std::string> tokens, keys;
  auto looping = [&](std::string_view what) {
    return sys::fail(fmt::format("listing {}/{}: the store {}; its listing goes round in circles", bucket, prefix, what));
  };
  for (bool first = true;; first = false) {
    S3Query q{{"list-type", {"2"}}, {"max-keys", {"1000"}}};
    if (!prefix.empty()) q["prefix"] = {std::string(prefix)};
    if (!first) q["continuation-token"] = {token};
    std::string body;
    auto resp = send(ctx, "GET", bucket, "", q, nullptr, [&](std::string_view piece) -> sys::Status {
      // Subtracting from the limit, which body never exceeds, avoids a sum that could overflow.
      if (piece.size() > kListingPageLimit - body.size())
        return sys::fail(fmt::format("listing {}/{}: a page of more than {} bytes", bucket, prefix, kListingPageLimit));
      body.append(piece);
      return {};
    });
    if (!resp) return sys::fail(resp.error());
    auto page = parseListing(body);
    if (!page) return sys::fail(page.error().wrap(fmt::format("listing {}/{}", bucket, prefix)));
    for (const auto& o : page->Contents) {
      if (!keys.insert(o.Key).second) return looping(fmt::format("listed {} twice", text::quote(o.Key)));
      if (auto st = visit(o); !st) return st;
    }
    // A token says there is more, whatever IsTruncated says.
    if (!page->IsTruncated && page->NextContinuationToken.empty()) return {};
    // Ending here would report a part of the listing as all of it.
    if (page->NextContinuationToken.empty())
      return sys::fail(fmt::format("listing {}/{}: the store said the listing goes on but gave no continuation token",
                                   bucket, prefix));
    token = page->NextContinuationToken;
    // A token counts as seen once it has been given, so a cycle of any length ends at its first
    // repeat.
    if (!tokens.insert(token).second)
      return looping(fmt::format("gave the continuation token {} a second time", text::quote(token)));
  }
}

namespace {

GetResult resultOf(const http::Response& r) {
  GetResult g;
  std::string len = r.header("content-length");
  std::int64_t n = 0;
  if (!len.empty()) {
    auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    // A length that is missing, malformed or negative leaves Size at its default.
    if (ec == std::errc() && p == len.data() + len.size() && n >= 0) g.Size = n;
  }
  g.ContentEncoding = r.header("content-encoding");
  g.ETag = trimETag(r.header("etag"));
  // The prefix is compared in lower case, so header names have to arrive in lower case for the
  // metadata to be found.
  for (const auto& [name, value] : r.headers)
    if (name.starts_with(kMetaPrefix)) g.Meta.emplace(name.substr(kMetaPrefix.size()), value);  // first wins
  return g;
}

}  // namespace

sys::Result<GetResult> S3::Get(const sys::Context& ctx, std::string_view bucket, std::string_view key) const {
  GetResult g;
  // The callback runs only for a 2xx answer, so g is filled whenever send succeeds.
  auto resp = send(ctx, "GET", bucket, key, {}, [&](const http::Response& r) {
    g = resultOf(r);
    return false;  // the body is not wanted
  }, nullptr);
  if (!resp) return sys::fail(resp.error());
  return g;
}

sys::Result<std::pair<GetResult, std::string>> S3::GetBytes(const sys::Context& ctx, std::string_view bucket,
                                                            std::string_view key, std::int64_t maxBytes) const {
  std::pair<GetResult, std::string> out;
  bool answered = false;
  // A negative maximum counts as 0, which lets only an empty body through.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(maxBytes, 0));
  auto tooLarge = [&](std::string_view what) {
    return fmt::format("{}/{}: the store {}, more than the {} bytes listed", bucket, key, what, limit);
  };
  std::optional<sys::Error> refused;
  auto resp = send(
      ctx, "GET", bucket, key, {},
      [&](const http::Response& r) {
        out.first = resultOf(r);
        answered = true;
        // The announced length is checked first, which spares the transfer and keeps the reserve
        // below within the limit. The header may be absent or wrong, so the body callback counts
        // the real bytes as well.
        if (out.first.Size > static_cast<std::int64_t>(limit)) {
          refused = sys::Error(tooLarge(fmt::format("answered with {} bytes", out.first.Size)));
          return false;
        }
        if (out.first.Size > 0) out.second.reserve(static_cast<std::size_t>(out.first.Size));
        return true;
      },
      [&](std::string_view piece) -> sys::Status {
        // With a limit of 10 and 8 bytes held, a piece of 3 is refused before it is appended.
        if (piece.size() > limit - out.second.size()) {
          refused = sys::Error(tooLarge("sent a longer body"));
          return sys::fail(*refused);
        }
        out.second.append(piece);
        return {};
      });
  // This comes before the check of resp: declining the body is no failure to send, so without it a
  // refused object would come back as an empty one.
  if (refused) return sys::fail(*refused);
  if (!resp) {
    // A failure after the headers came is one of reading the body.
    if (answered) return sys::fail(resp.error().wrap(fmt::format("reading {}", key)));
    return sys::fail(resp.error());
  }
  return out;
}

}  // namespace vorn::s3
