// What the `vorn export` subcommands share: opening the bundle the arguments
// name, finding the key file, the progress lines on standard error, the JSON
// forms of the engine's reports, and showing text that came from an export.
//
// Exit codes of the export commands: 1 an engine error, a file that already
// exists, verification problems; 2 a bad flag or argument, a path that is
// neither a folder nor an export zip file, a missing key file; 4 a path that
// cannot be examined, a key file that cannot be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/exports/bundle.hpp"
#include "cli/internal/exports/image.hpp"
#include "cli/internal/output/printer.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::cmd {

// The export opened from the paths given: each must be a folder or an export
// zip file (a path that cannot be examined: exit code 4 with the system's
// error; anything else: exit code 2 "<path> is not a directory or an export
// zip file"); then exports::OpenBundle, whose errors pass unchanged.
sys::Result<exports::Bundle> openBundle(const std::vector<std::string>& paths);

// The key file an export opens with: its bytes (none when the export needs no
// key) and where they were read.
struct ExportKey {
  std::optional<std::string> bytes;
  std::string path;
};

// Scheme "none": no key, whatever --key says. Otherwise --key when given; for
// a volume-key export the volume's key file in the configuration folder
// (vorn-<volume>.key) when it exists; else exit code 2 "--key is required: ...".
// A key file that cannot be read: exit code 4.
sys::Result<ExportKey> keyFor(const exports::Bundle& b, std::string_view keyFlag);

// What open and extract do before reading a block: the key (keyFor), a
// non-empty --salt-prefix in place of the manifest's, the decoder (a wrong
// key fails here, or at the lowest block's signature when the export has no
// key check: Bundle::CheckKey), and then the notice "key <path> accepted"
// when a key was read.
sys::Result<exports::Decoder> decoderFor(const output::Printer& p, exports::Bundle& b, std::string_view keyFlag,
                                         const std::string& saltPrefix);

// Progress lines on standard error, at most one per five seconds: a line is
// written only when strictly more than five seconds have passed since the
// last one (or since start()). Never suppressed. Safe to call from several
// threads.
class ProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressReporter(std::FILE* err, std::function<Clock::time_point()> now = Clock::now);

  // The long operation begins now.
  void start();
  // Writes makeLine() and a line break when due, or always with force.
  void tick(const std::function<std::string()>& makeLine, bool force = false);

 private:
  std::FILE* err_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  Clock::time_point last_;
};

using exports::partList;

// The files under names of ours that a command left as they are (not what
// a killed run of it left): one line each on standard error, never
// suppressed, as the system shows text that came from elsewhere.
void printLeftAlone(std::FILE* err, const std::vector<std::string>& lines);

// The records as the printer's JSON prints them, members in declared order.
nlohmann::ordered_json manifestJSON(const exports::Manifest& m);
// The manifest as JSON mode prints it: members in declared order, two-space
// indentation, "<", ">" and "&" as they are, and the embedded raw values
// (volume_manifest, keycheck) as the export holds them, number texts
// untouched. No final line break.
std::string manifestJSONText(const exports::Manifest& m);
// Writes JSON text that is already indented, and a line break, to the
// printer's output; the write's error.
sys::Status printJSONText(const output::Printer& p, std::string_view text);
nlohmann::ordered_json imageReportJSON(const exports::ImageReport& r);

}  // namespace vorn::cmd
