// Runs the built `vusk` program as a user would: a child process with its
// own environment, standard input and exit status.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::cli {
namespace {

using testsupport::Ran;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class VuskProgram : public ::testing::Test {
 protected:
  Ran vusk(std::vector<std::string> args, std::vector<std::string> env = {},
           std::string input = "") {
    testsupport::Spawn spawn;
    spawn.program = VUSK_BINARY;
    spawn.args = std::move(args);
    spawn.input = std::move(input);
    spawn.env = {"PATH=/usr/bin:/bin", "VUSK_CONFIG=" + config.path(), "HOME=" + config.path()};
    spawn.env.insert(spawn.env.end(), env.begin(), env.end());
    return testsupport::run(spawn);
  }
  TempDir config{"vusk-program-test"};
};

TEST_F(VuskProgram, NoCommandHelpAndStatus) {
  const Ran ran = vusk({});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.out, StartsWith("VUSK command-line client 0.1.0\n"));
  EXPECT_EQ(ran.err, "vusk: no command specified\n");

  const Ran quiet = vusk({"-n", "-v"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_THAT(quiet.out, StartsWith("VUSK command-line client 0.1.0\n"));
}

TEST_F(VuskProgram, VersionAndUnknownWord) {
  const Ran version = vusk({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out,
              MatchesRegex("vusk 0\\.1\\.0 \\([0-9a-f]{8} [0-9]{4}-[0-1][0-9]-[0-3][0-9]\\)\n"));

  const Ran unknown = vusk({"GET"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "vusk: unknown command 'GET'\nvusk: unknown command\n");
  EXPECT_THAT(unknown.out, StartsWith("VUSK command-line client 0.1.0\n"));
}

TEST_F(VuskProgram, BadHomeStopsEveryRun) {
  const Ran ran = vusk({"-V"}, {"VUSK_HOME=tcp+1.2.3.4:x"});
  EXPECT_EQ(ran.status, 6);
  EXPECT_THAT(ran.err, StartsWith("vusk: invalid target \"tcp+1.2.3.4:x\": invalid port: x\n"));
  EXPECT_EQ(ran.out, "");
}

TEST_F(VuskProgram, PktmakeThenPktcheckThroughTheProgram) {
  const Ran made = vusk({"pktmake", "blob"}, {}, "hello");
  ASSERT_EQ(made.status, 0) << made.err;
  const Ran checked = vusk({"pktcheck"}, {}, made.out);
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_THAT(checked.out, HasSubstr("B."));
  const Ran broken = vusk({"pktcheck"}, {}, "garbage");
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, StartsWith("vusk: Failed to parse packet"));
}

}  // namespace
}  // namespace vusk::cli
