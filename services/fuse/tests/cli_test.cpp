// The program's command line end to end, in process: texts on the two
// streams and the exit code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fake_tree.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/fuse/embedded.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::fuse {
namespace {

// Tracks whether prepare ran and fails it with the given text when one is set. Its tree is a
// FakeTree.
class ScriptedBackend final : public ServiceBackend {
 public:
  std::optional<std::string> refuse;  // prepare fails with this text
  bool prepared = false;

  Result<void> prepare(const InProcessRuntimeConfig&, asio::io_context&) override {
    prepared = true;
    if (refuse) return fail("{}", *refuse);
    return {};
  }
  std::unique_ptr<FsTree> make_tree(const InProcessRuntimeConfig& config,
                                    InodeTable inodes) override {
    return std::make_unique<testing::FakeTree>(config.rw, std::move(inodes));
  }
};

// Sets or clears an environment variable for the life of the object.
class EnvGuard {
 public:
  // The old value is saved before any change, so the destructor puts it back, or unsets the
  // variable if there was none. A null value unsets.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive the guard.
  const char* name_;
  std::optional<std::string> saved_;
};

// A substring match on " " plus dir, so any mount point that starts with dir counts, not just dir
// itself.
bool anything_mounted_below(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + dir) != std::string::npos) return true;
  }
  return false;
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  const char* vusk_home;
  std::optional<std::string> refuse;
  int code;
  std::string err;
  bool prepared;
};

// Help wins even after an unknown option and exits 0. An empty VUSK_HOME counts as unset. Option
// errors print the message and then the usage text. Only the last two cases reach prepare; one
// fails in prepare, the other at the mount itself. Standard output stays empty in every case, help
// included.
TEST(FuseCli, Table) {
  testsupport::TempDir dir("vusk-fuse-cli");
  const std::string missing = dir.path() + "/missing";
  const std::string usage = usage_text();
  const CliCase cases[] = {
      {"help anywhere", {"vusk_fuse", "--bogus", "--help"}, nullptr, {}, 0, usage, false},
      {"no home", {"vusk_fuse", "--mount", missing}, nullptr, {}, 1,
       "error: --home required (or set VUSK_HOME)\n\n" + usage, false},
      {"empty VUSK_HOME", {"vusk_fuse", "--mount", missing}, "", {}, 1,
       "error: --home required (or set VUSK_HOME)\n\n" + usage, false},
      {"unknown option", {"vusk_fuse", "--home", "h", "x"}, nullptr, {}, 1,
       "error: unknown option: x\n\n" + usage, false},
      {"refusing home", {"vusk_fuse", "--mount", missing}, "127.0.0.1:1",
       std::string("failed to connect for signer resolution: refused"), 1,
       "error: failed to connect for signer resolution: refused\n", true},
      {"missing mount point", {"vusk_fuse", "--home", "h", "--mount", missing}, nullptr, {}, 1,
       "error: mount failed: unexpected EOF from fusermount3\n", true},
  };
  for (const CliCase& c : cases) {
    // Declared inside the loop, so each case's environment is restored before the next case.
    EnvGuard home("VUSK_HOME", c.vusk_home);
    ScriptedBackend backend;
    backend.refuse = c.refuse;
    StringWriter out, err;
    EXPECT_EQ(run_service_cli(c.args, out, err, backend), c.code) << c.name;
    EXPECT_EQ(out.text(), "") << c.name;
    EXPECT_EQ(err.text(), c.err) << c.name;
    EXPECT_EQ(backend.prepared, c.prepared) << c.name;
    // No case, even one that fails after prepare, may leave anything mounted under the temp
    // directory.
    EXPECT_FALSE(anything_mounted_below(dir.path())) << c.name;
  }
}

}  // namespace
}  // namespace vusk::fuse
