// vorn uninstall removes a standalone install: the executable (last), the
// completion files and manual pages an installer placed, and with --purge
// the profiles file. A package manager's or the desktop app's install is
// left to that tool.
#include "cli/internal/cmd/uninstall.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/config/config.hpp"
#include "cli/internal/sys/context.hpp"
#include "cli/internal/sys/env.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/process.hpp"
#include "cli/internal/update/install.hpp"

namespace vorn::cmd {
namespace {

using sys::fail;

// Removes an installed vorn and keeps its completion files up to date. completionPaths is the
// shared list of candidate locations: uninstall turns it into removal targets, and
// refreshCompletions rewrites the completion files found there. The uninstall run first looks at
// the install channel; where another tool owns the install it prints advice and deletes at most
// the config file. Otherwise it gathers every target before touching the disk, so the dry run and
// the confirmation describe the same list that is then unlinked.
constexpr std::string_view kUninstallLong =
    "Remove vorn from this computer: the binary and the completion files and\n"
    "manual pages the installer placed. For an install made with a package\n"
    "manager (or the Vornvale app) it prints that tool's removal command instead.\n"
    "\n"
    "--purge also deletes the config file with the saved token; the token stays\n"
    "valid on the server until you revoke it with `vorn auth token revoke`.\n"
    "Nothing on the server changes.";

// The removal advice of an install channel; empty for a standalone install.
std::string uninstallAdvice(const std::string& channel) {
  if (channel == "homebrew") return "brew uninstall vorn";
  if (channel == "Vornvale app") return "remove the Vornvale app (drag it to the Bin); the command goes with it";
  return {};
}

// lstat does not follow links, so a symlink whose target is gone still counts as present and can
// be removed.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Only our own pages: vorn.1* and vorn-<command>.1*, never another
// program's whose name starts with "vorn".
bool isOurManPage(std::string_view name) {
  if (name.starts_with("vorn.1")) return true;
  if (!name.starts_with("vorn-")) return false;
  // The words between "vorn-" and the first ".1" must be lowercase letters, digits or hyphens.
  // "vorn-volume-status.1.gz" has its dot at 18, which leaves "volume-status" and passes;
  // "vorn-.1" leaves nothing and is refused.
  auto dot = name.find(".1");
  if (dot == std::string_view::npos) return false;
  std::string_view words = name.substr(5, dot - 5);
  return !words.empty() && std::all_of(words.begin(), words.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::vector<std::string> manPagesIn(const std::string& dir) {
  std::vector<std::string> names;
  // The deleter closes the directory on every return. A directory that cannot be opened yields no
  // pages rather than an error.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return {};
  while (dirent* e = ::readdir(d.get()))
    if (isOurManPage(e->d_name)) names.push_back(e->d_name);
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = dir + "/" + n;
  return names;
}

// Tells the shell from the path alone. The man page entries of completionPaths match no case and
// give an empty string, which is how refreshCompletions skips them.
std::string shellOf(const std::string& location) {
  if (location.ends_with("/_vorn")) return "zsh";
  if (location.ends_with(".fish")) return "fish";
  if (location.ends_with("/vorn") && location.find("completion") != std::string::npos) return "bash";
  return {};
}

}  // namespace

std::string homeDir() {
  return sys::envOr("HOME");
}

std::vector<std::string> completionPaths() {
  std::vector<std::string> paths = {
      "/etc/bash_completion.d/vorn",
      "/usr/local/etc/bash_completion.d/vorn",
      "/usr/local/share/zsh/site-functions/_vorn",
      "/usr/share/zsh/site-functions/_vorn",
      "/usr/local/share/fish/vendor_completions.d/vorn.fish",
      "/usr/share/fish/vendor_completions.d/vorn.fish",
      "/usr/local/share/man/man1/vorn.1.gz",
  };
  // Without a home directory the per-user entries are left out; joining them to an empty string
  // would give paths under the root directory.
  if (std::string home = homeDir(); !home.empty()) {
    for (const char* rel : {".local/share/bash-completion/completions/vorn", ".zsh/completions/_vorn",
                            ".config/fish/completions/vorn.fish", ".local/share/man/man1/vorn.1.gz"})
      paths.push_back(home + "/" + rel);
  }
  return paths;
}

// Rewrites only completion files that already exist, using the output of the given executable, and
// returns the paths it wrote. A location that fails at any step is skipped without an error, so
// the result can be shorter than the set of installed files.
std::vector<std::string> refreshCompletions(const std::string& exe) {
  std::vector<std::string> done;
  for (const auto& loc : completionPaths()) {
    std::string shell = shellOf(loc);
    if (shell.empty()) continue;
    struct stat st {};
    if (::stat(loc.c_str(), &st) != 0) continue;
    auto r = sys::run(sys::Context{}.withTimeout(std::chrono::seconds(60)), {.argv = {exe, "completion", shell}});
    // A failed run or empty output must not replace a working completion file, so the old one
    // stays.
    if (!r || !r->ok() || r->out.empty()) continue;
    if (!sys::writeFileAtomic(loc, r->out, 0644)) continue;
    done.push_back(loc);
  }
  // zsh keeps its completion index in .zcompdump files, and a stale one can hide the new
  // completions. The names are collected first and unlinked after the scan, so the directory does
  // not change while it is being read.
  if (std::string home = homeDir(); !home.empty()) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(home.c_str()), ::closedir);
    if (d) {
      std::vector<std::string> caches;
      while (dirent* e = ::readdir(d.get()))
        if (std::string_view(e->d_name).starts_with(".zcompdump")) caches.push_back(home + "/" + e->d_name);
      for (const auto& c : caches) ::unlink(c.c_str());
    }
  }
  return done;
}

// Gives a hint only when the per-user zsh file exists and .zshrc does not mention its directory. A
// .zshrc that cannot be read also leads to the hint.
std::vector<std::string> completionHints() {
  std::string home = homeDir();
  if (home.empty() || !exists(home + "/.zsh/completions/_vorn")) return {};
  auto rc = sys::readFile(home + "/.zshrc", 16 << 20);
  if (rc && rc->find(".zsh/completions") != std::string::npos) return {};
  return {"zsh completion is installed but ~/.zshrc does not load it; add: "
          "fpath=(\"$HOME/.zsh/completions\" $fpath); autoload -Uz compinit && compinit"};
}

std::unique_ptr<command::Command> newUninstallCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "uninstall";
  c->shortHelp = "Remove vorn from this computer";
  c->longHelp = std::string(kUninstallLong);
  c->example =
      "  vorn uninstall\n"
      "  vorn uninstall --purge\n"
      "  sudo vorn uninstall     # a system-wide install in /usr/local/bin only";
  struct Opts {
    bool purge = false, dryRun = false;
  };
  // Shared with the run closure because the flags store into it after this function has returned.
  auto o = std::make_shared<Opts>();
  c->flags().addBool("purge", "", false, "also delete the config file (saved token)", &o->purge);
  c->flags().addBool("dry-run", "", false, "list what would be removed", &o->dryRun);
  c->run = [&a, o](command::Command&, const command::Args&) -> sys::Status {
    auto exe = update::ExePath();
    if (!exe) return fail(exe.error());
    std::string channel = update::DetectChannel(*exe);

    // A non-empty advice ends the run inside this block, so the executable and the completion
    // files of a managed install are never unlinked here.
    if (std::string advice = uninstallAdvice(channel); !advice.empty()) {
      if (auto st = output::Write(a.out, fmt::format("vorn was installed with {}. Remove it with:\n  {}\n", channel, advice));
          !st)
        return st;
      if (!o->purge)
        return output::Write(a.out,
                             fmt::format("Your config ({}) is kept; add --purge to remove it too.\n", config::Path()));
      if (o->dryRun) return output::Write(a.out, fmt::format("would remove {}\n", config::Path()));
      if (auto st = config::Remove(); !st) return st;
      return output::Write(a.out, fmt::format("removed {}\n", config::Path()));
    }

    // The executable must stay at index 0: the prompt subtracts it from the count and the removal
    // loop starts at 1 to leave it for last.
    std::vector<std::string> targets = {*exe};
    for (const auto& loc : completionPaths()) {
      if (loc.ends_with("vorn.1.gz")) {
        // The man page entry only names a directory to scan: "/usr/local/share/man/man1/vorn.1.gz"
        // is cut at its last slash, and each page of ours in that directory becomes a target.
        for (auto& page : manPagesIn(loc.substr(0, loc.rfind('/')))) targets.push_back(std::move(page));
      } else if (exists(loc)) {
        targets.push_back(loc);
      }
    }
    if (o->purge) targets.push_back(config::Path());

    if (o->dryRun) {
      std::string list;
      for (const auto& t : targets) list += "\n  " + t;
      return output::Write(a.out, "would remove:" + list + "\n");
    }
    if (auto st = a.confirm(fmt::format("Remove vorn ({}) and {} related file(s)?", *exe, targets.size() - 1)); !st)
      return st;

    std::vector<std::string> failures;
    for (std::size_t i = 1; i < targets.size(); i++) {
      // A file that is already gone counts as removed. Other errors are collected so that one
      // failure does not stop the remaining removals.
      if (::unlink(targets[i].c_str()) != 0 && errno != ENOENT)
        failures.push_back(fmt::format("{}: {}", targets[i], sys::errnoError("remove", errno).text()));
    }
    // rmdir succeeds only on an empty directory, so other files kept there survive; its result is
    // ignored for that reason.
    if (o->purge) ::rmdir(config::Dir().c_str());
    // Attempted even after earlier failures, and here a missing file is reported too.
    if (::unlink(exe->c_str()) != 0)
      failures.push_back(fmt::format("{}: {} (try with sudo)", *exe, sys::errnoError("remove", errno).text()));
    if (!failures.empty()) {
      std::string list;
      for (std::size_t i = 0; i < failures.size(); i++) list += (i ? "\n  " : "") + failures[i];
      return fail("could not remove:\n  " + list);
    }
    if (o->purge) return output::Write(a.out, "vorn and its config removed.\n");
    return output::Write(a.out,
                         fmt::format("vorn removed. Your config ({}) is kept; `rm -r {}` or run uninstall --purge next "
                                     "time to drop it.\n",
                                     config::Path(), config::Dir()));
  };
  return c;
}

}  // namespace vorn::cmd
