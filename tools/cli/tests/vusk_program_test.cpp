// Runs the built `vusk` program as a user would: a child process with its
// own environment, standard input and exit status.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>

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

// The config directory serves as both VUSK_CONFIG and HOME, so the key store stays inside it and
// is shared by every run within one test.
class VuskProgram : public ::testing::Test {
 protected:
  Ran vusk(std::vector<std::string> args, std::vector<std::string> env = {},
           std::string input = "") {
    testsupport::Spawn spawn;
    spawn.program = VUSK_BINARY;
    spawn.args = std::move(args);
    spawn.input = std::move(input);
    // The child's environment is built from scratch, so settings such as VUSK_HOME or VUSK_SIGNER
    // in the test's own environment never reach it; test extras are appended after.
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
  // A regex is used because the built binary's version carries an 8-hex-digit id and a date stamp.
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
  // pktmake output is fed back as pktcheck input, which shows the two commands agree on the packet
  // form.
  const Ran made = vusk({"pktmake", "blob"}, {}, "hello");
  ASSERT_EQ(made.status, 0) << made.err;
  const Ran checked = vusk({"pktcheck"}, {}, made.out);
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_THAT(checked.out, HasSubstr("B."));
  const Ran broken = vusk({"pktcheck"}, {}, "garbage");
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, StartsWith("vusk: Failed to parse packet"));
}

// key with no subcommand prints help and exits 0. Plain generate prints a fresh key and stores
// nothing, as the empty list below shows.
TEST_F(VuskProgram, KeyStore) {
  const Ran help = vusk({"key"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("Manage keys\n\nUsage: vusk key <subcommand>\n"));
  const Ran unknown = vusk({"key", "rotate"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "vusk: unknown key subcommand: rotate\n");

  const Ran once = vusk({"key", "generate"});
  const Ran twice = vusk({"key", "generate"});
  EXPECT_EQ(once.status, 0);
  EXPECT_THAT(once.out, MatchesRegex("&\\..{43}\\.H3\n"));
  EXPECT_NE(once.out, twice.out);
  EXPECT_EQ(vusk({"key", "list"}).out, "");

  const Ran made = vusk({"key", "generate", "k"});
  ASSERT_EQ(made.status, 0) << made.err;
  // A named generate refuses to overwrite, and the stored key is still the first one.
  const Ran again = vusk({"key", "generate", "k"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "vusk: key 'k' already exists\n");
  EXPECT_EQ(vusk({"key", "show", "k"}).out, made.out);  // the first key is kept

  // Drops the trailing newline so the key text can be passed as an argument.
  const std::string secret = made.out.substr(0, made.out.size() - 1);
  const Ran by_name = vusk({"key", "pubkey", "k"});
  const Ran by_text = vusk({"key", "pubkey", secret});
  EXPECT_EQ(by_name.status, 0) << by_name.err;
  EXPECT_THAT(by_name.out, StartsWith("V."));
  EXPECT_EQ(by_name.out, by_text.out);
  const std::string verification = by_name.out.substr(0, by_name.out.size() - 1);

  // A verification key is not key text that pubkey accepts, so it is looked up as a store name and
  // reported as not found.
  const Ran not_signing = vusk({"key", "pubkey", verification});
  EXPECT_EQ(not_signing.status, 1);
  EXPECT_THAT(not_signing.err, HasSubstr("key '" + verification + "' not found"));
  const Ran v_import = vusk({"key", "import", "v"}, {}, verification + "\n");
  EXPECT_EQ(v_import.status, 1);
  EXPECT_EQ(v_import.err, "vusk: not a signing key (expected & prefix)\n");
  const Ran garbage = vusk({"key", "import", "g"}, {}, "zz");
  EXPECT_EQ(garbage.status, 1);
  EXPECT_THAT(garbage.err, HasSubstr("invalid key format: "));

  // Leading blanks and the trailing newline on stdin are trimmed: show returns the bare key plus
  // one newline.
  const Ran imported = vusk({"key", "import", "j"}, {}, "  " + secret + "\n");
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_THAT(imported.out, StartsWith("Saved to "));
  EXPECT_THAT(imported.out, HasSubstr("j.secret\n"));
  EXPECT_EQ(vusk({"key", "show", "j"}).out, secret + "\n");
  EXPECT_EQ(vusk({"key", "import", "j"}, {}, secret).status, 1);
  EXPECT_EQ(vusk({"key", "list"}).out, "j\nk\n");

  const Ran bad_name = vusk({"key", "show", "../x"});
  EXPECT_EQ(bad_name.status, 1);
  EXPECT_EQ(bad_name.err, "vusk: invalid key name\n");
  // Leaving out the name prints that subcommand's help instead of failing; delete without a name
  // exits 0.
  EXPECT_EQ(vusk({"key", "show"}).out, "Print secret key\n\nUsage: vusk key show <name>\n");
  EXPECT_EQ(vusk({"key", "delete"}).status, 0);

  const Ran deleted = vusk({"key", "delete", "j"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "OK\n");
  EXPECT_EQ(vusk({"key", "list"}).out, "k\n");
}

// A key file holds a signing key: owner-only whatever mask the user runs
// with (none here would make it 0400 or 0644).
TEST_F(VuskProgram, KeyFilesAreOwnerOnlyWhateverTheMask) {
  // The umask set here is inherited by the spawned child and restored right after, so later runs
  // use the saved mask. The octal file name, "m22" or "m277", gives each mask its own key.
  for (const mode_t mask : {0022, 0277}) {
    const std::string name = fmt::format("m{:o}", mask);
    const mode_t saved = ::umask(mask);
    const Ran made = vusk({"key", "generate", name});
    ::umask(saved);
    ASSERT_EQ(made.status, 0) << made.err;
    struct stat st {};
    ASSERT_EQ(::stat((config.path() + "/keys/" + name + ".secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    ASSERT_EQ(::stat((config.path() + "/keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
  }
}

}  // namespace
}  // namespace vusk::cli
