// vorn docs (hidden) writes the manual pages or Markdown reference of every
// command; the release build uses it.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <sys/stat.h>

#include "cli/internal/cmd/helpers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/command/docs.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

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
