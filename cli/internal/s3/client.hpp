// The object-store client of export preparation: list a volume's objects
// (ListObjectsV2), read one object with its headers and user metadata, and
// sign every request with AWS Signature Version 4, path-style addressing (the
// bucket is never put into the host name). It only reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/http/client.hpp"
#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::s3 {

// The typed cause of "<bucket>/<key>: object not found" (HTTP 404).
struct ObjectNotFound : sys::Cause {};

// One listed object.
struct Object {
  std::string Key;
  std::int64_t Size = 0;
  std::string ETag;  // white space and surrounding double quotes trimmed
};

// One object read.
struct GetResult {
  std::int64_t Size = -1;          // Content-Length; -1 when the answer gives none
  std::string ContentEncoding;     // as sent
  std::string ETag;                // white space, then double quotes, trimmed
  std::map<std::string, std::string> Meta;  // x-amz-meta-<name> (lower case) → first value
};

// Query parameters: name → values.
using S3Query = std::map<std::string, std::vector<std::string>>;

// Byte by byte: A-Z a-z 0-9 - _ . ~ stay, "/" stays unless encodeSlash, every
// other byte becomes %XX (upper-case hex).
std::string uriEncode(std::string_view text, bool encodeSlash);
// Names sorted, each name's values sorted, pairs uriEncode(name)=uriEncode(value)
// joined with "&"; empty for no values.
std::string canonicalQuery(const S3Query& values);
// The lower-case hex SHA-256 of data; the raw 32-byte HMAC-SHA256 of data under key.
std::string hexSHA256(std::string_view data);
std::string hmacSHA256(std::string_view key, std::string_view data);

// The hex SHA-256 of an empty body: the payload hash of every request here.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A request as it is sent: its URL and its headers (Host, X-Amz-Date,
// X-Amz-Content-Sha256, Authorization).
struct SignedRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The text of an error answer: trimmed, and when it holds "<Message>" only
// what follows it, cut before "</Message>".
std::string storeMessage(std::string_view body);

// The most one listing page's answer may hold (1000 keys of 1024 bytes each,
// with their XML, fit well within it).
inline constexpr std::size_t kListingPageLimit = 16 << 20;

class S3 {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  std::string EndpointScheme;  // "http" or "https"
  std::string EndpointHost;    // host, with the port when the endpoint has one
  std::string Region;
  std::string AccessKey;
  std::string SecretKey;
  std::shared_ptr<const http::Client> HTTP;
  Clock now = [] { return std::chrono::system_clock::now(); };

  // Calls visit for every object whose key begins with prefix, page after page
  // (1000 keys a page, each page's answer at most kListingPageLimit bytes),
  // in the store's order. A page goes on to the next when IsTruncated says
  // so ("true" or "1", in any case) or when it gives a continuation token. An error from visit stops the
  // listing and is returned unchanged. A page that gives a continuation token
  // again, or lists a key already listed, ends the listing with an error; so
  // does one that says the listing goes on without a token to go on with.
  sys::Status List(const sys::Context& ctx, std::string_view bucket, std::string_view prefix,
                   const std::function<sys::Status(const Object&)>& visit) const;
  // One object's headers and metadata; its body is not read.
  sys::Result<GetResult> Get(const sys::Context& ctx, std::string_view bucket, std::string_view key) const;
  // One object whole, of at most maxBytes bytes (its listed size): an answer
  // that says or sends more is an error naming the object, and no more than
  // maxBytes is ever held.
  sys::Result<std::pair<GetResult, std::string>> GetBytes(const sys::Context& ctx, std::string_view bucket,
                                                          std::string_view key, std::int64_t maxBytes) const;

  // The signed request for method on bucket/key with the query (key empty:
  // the bucket itself), signed with the clock's current time.
  SignedRequest sign(std::string_view method, std::string_view bucket, std::string_view key,
                     const S3Query& query) const;

 private:
  // Sends a signed request; a 2xx answer is handed to onHeaders/onBody, a 404
  // is ObjectNotFound, any other status "<method> <uri>: HTTP <code> <message>".
  sys::Result<http::Response> send(const sys::Context& ctx, std::string_view method, std::string_view bucket,
                                 std::string_view key, const S3Query& query,
                                 const std::function<bool(const http::Response&)>& onHeaders,
                                 const std::function<sys::Status(std::string_view)>& onBody) const;
};

// Checks the endpoint (http(s)://host[:port], no path but "/"), the region
// (empty: "us-east-1") and the credentials. client null: a client with an
// overall limit of 600 seconds per request.
sys::Result<S3> NewS3(std::string_view endpoint, std::string_view region, std::string_view accessKey,
                      std::string_view secretKey, std::shared_ptr<const http::Client> client);

}  // namespace vorn::s3
