// Why an answer is not JSON, in the words of the messages that say so.
#pragma once

#include <string>
#include <string_view>

namespace vorn::api {

// "" when s is exactly one JSON value (surrounded by white space at most);
// otherwise the reason, for example
// "invalid character 'h' looking for beginning of value" or
// "unexpected end of JSON input".
std::string jsonSyntaxError(std::string_view s);

}  // namespace vorn::api
