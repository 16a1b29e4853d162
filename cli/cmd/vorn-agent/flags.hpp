// A small flag set for vorn-agent: "-name", "--name", "-name=value",
// "-name value" for text flags, "-name" or "-name=true|false" for switches.
// Parsing stops at the first argument that is not a flag, or after "--".
#pragma once

#include <string>
#include <vector>

namespace vorn::agentcmd {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void text(std::string name, std::string* target, std::string value, std::string usage);
  void toggle(std::string name, bool* target, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // On Error, error() holds the message ("flag provided but not defined: -x").
  Outcome parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  // Arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <program>:" and one entry per flag in name order.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    bool isSwitch = false;
    std::string* text = nullptr;
    bool* on = nullptr;
    std::string defValue;
    std::string usage;
  };
  Flag* find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace vorn::agentcmd
