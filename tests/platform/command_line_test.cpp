// The command-line option parser: option forms, where parsing stops, its error lines and the
// usage listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.hpp"

namespace {

// Receives the parsed values: declare() binds each text option to one of these fields by address,
// and Parse writes into them.
struct optionsType {
  std::string port, cacheDir, log;
};

// The parser holds pointers into o, so o must outlive the parser that is returned. The defaults
// "8089", "cache" and "log.txt" are what each case expects for an option it does not set.
platform::CommandLineType declare(optionsType& o) {
  platform::CommandLineType commandLine("prog");
  commandLine.AddTextOption(&o.port, "port", "8089", "HTTP server port");
  commandLine.AddTextOption(&o.cacheDir, "cache-dir", "cache", "Cache directory");
  commandLine.AddTextOption(&o.log, "log", "log.txt", "Log file for HTTP requests and errors");
  return commandLine;
}

TEST(CommandLine, ParsesTheProductsOptionForms) {
  struct Case {
    std::vector<std::string> args;
    std::string wantPort, wantCacheDir, wantLog;
    bool wantHelp = false;
  };
  // Parsing stops at the first non-option, so "extra" leaves "-x" unread and the second "-port"
  // unapplied. A lone "-" or "--" stops it too. A later repeat wins ("3"). A value may begin with
  // a dash ("-log") or hold '=' ("a=b"). Help is reported even after other options ("-port 1" is
  // still applied) and before a later unknown one ("-x").
  const Case cases[] = {
      {{}, "8089", "cache", "log.txt"},
      {{"-port", "9000"}, "9000", "cache", "log.txt"},
      {{"-port=9000"}, "9000", "cache", "log.txt"},
      {{"--port", "9000", "--cache-dir=c2"}, "9000", "c2", "log.txt"},
      {{"-port", "1", "-port", "2", "-port=3"}, "3", "cache", "log.txt"},
      {{"-port", "9000", "extra", "-x", "-port", "1"}, "9000", "cache", "log.txt"},
      {{"--", "-port", "1"}, "8089", "cache", "log.txt"},
      {{"-", "-port", "1"}, "8089", "cache", "log.txt"},
      {{"-log="}, "8089", "cache", ""},
      {{"-log", ""}, "8089", "cache", ""},
      {{"-port", "-log"}, "-log", "cache", "log.txt"},
      {{"-port=a=b", "-cache-dir", " spaced "}, "a=b", " spaced ", "log.txt"},
      {{"-h"}, "8089", "cache", "log.txt", true},
      {{"--help", "-x"}, "8089", "cache", "log.txt", true},
      {{"-port", "1", "-help=yes"}, "1", "cache", "log.txt", true},
  };
  for (const Case& c : cases) {
    std::string name;
    // Brackets keep empty arguments visible in the trace, e.g. {"-log", ""} becomes "[-log][]".
    for (const std::string& a : c.args)
      name += "[" + a + "]";
    SCOPED_TRACE(name);
    // A fresh parser and fresh fields for each case, so no value carries over between cases.
    optionsType o;
    platform::CommandLineType commandLine = declare(o);
    auto got = commandLine.Parse(c.args);
    // Stops the case on an error so that *got is never read from a failed result.
    ASSERT_TRUE(got) << got.error().Text;
    EXPECT_EQ(*got, c.wantHelp ? platform::COMMAND_LINE_HELP : platform::COMMAND_LINE_PARSED);
    EXPECT_EQ(o.port, c.wantPort);
    EXPECT_EQ(o.cacheDir, c.wantCacheDir);
    EXPECT_EQ(o.log, c.wantLog);
  }
}

TEST(CommandLine, RefusesWithTheLineToShow) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // "--x=1" is reported with one dash and without its value. Names are case-sensitive ("-Port").
  // The first error wins over a later "-h". A value missing at the end is reported against the
  // last option. Three dashes, or an empty name before '=', is bad syntax.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Port", "1"}, "flag provided but not defined: -Port"},
      {{"-x", "-h"}, "flag provided but not defined: -x"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-log", "a", "--cache-dir"}, "flag needs an argument: -cache-dir"},
      {{"---port", "1"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    optionsType o;
    platform::CommandLineType commandLine = declare(o);
    auto got = commandLine.Parse(c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text, c.want);
  }
}

// Options are listed sorted by name, not in the order they were added: "a-odd" is added last but
// listed first. Each description sits on its own indented line that starts with a tab, and the
// default follows it in quotes.
TEST(CommandLine, UsageListsOptionsAlphabeticallyWithQuotedDefaults) {
  optionsType o;
  platform::CommandLineType commandLine = declare(o);
  std::string odd;
  commandLine.AddTextOption(&odd, "a-odd", "say \"hi\"\\\t", "Odd default");
  EXPECT_EQ(commandLine.Usage(),
            "Usage of prog:\n"
            "  -a-odd string\n"
            "    \tOdd default (default \"say \\\"hi\\\"\\\\\\t\")\n"
            "  -cache-dir string\n"
            "    \tCache directory (default \"cache\")\n"
            "  -log string\n"
            "    \tLog file for HTTP requests and errors (default \"log.txt\")\n"
            "  -port string\n"
            "    \tHTTP server port (default \"8089\")\n");
}

} // namespace
