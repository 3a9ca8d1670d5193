// Tests of the jail probe: the reason it gives when no jail can be made.
#include "platform/jail.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/work_dir.hpp"

namespace {

TEST(ProbeJail, SaysWhyNoJailCanBeMade) {
  test_support::TempDirType dir;
  const std::string failing = (dir.Path() / "failing-bwrap").string();
  test_support::WriteFakeTool(failing,
                              "echo 'bwrap: no namespaces here' >&2\necho more >&2\nexit 1");
  const std::string silent = (dir.Path() / "silent-bwrap").string();
  test_support::WriteFakeTool(silent, "exit 3");
  const std::string missing = (dir.Path() / "missing-bwrap").string();
  struct Case {
    const char* name;
    std::string bwrap;
    std::string want; // empty: a jail can be made
  };
  // The first case needs a working jailer at /usr/bin/bwrap on the test machine. Only the first
  // line of the tool's standard error reaches the reason ("more" is dropped), and a silent failure
  // is reported as "no message".
  const Case cases[] = {
      {"the system's jailer", "/usr/bin/bwrap", ""},
      {"no jailer", missing, "access " + missing + ": No such file or directory"},
      {"a jailer that fails with a message", failing,
       "probe run exited with status 1: bwrap: no namespaces here"},
      {"a jailer that fails silently", silent, "probe run exited with status 3: no message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Status got = platform::ProbeJail(c.bwrap);
    // An empty want means the probe is expected to succeed.
    if (c.want.empty())
      EXPECT_TRUE(got) << got.error().Text;
    else
      EXPECT_EQ(got ? "" : got.error().Text, c.want);
  }
}

} // namespace
