// vorn with one more group for the end-to-end tests:
//   probe get <path>...     GET each path with the invocation's client, print the reply
//   probe confirm <prompt>  ask, then print "confirmed"
// Everything else (flags, pre-run hook, printer, run's messages and exit
// codes) is vorn's own.
#include <string>
#include <vector>

#include "cli/internal/cmd/root.hpp"

namespace {

using namespace vorn;

std::unique_ptr<command::Command> probeGroup(cmd::app& a) {
  auto g = std::make_unique<command::Command>();
  g->use = "probe";
  g->shortHelp = "Test commands";

  auto get = std::make_unique<command::Command>();
  get->use = "get <path>...";
  get->shortHelp = "GET paths and print the replies";
  get->args = command::minimumNArgs(1);
  get->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    for (const auto& path : args) {
      auto client = a.api(false);
      if (!client) return std::unexpected(client.error());
      auto reply = (*client)->Get(path);
      if (!reply) return std::unexpected(reply.error());
      if (auto st = a.printer->PrintJSON(*reply); !st) return st;
    }
    return {};
  };
  g->addCommand(std::move(get));

  auto confirm = std::make_unique<command::Command>();
  confirm->use = "confirm <prompt>";
  confirm->shortHelp = "Ask for a confirmation";
  confirm->args = command::exactArgs(1);
  confirm->run = [&a](command::Command&, const command::Args& args) -> sys::Status {
    if (auto st = a.confirm(args[0]); !st) return st;
    return a.printer->Done({}, "confirmed");
  };
  g->addCommand(std::move(confirm));
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  cmd::app a;
  a.build = {"0.0.0-probe", "none", "unknown"};
  a.rawArgs = args;
  auto root = cmd::newRoot(a);
  root->addCommand(probeGroup(a));
  cmd::rejectStrayArgs(*root);
  return cmd::runTree(a, *root, args);
}
