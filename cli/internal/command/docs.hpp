// Reference documentation for a command tree: one manual page or one
// Markdown file per available command (hidden commands and the help command
// have none).
//
//   Manual pages are named by the command path joined with "-" and the
//   section ("vorn.1", "vorn-volume-list.1"); Markdown files by the path
//   joined with "_" ("vorn_volume_list.md"), linking to each other.
#pragma once

#include <string>

#include "cli/internal/command/command.hpp"
#include "cli/internal/sys/error.hpp"

namespace vorn::command {

// The .TH header fields of every page.
struct ManHeader {
  std::string title;    // "VORN"
  std::string section;  // "1"
  std::string date;     // "2026-12-13"; empty: today (or SOURCE_DATE_EPOCH)
  std::string source;   // "Vorn 1.0.59"
  std::string manual;   // "Vorn CLI"
};

// The page of one command, and every page of the tree below `root` written
// into `dir` (which must exist).
std::string manPage(Command& c, const ManHeader& h);
sys::Status writeManTree(Command& root, const ManHeader& h, const std::string& dir);

std::string markdownPage(Command& c);
sys::Status writeMarkdownTree(Command& root, const std::string& dir);

// The file names: "vorn-volume-list.1", "vorn_volume_list.md".
std::string manFileName(const Command& c, const std::string& section);
std::string markdownFileName(const Command& c);

}  // namespace vorn::command
