// vorn completion prints a shell completion script made from the command
// tree.
#include "cli/internal/cmd/completion.hpp"

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/command/completion.hpp"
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

}  // namespace vorn::cmd
