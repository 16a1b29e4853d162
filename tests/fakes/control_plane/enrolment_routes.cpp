/*
 * A signed-in user mints an enrolment code here, and a caller without a token later trades it for
 * API tokens. The codes sit in the shared state as records keyed by the code itself, and each
 * record carries the id of the user it was minted for. Redemption looks the record up, erases it,
 * and only then makes tokens for that user, so a second attempt finds nothing.
 */
#include "tests/fakes/control_plane/enrolment_routes.hpp"

#include <time.h>

#include <chrono>
#include <random>
#include <string>

#include "tests/fakes/control_plane/route_helpers.hpp"

namespace vorn::fakes {

namespace {

// Letters and digits that cannot be mistaken for one another.
constexpr char kAlphabet[] = "ABCDEFGHJKMNPQRSTVWXYZ23456789";

std::string newCode() {
  static std::mt19937 rng{std::random_device{}()};
  // sizeof counts the terminating NUL and the distribution includes both ends: 30 characters give
  // a sizeof of 31 and a last index of 29.
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string code = "vorn";
  for (int group = 0; group < 3; ++group) {
    code += '-';
    for (int i = 0; i < 4; ++i) code += kAlphabet[pick(rng)];
  }
  return code;
}

std::string isoIn(std::chrono::seconds d) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + d);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Form encoding of a query value (enough for a base URL).
std::string queryEscape(const std::string& s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned, because a negative char shifted right would index before the
  // start of hex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // A colon, 0x3A, becomes %3A: the high four bits pick the first digit, the low four the
      // second.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

void addEnrolmentRoutes(FakeControlPlane& fake) {
  fake.route("POST", "/v1/auth/enroll-codes", [&fake](FakeControlPlane::Call& c) {
    // url() takes no lock, so it can be called here although the dispatcher already holds the
    // control plane's mutex.
    const std::string base = fake.url();
    json body = c.body();
    std::string code = newCode();
    while (c.state.enrolCodes.contains(code)) code = newCode();
    json rec = {{"code", code},
                {"link", "vornvale://enroll?code=" + code + "&api=" + queryEscape(base)},
                {"expires_at", isoIn(std::chrono::hours(24))},
                {"label", body.contains("label") && body["label"].is_string() ? body["label"] : json("")},
                {"user_id", c.user->id}};
    c.state.enrolCodes[code] = rec;
    return FakeControlPlane::Reply::ok({{"code", code}, {"link", rec["link"]}, {"expires_at", rec["expires_at"]}});
  });
  fake.route("POST", "/v1/auth/enroll", [](FakeControlPlane::Call& c) {
    using Reply = FakeControlPlane::Reply;
    auto b = c.body();
    auto it = c.state.enrolCodes.find(b.value("code", ""));
    if (it == c.state.enrolCodes.end()) return Reply::error(404, "unknown or used enrolment code");
    const FakeControlPlane::User* u = c.state.userById(it->second.value("user_id", std::int64_t{0}));
    // The user id is read before this erase, which invalidates the iterator. The code is spent
    // even if its user no longer exists.
    c.state.enrolCodes.erase(it);
    if (!u) return Reply::error(404, "unknown or used enrolment code");
    json out = {{"email", u->email}, {"is_admin", u->isOperator}, {"tenant_name", u->tenant}};
    auto kinds = b.contains("kinds") && b["kinds"].is_array() ? b["kinds"] : json::array();
    // Entries that are not strings are skipped. A kind named twice mints two tokens, and the
    // answer keeps the second.
    for (const auto& k : kinds) {
      if (!k.is_string()) continue;
      auto kind = k.get<std::string>();
      auto t = newToken(c.state, *u, kind + ":" + b.value("hostname", ""), 90);
      out[kind] = {{"token", t.secret}, {"id", t.id}, {"expires_at", t.row["expires_at"]},
                   {"email", u->email}, {"is_admin", u->isOperator}, {"tenant_name", u->tenant}};
    }
    return Reply::ok(out);
  }, FakeControlPlane::Access::Public);
}

}  // namespace vorn::fakes
