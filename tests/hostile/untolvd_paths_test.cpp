// untolvd against request paths built to make its percent-decoding and
// listing links work hard: long runs of escapes, malformed escapes, encoded
// NUL, LF and slashes, each sent as a request of its own, while another
// client keeps asking for the index and for content. The proxy must live,
// answer every request, keep serving the other client and hold its memory.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process_watch.hpp"
#include "proxy_process.hpp"
#include "vusk/testsupport/daemon.hpp"

namespace vusk::hostile {
namespace {

using untolvd::test::Proxy;
using untolvd::test::raw_exchange;
using ::testing::StartsWith;

std::string request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Paths of about 6 KiB each, under any head limit, with every kind of
// escape the decoder meets.
std::vector<std::string> hostile_paths() {
  std::vector<std::string> out;
  std::string escapes, broken, controls, slashes;
  for (int i = 0; i < 2000; ++i) escapes += "%41";
  for (int i = 0; i < 3000; ++i) broken += "%%";
  for (int i = 0; i < 2000; ++i) controls += "%00%0A";
  for (int i = 0; i < 2000; ++i) slashes += "%2F";
  out.push_back("/-//u/a/" + escapes);
  out.push_back("/-//u/a/" + broken);
  out.push_back("/-//u/a/" + controls);
  out.push_back("/-" + slashes);              // a listing of slashes alone
  out.push_back("/-%2F%2F" + escapes + "/");  // a listing of a long group
  out.push_back("/-//u/a/%C3%28%FF%FE%F0%9F");  // bytes that are no UTF-8
  out.push_back("/-//u/a/x%");
  out.push_back("/-//u/a/x%4");
  return out;
}

TEST(HostileUntolvdPaths, EscapesOfEveryKind) {
  testsupport::DaemonOptions options;
  options.program = VUSKD_BINARY;
  testsupport::Daemon daemon(options);
  Proxy proxy(UNTOLVD_BINARY,
              {"--bind", "127.0.0.1:0", "--home", daemon.endpoint("tcp").substr(4)});
  ASSERT_NE(proxy.port(), 0) << proxy.first_line();
  ASSERT_THAT(raw_exchange(proxy.port(), request("/"), false, 10), StartsWith("HTTP/1.1 200 OK"));
  const std::uint64_t before = rss_kib(proxy.pid());

  std::atomic<bool> done{false};
  std::atomic<int> served{0}, missed{0};
  std::thread other([&] {
    while (!done) {
      const std::string index = raw_exchange(proxy.port(), request("/"), false, 20);
      const std::string missing =
          raw_exchange(proxy.port(), request("/-//u/a/caf%C3%A9.txt"), false, 20);
      if (index.starts_with("HTTP/1.1 200 OK") && missing.starts_with("HTTP/1.1 404 Not Found")) {
        ++served;
      } else {
        ++missed;
      }
    }
  });
  const std::vector<std::string> paths = hostile_paths();
  int answered = 0;
  for (int round = 0; round < 20; ++round) {
    for (const auto& path : paths) {
      if (raw_exchange(proxy.port(), request(path), false, 20).starts_with("HTTP/1.1 ")) ++answered;
    }
  }
  done = true;
  other.join();

  EXPECT_TRUE(alive(proxy.pid()));
  EXPECT_EQ(answered, static_cast<int>(20 * paths.size()));
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(missed.load(), 0);
  // Each request is formed and dropped whole: 160 requests of a few KiB
  // may not add more than 32 MiB to what the proxy held at the start.
  const std::uint64_t after = peak_rss_kib(proxy.pid());
  std::cout << "[ figures ] untolvd RSS " << before << " KiB before, peak " << after << " KiB\n";
  EXPECT_LT(after, before + 32 * 1024);
}

}  // namespace
}  // namespace vusk::hostile
