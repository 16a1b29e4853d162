/*
 * Creates and removes scratch folders, and reads, writes and probes files; failing to create a
 * folder throws, while reads and probes turn failure into an empty, false or zero result.
 */
#include "tests/support/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorn::testsupport {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so the real name is known only after this call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports filesystem errors here instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view data, std::optional<mode_t> mode) {
  {
    // The inner block closes the stream, flushing the data, before chmod; a mode such as 0400
    // therefore cannot hinder this write.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  if (mode) ::chmod(path.c_str(), *mode);
}

// stat follows symbolic links, so a dangling link counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits: 0100644, a regular file, gives 0644.
  return st.st_mode & 07777;
}

}  // namespace vorn::testsupport
