// URLs as the programs read and write them: enough of RFC 3986 reference
// parsing to check a control-plane base URL and write it back in its normal
// form, and to read the query of a link such as vornvale://enroll?code=...
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::text {

// An absolute URL with an authority ("scheme://host/path?query#fragment").
struct URL {
  std::string scheme;       // lower-case
  bool hasAuthority = false;
  bool hasUser = false;     // user information was present (its text is not kept)
  std::string host;         // decoded, with the port when one was given
  std::string path, rawPath;  // decoded path; rawPath: as written when that differs from the normal escaping
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // without "?", undecoded
  std::string fragment, rawFragment;

  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  // The URL written back in its normal form.
  std::string str() const;
};

// Parses an absolute URL with an authority. Any other shape (no scheme,
// opaque, control characters, malformed escapes or port) gives nullopt.
std::optional<URL> parseURL(std::string_view raw);

// The one check of a control-plane base URL, shared by the command line
// and the agent: surrounding white space removed, an http or https URL with
// a host, without user information and without a query or fragment (paths
// are appended to it). Returns its normal form without trailing "/"
// characters, or nullopt.
std::optional<std::string> normalBaseURL(std::string_view raw);
// Whether raw is a URL that carries a query or fragment (even an empty one).
bool hasQueryOrFragment(std::string_view raw);

// The first value of `key` in a raw query (form encoding: "+" is a space):
// pairs are separated by "&", a pair holding ";" or a malformed escape is
// skipped; nullopt when no pair has the key.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

// A value escaped as exactly one path segment (an id or a name put into a
// request path): every byte is percent-encoded, in upper-case hexadecimal,
// except letters, digits and - _ . ~ $ & + : = @. Never fails.
std::string escapeSegment(std::string_view s);

}  // namespace vorn::text
