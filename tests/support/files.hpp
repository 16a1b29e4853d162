// Temporary folders and the small file helpers the end-to-end tests check
// files with.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vorn::testsupport {

// A fresh folder under /tmp (short paths, so sockets fit in it), mode 0700,
// removed with everything in it.
class TempDir {
 public:
  // The folder is named /tmp/<prefix>-XXXXXX.
  explicit TempDir(const std::string& prefix = "vorn-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; "" when it cannot be read.
std::string readFile(const std::string& path);
// Replaces the file's content; with `mode`, sets its permission bits too.
void writeFile(const std::string& path, std::string_view data, std::optional<mode_t> mode = std::nullopt);
bool exists(const std::string& path);
// Permission bits (setuid, setgid and sticky included); 0 when it does not exist.
mode_t modeOf(const std::string& path);

}  // namespace vorn::testsupport
