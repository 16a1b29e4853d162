// The printer every command writes its result through: an aligned table for
// people, tab-separated lines for scripts, or indented JSON for programs
// (-o/--output), with notices silenced by -q/--quiet.
//
//   a.printer->PrintTable({"id", "name"}, rows, *reply);   // reply: the service's answer
//   a.printer->PrintKV({{"name", "backups"}, {"size", output::Bytes(v["size_bytes"])}}, v);
//   return a.printer->Done(reply, "deleted volume {}", name);
//   a.printer->Notice("waiting for {}", name);
//
// The raw value beside a rendering is what JSON mode prints instead of it
// (the service's decoded reply, re-encoded with sorted keys); with no raw
// value JSON is built from the rendering. A JSON null counts as no value.
//
// Every form goes through the invocation's one secrets object
// (text::Secrets, `Printer::Secrets`): no output shows a credential of the
// service's answers unless the command declares that showing it is its
// purpose, nor a secret its own invocation carries. JSON leaves the members
// out, a key/value list their pairs, a cell the members of a record or list
// it shows compactly; every text (a cell, a value, a line, a step) goes
// through its words rule. What is written is never searched afterwards:
// JSON stays JSON.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/sys/error.hpp"
#include "cli/internal/text/credential.hpp"

namespace vorn::output {

enum class Format { Table, JSON, Plain };

// "table", "json" or "plain".
std::string_view formatName(Format f);

// The -o text: "", "table", "json", "plain" in any letter case. Anything
// else fails with "unknown output format %q (table, json, plain)", quoting
// the text as given. No trimming.
sys::Result<Format> Parse(std::string_view s);

using Row = std::vector<std::string>;
using KV = std::pair<std::string, std::string>;

// A JSON value to print, or none. Refers to the caller's value; build it in
// the call (it does not copy). Decoded replies (nlohmann::json) print with
// sorted keys, our own records (nlohmann::ordered_json) in built order;
// either without its withheld credentials.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(const nlohmann::json& v) : json_(&v) {}
  Value(const nlohmann::ordered_json& v) : ordered_(&v) {}
  Value(const std::optional<nlohmann::json>& v) : json_(v ? &*v : nullptr) {}
  Value(const std::optional<nlohmann::ordered_json>& v) : ordered_(v ? &*v : nullptr) {}

  // No value, or a JSON null.
  bool none() const;
  // Indented JSON text (two spaces, <, >, & as they are) as `secrets`
  // shows the value, no newline; "null" for none.
  std::string encode(const text::Secrets& secrets) const;
  // Whether the pair `key` of a key/value listing drawn from this value is
  // withheld. The key is a member's path ("limits.tokens",
  // "items.0.secret"): where it leads to a value, the pair is withheld as
  // JSON withholds that member where it stands; elsewhere, by the whole key
  // as a name holding a text.
  bool withholds(std::string_view key, const text::Secrets& secrets) const;
  // The secrets no text drawn from this value shows: its credential texts
  // but those shown on purpose.
  std::vector<std::string> secrets(const text::Secrets& secrets) const;

 private:
  const nlohmann::json* json_ = nullptr;
  const nlohmann::ordered_json* ordered_ = nullptr;
};

// A line of lines people read and paste (an appliance's steps): our lead
// ("#    ") and the service's text, judged alone; from `member`, whole
// where the command shows that member on purpose.
struct Line {
  std::string lead;
  std::string said;
  std::string member = {};
};

struct Printer {
  std::FILE* W = stdout;
  vorn::output::Format Format = vorn::output::Format::Table;
  bool Quiet = false;  // no notices or success lines; results still print
  // The invocation's secrets; none declared or carried when null.
  std::shared_ptr<const text::Secrets> Secrets = nullptr;
  // The values withheld from the answers printed so far: a later line (a
  // notice quoting the same answer) shows none of them, as the answer's
  // JSON form does not.
  mutable std::vector<std::string> Withheld = {};

  // The one secrets object every form goes through.
  const text::Secrets& secrets() const;
  // The values no text drawn from `raw` shows: those it withholds, and
  // Withheld, which keeps them for the lines after it.
  std::vector<std::string> held(Value raw) const;

  // `text` (the service's words, or a line quoting them) as every form
  // shows it: the secrets' words rule, with the values held(raw). For
  // a line written without the printer (an error line on stderr).
  std::string Shown(std::string_view text, Value raw = {}) const;

  // Table and plain output escape control characters and invalid UTF-8 in
  // every cell, key and value (text::displayText; a key/value listing keeps
  // the line breaks of a value and escapes each line); JSON keeps them raw.
  // JSON: raw, or one object per row (header -> cell; extra cells dropped,
  // missing ones left out). Plain: non-empty rows, cells joined by tabs, no
  // header. Table: upper-cased header line and rows in aligned columns, each
  // as wide as its widest cell plus two blanks. Returns the write error.
  [[nodiscard]] sys::Status PrintTable(const std::vector<std::string>& headers, const std::vector<Row>& rows,
                         Value raw = {}) const;

  // JSON: raw, or one object of the pairs (a later key replaces an earlier).
  // Plain: "key\tvalue" lines. Table: "key:" and values aligned one blank
  // after the longest key. Printed under --quiet too. A pair that holds a
  // withheld credential (raw.withholds) is left out of every form: a count
  // ("tokens: 3") is not one.
  [[nodiscard]] sys::Status PrintKV(const std::vector<KV>& pairs, Value raw = {}) const;

  // The value as indented JSON and a newline; "null" for none.
  [[nodiscard]] sys::Status PrintJSON(Value v) const;

  // The service's steps (titles, notes, commands to paste). JSON: raw.
  // Otherwise each line's lead, then its text judged alone by the rule of
  // structure alone (Secrets::known, with the values `raw` withholds; whole
  // from a member shown on purpose), escaped as PrintText escapes, and a
  // newline. Printed under --quiet too.
  [[nodiscard]] sys::Status PrintLines(const std::vector<Line>& lines, Value raw = {}) const;

  // JSON: raw, or {"output": text}. Otherwise the text without its trailing
  // newlines, then one newline; nothing for an empty text. Its lines are
  // escaped as PrintTable escapes a cell, line breaks and tabs kept.
  [[nodiscard]] sys::Status PrintText(std::string_view text, Value raw = {}) const;

  // The success line of a command that changed something. JSON: the result,
  // or {"ok": true} without one (under --quiet too). Otherwise, unless
  // Quiet, the formatted line, each of its lines escaped as PrintTable
  // escapes a cell. Returns the write error: the line is the command's result.
  template <class... A>
  [[nodiscard]] sys::Status Done(Value result, fmt::format_string<A...> format, A&&... args) const {
    if (Format == vorn::output::Format::JSON) return doneJSON(result);
    if (!Quiet) return writeLine(fmt::format(format, std::forward<A>(args)...), result);
    return {};
  }

  // The line that stands for an empty listing in table form ("no stores
  // registered"): the command's result, so its write error is returned.
  // Escaped as Done's; nothing under Quiet.
  template <class... A>
  [[nodiscard]] sys::Status Empty(fmt::format_string<A...> format, A&&... args) const {
    if (Quiet) return {};
    return writeLine(fmt::format(format, std::forward<A>(args)...));
  }

  // Lines of the service's commands to paste as a notice (nothing under
  // Quiet or in JSON mode), by the steps' rule (Secrets::known, with the
  // values `raw` withholds), escaped as Done's.
  void NoticeSteps(std::string_view text, Value raw = {}) const;

  // A line for people (progress, hints), escaped as Done's: nothing under
  // Quiet or in JSON mode. Not a result: a line that cannot be written is
  // dropped.
  template <class... A>
  void Notice(fmt::format_string<A...> format, A&&... args) const {
    if (Quiet || Format == vorn::output::Format::JSON) return;
    (void)writeLine(fmt::format(format, std::forward<A>(args)...));
  }

 private:
  sys::Status doneJSON(Value result) const;
  // The line as ShownText shows it, with the secrets of `from`.
  sys::Status writeLine(std::string_view text, Value from = {}) const;
};

// Text as a terminal may show it, as PrintText shows it: every line escaped
// on its own as PrintTable escapes a cell (control characters, escape
// sequences, invalid UTF-8), line breaks and tabs kept. For lines that carry
// the service's text but are written without the printer (an error line on
// stderr, a block of commands to paste).
std::string Escape(std::string_view text);

// Writes text to w as it is (nothing escaped, no newline added) and flushes,
// whatever the format and -q: the raw write for what is not a result, such as
// a prompt, an error line, a script to paste or source, a redrawn screen.
// Returns the write error, which a result's writer must not drop.
[[nodiscard]] sys::Status Write(std::FILE* w, std::string_view text);

// The display text of a JSON value: null ""; true/false "yes"/"no"; a whole
// number as an integer, another number as shortest %g; an object as its
// compact JSON (keys sorted); a list as its elements' texts joined by ",";
// a string as it is.
std::string Str(const nlohmann::json& v);
std::string Str(const nlohmann::ordered_json& v);

// The display text of the member `name` holding `v`, as a cell shows it: a
// record or list with what JSON withholds of it there left out ("tokens":
// [{"id": 1, "value": "..."}] shows [{"id": 1}]'s text), else Str(v). Str
// and Cell withhold by structure only; the printer's words rule follows.
std::string Cell(std::string_view name, const nlohmann::json& v);

// A byte count with decimal units (text::ByteForm::Decimal): "999 B",
// "1.0 kB", "1.5 MB", up to PB ("2500.0 PB"). Anything that is not a
// number: Str(v).
std::string Bytes(const nlohmann::json& v);
std::string Bytes(double n);

}  // namespace vorn::output
