// The command-line option parser: text options with defaults, their parsing and the usage listing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace platform {

// What a successful parse asks for.
enum CommandLineOutcomeType {
  COMMAND_LINE_PARSED, // the options are set; go on
  COMMAND_LINE_HELP,   // "-h" or "-help" was given; show the usage listing
};

// A set of text options. An option is written "-name value" or "-name=value", with one or two
// leading dashes. Parsing stops at the first argument that is not an option or after a lone "--";
// a repeated option keeps its last value.
class CommandLineType {
public:
  // program is the program path as it was invoked; it heads the usage listing.
  explicit CommandLineType(std::string program);

  // Declares the option -name. *value takes defaultValue at once and the option's value when
  // Parse meets it; value must outlive the parser.
  void AddTextOption(std::string* value, const std::string& name, const std::string& defaultValue,
                     const std::string& description);

  // Parses args, the arguments after the program path. A malformed or unknown option, or one
  // without its value, fails with the one line to show (no line feed), e.g.
  // "flag provided but not defined: -x".
  Result<CommandLineOutcomeType> Parse(const std::vector<std::string>& args);

  // "Usage of <program>:\n", then per option in alphabetical order "  -name string\n" and
  // "    \t<description> (default \"<default>\")\n".
  std::string Usage() const;

private:
  struct optionType {
    std::string* value;
    std::string defaultValue;
    std::string description;
  };

  std::string program;
  std::map<std::string, optionType> options;
};

} // namespace platform
