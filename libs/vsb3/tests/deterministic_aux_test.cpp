// The test switch that makes signatures reproducible: read once per thread,
// a BLAKE3 chain from the hash of the variable's value.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vusk/vsb3/b64a.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/schnorr.hpp"

// Declared for child_signatures, which copies the current environment into the spawned process.
extern char** environ;

namespace vusk::vsb3 {
namespace {

// The switch variable under test; tests change it only through ScopedVariable or through setenv
// inside a worker thread.
constexpr const char* kVariable = "_UNSAFE_VULNERABLE_VUS_VSB3_DETERMINISTIC_AUX_SEED";
// Set only in the child's environment, so PrintSignatures does its work there and skips in an
// ordinary run.
constexpr const char* kPrintRequest = "VSB3_TEST_PRINT_SIGNATURES";

// A fixed key, so signatures differ only through their aux bytes; message(i) gives a distinct
// digest for each index.
Bytes32 test_key() { return derive_key_from_secret(as_bytes("deterministic aux test")).value(); }
Bytes32 message(int i) { return blake3_hash("message " + std::to_string(i)); }

// Sets (or with nullopt unsets) the variable for one test.
class ScopedVariable {
 public:
  explicit ScopedVariable(std::optional<std::string> value) {
    // The old value is copied at once because a later setenv may replace the string getenv
    // returned; the destructor restores it, or unsets the variable if there was none.
    if (const char* old = std::getenv(kVariable)) old_ = old;
    if (value)
      setenv(kVariable, value->c_str(), 1);
    else
      unsetenv(kVariable);
  }
  ~ScopedVariable() {
    if (old_)
      setenv(kVariable, old_->c_str(), 1);
    else
      unsetenv(kVariable);
  }

 private:
  std::optional<std::string> old_;
};

// Signs messages 0..count−1 on a fresh thread, which has not yet read the
// variable; `between` runs in that thread after the first signature.
std::vector<Bytes64> sign_on_new_thread(int count, void (*between)() = nullptr) {
  std::vector<Bytes64> signatures;
  // The lambda captures signatures by reference, and join completes before the return, so the
  // vector outlives the thread's work. A fresh thread is needed so that its first signature is the
  // one that reads the variable.
  std::thread([&] {
    const Bytes32 key = test_key();
    for (int i = 0; i < count; ++i) {
      // between runs after the first signature has already read the variable and before the second
      // one.
      if (i == 1 && between) between();
      signatures.push_back(schnorr_blake3_sign(key, message(i)).value().sig);
    }
  }).join();
  return signatures;
}

TEST(DeterministicAux, EveryThreadRunsTheSameChain) {
  ScopedVariable variable(std::string("seed text"));
  const auto first = sign_on_new_thread(4);
  const auto second = sign_on_new_thread(4);
  EXPECT_EQ(first, second);
  // Consecutive signatures differ, so the chain advances with each signature instead of reusing
  // one aux value.
  EXPECT_NE(first[0], first[1]);

  // The n-th signature's aux bytes are the value hashed n times.
  Bytes32 chain = blake3_hash("seed text");
  // Signature i uses the value hashed i + 1 times: index 0 uses the hash of the text, and index 3
  // uses four nested hashes.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(first[i], schnorr_blake3_sign(test_key(), message(i), chain).value().sig) << i;
    chain = blake3_hash(chain);
  }
}

TEST(DeterministicAux, UnsetEmptyOrNonUtf8ValueLeavesItOff) {
  // Three ways to leave the switch off: unset, empty, and bytes that are not valid UTF-8. In each
  // case two threads sign differently because their aux bytes are random.
  const std::optional<std::string> values[] = {std::nullopt, std::string(), std::string("\xFF\xFE")};
  for (const auto& value : values) {
    ScopedVariable variable(value);
    EXPECT_NE(sign_on_new_thread(2), sign_on_new_thread(2)) << value.value_or("<unset>");
  }
}

TEST(DeterministicAux, ReadOnlyAtTheThreadsFirstSignature) {
  {
    // Changing the variable after the first signature changes nothing.
    ScopedVariable variable(std::string("one"));
    const auto reference = sign_on_new_thread(2);
    // The callback's setenv outlasts the thread; the enclosing ScopedVariable restores the value
    // when the block ends.
    const auto changed = sign_on_new_thread(2, [] { setenv(kVariable, "two", 1); });
    EXPECT_EQ(reference, changed);
  }
  {
    // Likewise unset at the first signature: it stays off.
    ScopedVariable variable(std::nullopt);
    const auto signatures = sign_on_new_thread(2, [] { setenv(kVariable, "late", 1); });
    const Bytes32 late_chain_start = blake3_hash("late");
    // Signature 1 must not match one made from the late value's first chain element, which shows
    // the thread stayed on random aux.
    EXPECT_NE(signatures[1],
              schnorr_blake3_sign(test_key(), message(1), late_chain_start).value().sig);
  }
  {
    // A signature with caller aux bytes does not read the variable.
    ScopedVariable variable(std::nullopt);
    std::vector<Bytes64> signatures;
    std::thread([&] {
      Bytes32 aux;
      aux.fill(7);
      (void)schnorr_blake3_sign(test_key(), message(0), aux).value();
      setenv(kVariable, "after aux", 1);
      signatures.push_back(schnorr_blake3_sign(test_key(), message(0)).value().sig);
    }).join();
    const Bytes32 chain_start = blake3_hash("after aux");
    EXPECT_EQ(signatures[0], schnorr_blake3_sign(test_key(), message(0), chain_start).value().sig);
  }
}

// Run as a child process by the test below; prints its signatures.
TEST(DeterministicAuxChild, PrintSignatures) {
  // Skips in a normal run; child_signatures sets kPrintRequest and filters the child down to this
  // test alone.
  if (std::getenv(kPrintRequest) == nullptr) GTEST_SKIP() << "runs only as a child process";
  const Bytes32 key = test_key();
  for (int i = 0; i < 3; ++i)
    std::printf("signature: %s\n",
                b64a_encode(schnorr_blake3_sign(key, message(i)).value().sig).c_str());
  std::fflush(stdout);
}

// Runs this test binary again with the given extra environment and returns
// the signature lines it printed.
std::vector<std::string> child_signatures(const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_strings;
  // Copies the parent environment but drops any inherited kVariable, so only extra_env sets it,
  // and drops GTEST_OUTPUT, so the child writes no result file of its own.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(std::string(kVariable) + "=") || text.starts_with("GTEST_OUTPUT="))
      continue;
    env_strings.emplace_back(text);
  }
  env_strings.push_back(std::string(kPrintRequest) + "=1");
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // /proc/self/exe re-runs this same test binary, which ties the test to Linux.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=DeterministicAuxChild.PrintSignatures";
  char* argv[] = {exe.data(), filter.data(), nullptr};

  int fds[2];
  if (pipe(fds) != 0) return {"<pipe failed>"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child the pipe's write end becomes stdout and both original descriptors are closed. The
  // parent's read then sees end of file once the child exits.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own copy of the write end must be closed, or read would never return 0.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return {"<spawn failed>"};
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    // EINTR retries the read; end of file or any other error ends the loop.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Every failure returns a one-element marker vector, which the caller's size checks reject while
  // printing the marker.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"<child failed>"};

  std::vector<std::string> lines;
  std::size_t at = 0;
  // Keeps only the lines starting with the signature prefix and drops the test framework's own
  // output on the same stdout.
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    if (line.starts_with("signature: ")) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

TEST(DeterministicAux, SignaturesRepeatAcrossProcessesOnlyWithTheSwitch) {
  const std::string seed = std::string(kVariable) + "=across processes";
  const auto first = child_signatures({seed});
  const auto second = child_signatures({seed});
  ASSERT_EQ(first.size(), 3u) << (first.empty() ? "" : first[0]);
  EXPECT_EQ(first, second);

  const auto unset_a = child_signatures({});
  const auto unset_b = child_signatures({});
  ASSERT_EQ(unset_a.size(), 3u);
  ASSERT_EQ(unset_b.size(), 3u);
  // Each unset child draws fresh random aux, so the signatures differ at every position.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(unset_a[i], unset_b[i]);

  // An empty value leaves the switch off, so its signatures must differ from both the unset run
  // and the seeded run.
  const auto empty = child_signatures({std::string(kVariable) + "="});
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_NE(empty, unset_a);
  EXPECT_NE(empty, first);
}

}  // namespace
}  // namespace vusk::vsb3
