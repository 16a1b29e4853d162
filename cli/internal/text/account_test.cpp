// The account's operator flag: its one reader, and every place that reads it.
#include "cli/internal/text/account.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

using nlohmann::json;

TEST(AdminFlag, IsTheBooleanIsAdminOnly) {
  const std::optional<bool> yes = true, no = false, unknown = std::nullopt;
  const std::vector<std::pair<json, std::optional<bool>>> cases = {
      {json{{"is_admin", true}}, yes},     {json{{"is_admin", false}}, no},     {json{{"is_admin", "true"}}, unknown},
      {json{{"is_admin", 1}}, unknown},    {json{{"is_admin", nullptr}}, unknown}, {json{{"admin", true}}, unknown},
      {json::object(), unknown},           {json::array({true}), unknown},        {json(true), unknown},
  };
  for (const auto& [record, want] : cases) EXPECT_EQ(adminFlag(record), want) << record.dump();
}

// Every place that reads is_admin does so through adminFlag: the member's
// name appears in the sources (comments aside) only where the flag is
// written or shown as the reply holds it.
TEST(AdminFlag, IsAdminIsReadOnlyThroughAdminFlag) {
  namespace fs = std::filesystem;
  const fs::path root = VORN_SOURCE_DIR;
  const std::map<std::string, int> named = {
      {"cli/internal/text/account.cpp", 1},      // the reader
      {"cli/internal/agent/session.cpp", 2},     // the status and the enrolment's answer
      {"cli/internal/agent/tokenstore.cpp", 1},  // the saved token written
      {"cli/internal/cmd/auth/whoami.cpp", 1},   // shown as the reply holds it
  };
  const std::vector<std::string> readers = {
      "cli/internal/agent/session.cpp",   "cli/internal/agent/tokenstore.cpp", "cli/internal/cmd/auth/common.cpp",
      "cli/internal/cmd/auth/enroll.cpp", "desktop/macos/volumes/Console.cpp",  "desktop/macos/ShellSections.cpp",
  };
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::map<std::string, int> found;
  for (const char* dir : {"cli", "desktop"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || name.ends_with("_test.cpp") ||
          !(name.ends_with(".cpp") || name.ends_with(".hpp")))
        continue;
      std::istringstream lines(slurp(e.path()));
      int n = 0;
      for (std::string line; std::getline(lines, line);) {
        const auto code = line.substr(0, line.find("//"));
        for (auto at = code.find("\"is_admin\""); at != std::string::npos; at = code.find("\"is_admin\"", at + 1)) ++n;
      }
      if (n > 0) found[fs::relative(e.path(), root).string()] = n;
    }
  }
  EXPECT_EQ(found, named);
  for (const std::string& r : readers) EXPECT_NE(slurp(root / r).find("adminFlag("), std::string::npos) << r;
}

}  // namespace
}  // namespace vorn::text
