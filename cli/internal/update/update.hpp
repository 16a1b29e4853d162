// The self-updater's client side: the release index, the signed checksum
// list, the archive for this platform, the program inside it, and replacing
// the running executable; plus where that executable lives, how it was
// installed, which other copies are on PATH, and how versions are ordered.
//
//   update::Client c{.Timeout = 300s, .DownloadBase = base, .PubKey = key, .UserAgent = ua};
//   auto m = c.Latest();
//   if (update::Newer(current, m->Version)) {
//     auto program = c.Fetch(*m);           // verified, in memory
//     update::Replace(exe, *program, [&](const std::string& candidate) {
//       return update::CheckCandidate(candidate, m->Version);   // it is what the index says
//     });
//   }
#pragma once

#include "cli/internal/update/archive.hpp"
#include "cli/internal/update/client.hpp"
#include "cli/internal/update/install.hpp"
#include "cli/internal/update/release.hpp"
#include "cli/internal/update/version.hpp"
