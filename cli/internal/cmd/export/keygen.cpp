// vorn export keygen: an export key pair for a volume that is not encrypted.
// The private key goes to a file only its owner can read; the public key is
// printed, to be sent with the export request.
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/exports/seal.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/folder.hpp"
#include "cli/internal/sys/path.hpp"

namespace vorn::cmd {

namespace {


}  // namespace

std::unique_ptr<command::Command> newExportKeygenCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "keygen";
  c->shortHelp = "Make an export key pair (for a volume that is not encrypted)";
  c->longHelp =
      "A volume created without encryption is readable in storage, so an\n"
      "export of it is sealed, while it is prepared, to a public key of yours.\n"
      "This writes the private key to a file only you hold and prints the\n"
      "public key: send the public key with your export request. An encrypted\n"
      "volume needs no export key; its own key file opens the export.";
  c->example =
      "  vorn export keygen\n"
      "  vorn export keygen --out ~/keys/export-2026.key";
  c->args = command::noArgs();
  auto out = std::make_shared<std::string>();
  c->flags().addString("out", "", "", "where to write the private key (default ~/.vorn/export-<date>-<time>.key)", out.get());

  c->run = [&a, out](command::Command&, const command::Args&) -> sys::Status {
    std::string path = *out;
    const bool byDefault = path.empty();
    if (byDefault) {
      std::time_t now = std::time(nullptr);
      std::tm utc{};
      ::gmtime_r(&now, &utc);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
      path = sys::joinPath({config::Dir(), fmt::format("export-{}.key", stamp)});
    }
    auto key = exports::GenerateKeypair();
    if (!key) return sys::fail(key.error());

    // The configuration folder is ours and kept private; a folder named by
    // --out gets 0700 only where it is created here.
    if (byDefault) {
      if (auto st2 = sys::ensurePrivateDir(config::Dir()); !st2) return st2;
    } else if (auto st2 = sys::makeDirs(sys::parentDir(path), 0700); !st2) {
      return st2;
    }
    // Anything at the path, even a dangling link, refuses: a key is never
    // overwritten, also by another run writing the same name at once.
    if (auto st2 = sys::writeFileNew(path, key->keyFile, sys::writeModes(true).file); !st2) {
      if (sys::errnoOf(st2.error()) == EEXIST)
        return sys::fail(fmt::format("{} exists; choose another --out rather than overwrite a key", path));
      return st2;
    }

    const output::Printer& p = *a.printer;
    if (p.Format == output::Format::JSON) {
      nlohmann::ordered_json j;
      j["private_key_file"] = path;
      j["public_key"] = key->publicText;
      return p.PrintJSON(j);
    }
    // The public key is the result: a key that could not be written fails
    // the command (the private key file stays where it was written).
    if (auto st = output::Write(p.W, key->publicText + "\n"); !st) return st;
    if (!a.g.quiet)
      (void)output::Write(
          a.errOut,
          fmt::format("private key written to {} -- keep it; an export sealed to this public key opens only with it\n",
                      path));
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
