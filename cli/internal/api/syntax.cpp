// Why a text is not JSON, in the words of the messages that say so
// ("invalid character 'h' looking for beginning of value", "unexpected end
// of JSON input"). One pass, no allocation that grows with the input, so a
// 64 MiB answer cut in the middle of a string costs one scan and not a copy
// of the whole token inside an error message.
#include "cli/internal/api/syntax.hpp"

#include <vector>

#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::api {

namespace {

// The byte as a character in single quotes.
std::string quoteChar(unsigned char c) {
  // The result stands between single quotes, so a single quote needs a backslash and a double
  // quote needs none. Both are written out here instead of going through text::quote().
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string r;
  text::appendRune(r, c);  // a byte above 0x7f reads as that code point
  // Quote the character for its escapes, then swap the outer quotes for single ones: byte 0x01
  // comes out as '\x01'.
  auto q = text::quote(r);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The four blanks JSON allows between tokens; std::isspace would also let vertical tab and form
// feed through.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Documents nested deeper than this are refused.
constexpr std::size_t kMaxDepth = 10000;

// A state machine fed one byte at a time: state_ says what may come next, and stack_ holds one
// frame for each open object or list. Nothing resets the members, so a Scanner is good for one
// text only.
class Scanner {
 public:
  // The error text, or "" when `s` is one complete JSON value.
  std::string check(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (state_ == State::InString) {
        // Plain string bytes need no state change: skip them in one go.
        while (i < s.size()) {
          // Without the cast, bytes above 0x7f could be negative where char is signed, and would
          // then pass for control characters.
          auto c = static_cast<unsigned char>(s[i]);
          if (c == '"' || c == '\\' || c < 0x20) break;
          ++i;
        }
        if (i == s.size()) break;
      }
      if (!step(static_cast<unsigned char>(s[i]))) return err_;
    }
    // End of input: a number still being read ends here.
    if (!step(' ')) return err_;
    // Only a finished top-level value reaches EndTop. For "12" the added blank ends the number and
    // gets there; for "[1" it ends the number but the list stays open, so the input counts as cut
    // short.
    if (state_ != State::EndTop) return "unexpected end of JSON input";
    return "";
  }

 private:
  enum class State {
    BeginValue, BeginValueOrEmpty, BeginStringOrEmpty, BeginString, EndValue, EndTop,
    InString, InStringEsc, InStringEscU, Neg, One, Zero, Dot, Dot0, E, ESign, E0, Literal,
  };
  // What the innermost open container is at: ObjectKey until the colon after a key, ObjectValue
  // from there to the comma or closing brace, ArrayValue for a list throughout.
  enum class Frame { ObjectKey, ObjectValue, ArrayValue };

  // Returns false so that callers can report and stop in one statement.
  bool fail(unsigned char c, const char* context) {
    err_ = "invalid character " + quoteChar(c) + " " + context;
    return false;
  }

  bool step(unsigned char c) {
    switch (state_) {
      case State::BeginValueOrEmpty:
        if (isSpace(c)) return true;
        // Only right after '[' may a list close without a value. After a comma the state is
        // BeginValue, so "[1,]" is refused.
        if (c == ']') return endValue(c);
        return beginValue(c);
      case State::BeginValue:
        return beginValue(c);
      case State::BeginStringOrEmpty:
        if (isSpace(c)) return true;
        if (c == '}') {
          // The frame is still ObjectKey, for which endValue() accepts nothing but a colon; as
          // ObjectValue it can take the closing brace of "{}".
          stack_.back() = Frame::ObjectValue;
          return endValue(c);
        }
        [[fallthrough]];
      case State::BeginString:
        if (isSpace(c)) return true;
        if (c == '"') {
          state_ = State::InString;
          return true;
        }
        return fail(c, "looking for beginning of object key string");
      case State::EndValue:
        return endValue(c);
      case State::EndTop:
        if (isSpace(c)) return true;
        return fail(c, "after top-level value");
      case State::InString:
        if (c == '"') {
          state_ = State::EndValue;
          return true;
        }
        if (c == '\\') {
          state_ = State::InStringEsc;
          return true;
        }
        if (c < 0x20) return fail(c, "in string literal");
        return true;
      case State::InStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = State::InString;
            return true;
          case 'u':
            state_ = State::InStringEscU;
            hexLeft_ = 4;
            return true;
          default:
            return fail(c, "in string escape code");
        }
      case State::InStringEscU:
        // Just the four digits are checked, one by one; whether surrogate halves pair up is not
        // looked at.
        if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
        if (--hexLeft_ == 0) state_ = State::InString;
        return true;
      case State::Neg:
        if (c == '0') {
          state_ = State::Zero;
          return true;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::One;
          return true;
        }
        return fail(c, "in numeric literal");
      case State::One:
        if (isDigit(c)) return true;
        [[fallthrough]];
      // No digit may follow a leading zero, so in "01" the '1' goes to endValue() and is reported
      // as coming after the top-level value.
      case State::Zero:
        if (c == '.') {
          state_ = State::Dot;
          return true;
        }
        if (c == 'e' || c == 'E') {
          state_ = State::E;
          return true;
        }
        // A number has no closing mark of its own: the byte that ends it already belongs to what
        // follows, as the comma in "[1,2]", and must be judged there.
        return endValue(c);
      case State::Dot:
        if (isDigit(c)) {
          state_ = State::Dot0;
          return true;
        }
        return fail(c, "after decimal point in numeric literal");
      case State::Dot0:
        if (isDigit(c)) return true;
        if (c == 'e' || c == 'E') {
          state_ = State::E;
          return true;
        }
        return endValue(c);
      case State::E:
        if (c == '+' || c == '-') {
          state_ = State::ESign;
          return true;
        }
        [[fallthrough]];
      case State::ESign:
        if (isDigit(c)) {
          state_ = State::E0;
          return true;
        }
        return fail(c, "in exponent of numeric literal");
      case State::E0:
        if (isDigit(c)) return true;
        return endValue(c);
      case State::Literal:
        if (c != literal_[litPos_]) {
          std::string ctx = "in literal ";
          ctx += literal_;
          ctx += " (expecting ";
          ctx += quoteChar(static_cast<unsigned char>(literal_[litPos_]));
          ctx += ")";
          // The pointer into ctx only has to last for this call, as fail() copies the text into
          // err_.
          return fail(c, ctx.c_str());
        }
        if (literal_[++litPos_] == '\0') state_ = State::EndValue;
        return true;
    }
    return true;
  }

  bool beginValue(unsigned char c) {
    if (isSpace(c)) return true;
    switch (c) {
      case '{':
        stack_.push_back(Frame::ObjectKey);
        state_ = State::BeginStringOrEmpty;
        // The frame is pushed before the test, so opening 10001 is the one refused and the stack
        // never grows past that.
        return stack_.size() <= kMaxDepth || fail(c, "exceeded max depth");
      case '[':
        stack_.push_back(Frame::ArrayValue);
        state_ = State::BeginValueOrEmpty;
        return stack_.size() <= kMaxDepth || fail(c, "exceeded max depth");
      case '"':
        state_ = State::InString;
        return true;
      case '-':
        state_ = State::Neg;
        return true;
      case '0':
        state_ = State::Zero;
        return true;
      case 't':
        return beginLiteral("true");
      case 'f':
        return beginLiteral("false");
      case 'n':
        return beginLiteral("null");
      default:
        if (c >= '1' && c <= '9') {
          state_ = State::One;
          return true;
        }
        return fail(c, "looking for beginning of value");
    }
  }

  bool beginLiteral(const char* word) {
    literal_ = word;
    // beginValue() has already matched the first letter.
    litPos_ = 1;
    state_ = State::Literal;
    return true;
  }

  // Judges the byte after a complete value or key, by the container around it. Numbers arrive here
  // straight from their own states, which is why state_ is set again below.
  bool endValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = State::EndTop;
      // Looks at the same byte again as one after the top-level value: a blank passes, anything
      // else is an error.
      return step(c);
    }
    state_ = State::EndValue;
    if (isSpace(c)) return true;
    switch (stack_.back()) {
      case Frame::ObjectKey:
        if (c == ':') {
          stack_.back() = Frame::ObjectValue;
          state_ = State::BeginValue;
          return true;
        }
        return fail(c, "after object key");
      case Frame::ObjectValue:
        if (c == ',') {
          stack_.back() = Frame::ObjectKey;
          state_ = State::BeginString;
          return true;
        }
        if (c == '}') {
          stack_.pop_back();
          // The bracket is used up, so a blank takes its place while the state settles for the
          // outer container, or as EndTop if there is none. Passing the bracket on would let the
          // first ']' of "[[1]]" close both lists.
          return endValue(' ');
        }
        return fail(c, "after object key:value pair");
      case Frame::ArrayValue:
        if (c == ',') {
          state_ = State::BeginValue;
          return true;
        }
        if (c == ']') {
          stack_.pop_back();
          return endValue(' ');
        }
        return fail(c, "after array element");
    }
    return true;
  }

  State state_ = State::BeginValue;
  std::vector<Frame> stack_;
  std::string err_;
  const char* literal_ = "";
  int litPos_ = 0;
  int hexLeft_ = 0;
};

}  // namespace

// A new Scanner for each call, since check() expects the starting state.
std::string jsonSyntaxError(std::string_view s) { return Scanner().check(s); }

}  // namespace vorn::api
