// A signed release in a folder, as the release server publishes it:
// <root>/dl/cli/latest.json, <root>/dl/cli/<version>/<archive>,
// SHA256SUMS (made by sha256sum) and SHA256SUMS.minisig (made by minisign).
#pragma once

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace vorn::testsupport {

// A program that answers `completion <shell>` and `version -o json` as vorn
// does, and otherwise names itself; `padding` bytes of comment make it as
// large as a real build.
inline std::string stubProgram(const std::string& version, std::size_t padding = 0) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = completion ]; then echo \"# stub completion for $2 from " + version + "\"; exit 0; fi\n"
         "if [ \"$1\" = version ]; then echo '{\"version\": \"" + version + "\", \"commit\": \"stub\"}'; exit 0; fi\n"
         "echo \"stub vorn " + version + "\"\n"
         "exit 0\n" + (padding ? "# " + std::string(padding, 'x') + "\n" : "");
}

class Release {
 public:
  explicit Release(const std::string& root) : root_(root) {
    auto r = run({"/usr/bin/minisign", "-G", "-W", "-p", root_ + "/release.pub", "-s", root_ + "/release.sec"});
    if (r.code != 0) throw std::runtime_error("minisign -G: " + r.err);
  }
  std::string publicKeyFile() const { return root_ + "/release.pub"; }
  std::string folder(const std::string& version) const { return root_ + "/dl/cli/" + version; }

  // Publishes `version` as a tar.gz holding dist/vorn = program; the index's
  // sha256 is `indexDigest` ("" to leave it out, "auto" for the real one).
  void publish(const std::string& version, const std::string& program, const std::string& indexDigest = "auto",
               const std::string& archive = "vorn.tar.gz") {
    std::string dir = folder(version);
    std::filesystem::create_directories(dir + "/pkg/dist");
    writeFile(dir + "/pkg/dist/vorn", program, 0755);
    Proc r = archive.ends_with(".zip")
                 ? run({"/bin/sh", "-c", "cd '" + dir + "/pkg' && zip -qr ../" + archive + " dist"})
                 : run({"/bin/tar", "-C", dir + "/pkg", "-czf", dir + "/" + archive, "dist"});
    if (r.code != 0) throw std::runtime_error("archive: " + r.err);
    r = run({"/bin/sh", "-c", "cd '" + dir + "' && sha256sum " + archive + " > SHA256SUMS"});
    if (r.code != 0) throw std::runtime_error("sha256sum: " + r.err);
    sign(dir + "/SHA256SUMS");
    std::string digest = readFile(dir + "/SHA256SUMS").substr(0, 64);
    nlohmann::json file = {{"url", "http://SERVER/dl/cli/" + version + "/" + archive}};
    if (indexDigest == "auto")
      file["sha256"] = digest;
    else if (!indexDigest.empty())
      file["sha256"] = indexDigest;
    index_ = {{"version", version},
              {"released", "2026-12-01"},
              {"notes_url", "https://example.com/notes/" + version},
              {"files", {{"darwin-arm64", file}}}};
  }
  void sign(const std::string& file) const {
    auto r = run({"/usr/bin/minisign", "-S", "-s", root_ + "/release.sec", "-m", file, "-t", "vorn release"});
    if (r.code != 0) throw std::runtime_error("minisign -S: " + r.err);
  }
  // Writes latest.json with the server's address in place of SERVER.
  void writeIndex(const std::string& serverURL) {
    std::string text = index_.dump(2);
    for (auto at = text.find("http://SERVER"); at != std::string::npos; at = text.find("http://SERVER"))
      text.replace(at, 13, serverURL);
    std::filesystem::create_directories(root_ + "/dl/cli");
    writeFile(root_ + "/dl/cli/latest.json", text);
  }
  nlohmann::json& index() { return index_; }

 private:
  std::string root_;
  nlohmann::json index_;
};

}  // namespace vorn::testsupport
