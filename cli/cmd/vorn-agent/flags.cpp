#include "cli/cmd/vorn-agent/flags.hpp"

#include <algorithm>

#include "cli/internal/text/quote.hpp"

namespace vorn::agentcmd {

void FlagSet::text(std::string name, std::string* target, std::string value, std::string usage) {
  *target = value;
  flags_.push_back({std::move(name), false, target, nullptr, std::move(value), std::move(usage)});
}

void FlagSet::toggle(std::string name, bool* target, std::string usage) {
  *target = false;
  flags_.push_back({std::move(name), true, nullptr, target, "false", std::move(usage)});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

namespace {

// The switch values that read as true or false.
int parseBool(const std::string& v) {
  static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto* y : yes)
    if (v == y) return 1;
  for (auto* n : no)
    if (v == n) return 0;
  return -1;
}

}  // namespace

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::Error;
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      if (name == "help" || name == "h") return Outcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    if (f->isSwitch) {
      if (hasValue) {
        int b = parseBool(value);
        if (b < 0) {
          error_ = "invalid boolean value " + text::quote(value) + " for -" + name + ": parse error";
          return Outcome::Error;
        }
        *f->on = b == 1;
      } else {
        *f->on = true;
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      value = args[i++];
    }
    *f->text = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->isSwitch) line += " string";
    // Short entries keep the usage on the same line.
    if (line.size() <= 4)
      line += "\t";
    else
      line += "\n    \t";
    line += f->usage;
    if (!f->isSwitch && !f->defValue.empty()) line += " (default " + text::quote(f->defValue) + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace vorn::agentcmd
