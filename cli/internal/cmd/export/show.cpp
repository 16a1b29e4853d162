// vorn export show: what an export holds and how it opens, read from its
// manifest; no key needed.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/cmd/export/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/exports/format.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::cmd {

namespace {

// The "opens with" line. Text from the manifest is shown escaped.
std::string opensWith(const exports::EncryptionInfo& e) {
  if (e.scheme == exports::kSchemeNone) return "NOT ENCRYPTED -- anyone holding the files can read it";
  if (e.scheme == exports::kSchemeRecipient) return "export key " + text::displayText(e.recipient);
  if (e.scheme == exports::kSchemeVolumeKey) {
    std::string s = "the volume's own key file";
    if (!e.key_fingerprint.empty()) s += " (fingerprint " + text::displayText(e.key_fingerprint) + ")";
    return s;
  }
  return text::displayText(e.scheme);
}

}  // namespace

std::unique_ptr<command::Command> newExportShowCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "show <directory or zip>...";
  c->shortHelp = "Describe an export: volume, size, parts, how it is protected (no key needed)";
  c->example =
      "  vorn export show /Volumes/VORN-EXPORT-backups-1a2b3c4d-part01of03\n"
      "  vorn export show ~/vorn-copy            # the folder a download landed in";
  c->args = command::minimumNArgs(1);
  c->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    auto b = openBundle(args);
    if (!b) return sys::fail(b.error());
    const exports::Manifest& m = b->manifest;

    std::vector<output::KV> kv;
    kv.emplace_back("volume", text::displayText(m.volume.name));
    kv.emplace_back("export id", text::displayText(m.export_id));
    kv.emplace_back("written", text::displayText(m.created_at) + " by " + text::displayText(m.tool));
    if (!m.label.empty()) kv.emplace_back("label", text::displayText(m.label));
    kv.emplace_back("size", fmt::format("{} bytes in {}-byte blocks, {} blocks exported", m.blocks.size_bytes,
                                        m.blocks.block_bytes, m.blocks.exported));
    if (!m.volume.presentation_type.empty()) kv.emplace_back("served as", text::displayText(m.volume.presentation_type));
    kv.emplace_back("opens with", opensWith(m.encryption));
    std::string parts;
    for (const auto& p : m.parts) {
      auto it = b->Parts.find(p.n);
      std::string where = it == b->Parts.end() ? "missing" : text::displayText(it->second.Dir);
      if (!parts.empty()) parts += '\n';
      parts += fmt::format("{}: {} ({} blocks)", p.n, where, p.blocks);
    }
    kv.emplace_back("parts", parts);
    // JSON mode prints the manifest record itself, its raw members as written.
    if (a.printer->Format == output::Format::JSON) return printJSONText(*a.printer, manifestJSONText(m));
    return a.printer->PrintKV(kv);
  };
  return c;
}

}  // namespace vorn::cmd
