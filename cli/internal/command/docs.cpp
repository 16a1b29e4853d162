/*
 * Renders a command as a roff man page or a Markdown page, and writes such pages for a whole tree.
 * The page functions add the help flag first, then assemble the sections from the command's texts,
 * flag views and neighbours. The tree writers go depth first: the pages of the children are
 * written before the command's own, and the first failure ends the walk, leaving the files written
 * so far. File names and cross references both come from the command path through the same helper,
 * so they agree.
 */
#include "cli/internal/command/docs.hpp"

#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/internal/sys/env.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/path.hpp"

namespace vorn::command {
namespace {

std::string trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The views point into the text of the caller, which has to outlive them. An empty text gives one
// empty line, and "a\n" gives "a" and an empty line.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::string joined(const Command& c, std::string_view sep) {
  std::string path = c.commandPath();
  std::string out;
  for (char ch : path) {
    if (ch == ' ')
      out += sep;
    else
      out += ch;
  }
  return out;
}

std::vector<Command*> availableChildren(const Command& c) {
  std::vector<Command*> out;
  for (Command* child : c.children())
    if (child->isAvailable()) out.push_back(child);
  return out;
}

// ---------------------------------------------------------------- roff

// Text for a roff text line: backslashes and hyphens escaped, a control
// character at the start defused, no trailing blanks.
std::string roff(std::string_view s) {
  std::string out;
  for (char ch : trimRight(s)) {
    if (ch == '\\')
      out += "\\e";
    else if (ch == '-')
      out += "\\-";
    else
      out += ch;
  }
  // Done after the loop, which would otherwise escape the backslash of this prefix. \& prints
  // nothing but keeps the dot or quote from being first on the line, where roff would read a
  // request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A filled text line folded at blanks so that no input line passes 80 bytes
// (a line break in filled text is a blank). A word longer than that stays whole.
std::string fold(const std::string& line) {
  constexpr std::size_t kWidth = 80;
  std::string out;
  std::string_view rest = line;
  while (rest.size() > kWidth) {
    // Looks at 81 bytes, so a blank right after the 80th still allows a full line. When there is
    // none in reach, the cut moves to the first blank behind the long word.
    auto cut = rest.substr(0, kWidth + 1).rfind(' ');
    if (cut == std::string_view::npos || cut == 0) cut = rest.find(' ');
    if (cut == std::string_view::npos) break;
    std::string_view head = rest.substr(0, cut);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    out += std::string(head) + "\n";
    rest.remove_prefix(cut + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // roff() has guarded only the start of the unfolded line; a word such as ".profile" that
    // folding moves to the front needs the same guard.
    if (!rest.empty() && (rest.front() == '.' || rest.front() == '\'')) out += "\\&";
  }
  return out + std::string(rest);
}

// A block of text as filled paragraphs: blank lines part paragraphs, an
// indented line stands on a line of its own (lists, commands).
std::string roffParagraphs(std::string_view text) {
  std::string out;
  bool pending = false;  // a paragraph break is due before the next text
  bool any = false;
  bool prevIndented = false;  // an indented line stands on a line of its own
  // Held in a variable because lines() returns views into it.
  std::string all = trimRight(text);
  for (auto line : lines(all)) {
    std::string t = trimRight(line);
    if (t.empty()) {
      // Blank lines before the first text ask for no break, and several in a row merge into one
      // .PP.
      pending = any;
      continue;
    }
    std::size_t indent = t.find_first_not_of(' ');
    // "a\nb" stays one filled paragraph, while "a\n  b\nc" gets .br before b and again before c,
    // so that c doesn't run on behind the indented line.
    if (pending)
      out += ".PP\n";
    else if (any && (indent > 0 || prevIndented))
      out += ".br\n";
    pending = false;
    prevIndented = indent > 0;
    if (indent > 0) t = t.substr(indent);
    // Escaping comes before folding: in the reverse order, roff() would escape the \& that fold()
    // may insert.
    out += fold(roff(t)) + "\n";
    any = true;
  }
  return out;
}

// A block shown as written (examples).
std::string roffVerbatim(std::string_view text) {
  std::string out = ".EX\n";
  std::string all = trimRight(text);
  for (auto line : lines(all)) {
    std::string t = trimRight(line);
    // An empty line is written as \& to keep its place in the example. Leading blanks stay, since
    // only the right end is trimmed, and nothing is folded.
    out += t.empty() ? std::string("\\&") : roff(t);
    out += "\n";
  }
  return out + ".EE\n";
}

std::string roffFlags(const FlagView& flags) {
  std::string out;
  for (Flag* f : flags.sorted()) {
    // .TP takes the next input line as the tag and what follows as its body. The head therefore
    // has to stay on one line, and a flag without usage text gets a placeholder as its body.
    out += ".TP\n";
    std::string head;
    if (!f->shorthand().empty()) head += fmt::format("\\fB\\-{}\\fP, ", f->shorthand());
    head += fmt::format("\\fB\\-\\-{}\\fP", roff(f->name()));
    // Flags other than Bool show their default, as in \-\-sort="name" with the name in bold.
    if (f->kind() != FlagKind::Bool) head += "=" + roff("\"" + f->defValue() + "\"");
    out += head + "\n";
    out += roffParagraphs(f->usage().empty() ? std::string_view("(no description)") : std::string_view(f->usage()));
  }
  return out;
}

// A given date wins, then SOURCE_DATE_EPOCH, then the clock. The date is taken in UTC, so the same
// epoch gives the same page in any time zone; 0 gives 1970-01-01.
std::string today(const std::string& given) {
  if (!given.empty()) return given;
  std::time_t t = std::time(nullptr);
  if (const auto epoch = sys::envOr("SOURCE_DATE_EPOCH"); !epoch.empty())
    t = static_cast<std::time_t>(std::atoll(epoch.c_str()));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// ---------------------------------------------------------------- markdown

std::string fence(std::string_view body) { return "```\n" + trimRight(body) + "\n```\n\n"; }

}  // namespace

std::string manFileName(const Command& c, const std::string& section) { return joined(c, "-") + "." + section; }

std::string markdownFileName(const Command& c) { return joined(c, "_") + ".md"; }

std::string manPage(Command& c, const ManHeader& h) {
  c.initHelpFlag();
  std::string s = fmt::format(".TH \"{}\" \"{}\" \"{}\" \"{}\" \"{}\"\n", h.title, h.section, today(h.date), h.source,
                              h.manual);
  s += ".SH NAME\n";
  // The separator is already roff, so it is added after both sides have been escaped; passing it
  // through roff() would spoil its backslash.
  s += fold(roff(joined(c, "-")) + " \\- " + roff(c.shortHelp)) + "\n";
  s += ".SH SYNOPSIS\n";
  s += "\\fB" + roff(c.useLine()) + "\\fP\n";
  s += ".SH DESCRIPTION\n";
  s += roffParagraphs(c.longHelp.empty() ? c.shortHelp : c.longHelp);
  FlagView local = c.localFlagsView();
  if (local.hasAvailable()) s += ".SH OPTIONS\n" + roffFlags(local);
  FlagView inherited = c.inheritedFlagsView();
  if (inherited.hasAvailable()) s += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + roffFlags(inherited);
  if (!c.example.empty()) s += ".SH EXAMPLE\n" + roffVerbatim(c.example);

  // The parent comes first, then the available children. A comma follows each reference except the
  // last, as in ".BR vorn (1) ,".
  std::vector<std::string> refs;
  if (c.parent()) refs.push_back(joined(*c.parent(), "-"));
  for (Command* child : availableChildren(c)) refs.push_back(joined(*child, "-"));
  if (!refs.empty()) {
    s += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < refs.size(); i++)
      s += fmt::format(".BR {} ({}){}\n", roff(refs[i]), h.section, i + 1 < refs.size() ? " ," : "");
  }
  return s;
}

sys::Status writeManTree(Command& root, const ManHeader& h, const std::string& dir) {
  for (Command* child : availableChildren(root))
    if (auto st = writeManTree(*child, h, dir); !st) return st;
  return sys::writeFileAtomic(sys::joinPath({dir, manFileName(root, h.section)}), manPage(root, h), 0644);
}

std::string markdownPage(Command& c) {
  c.initHelpFlag();
  std::string s = "## " + c.commandPath() + "\n\n" + trimRight(c.shortHelp) + "\n\n";
  s += "### Synopsis\n\n" + trimRight(c.longHelp.empty() ? c.shortHelp : c.longHelp) + "\n\n";
  // A pure group has no usage line of its own here, whereas the man page prints one in any case.
  if (c.runnable()) s += fence(c.useLine());
  if (!c.example.empty()) s += "### Examples\n\n" + fence(c.example);
  FlagView local = c.localFlagsView();
  if (local.hasAvailable()) s += "### Options\n\n" + fence(local.usages());
  FlagView inherited = c.inheritedFlagsView();
  if (inherited.hasAvailable()) s += "### Options inherited from parent commands\n\n" + fence(inherited.usages());

  std::string refs;
  // The link target is the very name under which writeMarkdownTree stores that page, so links work
  // within one folder.
  if (c.parent())
    refs += fmt::format("* [{}]({})\t - {}\n", c.parent()->commandPath(), markdownFileName(*c.parent()),
                        trimRight(c.parent()->shortHelp));
  for (Command* child : availableChildren(c))
    refs += fmt::format("* [{}]({})\t - {}\n", child->commandPath(), markdownFileName(*child), trimRight(child->shortHelp));
  if (!refs.empty()) s += "### SEE ALSO\n\n" + refs;
  return s;
}

sys::Status writeMarkdownTree(Command& root, const std::string& dir) {
  for (Command* child : availableChildren(root))
    if (auto st = writeMarkdownTree(*child, dir); !st) return st;
  return sys::writeFileAtomic(sys::joinPath({dir, markdownFileName(root)}), markdownPage(root), 0644);
}

}  // namespace vorn::command
