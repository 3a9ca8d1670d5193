// The command-line option parser.
#include "platform/command_line.hpp"

#include <cstdio>

namespace platform {

CommandLineType::CommandLineType(std::string program) : program(std::move(program)) {}

// The default is written to *value at once, so an option Parse never meets keeps it. Declaring the
// same name again replaces its entry.
void CommandLineType::AddTextOption(std::string* value, const std::string& name,
                                    const std::string& defaultValue,
                                    const std::string& description) {
  *value = defaultValue;
  options[name] = optionType{value, defaultValue, description};
}

Result<CommandLineOutcomeType> CommandLineType::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    // An argument shorter than two bytes or without a leading "-", a lone "-" included, ends
    // parsing; it and all later arguments are left unread.
    if (arg.size() < 2 || arg[0] != '-')
      break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2)
        break; // a lone "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // "---x", "-=v" and "--=v" are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Fail(Errorf("bad flag syntax: %s", arg.c_str()));

    bool hasValue = false;
    std::string value;
    // Splits at the first "=": "-port=80=1" sets "80=1", and "-port=" sets the empty text.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    auto option = options.find(name);
    if (option == options.end()) {
      // "h" and "help" count as help only when no option of that name is declared.
      if (name == "h" || name == "help")
        return COMMAND_LINE_HELP;
      return Fail(Errorf("flag provided but not defined: -%s", name.c_str()));
    }
    if (!hasValue) {
      // The next argument is the value, whatever it looks like.
      if (i + 1 >= args.size())
        return Fail(Errorf("flag needs an argument: -%s", name.c_str()));
      value = args[++i];
    }
    *option->second.value = value;
  }
  return COMMAND_LINE_PARSED;
}

std::string CommandLineType::Usage() const {
  std::string out = "Usage of " + program + ":\n";
  // The map is ordered by name, so the listing is alphabetical.
  for (const auto& [name, option] : options) {
    out += "  -" + name + " string\n";
    out += "    \t" + option.description + " (default " + Quote(option.defaultValue) + ")\n";
  }
  return out;
}

} // namespace platform
