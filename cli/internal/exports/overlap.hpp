// Where a path named for what a command writes stands against the parts of
// an export it reads: a part is read and never changed, so nothing is
// written into one or in its place, nor into a folder that holds one.
#pragma once

#include <string>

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

}  // namespace vorn::exports
