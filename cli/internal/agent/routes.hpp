// The forwarding table: each method becomes exactly one REST call.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace vorn::agent {

struct Route {
  std::string_view name;                 // the RPC method
  std::string_view verb;                 // GET, POST, PUT or DELETE
  std::string_view path;                 // REST path with {placeholders}
  std::vector<std::string_view> params;  // the placeholders, in path order
  bool admin = false;                    // operator accounts only
};

// The 97 rows, in table order.
std::span<const Route> routes();

// The first row named `name`, or nullptr.
const Route* findRoute(std::string_view name);

}  // namespace vorn::agent
