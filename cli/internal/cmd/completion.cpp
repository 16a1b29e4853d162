// vorn completion prints a shell completion script made from the command
// tree; the hidden vorn docs writes the manual pages or Markdown reference
// of every command (the release build uses it).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/command/completion.hpp"
#include "cli/internal/command/docs.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::cmd {
namespace {

using sys::fail;

constexpr std::string_view kCompletionLong =
    "Print the completion script for your shell. The packages (apt, Homebrew) and\n"
    "the install script already put it in place; use this for a manual install or\n"
    "another shell.\n"
    "\n"
    "  bash:        vorn completion bash > /etc/bash_completion.d/vorn\n"
    "               or add  source <(vorn completion bash)  to ~/.bashrc\n"
    "  zsh:         vorn completion zsh > \"${fpath[1]}/_vorn\"  and restart zsh\n"
    "               (~/.zshrc needs  autoload -Uz compinit && compinit)\n"
    "  fish:        vorn completion fish > ~/.config/fish/completions/vorn.fish\n"
    "  PowerShell:  vorn completion powershell | Out-String | Invoke-Expression\n"
    "               (put that line in $PROFILE to make it permanent)";

// mkdir -p: each missing folder is made with mode 0755.
sys::Status mkdirAll(const std::string& dir) {
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(dir)) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) return fail(sys::errnoError("mkdir " + dir, errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(sys::errnoError("mkdir " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(sys::errnoError("mkdir " + dir, ENOTDIR));
  return {};
}

}  // namespace

std::unique_ptr<command::Command> newCompletionCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "completion <bash|zsh|fish|powershell>";
  c->shortHelp = "Print a shell completion script";
  c->longHelp = std::string(kCompletionLong);
  c->example =
      "  source <(vorn completion bash)\n"
      "  vorn completion zsh > ~/.zsh/completions/_vorn";
  c->validArgs = {"bash", "zsh", "fish", "powershell"};
  c->args = [](const command::Command&, const command::Args& args) -> sys::Status {
    if (args.size() != 1)
      return fail(exitError::make(2, "vorn completion <bash|zsh|fish|powershell> — e.g. vorn completion zsh"));
    return {};
  };
  c->run = [&a](command::Command& self, const command::Args& args) -> sys::Status {
    command::Command& root = self.root();
    const std::string& shell = args[0];
    if (shell == "bash") return output::Write(a.out, command::bashCompletion(root));
    if (shell == "zsh") return output::Write(a.out, command::zshCompletion(root));
    if (shell == "fish") return output::Write(a.out, command::fishCompletion(root));
    if (shell == "powershell") return output::Write(a.out, command::powershellCompletion(root));
    return fail(usage(fmt::format("unknown shell {} (bash, zsh, fish, powershell)", text::quote(shell))));
  };
  return c;
}

std::unique_ptr<command::Command> newDocsCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "docs";
  c->shortHelp = "Generate the man page or Markdown reference (used by the build)";
  c->hidden = true;
  struct Opts {
    std::string dir, format;
  };
  auto o = std::make_shared<Opts>();
  c->flags().addString("dir", "", "docs-out", "output directory", &o->dir);
  c->flags().addString("format", "", "man", "man or markdown", &o->format);
  c->run = [&a, o](command::Command& self, const command::Args&) -> sys::Status {
    if (auto st = mkdirAll(o->dir); !st) return st;
    command::Command& root = self.root();
    if (o->format == "man")
      return command::writeManTree(root, {"VORN", "1", "", "Vorn " + a.build.Version, "Vorn CLI"}, o->dir);
    if (o->format == "markdown") return command::writeMarkdownTree(root, o->dir);
    return fail(usage("--format must be man or markdown"));
  };
  return c;
}

}  // namespace vorn::cmd
