// vorn batch: many command lines from a file or standard input, each run as
// its own invocation inside this process, with the batch's global flags
// handed down unless the line sets them.
#include "cli/internal/cmd/batch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "cli/internal/cmd/secrets.hpp"
#include "cli/internal/text/credential.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {
namespace {

using sys::fail;

constexpr std::string_view kBatchLong =
    "Run many vorn commands, one per line, from a file or from standard input.\n"
    "\n"
    "Write each command without the leading \"vorn\". The lines run in this\n"
    "process with the same login. Blank lines and lines starting with \"#\" are\n"
    "skipped. The batch stops at the first line that fails, unless --continue\n"
    "is given; its exit code is that of the last failed line.\n"
    "\n"
    "--yes and -o apply to every line, so a batch never waits for a\n"
    "confirmation. Lines are split like a simple shell: single and double\n"
    "quotes and backslashes work; variables and globs do not.";

constexpr std::string_view kBatchExamples =
    "  vorn batch cleanup.txt --yes\n"
    "  printf 'volume list\\nstore list\\n' | vorn batch -o json\n"
    "  vorn batch --continue - < nightly.txt";

// A FILE* that is at its end at once and is not a terminal.
std::FILE* emptyReader() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  ::close(fds[1]);
  std::FILE* f = ::fdopen(fds[0], "r");
  if (!f) ::close(fds[0]);
  return f;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

enum class Read { Line, End, Error };

// One line of at most kBatchLineBuffer - 1 bytes (its newline not counted;
// a carriage return before it dropped). A longer line is an error.
Read readLine(std::FILE* f, std::string& line, const std::string& source, std::size_t lineNo, sys::Error& err) {
  line.clear();
  int ch;
  bool any = false;
  while ((ch = ::getc_unlocked(f)) != EOF) {
    any = true;
    if (ch == '\n') break;
    if (line.size() == kBatchLineBuffer - 1) {
      err = sys::Error(
          fmt::format("read {}: line {} is longer than {} bytes", source, lineNo, kBatchLineBuffer - 1));
      return Read::Error;
    }
    line += static_cast<char>(ch);
  }
  if (ch == EOF && std::ferror(f)) {
    err = sys::errnoError("read " + source, errno ? errno : EIO);
    return Read::Error;
  }
  if (!any) return Read::End;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Read::Line;
}

bool spells(const std::vector<std::string>& line, std::initializer_list<std::string_view> names) {
  for (const auto& arg : line)
    for (auto n : names)
      if (arg == n || (arg.size() > n.size() && arg.starts_with(n) && arg[n.size()] == '=')) return true;
  return false;
}

}  // namespace

namespace {

// A word of a line and where it is written there.
struct Word {
  std::string text;
  std::size_t begin = 0, end = 0;
};

sys::Result<std::vector<Word>> splitWords(std::string_view line) {
  std::vector<Word> out;
  Word cur;
  bool started = false;
  char quote = 0;
  auto start = [&](std::size_t at) {
    if (!started) cur.begin = at;
    started = true;
  };
  for (std::size_t i = 0; i < line.size(); i++) {
    char ch = line[i];
    if (quote == '\'') {
      if (ch == '\'')
        quote = 0;
      else
        cur.text += ch;
    } else if (quote == '"') {
      if (ch == '"') {
        quote = 0;
      } else if (ch == '\\') {
        if (i + 1 < line.size()) cur.text += line[++i];
      } else {
        cur.text += ch;
      }
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
      start(i);
    } else if (ch == '\\') {
      if (i + 1 < line.size()) {
        start(i);
        cur.text += line[++i];
      }
    } else if (ch == ' ' || ch == '\t') {
      if (started) {
        cur.end = i;
        out.push_back(std::move(cur));
      }
      cur = Word{};
      started = false;
    } else {
      start(i);
      cur.text += ch;
    }
  }
  if (quote) return fail("unterminated quote");
  if (started) {
    cur.end = line.size();
    out.push_back(std::move(cur));
  }
  return out;
}

// The line as the batch echoes it: each word that holds one of `secrets`
// written with the secret hidden (quoted when it must be to read as one
// word), the rest as it stands.
std::string withoutSecrets(std::string_view line, const std::vector<Word>& words,
                           const std::vector<std::string>& secrets) {
  std::string out;
  std::size_t at = 0;
  for (const auto& w : words) {
    std::string hidden = text::hideSecrets(w.text, secrets);
    // A flag's value given with "=" is a whole text of its own, however short.
    if (const auto eq = w.text.find('='); hidden == w.text && w.text.starts_with("--") && eq != std::string::npos)
      hidden = w.text.substr(0, eq + 1) + text::hideSecrets(std::string_view(w.text).substr(eq + 1), secrets);
    if (hidden == w.text) continue;
    if (hidden.find_first_of(" \t'\"\\") != std::string::npos || hidden.empty()) {
      std::string quoted = "\"";
      for (char ch : hidden) {
        if (ch == '"' || ch == '\\') quoted += '\\';
        quoted += ch;
      }
      hidden = quoted + "\"";
    }
    out += line.substr(at, w.begin - at);
    out += hidden;
    at = w.end;
  }
  out += line.substr(at);
  return out;
}

}  // namespace

sys::Result<std::vector<std::string>> splitArgs(std::string_view line) {
  auto words = splitWords(line);
  if (!words) return std::unexpected(std::move(words.error()));
  std::vector<std::string> out;
  out.reserve(words->size());
  for (auto& w : *words) out.push_back(std::move(w.text));
  return out;
}

std::string echoedLine(std::string_view line) {
  auto words = splitWords(line);
  if (!words) return std::string(line);
  std::vector<std::string> args;
  for (const auto& w : *words) args.push_back(w.text);
  return withoutSecrets(line, *words, secretsIn(args));
}

std::vector<std::string> inheritedGlobals(const app& a, const std::vector<std::string>& line) {
  std::vector<std::string> out;
  if (a.g.yes && !spells(line, {"--yes", "-y"})) out.push_back("--yes");
  if (a.g.quiet && !spells(line, {"--quiet", "-q"})) out.push_back("--quiet");
  if (!spells(line, {"--output", "-o"})) {
    out.push_back("--output");
    out.push_back(a.g.output);
  }
  auto value = [&](const std::string& v, std::string_view flag) {
    if (!v.empty() && !spells(line, {flag})) {
      out.emplace_back(flag);
      out.push_back(v);
    }
  };
  value(a.g.profile, "--profile");
  value(a.g.apiBase, "--api");
  value(a.g.token, "--token");
  value(a.g.caCert, "--ca-cert");
  if (a.g.insecure && !spells(line, {"--insecure"})) out.push_back("--insecure");
  return out;
}

std::unique_ptr<command::Command> newBatchCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "batch [file]";
  c->shortHelp = "Run many vorn commands from a file or stdin, one per line";
  c->longHelp = std::string(kBatchLong);
  c->example = std::string(kBatchExamples);
  c->args = command::maximumNArgs(1);
  auto keepGoing = std::make_shared<bool>(false);
  c->flags().addBool("continue", "", false, "keep going after a failed line", keepGoing.get());
  c->run = [&a, keepGoing](command::Command&, const command::Args& args) -> sys::Status {
    FilePtr owned;
    std::FILE* src = a.in;
    std::string source = "standard input";
    if (!args.empty() && args[0] != "-") {
      source = args[0];
      owned.reset(std::fopen(source.c_str(), "re"));
      if (!owned) return fail(sys::errnoError("open " + source, errno));
      src = owned.get();
    }
    FilePtr empty(emptyReader());
    if (!empty) return fail(sys::errnoError("pipe", errno));

    const output::Printer& printer = *a.printer;
    bool echo = !printer.Quiet && printer.Format != output::Format::JSON;
    std::size_t lineNo = 0, failures = 0;
    int lastCode = 0;
    std::string raw;
    sys::Error readErr;
    while (true) {
      Read r = readLine(src, raw, source, lineNo + 1, readErr);
      if (r == Read::End) break;
      if (r == Read::Error) return fail(readErr);
      lineNo++;
      std::string line(text::trimSpace(raw));
      if (line.empty() || line[0] == '#') continue;

      auto words = splitArgs(line);
      if (!words) return fail(usage(fmt::format("line {}: {}", lineNo, words.error().text())));
      if (!words->empty() && (*words)[0] == "vorn") words->erase(words->begin());
      if (!words->empty() && (*words)[0] == "batch")
        return fail(usage(fmt::format("line {}: batch cannot nest", lineNo)));

      std::vector<std::string> argv = inheritedGlobals(a, *words);
      argv.insert(argv.end(), words->begin(), words->end());

      app sub;
      sub.build = a.build;
      sub.out = a.out;
      sub.errOut = a.errOut;
      sub.in = empty.get();
      sub.res = a.res;
      sub.client = a.client;
      // The TLS-off warning is shown once for the whole batch: by the first
      // line that builds a client without verification.
      sub.warned = a.warned;

      // The echo and the failure line name the line without the secrets
      // written on it.
      const std::string shown = echoedLine(line);
      if (echo) {
        std::string e = "# " + shown + "\n";
        std::fwrite(e.data(), 1, e.size(), printer.W);
        std::fflush(printer.W);
      }
      int code = run(sub, argv);
      a.warned = a.warned || sub.warned;
      if (code != 0) {
        std::string msg = fmt::format("vorn: batch line {} failed (exit {}): {}\n", lineNo, code, shown);
        std::fwrite(msg.data(), 1, msg.size(), a.errOut);
        std::fflush(a.errOut);
        failures++;
        lastCode = code;
        if (!*keepGoing)
          return fail(exitError::make(code, fmt::format("stopped at line {}; {} command(s) failed", lineNo, failures)));
      }
    }
    if (failures > 0) return fail(exitError::make(lastCode, fmt::format("{} command(s) failed", failures)));
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
