// Shared libraries loaded on first use (dlopen), so that a program which
// seldom needs one does not pay for loading it, and its dependencies, at
// every start.
#pragma once

#include <dlfcn.h>

#include <span>

namespace vorn::sys {

// The first of names that loads, or null when none does.
inline void* openLibrary(std::span<const char* const> names) {
  for (const char* name : names)
    if (void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return lib;
  return nullptr;
}

// Points fn at lib's symbol name; false when lib has no such symbol.
template <class F>
bool bindSymbol(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace vorn::sys
