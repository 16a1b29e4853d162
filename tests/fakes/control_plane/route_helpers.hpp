// What the built-in routes of several resources share: the caller's records,
// live volumes and their names, new API tokens and the service's moments.
// Defined with the fake itself (fake_control_plane.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "tests/fakes/control_plane/fake_control_plane.hpp"

namespace vorn::fakes {

// A moment as the service writes it: "2026-09-20T08:00:00Z".
std::string isoTime(std::chrono::system_clock::time_point t);

// The records of the caller's tenant, as a JSON array.
json recordsOf(const std::map<std::int64_t, json>& m, const FakeControlPlane::Call& c);

// The caller's live volume with that id, or nullptr.
json* liveVolume(FakeControlPlane::Call& c, std::int64_t id);

// Whether one of the caller's live volumes is called `name`.
bool nameTaken(const FakeControlPlane::Call& c, const std::string& name);

// A new API token of user u, kept in s: its label and the days until it
// expires (0: never).
FakeControlPlane::Token newToken(FakeControlPlane::State& s, const FakeControlPlane::User& u,
                                 const std::string& label, int days);

}  // namespace vorn::fakes
