// vorn export verify: every file of the parts given, hashed and compared with
// the part's SHA256SUMS; no key needed.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/export/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::cmd {

std::unique_ptr<command::Command> newExportVerifyCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "verify <directory or zip>...";
  c->shortHelp = "Check every file of the export against SHA256SUMS (no key needed)";
  c->example =
      "  vorn export verify /media/disc1 /media/disc2\n"
      "  vorn export verify ~/vorn-copy";
  c->args = command::minimumNArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto b = openBundle(args);
    if (!b) return sys::fail(b.error());
    ProgressReporter progress(a.errOut);
    progress.start();
    auto r = b->Verify([&](std::int64_t files, std::int64_t bytes) {
      progress.tick([&] { return fmt::format("  {} files, {} bytes checked", files, bytes); });
    });
    if (!r) return sys::fail(r.error());
    const output::Printer& p = *a.printer;
    if (!r->bad.empty()) {
      if (p.Format == output::Format::JSON)
        if (auto st = p.PrintJSON(exports::toJSON(*r)); !st) return st;
      // The problems name files from the parts' own lists: shown escaped.
      std::string list;
      for (const auto& line : r->bad) {
        if (!list.empty()) list += "\n  ";
        list += text::displayText(line);
      }
      return sys::fail(fmt::format("{} problem(s):\n  {}", r->bad.size(), list));
    }
    std::string missing;
    if (!r->missing_parts.empty()) missing = fmt::format(" (parts {} not given)", partList(r->missing_parts));
    return p.Done(exports::toJSON(*r), "{} files, {} bytes: every checksum matches{}", r->files, r->bytes, missing);
  };
  return c;
}

}  // namespace vorn::cmd
