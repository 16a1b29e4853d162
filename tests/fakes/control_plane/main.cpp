// fake-control-plane: serves the fake control plane until SIGINT or SIGTERM.
//
//   fake-control-plane [--https] [--readings] [--sandbox] [--user TOKEN=EMAIL]... [--operator TOKEN=EMAIL]...
//
// Prints the base URL on the first line and, with --https, the path of the CA
// file that trusts it on the next, then serves. With --readings every
// volume's status carries the same fixed reading of each section (appliance,
// upload, storage, ...), as the status display's tests want it, instead of
// the bare record. --sandbox is what scripts/demo runs (addSandboxRoutes):
// the per-volume settings, appliances that the stand-in engine runs, each
// volume's status following its own state, and ready copies on a download
// endpoint over HTTPS (ExportDownloads, marked ready through POST
// /_fake/exports/ready); it prints the path of the CA file that trusts the
// download endpoint on one more line. Tests in other languages drive it
// through its /_fake/ endpoints (journal, overrides, users).
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "tests/fakes/control_plane/export_routes.hpp"
#include "tests/fakes/control_plane/fake_control_plane.hpp"
#include "tests/fakes/control_plane/sandbox.hpp"
#include "tests/fakes/control_plane/volume_routes.hpp"

int main(int argc, char** argv) {
  using vorn::fakes::FakeControlPlane;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  FakeControlPlane fake;
  bool https = false;
  std::unique_ptr<vorn::fakes::VolumeStatusReplies> readings;
  std::unique_ptr<vorn::fakes::ExportDownloads> downloads;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--https") {
      https = true;
    } else if (arg == "--readings") {
      if (!readings) readings = std::make_unique<vorn::fakes::VolumeStatusReplies>(fake);
    } else if (arg == "--sandbox") {
      if (downloads) continue;
      vorn::fakes::addSandboxRoutes(fake);
      downloads = std::make_unique<vorn::fakes::ExportDownloads>(fake);
    } else if ((arg == "--user" || arg == "--operator") && i + 1 < argc) {
      std::string_view spec = argv[++i];
      auto eq = spec.find('=');
      if (eq == std::string_view::npos) {
        std::fprintf(stderr, "fake-control-plane: %s wants TOKEN=EMAIL\n", argv[i - 1]);
        return 2;
      }
      fake.addUser(std::string(spec.substr(0, eq)), std::string(spec.substr(eq + 1)), arg == "--operator");
    } else {
      std::fprintf(stderr,
                   "usage: fake-control-plane [--https] [--readings] [--sandbox] [--user TOKEN=EMAIL]... "
                   "[--operator TOKEN=EMAIL]...\n");
      return 2;
    }
  }
  if (auto st = fake.start(https); !st) {
    std::fprintf(stderr, "fake-control-plane: %s\n", st.error().text().c_str());
    return 1;
  }
  if (downloads)
    if (auto st = downloads->start(); !st) {
      std::fprintf(stderr, "fake-control-plane: %s\n", st.error().text().c_str());
      return 1;
    }
  std::printf("%s\n", fake.url().c_str());
  if (https) std::printf("%s\n", fake.caFile().c_str());
  if (downloads) std::printf("%s\n", downloads->caFile().c_str());
  if (std::fflush(stdout) != 0) return 1;
  int sig = 0;
  sigwait(&set, &sig);
  if (downloads) downloads->stop();
  fake.stop();
  return 0;
}
