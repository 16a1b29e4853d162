// How long each of the agent's own methods may take, in one table that the
// agent (its limits) and the desktop app (its waits) both read, so that every
// answer arrives while its caller still waits for it.
//
//   constexpr auto deploy = limits::wholeCall("appliance.deploy");   // 29 min
//   if (const limits::Call* c = limits::find(method)) ...
#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace vorn::limits {

using namespace std::chrono_literals;

// How the agent bounds a method of its own.
enum class Bound {
  AtHand,  // answered at once: no tool, no network
  Whole,   // the whole call ends within `agent` (every tool and request of it shares that deadline)
  Steps,   // each step has a bound of its own; together they take at most `agent`
  Open,    // not cut short (waiting for an appliance's uploads, a resize): the caller's own wait stands
};

struct Call {
  std::string_view method;
  Bound bound = Bound::AtHand;
  std::chrono::seconds agent{0};
  // Its steps end with requests to the service, each within the service's
  // own limit (a setting of the caller's), on top of `agent`.
  bool plusService = false;
};

// What the desktop app waits beyond the agent's own bound: the answer's way
// back, with room to spare.
inline constexpr std::chrono::seconds kMargin = 10s;

// One tool run of at most 15 s, and the 3 s a stopped tool may still take.
inline constexpr std::chrono::seconds kOneTool = 15s + 3s;

// An appliance's time to hand its last writes to the vault as it stops (the
// engine's grace before it ends the container), and how long a caller waits
// for appliance.remove: that time, the removal and the answer's way back.
inline constexpr std::chrono::seconds kApplianceStopGrace = 1h;
inline constexpr std::chrono::seconds kApplianceRemoveWait = kApplianceStopGrace + 5min;

inline constexpr std::array kCalls = {
    Call{"agent.version", Bound::AtHand},
    Call{"methods.list", Bound::AtHand},
    Call{"auth.status", Bound::AtHand},
    Call{"events.subscribe", Bound::AtHand},
    // The service's answer and the keychain's two calls, inside the app's 60 s.
    Call{"auth.enroll", Bound::Whole, 50s},
    // The keychain's delete, and the service's revocations.
    Call{"auth.signout", Bound::Steps, kOneTool, true},
    Call{"preflight.run", Bound::Whole, 55s},
    Call{"vm.status", Bound::Whole, 25s},
    Call{"vm.prepare", Bound::Whole, 59min},
    Call{"vm.start", Bound::Whole, 570s},
    Call{"vm.stop", Bound::Open},
    Call{"engine.stop_safely", Bound::Open},
    Call{"appliance.deploy", Bound::Whole, 29min},
    Call{"appliance.stop", Bound::Open},
    Call{"appliance.remove", Bound::Open},
    Call{"appliance.restart", Bound::Open},
    Call{"appliance.list", Bound::Steps, kOneTool},
    Call{"appliance.logs", Bound::Steps, kOneTool},
    // The container list, then the service's volume list.
    Call{"appliance.orphans", Bound::Steps, kOneTool, true},
    Call{"mount.attach", Bound::Whole, 270s},
    Call{"mount.detach", Bound::Whole, 270s},
    Call{"mount.state", Bound::Whole, 8s},
    Call{"volumes.resize", Bound::Open},
    Call{"volumes.remove", Bound::Open},
    Call{"volumes.iscsi.local", Bound::Whole, 55s},
    Call{"views.open", Bound::Whole, 570s},
    Call{"views.close", Bound::Whole, 570s},
};

namespace detail {
// The row of `method`, or kCalls.size(): by index and character by character,
// as the sanitizers' checks of pointers and library compares are not allowed
// in constant expressions.
constexpr std::size_t rowOf(std::string_view method) {
  std::size_t i = 0;
  for (; i < kCalls.size(); ++i) {
    const std::string_view name = kCalls[i].method;
    bool same = name.size() == method.size();
    for (std::size_t j = 0; same && j < name.size(); ++j) same = name[j] == method[j];
    if (same) break;
  }
  return i;
}
}  // namespace detail

// The method's row, or nullptr for a method the agent forwards to the service.
constexpr const Call* find(std::string_view method) {
  const std::size_t i = detail::rowOf(method);
  return i < kCalls.size() ? kCalls.data() + i : nullptr;
}

// The limit of a method the agent bounds as a whole; a compile error for any
// other where it is asked in a constant expression.
consteval std::chrono::seconds wholeCall(std::string_view method) {
  const std::size_t i = detail::rowOf(method);
  if (i >= kCalls.size() || kCalls[i].bound != Bound::Whole) throw "not a method the agent bounds as a whole";
  return kCalls[i].agent;
}

}  // namespace vorn::limits
