// A packet stored through a running vuskd comes back byte for byte, on
// each storage backend, and every file it leaves in the repository is
// owner-only.
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "ring0_login.hpp"
#include "session_requests.hpp"
#include "session_testing.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"

namespace vusk::vuskd::testing {
namespace {

struct BackendCase {
  const char* name;
  std::vector<std::string> env;
};

class DaemonStore : public ::testing::TestWithParam<BackendCase> {};

TEST_P(DaemonStore, StoresAndReadsBackOverTcpAndUnix) {
  testsupport::Daemon daemon({VUSKD_BINARY, {"tcp+127.0.0.1:0", "unix+{dir}/s.sock"}, {},
                              GetParam().env});
  ASSERT_NE(daemon.port("tcp"), 0) << daemon.output();
  TestClient client = TestClient::tcp(daemon.port("tcp"));
  const std::string hello = client.roundtrip(hello_request()).value();
  const std::string sid = reply_header(hello, "Session-ID");
  const TestSigner ring0 =
      ring0_login(reply_header(hello, "Seal-By"), testsupport::Daemon::kRing0Token);

  const std::string seal =
      packet::create_seal(ring0.signing_key, "g", "a", "l", tai_at(0), {}, "kept").value();
  const std::string stored = reply_data(
      client.roundtrip(seal_request({"STORE", seal, "localhost/ring0/" + sid, "repo",
                                     std::nullopt, ring0}))
          .value());
  const std::string hash(packet::read_packet_view(seal).value().pkt_hash());
  EXPECT_EQ(stored.substr(0, hash.size() + 1), hash + "\n") << daemon.output();

  TestClient over_unix = TestClient::unix_socket(daemon.dir() + "/repo/s.sock");
  const std::string unix_sid = reply_header(over_unix.roundtrip(hello_request()).value(),
                                            "Session-ID");
  EXPECT_EQ(over_unix.roundtrip(seal_request({"GET", "////" + hash, "localhost/ring0/" + unix_sid,
                                              "repo", std::nullopt, ring0}))
                .value(),
            seal);
  EXPECT_EQ(client.roundtrip(seal_request({"GET", "////" + hash, "localhost/ring0/" + sid, "repo",
                                           std::nullopt, ring0}))
                .value(),
            seal);
  EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

// The operator made the directory with the usual mask (022, so 0755);
// nothing the daemon writes there may be readable by another user: the
// repository holds its signing key.
TEST_P(DaemonStore, EveryFileItMakesInTheRepositoryIsOwnerOnly) {
  testsupport::TempDir parent("vusk-modes");
  const std::string repo = parent.path() + "/repo";
  const mode_t saved = ::umask(022);
  ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
  std::optional<testsupport::Daemon> daemon;
  daemon.emplace(testsupport::DaemonOptions{
      VUSKD_BINARY, {"tcp+127.0.0.1:0"}, {"--log", repo + "/log.current"}, GetParam().env, repo});
  ::umask(saved);
  ASSERT_NE(daemon->port("tcp"), 0) << daemon->output();

  TestClient client = TestClient::tcp(daemon->port("tcp"));
  const std::string hello = client.roundtrip(hello_request()).value();
  const std::string sid = reply_header(hello, "Session-ID");
  const TestSigner ring0 =
      ring0_login(reply_header(hello, "Seal-By"), testsupport::Daemon::kRing0Token);
  const std::string seal =
      packet::create_seal(ring0.signing_key, "g", "a", "l/m", tai_at(0), {}, "kept").value();
  const std::string stored = reply_data(
      client.roundtrip(seal_request({"STORE", seal, "localhost/ring0/" + sid, "repo",
                                     std::nullopt, ring0}))
          .value());
  ASSERT_EQ(stored.substr(0, 2), "S.") << daemon->output();

  // Walked while the daemon runs: SQLite removes its side files at close.
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::string wrong;
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    const std::string name = it->path().string().substr(repo.size() + 1);
    const unsigned mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      names.push_back(name);
      if (mode != 0600) wrong += fmt::format("{} {:o}\n", name, mode);
    } else if (S_ISDIR(st.st_mode) && mode != 0700) {
      wrong += fmt::format("{}/ {:o}\n", name, mode);
    }
  }
  EXPECT_EQ(wrong, "");
  auto has = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  EXPECT_TRUE(has("vusk-socket.pid"));
  EXPECT_TRUE(has("log.current"));
  if (GetParam().name == std::string_view("sqlite")) {
    EXPECT_TRUE(has("vusk.db"));
    EXPECT_TRUE(has("vusk.db-wal"));
    EXPECT_TRUE(has("vusk.db-shm"));
  } else {
    EXPECT_GT(names.size(), 10u);
  }
  EXPECT_EQ(daemon->stop(), 0) << daemon->output();
}

// Stopped while watchers it took over are connected or just gone, the
// daemon ends cleanly: their sockets live on the session threads while the watch
// loop that awaits them runs on the main runtime.
TEST(DaemonStop, EndsCleanlyWithWatchersConnected) {
  testsupport::Daemon daemon(
      {VUSKD_BINARY, {"tcp+127.0.0.1:0", "unix+{dir}/s.sock"}, {}, {"VUSK_LOG=info"}});
  ASSERT_NE(daemon.port("tcp"), 0) << daemon.output();
  std::vector<TestClient> watchers;
  for (int i = 0; i < 4; ++i) {
    TestClient c = i % 2 == 0 ? TestClient::tcp(daemon.port("tcp"))
                              : TestClient::unix_socket(daemon.dir() + "/repo/s.sock");
    const std::string sid = reply_header(c.roundtrip(hello_request()).value(), "Session-ID");
    c.send(anyone_request("WATCH", "//", sid));
    // The subscription's opening: the trailer mark and "B".
    const std::string opening = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B\n";
    ASSERT_EQ(c.read_exactly(opening.size()).value(), opening) << daemon.output();
    watchers.push_back(std::move(c));
  }
  // Half of them go away: the loop is closing those as the stop comes.
  watchers.pop_back();
  watchers.pop_back();
  EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

INSTANTIATE_TEST_SUITE_P(Backends, DaemonStore,
                         ::testing::Values(BackendCase{"filesystem", {}},
                                           BackendCase{"sqlite", {"VUSKD_BACKEND=sqlite"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vusk::vuskd::testing
