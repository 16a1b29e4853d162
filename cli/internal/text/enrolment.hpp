// The enrolment code or link that signs a computer in, read the one way the
// command line, the agent and the desktop app all read it.
//
//   readEnrolment("vorn-abcdefgh1234")                      -> Code, code
//   readEnrolment("vornvale://enroll?code=vorn-x&api=https://cp.example")
//                                                           -> Link, code, api
//   readEnrolment("vornvale://other?code=vorn-x")           -> OtherLink
#pragma once

#include <string>
#include <string_view>

namespace vorn::text {

struct Enrolment {
  enum class Form {
    None,       // neither a code nor a vornvale:// text
    Code,       // a bare code
    Link,       // a vornvale://enroll link
    OtherLink,  // a vornvale:// text that is no enrolment link (it does not parse, or names another host)
  };
  Form form = Form::None;
  // The bare code, or the link's first "code" value ("" when it has none,
  // and not checked to be a code).
  std::string code;
  // The link's first "api" value, "" when it has none (not checked).
  std::string api;
};

// Reads `text` with the white space around it trimmed. A link begins with
// "vornvale://" (that case exactly) and parses as a URL whose host is
// exactly "enroll"; a bare code is what isEnrolmentCode accepts.
Enrolment readEnrolment(std::string_view text);

// Whether `code` (as it stands) is an enrolment code: "vorn-" (that case
// exactly) followed by at least 7 more characters.
bool isEnrolmentCode(std::string_view code);

}  // namespace vorn::text
