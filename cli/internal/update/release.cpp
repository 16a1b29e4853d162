/*
 * Turns the release index's JSON into a Manifest and looks up one file's digest in a checksum
 * list. decodeManifest takes its plain text members through stringMember and returns at the first
 * member of the wrong type, so no half-filled Manifest gets out. sumEntry works on the list's raw
 * text and needs nothing from the index. Neither does I/O or keeps state.
 */
#include "cli/internal/update/release.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/text/json.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::update {
namespace {

using sys::fail;

sys::Result<std::string> stringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // Absent and null both read as an empty text, so callers cannot tell them from a member that is
  // really empty.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(fmt::format("{} is not a text", key));
  return it->get<std::string>();
}

}  // namespace

sys::Result<Manifest> decodeManifest(std::string_view body) {
  auto j = text::parseJSON(body);
  if (!j) return fail("not valid JSON");
  if (!j->is_object()) return fail("not a JSON object");
  Manifest m;
  auto version = stringMember(*j, "version");
  auto released = stringMember(*j, "released");
  if (!version) return fail(version.error());
  if (!released) return fail(released.error());
  m.Version = *version;
  m.Released = *released;
  if (auto it = j->find("notes_url"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return fail("notes_url is not a text");
    m.Notes = it->get<std::string>();
  }
  if (auto it = j->find("files"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return fail("files is not an object");
    for (const auto& [platform, f] : it->items()) {
      if (f.is_null()) {
        // A platform given as null keeps its key, with four empty fields.
        m.Files[platform] = {};
        continue;
      }
      if (!f.is_object()) return fail(fmt::format("files.{} is not an object", platform));
      ManifestFile mf;
      // The pairs point into mf, so it may be moved into the map only after this loop.
      for (auto [key, field] : {std::pair{"url", &mf.URL}, {"sha256", &mf.SHA256}, {"sums_url", &mf.Sums},
                                {"sig_url", &mf.Sig}}) {
        auto v = stringMember(f, key);
        if (!v) return fail(fmt::format("files.{}.{}", platform, v.error().text()));
        *field = *v;
      }
      m.Files[platform] = std::move(mf);
    }
  }
  return m;
}

std::string sumEntry(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    auto nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    std::vector<std::string_view> fields;
    while (true) {
      line = text::trimSpace(line);
      if (line.empty()) break;
      std::size_t end = 0;
      while (end < line.size()) {
        auto r = text::decodeRune(line.substr(end));
        if (text::isSpace(r.rune)) break;
        end += r.size;
      }
      fields.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    // "ab12  *vorn.zip" gives the fields "ab12" and "*vorn.zip", and so "ab12" for vorn.zip. A
    // file name with a blank makes three fields and is skipped.
    if (fields.size() != 2) continue;
    std::string_view file = fields[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file == name) return std::string(fields[0]);
  }
  return {};
}

}  // namespace vorn::update
