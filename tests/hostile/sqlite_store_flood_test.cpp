// Four clients store 512 KiB packets on the SQLite backend as fast as the
// daemon takes them, far more than the WAL may hold. The WAL is copied back
// and started over as it fills, the daemon's memory stays bounded (the
// writer's page cache is 32 MiB at most), and another client's GETs are
// answered throughout, each with the bytes stored.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostile_link.hpp"
#include "process_watch.hpp"
#include "ring0_login.hpp"
#include "session_requests.hpp"
#include "session_testing.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/testsupport/daemon.hpp"

namespace vusk::hostile {
namespace {

using vuskd::testing::TestClient;

constexpr std::size_t kData = 512u << 10;  // about 130 WAL frames per store
constexpr int kAttackers = 4;
constexpr int kStoresEach = 24;  // 96 stores, about 12,500 frames in all

long file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

TEST(HostileSqliteStoreFlood, TheWalStaysBoundedAndReadersAreServed) {
  testsupport::Daemon daemon({VUSKD_BINARY,
                              {"tcp+127.0.0.1:0"},
                              {},
                              {"VUSKD_BACKEND=sqlite", "ASAN_OPTIONS=quarantine_size_mb=0"}});
  const std::uint16_t port = daemon.port("tcp");
  ASSERT_NE(port, 0) << daemon.output();
  const std::string wal = daemon.dir() + "/repo/vusk.db-wal";

  struct Login {
    TestClient client;
    std::string location;
  };
  std::optional<vuskd::testing::TestSigner> ring0;
  auto login = [&]() {
    TestClient client = TestClient::tcp(port);
    const std::string hello = client.roundtrip(vuskd::testing::hello_request()).value();
    if (!ring0) {
      ring0 = vuskd::testing::ring0_login(vuskd::testing::reply_header(hello, "Seal-By"),
                                          testsupport::Daemon::kRing0Token);
    }
    return Login{std::move(client),
                 "localhost/ring0/" + vuskd::testing::reply_header(hello, "Session-ID")};
  };
  auto store_request = [&](const Login& at, const std::string& packet) {
    return vuskd::testing::seal_request({"STORE", packet, at.location, "repo", std::nullopt, *ring0});
  };

  // The packet the reader asks for, stored before the flood.
  Login reader = login();
  const std::string small =
      packet::create_plex("u", "r", "small", vuskd::testing::tai_at(0), {}, "read me").value();
  ASSERT_FALSE(vuskd::testing::reply_data(reader.client.roundtrip(store_request(reader, small)).value())
                   .starts_with("ERROR"));
  const std::uint64_t start_kib = rss_kib(daemon.pid());

  std::vector<Login> logins;
  for (int a = 0; a < kAttackers; ++a) logins.push_back(login());
  std::atomic<int> stored{0};
  std::atomic<int> refused{0};
  std::atomic<int> running{kAttackers};
  std::vector<std::thread> attackers;
  for (int a = 0; a < kAttackers; ++a) {
    attackers.emplace_back([&, a] {
      for (int i = 0; i < kStoresEach; ++i) {
        std::string data(kData, static_cast<char>('a' + a));
        data.replace(0, 16, fmt::format("{:>8}{:>8}", a, i));
        const std::string packet =
            packet::create_plex("u", "f", fmt::format("a{}/p{}", a, i),
                                vuskd::testing::tai_at(i), {}, data)
                .value();
        auto reply = logins[a].client.roundtrip(store_request(logins[a], packet));
        if (reply && !vuskd::testing::reply_data(*reply).starts_with("ERROR")) {
          ++stored;
        } else {
          ++refused;
        }
      }
      --running;
    });
  }
  // Served throughout: the stored packet, whole, while the stores run.
  TestClient other = TestClient::tcp(port);
  int gets = 0;
  int wrong = 0;
  long largest_wal = 0;
  while (running.load() > 0) {
    const auto got = other.roundtrip(vuskd::testing::anyone_request("GET", "//u/r/small"));
    ++gets;
    if (!got || *got != small) ++wrong;
    largest_wal = std::max(largest_wal, file_size(wal));
  }
  for (std::thread& t : attackers) t.join();
  largest_wal = std::max(largest_wal, file_size(wal));

  const std::uint64_t now_kib = rss_kib(daemon.pid());
  const std::uint64_t grown_kib = now_kib > start_kib ? now_kib - start_kib : 0;
  std::printf("%d stores of 512 KiB from %d clients: %d GETs served meanwhile, largest WAL "
              "%ld KiB, RSS grew %llu KiB\n",
              stored.load(), kAttackers, gets, largest_wal >> 10,
              static_cast<unsigned long long>(grown_kib));
  EXPECT_TRUE(alive(daemon.pid()));
  EXPECT_EQ(stored.load(), kAttackers * kStoresEach);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(gets, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(served(port));
  // 3,000 frames and the stores that committed before the copy-back got
  // the writer: under 32 MiB (measured: 15 MiB); all 96 stores unchecked
  // would be about 50.
  EXPECT_LT(largest_wal, 32l << 20);
  // The writer's page cache (32 MiB), the readers' (2 MiB each), the
  // sessions' buffers for 512 KiB requests (measured: 70 MiB).
  EXPECT_LT(grown_kib, 192u * 1024);
}

}  // namespace
}  // namespace vusk::hostile
