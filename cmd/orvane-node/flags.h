// A command-line flag parser with Go's flag package syntax and messages:
// -name or --name, a value after "=" or as the next argument, parsing stops
// at the first non-flag or after "--", "-h"/"-help" ask for help.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::nodecli {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  // out receives the help text and error messages.
  FlagSet(std::string name, std::function<void(std::string_view)> out);

  // A string flag; value holds the default and receives what is parsed.
  void string(std::string name, std::string* value, std::string usage);

  Outcome parse(const std::vector<std::string>& args);
  const std::vector<std::string>& args() const { return positional_; }

  // "Usage of NAME:" and one entry per flag in name order.
  std::string help() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultValue;
    std::string* value;
  };
  Outcome fail(const std::string& message);

  std::string name_;
  std::function<void(std::string_view)> out_;
  std::vector<Flag> flags_;
  std::vector<std::string> positional_;
};

}  // namespace orvane::nodecli
