// The environment as vorn's code reads it: every variable read and the whole
// list a child process inherits come from here, never from getenv or environ
// directly. Normally that is the process's own environment; a test that runs
// vorn's commands inside its own process gives each run an environment of its
// own (EnvOverride), as a process of its own would have.
//
//   std::string dir = sys::envOr("VORN_CONFIG_DIR");   // "" when unset or empty
//   if (auto v = sys::getEnv("PATH")) ...              // set, even when empty
//   for (char* const* e = sys::environment(); *e; ++e) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::sys {

// The value of `name`: the first entry of that name, as getenv finds it;
// nullopt when there is none.
std::optional<std::string> getEnv(std::string_view name);

// getEnv that treats set-but-empty as unset.
std::string envOr(const char* name, std::string_view fallback = {});
bool envSet(const char* name);

// The entries ("NAME=value") in order, ended by a null pointer. Valid until
// the environment is next replaced or changed.
char* const* environment();

// While one lives, the environment as this module gives it is `entries`
// ("NAME=value"), and none of the process's. For tests that run vorn's
// commands in their own process: they make and end one while no other thread
// reads the environment through this module (one at a time; the process's own
// environment, which the C library reads, is left alone).
class EnvOverride {
 public:
  explicit EnvOverride(std::vector<std::string> entries);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::vector<std::string> entries_;
  std::vector<char*> block_;
  char* const* before_;
};

}  // namespace vorn::sys
