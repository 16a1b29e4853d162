// Small scoped helpers for unit tests (header only): an in-memory FILE*, an
// environment variable and the local time zone set for the life of an object.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vorn::testsupport {

// Everything written to a FILE*, read back with text().
class Capture {
 public:
  Capture() { f_ = ::open_memstream(&buf_, &len_); }
  ~Capture() {
    std::fclose(f_);
    std::free(buf_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::FILE* file() { return f_; }
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  std::FILE* f_ = nullptr;
  char* buf_ = nullptr;
  std::size_t len_ = 0;
};

// Sets (or, with a null value, unsets) an environment variable and restores
// its earlier state when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value, 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The local time zone set to a POSIX zone text ("XST-2": two hours east of
// UTC, no zone files needed) while it lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) { env_.emplace("TZ", tz); ::tzset(); }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace vorn::testsupport
