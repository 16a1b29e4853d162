// The REST client as the commands' lookups use it, so that tests can answer
// in its place.
#pragma once

#include <optional>
#include <string_view>

#include "cli/internal/api/client.hpp"
#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

// The REST client as the lookups use it: every read states the shape it
// expects (api::Shape), checked in api before a field is read. api::Client
// fits through apiOf(); tests may implement it directly.
class apiClient {
 public:
  virtual ~apiClient() = default;
  // The decoded reply (nullopt for an empty one where the shape allows it) or
  // the client's error.
  virtual sys::Result<std::optional<json>> Get(std::string_view path, const api::Query& query,
                                               const api::Shape& shape) const = 0;
  virtual sys::Result<std::optional<json>> Post(std::string_view path, const std::optional<json>& body,
                                                const api::Shape& shape) const = 0;
};

// apiClient over an api::Client (which must outlive it).
class ClientRef final : public apiClient {
 public:
  explicit ClientRef(const api::Client& c) : c_(c) {}
  sys::Result<std::optional<json>> Get(std::string_view path, const api::Query& query,
                                       const api::Shape& shape) const override {
    return c_.Get(path, query, shape);
  }
  sys::Result<std::optional<json>> Post(std::string_view path, const std::optional<json>& body,
                                        const api::Shape& shape) const override {
    return c_.Post(path, body, shape);
  }

 private:
  const api::Client& c_;
};
inline ClientRef apiOf(const api::Client& c) { return ClientRef(c); }

}  // namespace vorn::cmd
