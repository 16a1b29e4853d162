/*
 * Sorts a text into a bare enrolment code, an enrolment link or neither. The link prefix is tested
 * first, and a text that has it is settled there: it comes back as Link or OtherLink and is never
 * tried as a code.
 */
#include "cli/internal/text/enrolment.hpp"

#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/url.hpp"

namespace vorn::text {

namespace {
constexpr std::string_view kLinkPrefix = "vornvale://";
constexpr std::string_view kCodePrefix = "vorn-";
// Counts the prefix too: 5 characters of "vorn-" and 7 after it.
constexpr std::size_t kShortestCode = 12;
}  // namespace

bool isEnrolmentCode(std::string_view code) {
  return code.size() >= kShortestCode && code.starts_with(kCodePrefix);
}

Enrolment readEnrolment(std::string_view text) {
  const std::string_view s = trimSpace(text);
  Enrolment e;
  if (s.starts_with(kLinkPrefix)) {
    const auto link = parseURL(s);
    if (!link || link->host != "enroll") {
      e.form = Enrolment::Form::OtherLink;
      return e;
    }
    e.form = Enrolment::Form::Link;
    e.code = queryValue(link->rawQuery, "code").value_or("");
    e.api = queryValue(link->rawQuery, "api").value_or("");
    return e;
  }
  if (isEnrolmentCode(s)) {
    e.form = Enrolment::Form::Code;
    e.code = std::string(s);
  }
  return e;
}

}  // namespace vorn::text
