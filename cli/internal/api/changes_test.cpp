/*
 * Tests the rule that an answer to a change fails only when it says no, from two sides: a sweep
 * driven by the request table itself, and hand-written answers with the exact error text they must
 * give. The sweep turns a row's pattern into a real path, looks up a body and a smallest good
 * answer for it, and then spoils that answer for one declared check at a time. Further tests cover
 * which rows must name the object in their path, when a newer name may settle a refusal, and how a
 * path finds its row. The tests share nothing but constant tables, so they can run in any order. A
 * new changing row needs an entry in the least answers, and one in the exception list if its
 * answer cannot name the path's object.
 */
#include "cli/internal/api/changes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorn::api {
namespace {

using json = nlohmann::json;

// The path of a row with its placeholders filled: ids 7, a view "v1", a
// hub address.
std::string concrete(std::string_view pattern) {
  std::string out(pattern);
  // The two placeholders that are not ids go first: the loop after this one turns whatever
  // placeholder is left into "7", and a view or hub address would become an id too. Neither
  // replacement text contains its placeholder, so searching again from the start ends.
  for (auto [from, to] : {std::pair{"{name}", "v1"}, std::pair{"{address}", "hub-n.example.net"}})
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from)) out.replace(at, std::string(from).size(), to);
  // The count runs from "{" through "}", both included, so the whole placeholder goes whatever its
  // name. For example "/v1/volumes/{volume_id}/views/{name}/release" has become
  // ".../{volume_id}/views/v1/release" by now and leaves here as "/v1/volumes/7/views/v1/release".
  // The 7 matters elsewhere: the least answers that carry the id of the path's object use 7, and
  // the sweep's wrong id is 1007.
  for (auto at = out.find('{'); at != std::string::npos; at = out.find('{')) out.replace(at, out.find('}', at) - at + 1, "7");
  return out;
}

// What each change sends, and the least answer its command's success step
// reads (only the members the line or the next step is built from). A row
// added to the table gets its case here, or the sweep fails naming it.
struct Least {
  // Null stands for a request sent without a body, which bodyOf turns into nullopt; json::object()
  // is a body that is sent and empty. The values also feed the sweep's echo cases, which look up
  // here what was asked.
  json body;
  // Must pass as it stands, both with the caller's name "docs" and without any name, and it is the
  // base the sweep spoils. Where it names the path's volume by text it therefore has to say
  // "docs".
  json answer;
};
// Keys are the method, one space and the pattern exactly as the table spells them, because the
// sweep builds the same text to look them up. An entry whose key matches no changing row is caught
// by the count at the end of the sweep. Several answers are loose on purpose of the rule: "3" for
// a count, "false" for a flag, a size still at its old value, or an undeclared false such as
// "wiped" must not fail a change.
const std::map<std::string, Least>& leastAnswers() {
  // Built once, on the first call, and then shared, so the iterators and references the sweep
  // takes from separate calls belong to the same map and can be compared with each other.
  static const std::map<std::string, Least> m = {
      {"POST /v1/auth/enroll", {{{"code", "vorn-abcdefgh"}}, {{"cli", {{"token", "vt_x"}, {"email", "a@b.c"}}}}}},
      {"POST /v1/auth/enroll-codes", {{{"label", "x"}}, {{"code", "vorn-abcdefgh"}, {"link", "vornvale://enroll?code=x"}}}},
      {"POST /v1/auth/tokens", {{{"label", "ci"}}, {{"token", "vt_x"}, {"id", 9}}}},
      {"POST /v1/auth/tokens/prune", {json::object(), {{"removed", "3"}}}},
      {"DELETE /v1/auth/tokens/{token_id}", {nullptr, {{"revoked", true}}}},
      {"DELETE /v1/auth/tokens/{token_id}/record", {nullptr, {{"removed", true}}}},
      {"POST /v1/account/close", {{{"mode", "preserve"}}, {{"closed", true}, {"mode", "preserve"}}}},
      {"POST /v1/account/reclaim", {{{"recovery_key", "K"}}, {{"bucket", "b"}, {"email", "a@b.c"}, {"volumes", json::array()}}}},
      {"POST /v1/stores", {{{"name", "s3"}}, {{"name", "s3"}, {"id", 3}, {"state", "ready"}}}},
      {"DELETE /v1/stores/{store_id}", {nullptr, {{"deleted", true}}}},
      {"POST /v1/volumes",
       {{{"name", "backups"}, {"size_bytes", 107374182400}},
        {{"name", "backups"}, {"size_bytes", 107374182400}, {"presentation_type", "nfs"}}}},
      {"POST /v1/volumes/rediscover", {json::object(), {{"added", json::array()}}}},
      {"DELETE /v1/volumes/{volume_id}", {nullptr, {{"deleted", true}, {"error", json::array()}}}},
      {"POST /v1/volumes/{volume_id}/grow",
       {{{"size_bytes", 214748364800}}, {{"output", "resize started"}, {"volume", {{"id", 7}, {"size_bytes", 107374182400}}}}}},
      {"POST /v1/volumes/{volume_id}/shrink",
       {{{"size_bytes", 53687091200}}, {{"output", "resize started"}, {"volume", {{"id", 7}, {"size_bytes", 107374182400}}}}}},
      {"PUT /v1/volumes/{volume_id}/compression",
       {{{"compression", "zstd"}, {"level", 5}}, {{"volume", "docs"}, {"compression", "zstd"}, {"level", "5"}}}},
      {"PUT /v1/volumes/{volume_id}/iscsi", {{{"portal", ""}}, {{"volume", "docs"}, {"portal_is_set", false}}}},
      {"PUT /v1/volumes/{volume_id}/reclaim", {{{"enabled", false}}, {{"volume", "docs"}, {"enabled", "false"}}}},
      {"POST /v1/volumes/{volume_id}/reclaim/now", {json::object(), {{"volume", "docs"}, {"reclaimed_bytes", 4096}}}},
      {"PUT /v1/volumes/{volume_id}/writeback", {{{"profile", "default"}}, {{"volume", "docs"}, {"profile", "files"}}}},
      {"POST /v1/volumes/{volume_id}/history", {{{"policy", "24,7,4,12,0,0"}}, {{"output", "policy set"}}}},
      {"POST /v1/volumes/{volume_id}/snapshots", {{{"label", "x"}}, {{"output", "snapshot taken"}}}},
      {"POST /v1/volumes/{volume_id}/restore",
       {{{"timestamp", "2026-09-20T08:00:00Z"}, {"recovery_name", "r1"}}, {{"volume", "r1"}, {"output", "restoring"}}}},
      {"POST /v1/volumes/{volume_id}/views", {{{"name", "v1"}}, {{"output", "view opening"}}}},
      {"POST /v1/volumes/{volume_id}/views/prune", {json::object(), {{"output", "pruned 0"}}}},
      {"POST /v1/volumes/{volume_id}/views/{name}/release", {json::object(), {{"output", "released"}}}},
      {"POST /v1/volumes/{volume_id}/views/{name}/forget", {json::object(), {{"output", "forgotten"}}}},
      {"POST /v1/volumes/{volume_id}/flush", {json::object(), {{"STARTED", "yes"}}}},
      {"POST /v1/volumes/{volume_id}/appliance/token", {{{"host_os", "linux"}}, {{"run_command", "docker run x"}}}},
      {"POST /v1/volumes/{volume_id}/appliance/disconnect", {json::object(), {{"disconnected", "1"}}}},
      {"POST /v1/volumes/{volume_id}/export", {json::object(), {{"id", 12}, {"state", "preparing"}}}},
      {"DELETE /v1/volumes/{volume_id}/export", {nullptr, {{"removed", true}}}},
      {"POST /v1/volumes/deleted/{volume_id}/restore", {json::object(), {{"id", 7}, {"name", "old"}}}},
      {"DELETE /v1/volumes/deleted/{volume_id}/data", {nullptr, {{"purged", true}}}},
      {"DELETE /v1/volumes/deleted/{volume_id}/data/records-only", {nullptr, {{"purged", true}}}},
      {"POST /v1/recoveries/{recovery_id}/promote", {{{"new_name", "promoted"}}, {{"name", "promoted"}, {"id", 31}}}},
      {"DELETE /v1/recoveries/{recovery_id}", {nullptr, {{"deleted", true}}}},
      {"POST /v1/admin/users/{user_id}/approve", {json::object(), {{"approved", true}}}},
      {"POST /v1/admin/users/{user_id}/reject", {json::object(), {{"rejected", true}}}},
      {"DELETE /v1/admin/users/{user_id}", {{{"confirm_email", "a@b.c"}}, {{"deleted", true}}}},
      {"POST /v1/admin/tokens/prune", {{{"tenant_id", nullptr}}, {{"removed", 2}}}},
      {"POST /v1/admin/tokens/{token_id}/revoke", {json::object(), {{"revoked", true}}}},
      {"DELETE /v1/admin/tokens/{token_id}", {nullptr, {{"removed", true}}}},
      {"POST /v1/admin/exports", {{{"volume", "pics"}, {"tenant", "t-000001"}}, {{"id", 12}, {"state", "preparing"}}}},
      {"POST /v1/admin/exports/setup-hub", {{{"hub", "hub-a"}}, {{"address", "x.example.net"}}}},
      {"POST /v1/admin/exports/{job_id}/ship", {{{"tracking", "1z999aa1"}}, {{"id", "7"}, {"tracking", "1Z999AA1"}}}},
      {"DELETE /v1/admin/exports/{job_id}", {nullptr, {{"removed", true}}}},
      {"POST /v1/admin/hubs", {{{"name", "hub-n"}}, {{"id", 4}, {"name", "hub-n"}}}},
      {"POST /v1/admin/hubs/bootstrap", {{{"address", "hub-n.example.net"}}, {{"name", "hub-n"}}}},
      {"DELETE /v1/admin/hubs/bootstrap/{address}", {nullptr, {{"forgot", true}}}},
      {"DELETE /v1/admin/hubs/{site_id}", {nullptr, {{"removed", true}, {"wiped", false}}}},
      {"POST /v1/admin/hubs/{site_id}/address", {{{"address", "hub-z.example.net"}}, {{"address", "hub-z.example.net"}}}},
      {"POST /v1/admin/hubs/{site_id}/build", {{{"rebuild", false}}, {{"output", "build started"}}}},
      {"POST /v1/admin/hubs/{site_id}/accept-deletions", {nullptr, {{"output", "accepted"}}}},
      {"POST /v1/admin/hubs/{site_id}/demote", {{{"peer", "hub-b"}}, {{"output", "demoting"}}}},
      {"POST /v1/admin/hubs/{site_id}/enable", {nullptr, {{"output", "enabled"}}}},
      {"POST /v1/admin/hubs/{site_id}/onboard-revoke", {nullptr, {{"output", "revoked"}}}},
      {"POST /v1/admin/hubs/{site_id}/poll", {nullptr, {{"output", "polled"}}}},
      {"POST /v1/admin/hubs/{site_id}/promote", {nullptr, {{"output", "promoting"}}}},
      {"POST /v1/admin/hubs/{site_id}/rescan", {nullptr, {{"output", "rescanning"}}}},
  };
  return m;
}

// Keeps "no body" apart from "a body that is null": checkChange takes an optional, and a null json
// wrapped in it would count as a body that was sent. An empty object stays a body.
std::optional<json> bodyOf(const json& b) { return b.is_null() ? std::nullopt : std::optional<json>(b); }

// Every declared change: 204, {} and the least answer are done; an answer
// saying no (an error, "ok" or a declared flag in any word of no) fails, and
// so does one about another object or echoing another value than asked.
TEST(Changes, EveryDeclaredChangeIsDoneUnlessItsAnswerSaysNo) {
  // Counts the changing rows that had an entry, to be compared with the size of the map once the
  // loop is over.
  std::size_t swept = 0;
  for (const Row& row : changeTable()) {
    const std::string key = std::string(row.method) + " " + std::string(row.pattern);
    SCOPED_TRACE(key);
    // A read is tested the other way round: although its method may be POST, it is no change, and
    // even an answer with both "ok": false and an error passes, because such a no is the result
    // that was asked for. It needs no least answer and is left out of the count.
    if (row.kind == Row::Read) {
      EXPECT_FALSE(isChange(row.method, concrete(row.pattern)));
      EXPECT_TRUE(checkChange(row.method, concrete(row.pattern), std::nullopt, json{{"ok", false}, {"error", "x"}}));
      continue;
    }
    auto it = leastAnswers().find(key);
    if (it == leastAnswers().end()) {
      // Records the failure and goes on, so one run lists all the rows that lack an entry instead
      // of stopping at the first. The lookup result must not be used past this point, since it is
      // the end iterator.
      ADD_FAILURE() << key << " has no least answer in this test";
      continue;
    }
    ++swept;
    const std::string path = concrete(row.pattern);
    // Compares addresses, not contents: findChange must return this very element of the table. If
    // another row answered for the path, the checks spoiled below would not be the ones applied,
    // and the failures that followed would mislead, so the test stops here.
    ASSERT_EQ(findChange(row.method, path), &row) << path;
    const auto body = bodyOf(it->second.body);
    // Gives "docs" as the caller's name for the object in the path. Without it a text such as
    // "elsewhere" could not be told from the object's real name and would be accepted, so the
    // spoiled names below depend on it.
    auto check = [&](const std::optional<json>& answer) {
      return checkChange(row.method, path, body, answer, "docs");
    };
    // The three forms of success: no body at all, as with a 204, an empty object, and the least
    // answer. The first two show that a member left out is not a no, whatever checks the row
    // declares.
    for (const auto& done : {std::optional<json>(), std::optional<json>(json::object()), std::optional<json>(it->second.answer)}) {
      auto st = check(done);
      // The streamed message is evaluated only when the expectation fails, so st.error() is not
      // touched on a success, which holds no error.
      EXPECT_TRUE(st) << (done ? done->dump() : "204") << ": " << st.error().text();
    }
    // Without the caller's name, as the agent forwards it.
    EXPECT_TRUE(checkChange(row.method, path, body, it->second.answer));

    // Each pair is a spoiled answer and the words its error must end with; an empty text asks only
    // for the refusal. These first six apply to any changing row, since "ok" and "error" are
    // judged without being declared. They also fix which words are shown: the "detail" beside a
    // false "ok", the message inside an error object or list, and, when there are no words, the
    // member itself.
    std::vector<std::pair<json, std::string>> nos = {
        {{{"ok", false}, {"detail", "the hub is out of space"}}, "it said \"the hub is out of space\""},
        {{{"ok", "no"}}, "it answered \"ok\": \"no\""},
        {{{"error", "the hub is out of space"}}, "it said \"the hub is out of space\""},
        {{{"error", {{"message", "quota"}}}}, "it said \"quota\""},
        {{{"error", json::array({"quota"})}}, "it said \"quota\""},
        {{{"error", true}}, "its answer carries an error"},
    };
    for (const Check& c : row.checks) {
      // A fresh copy for each check, so that what one check spoils does not leak into the next and
      // the refusal comes from the member under test. The other members keep their good values.
      json no = it->second.answer;
      switch (c.kind) {
        case Check::Kind::Flag:
          // Four spellings of no: the boolean, the word as text, a word in another letter case,
          // and zero. Each overwrites the one before, and the error must show the value as it was
          // received, so "No" appears in the text with its quotes and its capital.
          for (const json& word : {json(false), json("false"), json("No"), json(0)}) {
            no[c.key] = word;
            nos.push_back({no, "\"" + c.key + "\" is " + word.dump()});
          }
          break;
        case Check::Kind::Names: {
          // By the path's id, or by the name the caller or the body gives.
          const bool byPath = c.from.starts_with("{");
          // Id members get a number and the others a text, because the rule reads them
          // differently: 1007 is not the path's 7, and "elsewhere" is not "docs" nor a name sent
          // in a least body. A least answer that held the right id next to a checked name would
          // defeat this, since the id settles the identity and the changed name would then pass.
          const bool idKey = c.key == "id" || c.key == "volume_id";
          no[c.key] = idKey ? json(1007) : json("elsewhere");
          nos.push_back({no, ""});
          // A member such as "volume" may also hold a whole record, so it is tried once more in
          // that form. The record is wrong in the part the row can judge: its id when the object
          // comes from the path, its name when it comes from the body, where no id is known. "id",
          // "volume_id" and "name" hold plain values and are left out.
          if (!idKey && c.key != "name") {
            no[c.key] = byPath ? json{{"id", 1007}} : json{{"name", "elsewhere"}};
            nos.push_back({no, ""});
          }
          break;
        }
        case Check::Kind::Echo:
          // An echo can only be wrong if there was something to echo: the body must exist, hold
          // the member, and not ask for the value the row leaves to the service. The writeback
          // entry shows the last case, asking for "default" and getting "files", which is a good
          // answer. Asking body->contains first also matters because the constant body must not be
          // indexed by a missing key.
          if (body && body->contains(c.from) && !(c.skip && (*body)[c.from] == *c.skip)) {
            const json& asked = (*body)[c.from];
            // Picks a value of the same kind that differs from the one asked: true for false, 1
            // for a level of 5, "other" for a text. A least body that itself sent 1 or "other" in
            // an echoed member would make this a correct echo, and the sweep would then report a
            // refusal that did not come.
            no[c.key] = asked.is_boolean() ? json(!asked.get<bool>()) : asked.is_number() ? json(1) : json("other");
            nos.push_back({no, ""});
          }
          break;
        case Check::Kind::Cleared:
          // This is a no only because the least body sends the check's source member empty, as the
          // iscsi entry does with "portal": "". An entry for a row with such a check has to keep
          // it empty, or true would be a fair answer here.
          no[c.key] = true;
          nos.push_back({no, ""});
          break;
      }
    }
    for (const auto& [answer, why] : nos) {
      SCOPED_TRACE(answer.dump());
      auto st = check(answer);
      // Fatal, as is the next one, because the lines after it read the error. Stopping here ends
      // the whole sweep, and the two traces name the row and the spoiled answer that caused it.
      ASSERT_FALSE(st);
      ASSERT_NE(st.error().as<RefusedError>(), nullptr);
      // The message carries the path that was sent, with its ids filled in, not the pattern of the
      // row: "... did not confirm DELETE /v1/volumes/7: ".
      EXPECT_TRUE(st.error().text().starts_with("the service did not confirm " + std::string(row.method) + " " + path + ": "))
          << st.error().text();
      if (!why.empty()) {
        EXPECT_TRUE(st.error().text().ends_with(why)) << st.error().text();
      }
    }
  }
  // Catches the opposite of a missing entry: one left behind after its row was removed, renamed or
  // turned into a read. It would otherwise sit in the map untested.
  EXPECT_EQ(swept, leastAnswers().size()) << "a least answer names no row of the table";
}

// Every change of an object named in its path declares how its answer names
// that object, or is listed here with why its answer names none: the
// object it makes, or its own text.
TEST(Changes, EveryChangeOfAnObjectChecksItsObject) {
  // Entries are spelled like the keys of the least answers. Adding one gives up the check that the
  // answer is about the object in the path, so it belongs here only when the answer names
  // something else or nothing.
  static const std::set<std::string> namesNone = {
      // A restore makes a recovery, a promotion a volume: the answer names what was made.
      "POST /v1/volumes/{volume_id}/restore",
      "POST /v1/recoveries/{recovery_id}/promote",
      // A hub's actions answer with their text; a bootstrap's record by its address.
      "POST /v1/admin/hubs/{site_id}/address",
      "POST /v1/admin/hubs/{site_id}/build",
      "POST /v1/admin/hubs/{site_id}/accept-deletions",
      "POST /v1/admin/hubs/{site_id}/demote",
      "POST /v1/admin/hubs/{site_id}/enable",
      "POST /v1/admin/hubs/{site_id}/onboard-revoke",
      "POST /v1/admin/hubs/{site_id}/poll",
      "POST /v1/admin/hubs/{site_id}/promote",
      "POST /v1/admin/hubs/{site_id}/rescan",
      "DELETE /v1/admin/hubs/bootstrap/{address}",
  };
  for (const Row& row : changeTable()) {
    // Without a placeholder the path names no object, so there is nothing to declare; reads are
    // not judged at all.
    if (row.kind == Row::Read || row.pattern.find('{') == std::string_view::npos) continue;
    const std::string key = std::string(row.method) + " " + std::string(row.pattern);
    bool names = false;
    // Only a check that takes its object from a placeholder counts. One that takes it from the
    // body, such as the new name of a promoted volume, names what the change makes and says
    // nothing of the object acted on.
    for (const Check& c : row.checks) names = names || (c.kind == Check::Kind::Names && c.from.starts_with("{"));
    // The two must differ, so this fails both ways: a row that neither declares its object nor is
    // listed, and a listed row that has since gained such a check and should leave the list.
    EXPECT_NE(names, namesNone.contains(key)) << key;
  }
  // The deleted volume's restore answered with another, live, volume.
  auto st = checkChange("POST", "/v1/volumes/deleted/12/restore", json::object(), json{{"id", 8}, {"name", "vault"}});
  // The path says 12 and the answer 8, so the id alone refuses it; no name was given. The same
  // request answered with id 12 passes below, and its name "old" is not questioned because the id
  // has settled which volume it is.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().as<RefusedError>(), nullptr);
  EXPECT_TRUE(checkChange("POST", "/v1/volumes/deleted/12/restore", json::object(), json{{"id", 12}, {"name", "old"}}));
}

// The rule's edges, request by request.
TEST(Changes, OnlyWhatSaysNoFails) {
  // One request with its answer. In the list below a plain {} for the body means that none was
  // sent, while json::object() would be an empty one.
  struct Case {
    std::string what, method, path;
    std::optional<json> body;
    std::optional<json> answer;
    std::string name;  // the caller's name of the object acted on
    std::string why;   // empty: done
  };
  // Asks for 200 GiB (200 * 1073741824 bytes). The cases that use it tell the target from the
  // present state: a volume record still at 107374182400 bytes, half of that, is fine while the
  // resize runs, but a top-level "size_bytes" of 1 is refused as a wrong echo.
  const json grow = {{"size_bytes", 214748364800}};
  const std::vector<Case> cases = {
      // An error that holds nothing is no error.
      {"error []", "DELETE", "/v1/volumes/7", {}, json{{"deleted", true}, {"error", json::array()}}, "docs", ""},
      {"error 0", "DELETE", "/v1/volumes/7", {}, json{{"error", 0}}, "docs", ""},
      {"error {code: 0}", "DELETE", "/v1/volumes/7", {}, json{{"error", {{"code", 0}}}}, "docs", ""},
      {"error null", "DELETE", "/v1/volumes/7", {}, json{{"error", nullptr}, {"ok", true}}, "docs", ""},
      {"error \"\"", "DELETE", "/v1/volumes/7", {}, json{{"error", ""}, {"ok", "yes"}}, "docs", ""},
      {"error false", "DELETE", "/v1/volumes/7", {}, json{{"error", false}}, "docs", ""},
      {"an error code", "DELETE", "/v1/volumes/7", {}, json{{"error", 5}}, "docs", "it said \"5\""},
      {"an error carrying a token", "DELETE", "/v1/volumes/7", {}, json{{"error", {{"code", 9}, {"token", "vt_1"}}}}, "",
       "it said \"{\\\"code\\\":9}\""},
      {"deleted false with words", "DELETE", "/v1/volumes/5", {},
       json{{"deleted", false}, {"detail", "docs has an export in progress; nothing was deleted"}}, "",
       "\"deleted\" is false; it said \"docs has an export in progress; nothing was deleted\""},
      // The object acted on.
      {"the id as text", "DELETE", "/v1/volumes/7", {}, json{{"id", "7"}, {"name", "docs"}}, "docs", ""},
      {"the volume as an object", "DELETE", "/v1/volumes/7", {}, json{{"volume", {{"id", 7}, {"name", "docs"}}}}, "docs", ""},
      {"another id", "DELETE", "/v1/volumes/7", {}, json{{"id", 8}}, "docs",
       "\"id\" is 8, not the one acted on (\"docs\" (7))"},
      {"another name", "DELETE", "/v1/volumes/7", {}, json{{"name", "vault"}}, "docs",
       "\"name\" is \"vault\", not the one acted on (\"docs\" (7))"},
      // "volume_id" names the volume as "id" does, as a number or its digits,
      // alone or inside the volume's record.
      {"another volume_id", "DELETE", "/v1/volumes/7", {}, json{{"deleted", true}, {"volume_id", 8}}, "docs",
       "\"volume_id\" is 8, not the one acted on (\"docs\" (7))"},
      {"another volume_id as text", "POST", "/v1/volumes/7/snapshots", {}, json{{"volume_id", "8"}}, "docs",
       "\"volume_id\" is \"8\", not the one acted on (\"docs\" (7))"},
      {"another volume_id in its record", "POST", "/v1/volumes/7/grow", grow, json{{"volume", {{"volume_id", 8}}}}, "docs",
       "\"volume\" is {\"volume_id\":8}, not the one acted on (\"docs\" (7))"},
      {"another volume_id of a reclaim", "PUT", "/v1/volumes/7/reclaim", json{{"enabled", true}}, json{{"volume_id", 8}},
       "", "\"volume_id\" is 8, not the one acted on (7)"},
      {"another volume_id of a view's release", "POST", "/v1/volumes/7/views/v1/release", {}, json{{"volume_id", 8}},
       "docs", "\"volume_id\" is 8, not the one acted on (\"docs\" (7))"},
      {"another volume_id of a disconnect", "POST", "/v1/volumes/7/appliance/disconnect", {}, json{{"volume_id", 8}},
       "docs", "\"volume_id\" is 8, not the one acted on (\"docs\" (7))"},
      {"another volume_id of a purge", "DELETE", "/v1/volumes/deleted/7/data", {}, json{{"purged", true}, {"volume_id", 8}},
       "", "\"volume_id\" is 8, not the one acted on (7)"},
      {"its id in its record, another volume_id beside it", "POST", "/v1/volumes/7/grow", grow,
       json{{"volume", {{"id", 7}, {"volume_id", 8}}}}, "docs",
       "\"volume\" is {\"id\":7,\"volume_id\":8}, not the one acted on (\"docs\" (7))"},
      // An id member that reads as no id (a fraction, a blank) names nothing.
      {"a volume_id that is a fraction", "DELETE", "/v1/volumes/7", {}, json{{"deleted", true}, {"volume_id", 9.5}},
       "docs", ""},
      {"a volume_id with a blank", "DELETE", "/v1/volumes/7", {}, json{{"deleted", true}, {"volume_id", " 9"}}, "docs",
       ""},
      {"its volume_id", "DELETE", "/v1/volumes/7", {}, json{{"deleted", true}, {"volume_id", 7}}, "docs", ""},
      {"its volume_id as text", "POST", "/v1/volumes/7/history", {}, json{{"volume_id", "7"}, {"applied", true}}, "docs", ""},
      {"its volume_id in its record under a new name", "POST", "/v1/volumes/7/snapshots", {},
       json{{"volume", {{"volume_id", 7}, {"name", "papers"}}}}, "docs", ""},
      // The id is the identity: the object acted on, renamed.
      {"its id under a new name", "DELETE", "/v1/volumes/7", {}, json{{"id", 7}, {"name", "papers"}, {"deleted", true}},
       "docs", ""},
      {"its id as text under a new name", "DELETE", "/v1/volumes/7", {}, json{{"id", "7"}, {"volume", "papers"}}, "docs",
       ""},
      {"its record under a new name", "POST", "/v1/volumes/7/snapshots", {}, json{{"volume", {{"id", 7}, {"name", "papers"}}}},
       "docs", ""},
      {"its id, and another volume's id", "DELETE", "/v1/volumes/7", {}, json{{"id", 7}, {"volume", 987654321}}, "docs",
       "\"volume\" is 987654321, not the one acted on (\"docs\" (7))"},
      {"another id under its name", "DELETE", "/v1/volumes/7", {}, json{{"id", 8}, {"name", "docs"}}, "docs",
       "\"id\" is 8, not the one acted on (\"docs\" (7))"},
      {"another record under its name", "POST", "/v1/volumes/7/snapshots", {}, json{{"volume", {{"id", 8}, {"name", "docs"}}}},
       "docs", "\"volume\" is {\"id\":8,\"name\":\"docs\"}, not the one acted on (\"docs\" (7))"},
      {"another volume by name", "POST", "/v1/volumes/7/snapshots", {}, json{{"volume", "vault"}}, "docs",
       "\"volume\" is \"vault\", not the one acted on (\"docs\" (7))"},
      {"a name when only the id is known", "POST", "/v1/volumes/7/snapshots", {}, json{{"volume", "vault"}}, "", ""},
      {"another id when only the id is known", "POST", "/v1/volumes/7/snapshots", {}, json{{"volume", 8}}, "",
       "\"volume\" is 8, not the one acted on (7)"},
      // A name made of digits is a name, never an id.
      {"a digits name when only the id is known", "POST", "/v1/volumes/7/history", {}, json{{"volume", "2024"}}, "", ""},
      {"its own digits name", "POST", "/v1/volumes/7/history", {}, json{{"volume", "2024"}, {"applied", true}}, "2024",
       ""},
      {"its own digits name in a record", "DELETE", "/v1/volumes/7", {}, json{{"id", 7}, {"name", "2024"}}, "2024", ""},
      {"another digits name", "POST", "/v1/volumes/7/history", {}, json{{"volume", "2025"}}, "2024",
       "\"volume\" is \"2025\", not the one acted on (\"2024\" (7))"},
      {"the id's digits as another name", "POST", "/v1/volumes/7/history", {}, json{{"volume", "7"}}, "docs",
       "\"volume\" is \"7\", not the one acted on (\"docs\" (7))"},
      {"a token id as text", "DELETE", "/v1/auth/tokens/41", {}, json{{"id", "41"}, {"revoked", 41}}, "", ""},
      {"another token", "DELETE", "/v1/auth/tokens/41", {}, json{{"id", 42}}, "", "\"id\" is 42, not the one acted on (41)"},
      // What a change makes is no other object; nor is the present state.
      {"a restore's new volume", "POST", "/v1/volumes/7/restore", json{{"recovery_name", "r1"}},
       json{{"volume", "r1"}, {"output", "restoring"}}, "docs", ""},
      {"a promotion's new volume", "POST", "/v1/recoveries/3/promote", json{{"new_name", "p"}},
       json{{"name", "p"}, {"id", 31}}, "", ""},
      {"the present size while the resize runs", "POST", "/v1/volumes/7/grow", grow,
       json{{"output", "resize started"}, {"volume", {{"id", 7}, {"size_bytes", 107374182400}}}}, "docs", ""},
      {"the target size as text", "POST", "/v1/volumes/7/grow", grow, json{{"size_bytes", "214748364800"}}, "docs", ""},
      {"another target size", "POST", "/v1/volumes/7/grow", grow, json{{"size_bytes", 1}}, "docs",
       "\"size_bytes\" is 1, not 214748364800"},
      // Echoes.
      {"a tracking number in another case", "POST", "/v1/admin/exports/12/ship", json{{"tracking", "1z999aa1"}},
       json{{"id", 12}, {"tracking", "1Z999AA1"}, {"state", "shipped"}}, "", ""},
      {"another tracking number", "POST", "/v1/admin/exports/12/ship", json{{"tracking", "1z999aa1"}},
       json{{"tracking", "1Z999AA2"}}, "", "\"tracking\" is \"1Z999AA2\", not \"1z999aa1\""},
      {"a job by its id as text", "POST", "/v1/admin/exports/12/ship", json{{"tracking", "x"}}, json{{"id", "12"}}, "", ""},
      {"an algorithm in the service's spelling", "PUT", "/v1/volumes/7/compression", json{{"compression", "ZSTD"}},
       json{{"volume", "docs"}, {"compression", "zstd"}}, "docs", ""},
      {"another algorithm", "PUT", "/v1/volumes/7/compression", json{{"compression", "zstd"}},
       json{{"compression", "deflate"}}, "docs", "\"compression\" is \"deflate\", not \"zstd\""},
      {"a level as a number of another kind", "PUT", "/v1/volumes/7/compression",
       json{{"compression", "zstd"}, {"level", 5}}, json{{"level", 5.0}}, "docs", ""},
      {"another level", "PUT", "/v1/volumes/7/compression", json{{"compression", "zstd"}, {"level", 5}},
       json{{"level", "6"}}, "docs", "\"level\" is \"6\", not 5"},
      {"level 0 left to the service", "PUT", "/v1/volumes/7/compression", json{{"compression", "zstd"}, {"level", 0}},
       json{{"compression", "zstd"}, {"level", 3}}, "docs", ""},
      {"a host name in lower case", "PUT", "/v1/volumes/7/iscsi", json{{"portal", "NAS.lan"}},
       json{{"volume", "docs"}, {"portal", "nas.lan"}}, "docs", ""},
      {"a portal without the spaces typed", "PUT", "/v1/volumes/7/iscsi", json{{"portal", " nas.lan "}},
       json{{"portal", "nas.lan"}}, "docs", ""},
      {"IPv6 in lower case", "PUT", "/v1/volumes/7/iscsi", json{{"portal", "FE80::1A2B"}}, json{{"portal", "fe80::1a2b"}},
       "docs", ""},
      // The portal as the card shows it (address and port), kept as its host
      // with the port apart: the same host and port.
      {"a portal kept without its port", "PUT", "/v1/volumes/7/iscsi", json{{"portal", "10.0.0.9:3260"}},
       json{{"volume", "docs"}, {"portal", "10.0.0.9"}, {"port", 3260}, {"portal_is_set", true}}, "docs", ""},
      {"a portal kept without its port, none said", "PUT", "/v1/volumes/7/iscsi", json{{"portal", "10.0.0.9:3260"}},
       json{{"portal", "10.0.0.9"}}, "docs", ""},
      {"a portal kept on another port", "PUT", "/v1/volumes/7/iscsi", json{{"portal", "10.0.0.9:3260"}},
       json{{"portal", "10.0.0.9"}, {"port", 3261}}, "docs", "\"portal\" is \"10.0.0.9\", not \"10.0.0.9:3260\""},
      {"another portal", "PUT", "/v1/volumes/7/iscsi", json{{"portal", "192.168.1.20"}}, json{{"portal", "192.168.1.99"}},
       "docs", "\"portal\" is \"192.168.1.99\", not \"192.168.1.20\""},
      {"a profile in the service's spelling", "PUT", "/v1/volumes/7/writeback", json{{"profile", "Database"}},
       json{{"volume", "docs"}, {"profile", "database"}}, "docs", ""},
      {"the default profile in capitals", "PUT", "/v1/volumes/7/writeback", json{{"profile", "DEFAULT"}},
       json{{"profile", "files"}, {"default", true}}, "docs", ""},
      {"a hub address in lower case", "POST", "/v1/admin/hubs/bootstrap", json{{"address", "Hub-A.Example.com"}},
       json{{"address", "hub-a.example.com"}, {"name", "hub-a"}}, "", ""},
      // Names compare exactly: "DOCS" is another volume than "docs", and a
      // name of digits is the text typed, never a number.
      {"a hub name in lower case", "POST", "/v1/admin/hubs", json{{"name", "Hub-E"}}, json{{"id", 5}, {"name", "hub-e"}},
       "", "\"name\" is \"hub-e\", not \"Hub-E\""},
      {"a volume name in lower case", "POST", "/v1/volumes", json{{"name", "DOCS"}}, json{{"id", 7}, {"name", "docs"}}, "",
       "\"name\" is \"docs\", not \"DOCS\""},
      {"a volume name with its zeros dropped", "POST", "/v1/volumes", json{{"name", "007"}}, json{{"name", 7}}, "",
       "\"name\" is 7, not \"007\""},
      {"a volume name as an exponent's number", "POST", "/v1/volumes", json{{"name", "1e3"}}, json{{"name", 1000}}, "",
       "\"name\" is 1000, not \"1e3\""},
      {"a volume name as a fraction", "POST", "/v1/volumes", json{{"name", "10"}}, json{{"name", 10.0}}, "",
       "\"name\" is 10.0, not \"10\""},
      {"a volume name of digits as a number", "POST", "/v1/volumes", json{{"name", "10"}}, json{{"name", 10}}, "", ""},
      {"a volume name as typed", "POST", "/v1/volumes", json{{"name", "DOCS"}}, json{{"name", "DOCS"}}, "", ""},
      {"a promoted volume in lower case", "POST", "/v1/recoveries/3/promote", json{{"new_name", "Keep"}},
       json{{"name", "keep"}}, "", "\"name\" is \"keep\", not \"Keep\""},
      {"a store in lower case", "POST", "/v1/stores", json{{"name", "Backups"}}, json{{"name", "backups"}}, "",
       "\"name\" is \"backups\", not \"Backups\""},
      {"a mode in capitals", "POST", "/v1/account/close", json{{"mode", "PRESERVE"}}, json{{"mode", "preserve"}}, "", ""},
      {"a hub's new address in lower case", "POST", "/v1/admin/hubs/4/address", json{{"address", "NAS-B.lan"}},
       json{{"address", "nas-b.lan"}}, "", ""},
      {"another hub address", "POST", "/v1/admin/hubs/4/address", json{{"address", "nas-b.lan"}},
       json{{"address", "nas-c.lan"}}, "", "\"address\" is \"nas-c.lan\", not \"nas-b.lan\""},
      // A member the service only lists for display decides nothing.
      {"a flush that did not start", "POST", "/v1/volumes/7/flush", {},
       json{{"STARTED", false}, {"REASON", "nothing buffered: every write is on the hub"}}, "docs", ""},
      {"reclaim echoed as a word", "PUT", "/v1/volumes/7/reclaim", json{{"enabled", true}}, json{{"enabled", "true"}},
       "docs", ""},
      {"reclaim the other way", "PUT", "/v1/volumes/7/reclaim", json{{"enabled", true}},
       json{{"volume", "docs"}, {"enabled", false}}, "docs", "\"enabled\" is false, not true"},
      {"the default profile names its own", "PUT", "/v1/volumes/7/writeback", json{{"profile", "default"}},
       json{{"volume", "docs"}, {"profile", "files"}}, "docs", ""},
      {"another profile", "PUT", "/v1/volumes/7/writeback", json{{"profile", "database"}},
       json{{"profile", "files"}}, "docs", "\"profile\" is \"files\", not \"database\""},
      {"a cleared portal still set", "PUT", "/v1/volumes/7/iscsi", json{{"portal", ""}}, json{{"portal_is_set", true}},
       "docs", "\"portal_is_set\" is true after \"portal\" was cleared"},
      {"an export ordered of the volume by id", "POST", "/v1/admin/exports", json{{"volume", "pics"}},
       json{{"id", 12}, {"volume", 44}}, "", ""},
      {"an export ordered of another volume", "POST", "/v1/admin/exports", json{{"volume", "pics"}},
       json{{"volume", "cats"}}, "", "\"volume\" is \"cats\", not the one acted on (\"pics\")"},
      {"an export ordered of another volume's record", "POST", "/v1/admin/exports", json{{"volume", "pics"}},
       json{{"volume", {{"id", 44}, {"name", "cats"}}}}, "",
       "\"volume\" is {\"id\":44,\"name\":\"cats\"}, not the one acted on (\"pics\")"},
      // The service's words never show what its answer withholds.
      {"a refusal quoting the answer's password", "DELETE", "/v1/volumes/7", {},
       json{{"deleted", false}, {"error", "refused: the store's credentials password=Tr0ub4dor&3 are rotating"},
            {"password", "Tr0ub4dor&3"}},
       "docs", "it said \"refused: the store's credentials password=(hidden) are rotating\""},
      // A credential's value inside a record is never taken for a message;
      // a field's message is shown as one text or as a list, by one rule.
      {"a refusal with words under a credential's name", "DELETE", "/v1/volumes/7", {},
       json{{"ok", false}, {"error", {{"share", {{"token", "correct horse battery staple"}}}}}}, "docs",
       "it said \"{\\\"share\\\":{}}\""},
      {"a refusal with a field's message", "DELETE", "/v1/volumes/7", {},
       json{{"ok", false}, {"error", {{"password", "must be 12 characters or more"}}}}, "docs",
       "it said \"{\\\"password\\\":\\\"must be 12 characters or more\\\"}\""},
      {"a refusal with a field's messages", "DELETE", "/v1/volumes/7", {},
       json{{"ok", false}, {"error", {{"password", {"must be 12 characters or more"}}}}}, "docs",
       "it said \"{\\\"password\\\":[\\\"must be 12 characters or more\\\"]}\""},
      {"a refusal with a credential assignment in its words", "DELETE", "/v1/volumes/7", {},
       json{{"ok", false}, {"detail", "refused: api_key=sk_live_4f3e2d1c is revoked"}}, "docs",
       "it said \"refused: api_key=(hidden) is revoked\""},
      {"a refusal with a field's secret", "DELETE", "/v1/volumes/7", {}, json{{"ok", false}, {"error", {{"token", "vt_9"}}}},
       "docs", "its answer carries an error"},
      // A request no row names is judged by "error" and "ok" alone.
      {"an unknown change saying no", "POST", "/v1/elsewhere", {}, json{{"ok", false}}, "", "it answered \"ok\": false"},
      {"an unknown change", "POST", "/v1/elsewhere", {}, json{{"id", 1}}, "", ""},
      // Reads are not judged.
      {"a probe's no", "POST", "/v1/stores/probe", {}, json{{"ok", false}, {"error", "unreachable"}}, "", ""},
      {"a read", "GET", "/v1/volumes/7", {}, json{{"ok", false}, {"error", "x"}}, "", ""},
      // Anything but an object says nothing.
      {"a list", "DELETE", "/v1/volumes/7", {}, json::array({json{{"ok", false}}}), "", ""},
      {"a string", "DELETE", "/v1/volumes/7", {}, json("no"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The status is passed explicitly so that the refusal can be checked for carrying it on.
    auto st = checkChange(c.method, c.path, c.body, c.answer, c.name, 200);
    if (c.why.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      // A change that is done holds no error, so nothing below applies to it.
      continue;
    }
    ASSERT_FALSE(st);
    // Compares the whole text, where the sweep looks at its start and end. This pins down the
    // order and quoting of the parts, and that a secret is hidden in what the user reads;
    // rewording a message in the checker means changing these cases too.
    EXPECT_EQ(st.error().text(), "the service did not confirm " + c.method + " " + c.path + ": " + c.why);
    // Points into the error held by st, so it is good only as long as st lives.
    const auto* cause = st.error().as<RefusedError>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->Status, 200);
    // The same error must also be found by its base type: callers that go on after a failed
    // request but stop at an answer of the wrong shape look for ShapeError, and would carry on
    // after a refused change if this failed.
    EXPECT_NE(st.error().as<ShapeError>(), nullptr);
  }
}

// A refusal that a newer name of the object may settle says so; the rows
// that judge by that name say so too.
TEST(Changes, ByName) {
  // Whether the refusal says a newer name may settle it; nullopt when the
  // change is not refused. (The flag is read while the error still lives.)
  auto byName = [](const json& answer) -> std::optional<bool> {
    auto st = checkChange("POST", "/v1/volumes/7/snapshots", std::nullopt, answer, "docs");
    // Not refused, and refused for some other cause, both give nullopt, which equals neither
    // expected value below. Such an answer therefore fails the test instead of passing for
    // "false".
    if (st) return std::nullopt;
    const RefusedError* r = st.error().as<RefusedError>();
    if (!r) return std::nullopt;
    return r->ByName;
  };
  // "papers" differs from "docs" by text alone, so the volume may simply have been renamed and
  // asking for its name again could settle it.
  EXPECT_EQ(byName(json{{"volume", "papers"}}), std::optional<bool>(true));
  // A number is an id, and 8 is not 7 under any name. The next case shows that the id also wins
  // inside a record whose name is the right one, and the last that a plain no has nothing to do
  // with names.
  EXPECT_EQ(byName(json{{"volume", 8}}), std::optional<bool>(false));
  EXPECT_EQ(byName(json{{"volume", {{"id", 8}, {"name", "docs"}}}}), std::optional<bool>(false));
  EXPECT_EQ(byName(json{{"ok", false}}), std::optional<bool>(false));

  // Takes the pattern itself as the path, so a caller can ask before it has filled in an id; the
  // next line asks with a real one.
  EXPECT_TRUE(judgesByName("DELETE", "/v1/volumes/{volume_id}"));
  EXPECT_TRUE(judgesByName("PUT", "/v1/volumes/7/compression"));
  // The name meant is that of the first placeholder, here the volume, and not that of the view
  // further along the path.
  EXPECT_TRUE(judgesByName("POST", "/v1/volumes/{volume_id}/views/{name}/release"));
  // False because the answer names the recovery that is made, not the volume in the path. The next
  // ones are false for other reasons: a path without a placeholder, a GET, and an export order,
  // whose volume is compared with the name in the body.
  EXPECT_FALSE(judgesByName("POST", "/v1/volumes/{volume_id}/restore"));
  EXPECT_FALSE(judgesByName("POST", "/v1/volumes"));
  EXPECT_FALSE(judgesByName("GET", "/v1/volumes/{volume_id}/status"));
  EXPECT_FALSE(judgesByName("POST", "/v1/admin/exports"));
}

TEST(Changes, RowsAreFoundByTheirMostLiteralPattern) {
  EXPECT_EQ(findChange("POST", "/v1/volumes/rediscover")->pattern, "/v1/volumes/rediscover");
  EXPECT_EQ(findChange("DELETE", "/v1/admin/hubs/bootstrap/hub.example.net")->pattern,
            "/v1/admin/hubs/bootstrap/{address}");
  // A placeholder stands for exactly one segment, so the longer path cannot be taken for the row
  // that ends in "/data". Both delete data under the same volume and differ in that last segment
  // alone.
  EXPECT_EQ(findChange("DELETE", "/v1/volumes/deleted/5/data/records-only")->pattern,
            "/v1/volumes/deleted/{volume_id}/data/records-only");
  // The path is matched as it was sent: "my%20view" is one segment and fills {name} without being
  // unescaped first.
  EXPECT_EQ(findChange("POST", "/v1/volumes/7/views/my%20view/release")->pattern,
            "/v1/volumes/{volume_id}/views/{name}/release");
  // A slash at the end makes no difference; both spellings must give the same row of the table.
  EXPECT_EQ(findChange("POST", "/v1/volumes"), findChange("POST", "/v1/volumes/"));
  EXPECT_EQ(findChange("POST", "/v1/nothing/here"), nullptr);
  // An undeclared read has no row, so nullptr does not mean that a request is unknown or wrong;
  // isChange then goes by the method.
  EXPECT_EQ(findChange("GET", "/v1/volumes/7"), nullptr);
  // A view's name comes back unescaped.
  EXPECT_TRUE(checkChange("POST", "/v1/volumes/7/views/my%20view/release", std::nullopt, json{{"volume", 7}}));
  // Every pattern is found as itself.
  std::set<std::string> seen;
  for (const Row& row : changeTable()) {
    // insert reports false in .second for a key already present, so two rows with the same method
    // and pattern fail here. The second of them could not be told from the first by any request.
    EXPECT_TRUE(seen.insert(std::string(row.method) + " " + std::string(row.pattern)).second) << row.pattern;
    // Compares addresses again, and covers the reads as well, which the sweep of least answers
    // skips before it looks up a row. A pattern shadowed by another one would show here as the
    // wrong element.
    EXPECT_EQ(findChange(row.method, concrete(row.pattern)), &row) << row.pattern;
  }
}

}  // namespace
}  // namespace vorn::api
