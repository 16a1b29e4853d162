// How deep a JSON document may nest, for every reader of JSON in the
// programs: a document whose lists and objects go deeper is refused before
// any value is built, as every later walk of a value (printing, flattening,
// copying) recurses once a level and a thread's stack must hold that.
#pragma once

#include <string_view>

namespace vorn::text {

// The deepest nesting of lists and objects a reader takes.
inline constexpr int kMaxJSONDepth = 512;

// Whether `s` opens more than kMaxJSONDepth lists and objects inside one
// another. Brackets inside strings do not count; the text need not be valid
// JSON (the parser that follows judges that). One quick pass, for readers
// that parse on their own.
bool jsonTooDeep(std::string_view s);

}  // namespace vorn::text
