// The README's "First steps", read from the README itself and run line by
// line in one shell, in order, on a fresh home directory: what a new user
// types is what is tested, so the two cannot drift apart.
//
// Only the environment differs from a user's shell: the programs come from
// the build, and the daemon listens on its Unix socket alone, so that the
// run does not depend on the default ports being free.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::cli {
namespace {

using ::testing::HasSubstr;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The steps of the first ```sh block under "## First steps": runs of
// lines separated by blank lines, each opened by its comment.
std::vector<std::string> first_steps(const std::string& readme) {
  std::vector<std::string> steps;
  std::istringstream in(readme);
  std::string line;
  bool section = false, block = false;
  std::string step;
  while (std::getline(in, line)) {
    if (!section) {
      section = line == "## First steps";
      continue;
    }
    if (!block) {
      if (line.starts_with("## ")) break;
      block = line == "```sh";
      continue;
    }
    if (line == "```") break;
    if (line.empty()) {
      if (!step.empty()) steps.push_back(step);
      step.clear();
      continue;
    }
    step += line + "\n";
  }
  if (!step.empty()) steps.push_back(step);
  return steps;
}

bool fuse_usable() {
  return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0 &&
         ::access("/usr/bin/fusermount3", X_OK) == 0 && ::access("/usr/bin/mountpoint", X_OK) == 0;
}

class ReadmeFirstSteps : public ::testing::Test {
 protected:
  ~ReadmeFirstSteps() override {
    // Whatever a failed run left behind: the mount, then the daemon.
    ::umount2((home_.path() + "/vusk-mnt").c_str(), MNT_DETACH);
    std::istringstream pid_file(read_file(home_.path() + "/vusk-repo/vusk-socket.pid"));
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) ::kill(pid, SIGKILL);
  }

  testsupport::TempDir home_{"vusk-readme"};
};

TEST_F(ReadmeFirstSteps, RunInOrderOnAFreshMachine) {
  const std::vector<std::string> steps = first_steps(read_file(VUSK_README));
  ASSERT_GE(steps.size(), 6u) << "no First steps block in " << VUSK_README;
  const std::string bin = home_.path() + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"vuskd", VUSKD_BINARY}, {"vusk", VUSK_BINARY}, {"vusk_fuse", VUSK_FUSE_BINARY}}) {
    ASSERT_EQ(::symlink(path.c_str(), (bin + "/" + name).c_str()), 0) << name;
  }

  const bool mount = fuse_usable();
  std::string script;
  std::size_t mount_steps = 0;
  for (const auto& step : steps) {
    if (step.find("vusk_fuse") != std::string::npos) {
      ++mount_steps;
      if (!mount) continue;
    }
    script += step;
  }
  EXPECT_EQ(mount_steps, 1u);
  if (!mount) std::cout << "[ note ] no usable FUSE here: the mount step is left out\n";

  testsupport::Spawn shell;
  shell.program = "/usr/bin/timeout";
  // -e: the first command that fails ends the run with its status.
  shell.args = {"120", "/bin/bash", "-e", "-c", script};
  shell.env = {"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + home_.path(),
               "VUSKD_LISTEN=unix+" + home_.path() + "/vusk-repo/vusk.sock"};
  shell.cwd = home_.path();
  const testsupport::Ran ran = testsupport::run(shell);
  EXPECT_EQ(ran.status, 0) << script << "\n--- stdout\n" << ran.out << "\n--- stderr\n" << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("\nhello, world\n"));  // vusk data
  EXPECT_THAT(ran.out, HasSubstr("\nhello.txt/\n"));    // vusk list
  if (mount) {
    EXPECT_THAT(ran.out,
                HasSubstr("vusk-fuse mounted on " + home_.path() + "/vusk-mnt\nhello again\n"));
  }
  // The last step stopped the daemon: it removes its instance file as it ends.
  const std::string pid_file = home_.path() + "/vusk-repo/vusk-socket.pid";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::access(pid_file.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(::access(pid_file.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vusk::cli
