// The repository's event queues with their loops running: a WATCH reader
// that never reads does not hold up, or grow memory for, one that does.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "socket_pair.hpp"
#include "vusk/packet/passthrough_framer.hpp"
#include "vusk/vuskd/repository/loop_executor_asio.hpp"
#include "vusk/vuskd/repository/repository_events.hpp"

// Freed memory goes back at once, so resident size means what it says
// under the address sanitizer too.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace vusk::vuskd::repository {
namespace {

double resident_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double value = 0;
  while (fgets(line, sizeof line, f)) {
    if (std::string_view(line).substr(0, 6) == "VmRSS:") value = std::strtod(line + 6, nullptr);
  }
  fclose(f);
  return value;
}

TEST(EventQueues, StalledWatchReaderDoesNotHoldUpTheOthers) {
  segment::testing::IoThread io;
  EventQueues queues;
  events::LoopOptions options;
  options.write_timeout = std::chrono::milliseconds(200);
  queues.start_loops(io.executor(), options);
  auto stalled = segment::testing::connect_pair(io.context());
  auto reader = segment::testing::connect_pair(io.context());
  const auto manager = std::make_shared<const acl::AclManager>();
  for (auto* c : {&stalled, &reader}) {
    ASSERT_TRUE(queues.subscribe_watch(events::WatchSubscribe{
        "//", acl::Identity(), std::move(c->output),
        std::make_unique<packet::PassthroughFramer>(), manager}));
  }

  constexpr int kLines = 20000;
  std::string want;
  for (int i = 0; i < kLines; ++i) {
    want += fmt::format("+ //w/a/l/|/plex/{:010}:000000000/P.{:044}.H3\n", i, i);
  }
  std::string got;
  std::thread reading([&] { got = reader.peer.read(want.size(), std::chrono::seconds(120)); });
  const double before = resident_kib();
  for (std::size_t at = 0; at < want.size();) {
    const std::size_t end = want.find('\n', at);
    queues.watch_event(want.substr(at, end - at));
    at = end + 1;
  }
  reading.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // The lines themselves are about 2 MiB; nothing grows with the stalled reader.
  EXPECT_LT(resident_kib() - before, 16 * 1024.0);
}

// Lines before the first subscription reach no one; the first line after
// it does, on either queue.
TEST(EventQueues, LinesReachSubscribersFromTheirSubscriptionOn) {
  segment::testing::IoThread io;
  EventQueues queues;
  queues.start_loops(io.executor());
  const auto manager = std::make_shared<const acl::AclManager>();
  auto watcher = segment::testing::connect_pair(io.context());
  auto auditor = segment::testing::connect_pair(io.context());
  queues.watch_event("+ //early");
  queues.audit_line("|GET|anyone|//early");
  ASSERT_TRUE(queues.subscribe_watch(events::WatchSubscribe{
      "//", acl::Identity(), std::move(watcher.output),
      std::make_unique<packet::PassthroughFramer>(), manager}));
  ASSERT_TRUE(queues.subscribe_audit(events::AuditSubscribe{
      "GET", std::move(auditor.output), std::make_unique<packet::PassthroughFramer>()}));
  queues.watch_event("+ //late");
  queues.audit_line("|GET|anyone|//late");
  EXPECT_EQ(watcher.peer.read(9, std::chrono::seconds(20)), "+ //late\n");
  EXPECT_EQ(auditor.peer.read(19, std::chrono::seconds(20)), "|GET|anyone|//late\n");
}

}  // namespace
}  // namespace vusk::vuskd::repository
