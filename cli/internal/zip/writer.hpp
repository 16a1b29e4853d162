// Writing a zip part: Stored entries (method 0), each as local header, data
// and data descriptor, then the central directory; Zip64 records where an
// offset, a size or the number of entries outgrows the classic fields, so a
// part may hold 100 GB and more than 65,535 entries. Every entry carries one
// modification time, in UTC, as a DOS time and an extended timestamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/sys/error.hpp"

namespace vorn::zip {

class ZipWriter {
 public:
  // Writes at the start of fd (not owned; positioned at 0), from one thread.
  ZipWriter(int fd, std::chrono::system_clock::time_point modified);

  // One Stored entry named name ("/"-separated) holding data.
  sys::Status add(std::string_view name, std::string_view data);
  // The central directory and the end records. Nothing may be added after.
  sys::Status finish();

  std::uint64_t written() const { return offset_ + buf_.size(); }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  sys::Status put(std::string_view bytes);
  sys::Status flush();

  int fd_;
  std::uint32_t unixTime_;
  std::uint16_t dosTime_ = 0, dosDate_ = 0;
  std::uint64_t offset_ = 0;  // bytes already handed to the file
  std::string buf_;
  std::vector<Entry> entries_;
};

}  // namespace vorn::zip
