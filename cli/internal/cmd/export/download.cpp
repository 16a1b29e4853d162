// vorn export download: every part of an export fetched from its download
// link into a folder, resuming and checking each.
#include "cli/internal/cmd/export/download.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/export/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/text/unicode.hpp"
#include "cli/internal/text/keyfile.hpp"

namespace vorn::cmd {

namespace {

// A download that receives less than this for a minute counts as a failed
// attempt, so the retries run instead of a stalled transfer hanging forever.
constexpr long kStallBytesPerSecond = 1024;
constexpr std::chrono::seconds kStallTime{60};
constexpr std::chrono::hours kPartTimeLimit{24};

}  // namespace

std::string downloadNext(const exports::Listing& l, const std::string& folder) {
  std::string first, keyArg;
  if (l.scheme == "recipient") {
    first = "sealed to your export key from `vorn export keygen`";
    keyArg = " --key ~/.vorn/export-<date>-<time>.key";
  } else if (l.scheme == "volume-key") {
    first = "the volume is encrypted; only its key file (the one the appliance ran with) opens it";
    keyArg = " --key ~/.vorn/" + text::volumeKeyFileName(l.volume);
  } else {
    first = "the volume was not encrypted; no key is needed";
  }
  std::string third =
      l.presentation_type == "iscsi"
          ? fmt::format("vorn export open {}{} --out {}.img     # an iSCSI disk: the image, then attach it (--vhd for "
                        "Windows)",
                        folder, keyArg, l.volume)
          : fmt::format("vorn export extract {}{} --to <folder>", folder, keyArg);
  return fmt::format("{}\nvorn export verify {}\n{}", first, folder, third);
}

std::unique_ptr<command::Command> newExportDownloadCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "download <link>";
  c->shortHelp = "Fetch every part of an export from its download link, resuming and checking each";
  c->longHelp = "The link is the one the email or the dashboard gave you\n(" + std::string(config::DefaultAPIBase) +
                "/dl/...). vorn asks it which parts there are,\n"
                "fetches each zip file into --to (a download that broke off resumes\n"
                "where it stopped; a part already there and intact is kept), checks\n"
                "every file against its SHA-256, and then says what to run next: the\n"
                "commands depend on whether the volume was encrypted and how it was\n"
                "served. The link expires; download before it does. Nothing here needs\n"
                "an account or a token.";
  c->example = "  vorn export download " + std::string(config::DefaultAPIBase) +
               "/dl/... --to ~/vorn-copy\n"
               "  vorn export extract ~/vorn-copy --key ~/.vorn/vorn-backups.key --to ~/restored/backups";
  c->args = command::exactArgs(1);
  auto to = std::make_shared<std::string>();
  c->flags().addString("to", "", "", "folder to put the zip files in (default ./vorn-copy)", to.get());

  c->run = [&a, to](command::Command&, const command::Args& args) -> sys::Status {
    if (auto u = checkURL("link", args[0]); !u) return sys::fail(u.error());
    const std::string link(text::trimSpace(args[0]));
    if (!link.starts_with("https://")) return sys::fail(usage("the link must be https://"));
    const std::string folder = to->empty() ? "vorn-copy" : *to;

    http::Options ho;
    // A part may be large and the line slow: a day for one request, and a
    // stall ends it long before that (an attempt that fails resumes).
    ho.timeout = kPartTimeLimit;
    ho.headerTimeout = std::chrono::seconds(60);
    ho.lowSpeedBytes = kStallBytesPerSecond;
    ho.lowSpeedTime = kStallTime;
    ho.httpsOnly = true;
    // The trust the command line has for the service: --ca-cert, --insecure
    // and their variables.
    if (auto st = a.trust(ho); !st) return st;
    http::Client client(ho);

    const output::Printer& p = *a.printer;
    ProgressReporter progress(a.errOut);
    progress.start();
    exports::DownloadReport r;
    auto st = exports::Download(
        {}, client, link, folder,
        [&](const std::string& file, std::int64_t done, std::int64_t total) {
          progress.tick([&] { return fmt::format("  {}: {} / {} bytes", file, done, total); }, done == total);
        },
        [&](const std::string& msg) { p.Notice("{}", msg); }, r);
    if (!st) {
      const auto* f = st.error().as<http::Failure>();
      if (f && f->untrusted)
        return sys::fail(sys::Error(st.error().text() +
                                    " (to trust the server's certificate authority give --ca-cert <file> or set "
                                    "VORN_CA_CERT)")
                             .with(*f));
      return st;
    }

    const exports::Listing& l = r.listing;
    std::vector<output::KV> kv{
        {"volume", l.volume},
        {"export id", l.export_id},
        {"folder", r.dir},
        {"parts", fmt::format("{} ({} fetched, {} already here), {} bytes", l.parts.size(), r.fetched, r.kept, r.bytes)},
    };
    if (!l.presentation_type.empty()) kv.emplace_back("served as", l.presentation_type);
    if (!l.expires_at.empty()) kv.emplace_back("link expires", l.expires_at);
    kv.emplace_back("next", downloadNext(l, folder));
    auto j = exports::downloadReportJSON(r);
    return p.PrintKV(kv, j);
  };
  return c;
}

}  // namespace vorn::cmd
