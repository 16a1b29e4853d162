// What sees every answer of the service: the command-line client withholds
// the credentials in them from its output (output/credentials.hpp).
#pragma once

#include <nlohmann/json.hpp>

namespace vorn::api {

// Receives every answer of the service that is JSON, from every client of
// the process, before the caller sees it. Set once, before any request;
// nullptr stops it.
void ObserveAnswers(void (*observer)(const nlohmann::json&));

}  // namespace vorn::api
