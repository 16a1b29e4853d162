// Errors as values: std::expected<T, Error>.
//
// An Error carries the text the user sees ("context: cause", context first) and
// optionally typed causes that survive wrapping, so a caller can ask for one by
// its type however often it was wrapped:  if (auto* e = err.as<api::Error>()) ...
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::sys {

// Base of every typed cause. Derive from it and hand it to Error::typed.
struct Cause {
  virtual ~Cause() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error whose typed cause is `cause`; its text is `text`.
  template <class T>
  static Error typed(std::string text, T cause) {
    Error e(std::move(text));
    e.causes_.push_back(std::make_shared<T>(std::move(cause)));
    return e;
  }

  // "context: <this text>", keeping every typed cause.
  Error wrap(std::string_view context) const {
    Error e = *this;
    e.text_ = std::string(context) + ": " + text_;
    return e;
  }

  // Adds a typed cause to this error (text unchanged).
  template <class T>
  Error& with(T cause) {
    causes_.push_back(std::make_shared<T>(std::move(cause)));
    return *this;
  }

  const std::string& text() const { return text_; }
  const std::string& what() const { return text_; }

  // The first cause of type T (or derived from it), or nullptr.
  template <class T>
  const T* as() const {
    for (const auto& c : causes_)
      if (auto* p = dynamic_cast<const T*>(c.get())) return p;
    return nullptr;
  }
  template <class T>
  bool is() const { return as<T>() != nullptr; }

 private:
  std::string text_;
  std::vector<std::shared_ptr<const Cause>> causes_;
};

// The errno of a failed system call; errnoError attaches it, so callers can
// tell "does not exist" apart:  if (auto* e = err.as<Errno>(); e && e->code == ENOENT)
struct Errno : Cause {
  int code = 0;
  explicit Errno(int c) : code(c) {}
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// "context: strerror(errnum)", with an Errno cause.
Error errnoError(std::string_view context, int errnum);

// The errno behind err (0 when it has none).
inline int errnoOf(const Error& err) {
  auto* e = err.as<Errno>();
  return e ? e->code : 0;
}

}  // namespace vorn::sys
