#include "cli/internal/output/printer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>

#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/bytes.hpp"
#include "cli/internal/text/columns.hpp"
#include "cli/internal/text/credential.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/number.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::output {
namespace {

sys::Status writeTo(std::FILE* w, std::string_view raw) {
  if (raw.empty()) return {};
  errno = 0;
  if (std::fwrite(raw.data(), 1, raw.size(), w) != raw.size()) return sys::fail(sys::errnoError("write", errno ? errno : EIO));
  return {};
}

sys::Status flushTo(std::FILE* w) {
  errno = 0;
  if (std::fflush(w) != 0) return sys::fail(sys::errnoError("write", errno ? errno : EIO));
  return {};
}

text::TabWriter::Sink sinkFor(std::FILE* w) {
  return [w](std::string_view s) { return writeTo(w, s); };
}

std::vector<std::string> upper(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& s : in) out.push_back(text::asciiUpper(s));
  return out;
}

void appendJoined(std::string& line, const std::vector<std::string>& cells, char sep) {
  for (std::size_t i = 0; i < cells.size(); i++) {
    if (i) line += sep;
    line += cells[i];
  }
}

template <class J>
std::string strOf(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      return {};
    case J::value_t::boolean:
      return v.template get<bool>() ? "yes" : "no";
    case J::value_t::number_integer:
      return std::to_string(v.template get<std::int64_t>());
    case J::value_t::number_unsigned:
      return std::to_string(v.template get<std::uint64_t>());
    case J::value_t::number_float:
      return text::formatNumber(v.template get<double>());
    case J::value_t::object:
      // An object shown in a cell withholds its credentials as JSON does.
      return text::encodeJSON(text::withoutCredentials(v), {.indent = 0});
    case J::value_t::array: {
      std::string s;
      bool first = true;
      for (const auto& e : v) {
        if (!first) s += ',';
        first = false;
        s += strOf(e);
      }
      return s;
    }
    case J::value_t::string:
      return v.template get_ref<const std::string&>();
    case J::value_t::binary:
      return text::encodeJSON(v, {.indent = 0});
  }
  return {};
}

// Text put together from several lines (an export's parts, a notice, a
// service's output) as a terminal may show it: the line breaks kept, every
// line escaped on its own (text::displayText), and tabs kept too where
// `keepTabs` says so.
std::string displayLines(std::string_view v, bool keepTabs = false) {
  std::string out;
  const std::string_view breaks = keepTabs ? "\n\t" : "\n";
  for (;;) {
    const auto at = v.find_first_of(breaks);
    out += text::displayText(v.substr(0, at));
    if (at == std::string_view::npos) return out;
    out += v[at];
    v.remove_prefix(at + 1);
  }
}

}  // namespace

std::string_view formatName(Format f) {
  switch (f) {
    case Format::Table: return "table";
    case Format::JSON: return "json";
    case Format::Plain: return "plain";
  }
  return "table";
}

sys::Result<Format> Parse(std::string_view s) {
  const std::string lower = text::asciiLower(s);
  if (lower.empty() || lower == "table") return Format::Table;
  if (lower == "json") return Format::JSON;
  if (lower == "plain") return Format::Plain;
  return sys::fail("unknown output format " + text::quote(s) + " (table, json, plain)");
}

// ---------------------------------------------------------------- Value

namespace {

// A list index as a flattened path writes it ("0", "12").
std::optional<std::size_t> indexIn(std::string_view part) {
  if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::size_t i = 0;
  for (char c : part) i = i * 10 + static_cast<std::size_t>(c - '0');
  return i;
}

// Whether a member named `key` is withheld, by its name alone: a
// credential not shown on purpose.
bool withheldByName(std::string_view key, const text::Secrets& secrets) {
  return text::isCredential(key) && !secrets.shows(key);
}

template <class J>
bool withheldPair(std::string_view key, const J* raw, const text::Secrets& secrets) {
  // The member the path leads to, the members around it, and whether its
  // last step was into a list.
  const J* at = raw;
  const J* list = nullptr;  // the list the last step went into
  std::string_view name;
  std::vector<std::string_view> around;
  bool inList = false;
  for (std::string_view rest = key; at;) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    const std::string member(part);
    if (auto it = at->is_object() ? at->find(member) : at->end(); at->is_object() && it != at->end()) {
      at = &*it;
      if (!name.empty()) around.push_back(name);
      name = part;
      inList = false;
    } else if (auto i = indexIn(part); at->is_array() && i && *i < at->size()) {
      list = at;
      at = &(*at)[*i];
      inList = true;
    } else {
      at = nullptr;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (!at || name.empty()) return withheldByName(key, secrets);
  if (secrets.shows(name)) return false;
  // As JSON withholds the member where it stands: rebuilt with the members
  // around it, the element of a list as its whole list would be.
  J v = inList ? *list : *at;
  J whole = J::object();
  whole[std::string(name)] = std::move(v);
  for (auto it = around.rbegin(); it != around.rend(); ++it) {
    J outer = J::object();
    outer[std::string(*it)] = std::move(whole);
    whole = std::move(outer);
  }
  const J kept = text::withoutCredentials(whole, secrets.shown());
  const J* p = &kept;
  for (auto a : around) p = &p->at(std::string(a));
  return !p->contains(std::string(name));
}

const text::Secrets& noSecrets() {
  static const text::Secrets none;
  return none;
}

}  // namespace

bool Value::none() const {
  if (json_) return json_->is_null();
  if (ordered_) return ordered_->is_null();
  return true;
}

std::string Value::encode(const text::Secrets& secrets) const {
  constexpr text::JSONStyle style{.indent = 2, .escapeHTML = false};
  if (json_) return text::encodeJSON(secrets.value(*json_), style);
  if (ordered_) return text::encodeJSON(secrets.value(*ordered_), style);
  return "null";
}

std::vector<std::string> Value::secrets(const text::Secrets& secrets) const {
  if (ordered_) return secrets.heldIn(*ordered_);
  if (json_) return secrets.heldIn(*json_);
  return {};
}

bool Value::withholds(std::string_view key, const text::Secrets& secrets) const {
  if (json_) return withheldPair(key, json_, secrets);
  if (ordered_) return withheldPair(key, ordered_, secrets);
  return withheldByName(key, secrets);
}

// ---------------------------------------------------------------- Printer

const text::Secrets& Printer::secrets() const { return Secrets ? *Secrets : noSecrets(); }

std::vector<std::string> Printer::held(Value raw) const {
  for (auto& s : raw.secrets(secrets()))
    if (std::find(Withheld.begin(), Withheld.end(), s) == Withheld.end()) Withheld.push_back(std::move(s));
  return Withheld;
}

std::string Printer::Shown(std::string_view text, Value raw) const {
  return secrets().words(text, held(raw));
}

sys::Status Printer::PrintJSON(Value v) const {
  std::string s = v.encode(secrets());
  s += '\n';
  if (auto st = writeTo(W, s); !st) return st;
  return flushTo(W);
}

namespace {

// Cells as a terminal may show them: text from the service never reaches it
// raw (an escape sequence, a tab that breaks the columns, invalid UTF-8),
// nor a secret (the words rule).
// A column whose header names a member the command shows on purpose ("link")
// is shown whole; one that describes its rows (a label, a name) withholds
// by structure alone.
std::string cellShown(const std::vector<std::string>& headers, std::size_t i, const std::string& cell,
                      const text::Secrets& secrets) {
  if (i >= headers.size()) return secrets.words(cell);
  if (secrets.shows(headers[i])) return cell;
  return text::describes(headers[i]) ? secrets.known(cell) : secrets.words(cell);
}

Row shown(const std::vector<std::string>& headers, const Row& row, const text::Secrets& secrets) {
  Row out;
  out.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); i++) out.push_back(text::displayText(cellShown(headers, i, row[i], secrets)));
  return out;
}

}  // namespace

sys::Status Printer::PrintTable(const std::vector<std::string>& headers, const std::vector<Row>& rows,
                                Value raw) const {
  // A table's cells are the columns a command chose (names, sizes, states):
  // not searched for the answer's own values, which JSON withholds; the
  // lines after it are.
  const text::Secrets& secrets = this->secrets();
  (void)held(raw);
  if (Format == vorn::output::Format::JSON) {
    if (!raw.none()) return PrintJSON(raw);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& row : rows) {
      nlohmann::json obj = nlohmann::json::object();
      for (std::size_t i = 0; i < headers.size() && i < row.size(); i++)
        obj[headers[i]] = cellShown(headers, i, row[i], secrets);
      list.push_back(std::move(obj));
    }
    return PrintJSON(list);
  }
  if (Format == vorn::output::Format::Plain) {
    std::string line;
    for (const auto& row : rows) {
      if (row.empty()) continue;
      line.clear();
      appendJoined(line, shown(headers, row, secrets), '\t');
      line += '\n';
      if (auto st = writeTo(W, line); !st) return st;
    }
    return flushTo(W);
  }
  text::TabWriter tw(sinkFor(W), 0, 8, 2, ' ', 0);
  std::string line;
  if (!headers.empty()) {
    appendJoined(line, upper(headers), '\t');
    line += '\n';
    (void)tw.write(line);
  }
  for (const auto& row : rows) {
    line.clear();
    appendJoined(line, shown(headers, row, secrets), '\t');
    line += '\n';
    (void)tw.write(line);
  }
  if (auto st = tw.flush(); !st) return st;
  return flushTo(W);
}

sys::Status Printer::PrintKV(const std::vector<KV>& pairs, Value raw) const {
  // A pair is a member and its value ("store.secret_key" for a nested one):
  // one that holds a withheld credential is left out, in every format.
  // Its key and value show no secret (the words rule); a member shown on
  // purpose is shown whole.
  const text::Secrets& secrets = this->secrets();
  const std::vector<std::string> held = this->held(raw);
  std::vector<KV> kept;
  kept.reserve(pairs.size());
  for (const auto& kv : pairs)
    if (!raw.withholds(kv.first, secrets)) {
      // What names the object is no words quoting a secret.
      const std::string_view last = std::string_view(kv.first).substr(kv.first.rfind('.') + 1);
      if (secrets.shows(last)) {
        kept.emplace_back(kv.first, kv.second);
        continue;
      }
      kept.emplace_back(secrets.words(kv.first, held),
                        text::describes(last) ? secrets.known(kv.second) : secrets.words(kv.second, held));
    }
  if (Format == vorn::output::Format::JSON) {
    if (!raw.none()) return PrintJSON(raw);
    nlohmann::json obj = nlohmann::json::object();
    for (const KV& kv : kept) obj[kv.first] = kv.second;
    return PrintJSON(obj);
  }
  if (Format == vorn::output::Format::Plain) {
    std::string out;
    for (const KV& kv : kept) {
      out += text::displayText(kv.first);
      out += '\t';
      out += displayLines(kv.second);
      out += '\n';
    }
    if (auto st = writeTo(W, out); !st) return st;
    return flushTo(W);
  }
  text::TabWriter tw(sinkFor(W), 0, 8, 1, ' ', 0);
  std::string line;
  for (const KV& kv : kept) {
    line.clear();
    line += text::displayText(kv.first);
    line += ":\t";
    line += displayLines(kv.second);
    line += '\n';
    (void)tw.write(line);
  }
  if (auto st = tw.flush(); !st) return st;
  return flushTo(W);
}

sys::Status Printer::PrintText(std::string_view text, Value raw) const {
  if (Format == vorn::output::Format::JSON) {
    if (!raw.none()) return PrintJSON(raw);
    nlohmann::json obj = nlohmann::json::object();
    obj["output"] = std::string(text);
    return PrintJSON(obj);
  }
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return {};
  std::string s = displayLines(Shown(text, raw), true);
  s += '\n';
  if (auto st = writeTo(W, s); !st) return st;
  return flushTo(W);
}

sys::Status Printer::doneJSON(Value result) const {
  if (result.none()) return PrintJSON(nlohmann::json{{"ok", true}});
  return PrintJSON(result);
}

sys::Status Printer::PrintLines(const std::vector<Line>& lines, Value raw) const {
  if (Format == vorn::output::Format::JSON) return PrintJSON(raw);
  const text::Secrets& secrets = this->secrets();
  const std::vector<std::string> held = this->held(raw);
  std::string text;
  for (const Line& l : lines) {
    text += l.lead;
    text += !l.member.empty() && secrets.shows(l.member) ? l.said : secrets.known(l.said, held);
    text += '\n';
  }
  return Write(W, displayLines(text, true));
}

void Printer::NoticeSteps(std::string_view text, Value raw) const {
  if (Quiet || Format == vorn::output::Format::JSON) return;
  std::string line = displayLines(secrets().known(text, held(raw)));
  line += '\n';
  if (writeTo(W, line)) (void)flushTo(W);
}

sys::Status Printer::writeLine(std::string_view text, Value from) const {
  std::string line = displayLines(Shown(text, from));
  line += '\n';
  if (auto st = writeTo(W, line); !st) return st;
  return flushTo(W);
}

std::string Escape(std::string_view text) { return displayLines(text, true); }

sys::Status Write(std::FILE* w, std::string_view text) {
  if (auto st = writeTo(w, text); !st) return st;
  return flushTo(w);
}

// ---------------------------------------------------------------- cells

std::string Str(const nlohmann::json& v) { return strOf(v); }
std::string Str(const nlohmann::ordered_json& v) { return strOf(v); }

std::string Cell(std::string_view name, const nlohmann::json& v) {
  if (!v.is_object() && !v.is_array()) return strOf(v);
  return strOf(text::withoutCredentials(v, {}, name));
}

std::string Bytes(double n) { return text::byteSize(n, text::ByteForm::Decimal); }

std::string Bytes(const nlohmann::json& v) {
  if (!v.is_number()) return Str(v);
  return Bytes(v.get<double>());
}

}  // namespace vorn::output
