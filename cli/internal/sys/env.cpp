#include "cli/internal/sys/env.hpp"

#include <atomic>

extern char** environ;

namespace vorn::sys {

namespace {

// The environment an EnvOverride gives; null: the process's.
std::atomic<char* const*> gOverride{nullptr};

}  // namespace

char* const* environment() {
  if (char* const* o = gOverride.load(std::memory_order_acquire)) return o;
  static char* const kEmpty[] = {nullptr};
  return environ ? environ : kEmpty;
}

std::optional<std::string> getEnv(std::string_view name) {
  for (char* const* e = environment(); *e; ++e) {
    std::string_view kv = *e;
    if (kv.size() > name.size() && kv[name.size()] == '=' && kv.starts_with(name))
      return std::string(kv.substr(name.size() + 1));
  }
  return std::nullopt;
}

std::string envOr(const char* name, std::string_view fallback) {
  auto v = getEnv(name);
  if (v && !v->empty()) return std::move(*v);
  return std::string(fallback);
}

bool envSet(const char* name) {
  auto v = getEnv(name);
  return v && !v->empty();
}

EnvOverride::EnvOverride(std::vector<std::string> entries) : entries_(std::move(entries)) {
  block_.reserve(entries_.size() + 1);
  for (auto& e : entries_) block_.push_back(e.data());
  block_.push_back(nullptr);
  before_ = gOverride.exchange(block_.data(), std::memory_order_acq_rel);
}

EnvOverride::~EnvOverride() { gOverride.store(before_, std::memory_order_release); }

}  // namespace vorn::sys
