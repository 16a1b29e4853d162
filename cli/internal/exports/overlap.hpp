// Where a path named for what a command writes stands against the parts of
// an export it reads: a part is read and never changed, so nothing is
// written into one or in its place, nor into a folder that holds one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "cli/internal/exports/bundle.hpp"

namespace vorn::exports {

struct Overlap {
  enum How { None, Is, Inside, Holds } how = None;
  const Part* part = nullptr;  // the lowest-numbered part it meets
};

// Whether path is a part of b (its folder or zip file), lies inside one, or
// is a folder holding one at any depth. Links are followed and names
// compared as the files they are (so "PART/blocks/..", an absolute path, a
// symlink or another mount of the same folder are the part); a path whose
// last elements are not there yet stands where it would be made.
Overlap OverlapWithParts(const Bundle& b, const std::string& path);

// The same for what is open as fd, as it is whatever names lead there now:
// a part itself, a folder inside one (the folders above it found through
// ".."), or a folder holding one.
Overlap OverlapWithParts(const Bundle& b, int fd);

// Whether the file dev/ino (a disk's backing file, named path) is a part of
// b or lies inside one.
Overlap OverlapWithParts(const Bundle& b, dev_t dev, ino_t ino, const std::string& path);

// The parts of b as the files they are, gathered once: every folder of a
// part (its own, and each at any depth inside it), the folders that hold
// a part, and with files also every file inside a part and a zip part
// itself. So whatever a name leads to (another mount of a part's folder,
// a hard link to a part's file elsewhere) is known by its device and inode
// with one look-up.
class PartFiles {
 public:
  static PartFiles of(const Bundle& b, bool files);
  // What the file dev/ino is to the parts: None, Is (a part), Inside (a
  // folder or file inside one, wherever it is linked now), or Holds.
  Overlap at(dev_t dev, ino_t ino) const;

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.ino * 1000003u ^ k.dev); }
  };
  std::unordered_map<Key, Overlap, Hash> ids_;
};

}  // namespace vorn::exports
