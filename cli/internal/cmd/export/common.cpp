#include "cli/internal/cmd/export/common.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/exports/bundlejson.hpp"
#include "cli/internal/exports/format.hpp"
#include "cli/internal/exports/keyfile.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

using sys::fail;

sys::Result<exports::Bundle> openBundle(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(exitError::make(4, sys::errnoError("stat " + p, errno).text()));
    if (S_ISDIR(st.st_mode) || exports::IsZipPart(p)) continue;
    return fail(exitError::make(2, p + " is not a directory or an export zip file"));
  }
  return exports::OpenBundle(paths);
}

sys::Result<ExportKey> keyFor(const exports::Bundle& b, std::string_view keyFlag) {
  const exports::Manifest& m = b.manifest;
  if (m.encryption.scheme == exports::kSchemeNone) return ExportKey{};
  std::string path(keyFlag);
  if (path.empty()) {
    if (m.encryption.scheme != exports::kSchemeVolumeKey)
      return fail(exitError::make(2, "--key is required: the export key from `vorn export keygen` for " +
                                         text::displayText(m.encryption.recipient)));
    // The volume name comes from the export: it becomes part of a path only
    // once it passes the name check.
    auto def = exports::DefaultVolumeKeyPath(config::Dir(), m.volume.name, checkName);
    if (!def) return fail(def.error());
    struct stat st {};
    if (::stat(def->c_str(), &st) != 0)
      return fail(exitError::make(2, fmt::format("--key is required: the volume's key file (not found at {})", *def)));
    path = *def;
  }
  auto bytes = exports::ReadKeyFile(path);
  if (!bytes) return fail(exitError::make(4, bytes.error().text()));
  return ExportKey{std::move(*bytes), path};
}

sys::Result<exports::Decoder> decoderFor(const output::Printer& p, exports::Bundle& b, std::string_view keyFlag,
                                         const std::string& saltPrefix) {
  auto key = keyFor(b, keyFlag);
  if (!key) return fail(key.error());
  if (!saltPrefix.empty()) b.manifest.volume.encrypt_salt_prefix = saltPrefix;
  auto d = b.NewDecoder(key->bytes ? &*key->bytes : nullptr);
  if (!d) return fail(d.error());
  // Announced only once it is known to be the volume's key.
  if (auto st = b.CheckKey(*d); !st) return fail(st.error());
  if (key->bytes) p.Notice("key {} accepted", key->path);
  return d;
}

// ---- progress ------------------------------------------------------------------

ProgressReporter::ProgressReporter(std::FILE* err, std::function<Clock::time_point()> now)
    : err_(err), now_(std::move(now)), last_(now_()) {}

void ProgressReporter::start() {
  std::lock_guard lock(mu_);
  last_ = now_();
}

void ProgressReporter::tick(const std::function<std::string()>& makeLine, bool force) {
  std::lock_guard lock(mu_);
  auto t = now_();
  if (!force && t - last_ <= std::chrono::seconds(5)) return;
  last_ = t;
  std::string line = makeLine();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
}

void printLeftAlone(std::FILE* err, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    const std::string line = text::displayText(l) + "\n";
    std::fwrite(line.data(), 1, line.size(), err);
  }
  if (!lines.empty()) std::fflush(err);
}

// ---- records -------------------------------------------------------------------

nlohmann::ordered_json manifestJSON(const exports::Manifest& m) {
  // The bundle's own writer knows the members, their order and what is
  // left out when empty; the printer re-encodes the result.
  auto compact = exports::ManifestJSON(m);
  if (compact) {
    auto j = nlohmann::ordered_json::parse(*compact, nullptr, false);
    if (!j.is_discarded()) return j;
  }
  // An embedded raw value that is not JSON: the record without it.
  exports::Manifest copy = m;
  copy.volume.volume_manifest.reset();
  copy.encryption.keycheck.reset();
  auto again = exports::ManifestJSON(copy);
  return again ? nlohmann::ordered_json::parse(*again, nullptr, false) : nlohmann::ordered_json::object();
}

std::string manifestJSONText(const exports::Manifest& m) {
  if (auto compact = exports::ManifestJSON(m, /*escapeHTML=*/false))
    return exports::json::indent(*compact, "", "  ");
  return output::Value(manifestJSON(m)).encode(text::Secrets());
}

sys::Status printJSONText(const output::Printer& p, std::string_view text) {
  std::string s(text);
  s += '\n';
  if (std::fwrite(s.data(), 1, s.size(), p.W) != s.size() || std::fflush(p.W) != 0)
    return fail(sys::errnoError("write", errno));
  return {};
}

nlohmann::ordered_json imageReportJSON(const exports::ImageReport& r) {
  nlohmann::ordered_json j;
  j["image"] = r.image;
  j["size_bytes"] = r.size_bytes;
  j["blocks_written"] = r.blocks_written;
  j["zero_blocks"] = r.zero_blocks;
  if (!r.missing_parts.empty()) j["missing_parts"] = r.missing_parts;
  if (!r.key_fingerprint.empty()) j["key_fingerprint"] = r.key_fingerprint;
  return j;
}

}  // namespace vorn::cmd
