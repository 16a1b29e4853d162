#include "cli/internal/cmd/answers.hpp"

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/text/whose.hpp"
#include "cli/internal/text/id.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

std::string jsonMarshal(const json& v) { return text::encodeJSON(v, {.indent = 0}); }

sys::Status textResult(const output::Printer& p, const std::optional<json>& reply) {
  if (reply && reply->is_object()) {
    for (const char* key : {"output", "raw"}) {
      auto it = reply->find(key);
      if (it != reply->end() && it->is_string()) return p.PrintText(it->get_ref<const std::string&>(), *reply);
    }
  }
  return p.PrintJSON(reply);
}

sys::Status textResult(app& a, const std::optional<json>& reply) { return textResult(*a.printer, reply); }

sys::Status changeResult(app& a, const std::optional<json>& reply, std::string_view line) {
  const bool silent = !reply || reply->is_null() || (reply->is_object() && reply->empty());
  if (silent) return a.printer->Done(reply, "{}", line);
  return textResult(a, reply);
}

void notReturned(app& a, std::string_view text) {
  (void)output::Write(a.errOut, "vorn: " + output::Escape(a.printer ? a.printer->Shown(text) : std::string(text)) + "\n");
}

std::optional<std::int64_t> idIn(const json& obj, std::string_view key) {
  return text::volumeIdOf(text::memberOf(obj, key));
}

std::string fieldOr(const json& obj, std::string_view key, std::string_view asked) {
  std::string v = field(obj, key);
  return v.empty() ? std::string(asked) : v;
}

void flatten(std::string_view prefix, const json& value, std::vector<output::KV>& out) {
  auto child = [&](std::string_view key) {
    return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
  };
  if (value.is_object()) {
    // nlohmann::json keeps object keys in ascending byte order.
    for (auto it = value.begin(); it != value.end(); ++it) flatten(child(it.key()), it.value(), out);
    return;
  }
  if (value.is_array()) {
    bool hasObject = false;
    for (const auto& e : value)
      if (e.is_object()) hasObject = true;
    if (!hasObject) {
      out.emplace_back(std::string(prefix), output::Str(value));
      return;
    }
    size_t i = 0;
    for (const auto& e : value) flatten(child(std::to_string(i++)), e, out);
    return;
  }
  out.emplace_back(std::string(prefix), output::Str(value));
}

std::vector<output::KV> kvFromMap(const json& m, const std::vector<std::string>& first) {
  std::vector<output::KV> out;
  if (!m.is_object()) return out;
  // Keys in display order, each once.
  std::vector<std::string> order;
  std::map<std::string, bool, std::less<>> taken;
  for (const auto& k : first) {
    if (m.contains(k) && !taken[k]) {
      taken[k] = true;
      order.push_back(k);
    }
  }
  for (auto it = m.begin(); it != m.end(); ++it)
    if (!taken.contains(it.key())) order.push_back(it.key());
  for (const auto& k : order) {
    const json& v = m.at(k);
    if (v.is_object())
      flatten(k, v, out);
    else
      out.emplace_back(k, output::Cell(k, v));
  }
  return out;
}

std::vector<json> listOf(const std::optional<json>& reply) {
  std::vector<json> out;
  if (!reply || !reply->is_array()) return out;
  out.reserve(reply->size());
  for (const auto& item : *reply) out.push_back(item.is_object() ? item : json::object());
  return out;
}

std::vector<json> objectsIn(const std::optional<json>& reply, std::string_view key) {
  std::vector<json> out;
  if (!reply || !reply->is_object()) return out;
  auto it = reply->find(key);
  if (it == reply->end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const auto& item : *it) out.push_back(item.is_object() ? item : json::object());
  return out;
}

std::vector<std::string> textsIn(const json& obj, std::string_view key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const auto& e : *it) out.push_back(output::Str(e));
  return out;
}

std::string field(const json& obj, std::string_view key) { return output::Cell(key, text::memberOf(obj, key)); }

}  // namespace vorn::cmd
