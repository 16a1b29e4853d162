// vorn docs (hidden) writes the manual pages or Markdown reference of every
// command; the release build uses it.
#include "cli/internal/cmd/docs.hpp"

#include <cstdio>
#include <memory>

#include "cli/internal/cmd/root.hpp"
#include "cli/internal/command/docs.hpp"
#include "cli/internal/sys/file.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

}  // namespace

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
    if (auto st = sys::makeDirs(o->dir, 0755); !st) return st;
    command::Command& root = self.root();
    if (o->format == "man")
      return command::writeManTree(root, {"VORN", "1", "", "Vorn " + a.build.Version, "Vorn CLI"}, o->dir);
    if (o->format == "markdown") return command::writeMarkdownTree(root, o->dir);
    return fail(usage("--format must be man or markdown"));
  };
  return c;
}

}  // namespace vorn::cmd
