#include "vusk/segment/subscriber_core.hpp"
#include "vusk/common/fail.hpp"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "socket_pair.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/packet/passthrough_framer.hpp"
#include "vusk/segment/message_queue.hpp"
#include "vusk/segment/recv_or_tick.hpp"

namespace vusk::segment {
namespace {

using namespace testing;

// Frames each piece as "<piece>|", closes with "END", and fails once it has
// taken `limit` bytes.
class TestFramer final : public packet::PacketFramer {
 public:
  explicit TestFramer(std::size_t limit = 1 << 20) : limit_(limit) {}
  Result<std::string> write_data(std::string_view data) override {
    if (taken_ + data.size() > limit_) return fail("limit");
    taken_ += data.size();
    return std::string(data) + "|";
  }
  std::uint64_t data_len() const override { return taken_; }
  Result<packet::FrameEnd> finish() override { return packet::FrameEnd{"END", "h"}; }

 private:
  std::size_t limit_;
  std::size_t taken_ = 0;
};

template <class T>
T run_on(IoThread& io, asio::awaitable<T> work) {
  return asio::co_spawn(io.executor(), std::move(work), asio::use_future).get();
}

TEST(SubscriberCore, SendFramesAndWritesEverything) {
  IoThread io;
  auto [output, peer] = connect_pair(io.context());
  SubscriberCore core(std::move(output), std::make_unique<TestFramer>(8));
  EXPECT_TRUE(run_on(io, core.send("abc")));
  EXPECT_TRUE(run_on(io, core.send("")));
  EXPECT_FALSE(run_on(io, core.send("too long")));  // the framer refuses: the send fails
  EXPECT_EQ(peer.read(5), "abc||");
}

// Asks `check` on the loop's thread until it holds or the limit runs out.
template <class Check>
bool eventually(IoThread& io, Check check, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ask = [&]() -> asio::awaitable<bool> { co_return check(); };
    if (run_on(io, ask())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(SubscriberCore, EmptyFramedBytesCountAsWritten) {
  IoThread io;
  auto [output, peer] = connect_pair(io.context());
  peer.close();  // nothing can be written, yet nothing needs to be
  SubscriberCore core(std::move(output), std::make_unique<packet::PassthroughFramer>());
  EXPECT_TRUE(run_on(io, core.send("")));
  EXPECT_FALSE(core.failed());
  EXPECT_TRUE(run_on(io, core.send("x")));  // queued; the write then fails
  EXPECT_TRUE(eventually(io, [&] { return core.failed(); }));
  EXPECT_FALSE(run_on(io, core.send("y")));
}

TEST(SubscriberCore, WriteToAReaderThatNeverReadsFailsWithinTheBound) {
  IoThread io;
  auto [output, peer] = connect_pair(io.context());
  SubscriberCore core(std::move(output), std::make_unique<packet::PassthroughFramer>(), 100ms);
  const std::string big(8 << 20, 'x');  // far more than the socket buffers hold
  EXPECT_TRUE(run_on(io, core.send(big)));
  EXPECT_TRUE(eventually(io, [&] { return core.failed(); }));
  EXPECT_EQ(core.queued(), 0u);  // a failed subscriber's bytes are released at once
}

TEST(SubscriberCore, BytesPastTheQueueBoundFailTheSubscriberAtOnce) {
  IoThread io;
  auto [output, peer] = connect_pair(io.context());
  // Never cut short by time: only the bound can fail it.
  SubscriberCore core(std::move(output), std::make_unique<packet::PassthroughFramer>(), 600s,
                      64 * 1024);
  const std::string line(1000, 'x');
  int accepted = 0;
  while (run_on(io, core.send(line))) ++accepted;
  EXPECT_TRUE(core.failed());
  // The socket pair's buffers took some; the queue then filled to its bound.
  EXPECT_GE(accepted, 64);
  EXPECT_EQ(core.queued(), 0u);
  EXPECT_TRUE(run_on(io, core.try_close()));  // dropped without closing bytes
  auto drop = [&]() -> asio::awaitable<void> {
    SubscriberCore gone = std::move(core);
    co_return;
  };
  run_on(io, drop());
  auto got = peer.read_to_eof();
  EXPECT_TRUE(got.eof);
  EXPECT_LT(got.bytes.size(), static_cast<std::size_t>(accepted) * line.size());
  EXPECT_EQ(got.bytes, std::string(got.bytes.size(), 'x'));
}

TEST(SubscriberCore, AReaderThatStopsDelaysNoOtherSubscriber) {
  IoThread io;
  auto [stuck_output, stuck] = connect_pair(io.context());
  auto [reader_output, reader] = connect_pair(io.context());
  SubscriberCore stuck_core(std::move(stuck_output), std::make_unique<packet::PassthroughFramer>(),
                            600s);
  SubscriberCore reader_core(std::move(reader_output),
                             std::make_unique<packet::PassthroughFramer>(), 600s);
  // Far more than the stuck reader's socket takes: once it is full, every
  // later line waits in its queue while the other still gets each at once.
  const std::string line(4096, 's');
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(run_on(io, stuck_core.send(line)));
  for (int i = 0; i < 100; ++i) {
    const std::string mine = "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(run_on(io, reader_core.send(mine)));
    ASSERT_EQ(reader.read(mine.size(), 10s), mine);
  }
  EXPECT_FALSE(stuck_core.idle());
  EXPECT_FALSE(stuck_core.failed());
  auto drop = [&]() -> asio::awaitable<void> {
    SubscriberCore a = std::move(stuck_core);
    SubscriberCore b = std::move(reader_core);
    co_return;
  };
  run_on(io, drop());
}

struct ProbeCase {
  std::string name;
  std::string peer_action;  // "silent", "stray byte", "half close", "close", "marked dead"
  bool closed;
  std::string peer_reads;  // what the peer finds before end of stream, when closed
};

TEST(SubscriberCore, TryCloseProbesAndCloses) {
  const std::vector<ProbeCase> cases = {
      {"a silent peer is alive", "silent", false, ""},
      {"a stray byte keeps it", "stray byte", false, ""},
      {"a half-closed peer gets the closing bytes", "half close", true, "END"},
      {"a gone peer is closed", "close", true, ""},
      {"a marked subscriber is closed without a probe", "marked dead", true, "END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoThread io;
    auto [output, peer] = connect_pair(io.context());
    SubscriberCore core(std::move(output), std::make_unique<TestFramer>());
    if (c.peer_action == "stray byte") peer.write("?");
    if (c.peer_action == "half close") peer.shutdown_write();
    if (c.peer_action == "close") peer.close();
    if (c.peer_action == "marked dead") core.mark_dead();
    if (c.peer_action == "stray byte") std::this_thread::sleep_for(20ms);  // let the byte arrive
    EXPECT_EQ(run_on(io, core.try_close()), c.closed);
    EXPECT_EQ(core.dead(), c.closed);
    // The closing bytes and the shutdown are the writer's, once the loop
    // has let the subscriber go.
    auto drop = [&]() -> asio::awaitable<void> {
      SubscriberCore gone = std::move(core);
      co_return;
    };
    if (c.closed) run_on(io, drop());
    if (c.closed && c.peer_action != "close") {
      auto drained = peer.read_to_eof();
      EXPECT_TRUE(drained.eof);
      EXPECT_EQ(drained.bytes, c.peer_reads);
    }
  }
}

struct Item {
  int id;
};

struct RemoveCase {
  std::string name;
  int count;
  std::vector<bool> keep;
  std::vector<int> remaining;
};

TEST(RemoveFailed, MovesTheLastIntoEachFreedPlace) {
  const std::vector<RemoveCase> cases = {
      {"all kept", 3, {true, true, true}, {0, 1, 2}},
      {"none kept", 3, {false, false, false}, {}},
      {"every second", 5, {true, false, true, false, true}, {0, 4, 2}},
      {"the last", 3, {true, true, false}, {0, 1}},
      {"the first", 3, {false, true, true}, {2, 1}},
      {"fewer flags leave the rest", 4, {false, true}, {3, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> list;
    for (int i = 0; i < c.count; ++i) list.push_back({i});
    remove_failed(list, c.keep);
    std::vector<int> ids;
    for (const auto& item : list) ids.push_back(item.id);
    EXPECT_EQ(ids, c.remaining);
  }
}

TEST(MessageQueue, KeepsOrderAndClosesWhenEverySenderIsGone) {
  auto [sender, receiver] = make_queue<int>();
  {
    auto second = sender;
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(second.send(2));
  }
  EXPECT_TRUE(sender.send(3));
  sender = QueueSender<int>();  // the last sender goes
  std::vector<int> got;
  for (;;) {
    auto popped = receiver.try_pop();
    if (!popped.value) {
      EXPECT_TRUE(popped.closed);
      break;
    }
    got.push_back(*popped.value);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(MessageQueue, SendingFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_queue<std::unique_ptr<int>>();
  EXPECT_TRUE(sender.send(std::make_unique<int>(1)));
  receiver = QueueReceiver<std::unique_ptr<int>>();
  EXPECT_FALSE(sender.send(std::make_unique<int>(2)));
}

// Messages sent from other threads while the loop waits all arrive, in
// order, between ticks; Closed comes after the last.
TEST(RecvOrTick, DeliversEveryMessageInOrderThenClosed) {
  IoThread io;
  auto [sender, receiver] = make_queue<int>();
  auto loop = [](QueueReceiver<int> rx) -> asio::awaitable<std::pair<std::vector<int>, int>> {
    TickInterval interval(co_await asio::this_coro::executor, 5ms);
    std::vector<int> got;
    int ticks = 0;
    for (;;) {
      auto r = co_await recv_or_tick(rx, interval);
      if (r.kind == RecvKind::Closed) break;
      if (r.kind == RecvKind::Tick) ++ticks;
      if (r.kind == RecvKind::Message) got.push_back(*r.message);
    }
    co_return std::pair{got, ticks};
  };
  auto done =
      asio::co_spawn(asio::make_strand(io.executor()), loop(std::move(receiver)), asio::use_future);
  std::vector<int> expected;
  std::thread other([s = sender] {
    for (int i = 1000; i < 1500; ++i) s.send(i);
  });
  for (int i = 0; i < 500; ++i) {
    sender.send(i);
    if (i % 100 == 0) std::this_thread::sleep_for(10ms);
  }
  other.join();
  sender = QueueSender<int>();
  auto [got, ticks] = done.get();
  ASSERT_EQ(got.size(), 1000u);
  std::vector<int> mine, theirs;
  for (int v : got) (v < 1000 ? mine : theirs).push_back(v);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(mine[i], i);
    EXPECT_EQ(theirs[i], 1000 + i);
  }
  EXPECT_GE(ticks, 1);  // the first tick is due at once
}

}  // namespace
}  // namespace vusk::segment
