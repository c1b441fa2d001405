#include "vusk/segment/stream_relay.hpp"

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "socket_pair.hpp"
#include "vusk/common/log.hpp"

namespace vusk::segment {
namespace {

using namespace testing;

constexpr std::string_view kLimitLine = "FATAL INTERNAL subscriber limit reached\n";
constexpr std::string_view kTimeoutLine = "FATAL NOT_FOUND wait timeout\n";

struct RelayFixture {
  explicit RelayFixture(StreamRelayOptions options = {})
      : relay(StreamRelay::spawn(io.executor(), options)) {}

  Peer subscribe(const std::string& coordinate) {
    return subscribe_with(coordinate, connect_pair(io.context()));
  }
  // A reader whose writes the write timeout never cuts short.
  Peer subscribe_patient(const std::string& coordinate) {
    return subscribe_with(coordinate, connect_patient_pair(io.context()));
  }
  Peer subscribe_with(const std::string& coordinate, Connection connection) {
    relay.subscribe(coordinate, std::move(connection.output));
    return std::move(connection.peer);
  }

  // Returns once every message posted so far has been handled: a fresh
  // stream's subscriber receives a marker posted after them.
  void sync() {
    const std::string coordinate = "//sync/" + std::to_string(++syncs);
    relay.register_stream(coordinate);
    Peer peer = subscribe(coordinate);
    relay.send_data(coordinate, "!");
    EXPECT_EQ(peer.read(1), "!");
    relay.stream_end(coordinate);
    EXPECT_TRUE(peer.read_to_eof().eof);
  }

  IoThread io;
  StreamRelay relay;
  int syncs = 0;
};

TEST(StreamRelay, SubscribersGetThePublishersBytesAndEndOfStreamAtTheEnd) {
  RelayFixture f;
  f.relay.register_stream("//a/s/1");
  Peer first = f.subscribe("//a/s/1");
  f.relay.send_data("//a/s/1", "hello ");
  EXPECT_EQ(first.read(6), "hello ");
  Peer second = f.subscribe("//a/s/1");  // mid-segment: starts at the segment's start
  f.relay.send_data("//a/s/1", "world");
  f.relay.segment_complete("//a/s/1");
  Peer third = f.subscribe("//a/s/1");  // between segments: nothing until the next data
  f.relay.send_data("//a/s/1", "!");
  f.relay.send_data("//other", "lost");  // never registered: reaches nobody
  f.relay.stream_end("//a/s/1");
  f.relay.send_data("//a/s/1", "after the end");
  EXPECT_EQ(first.read_to_eof().bytes, "world!");
  EXPECT_EQ(second.read_to_eof().bytes, "hello world!");
  auto third_got = third.read_to_eof();
  EXPECT_TRUE(third_got.eof);
  EXPECT_EQ(third_got.bytes, "!");
}

TEST(StreamRelay, AJoinerGetsEveryPieceOfTheSegmentInProgressInOrder) {
  RelayFixture f;
  f.relay.register_stream("//a/s/1");
  f.relay.send_data("//a/s/1", "old");
  f.relay.segment_complete("//a/s/1");
  for (const char* piece : {"one ", "", "two ", "three "}) f.relay.send_data("//a/s/1", piece);
  Peer joiner = f.subscribe("//a/s/1");
  f.relay.send_data("//a/s/1", "four");
  f.relay.segment_complete("//a/s/1");
  Peer later = f.subscribe("//a/s/1");  // the finished segment is not replayed
  f.relay.send_data("//a/s/1", "five");
  f.relay.stream_end("//a/s/1");
  EXPECT_EQ(joiner.read_to_eof().bytes, "one two three fourfive");
  EXPECT_EQ(later.read_to_eof().bytes, "five");
}

TEST(StreamRelay, AnEarlySubscriberJoinsAtRegistrationAndGetsOnlyLaterBytes) {
  RelayFixture f;
  Peer early = f.subscribe("//a/s/1");
  f.relay.send_data("//a/s/1", "before");
  f.relay.register_stream("//a/s/1");
  f.relay.send_data("//a/s/1", "after");
  f.relay.stream_end("//a/s/1");
  auto got = early.read_to_eof();
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.bytes, "after");
}

TEST(StreamRelay, NoPublisherWithinTwoSecondsEndsTheWait) {
  RelayFixture f;
  Peer waiting = f.subscribe("//never");
  auto got = waiting.read_to_eof(10s);
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.bytes, kTimeoutLine);
  EXPECT_EQ(got.bytes.size(), 29u);
}

TEST(StreamRelay, StreamEndLeavesPendingSubscribersWaiting) {
  RelayFixture f;
  f.relay.register_stream("//a/s/1");
  Peer active = f.subscribe("//a/s/1");
  f.relay.stream_end("//a/s/1");
  Peer pending = f.subscribe("//a/s/1");  // the stream has ended: waits for the next one
  EXPECT_TRUE(active.read_to_eof().eof);
  f.relay.register_stream("//a/s/1");
  f.relay.send_data("//a/s/1", "second run");
  EXPECT_EQ(pending.read(10), "second run");
}

TEST(StreamRelay, SixtyFifthStreamIsRefusedAndReRegistrationReplaces) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  vusk::log::install(sink);
  RelayFixture f;
  for (int i = 0; i < 64; ++i) f.relay.register_stream("//s/" + std::to_string(i));
  Peer old_subscriber = f.subscribe("//s/0");
  f.relay.register_stream("//s/64");
  Peer refused = f.subscribe("//s/64");
  f.relay.send_data("//s/64", "nobody gets this");
  f.relay.register_stream("//s/0");  // one of the 64 again: replaces it
  EXPECT_TRUE(old_subscriber.read_to_eof().eof);
  const auto lines = sink->last_formatted();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("] [warning] stream relay: at max streams (64), rejecting //s/64\n");
  })) << ::testing::PrintToString(lines);
  auto got = refused.read_to_eof();
  EXPECT_EQ(got.bytes, kTimeoutLine);  // it stayed pending and timed out
}

TEST(StreamRelay, SubscriberLimitCountsActiveAndPending) {
  // The pending ones must not time out while the test runs. Every tick
  // probes all 256 held subscribers, so on a loaded machine each answer may
  // wait behind ticks of several seconds: the reads allow minutes.
  constexpr auto kPatience = 300s;
  RelayFixture f(StreamRelayOptions{.subscribe_wait = 600s});
  f.relay.register_stream("//a/s/1");
  std::vector<Peer> held;
  for (int i = 0; i < 200; ++i) held.push_back(f.subscribe("//a/s/1"));
  for (int i = 0; i < 56; ++i) held.push_back(f.subscribe("//pending"));
  Peer refused = f.subscribe("//a/s/1");
  auto got = refused.read_to_eof(kPatience);
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.bytes, kLimitLine);
  EXPECT_EQ(got.bytes.size(), 40u);

  // Once one has gone (found at a tick), a new subscriber is accepted again.
  held.front().close();
  bool accepted = false;
  for (int attempt = 0; attempt < 50 && !accepted; ++attempt) {
    std::this_thread::sleep_for(100ms);
    Peer next = f.subscribe("//a/s/1");
    f.relay.send_data("//a/s/1", "x");
    const std::string first = next.read(1, kPatience);
    accepted = first == "x";
    if (!accepted) {
      EXPECT_EQ(first + next.read(39, kPatience), kLimitLine);
    }
    for (std::size_t i = 1; i < 200; ++i) held[i].read(1, kPatience);  // keep the others reading
    if (accepted) held.push_back(std::move(next));
  }
  EXPECT_TRUE(accepted);
}

TEST(StreamRelay, AGoneSubscriberIsClosedAtATickWithoutData) {
  RelayFixture f;
  f.relay.register_stream("//a/s/1");
  Peer leaving = f.subscribe("//a/s/1");
  f.sync();
  leaving.shutdown_write();  // the client hangs up its sending side
  auto got = leaving.read_to_eof();
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.bytes, "");
}

TEST(StreamRelay, AStuckSubscriberIsDroppedWhileAnotherGetsEveryByte) {
  // Only the stuck one can meet the timeout, so the other's bytes do not
  // depend on how busy the machine is.
  RelayFixture f(StreamRelayOptions{.write_timeout = 1s});
  f.relay.register_stream("//a/s/1");
  Peer stuck = f.subscribe("//a/s/1");
  Peer reader = f.subscribe_patient("//a/s/1");
  f.sync();

  std::string sent;
  for (int i = 0; i < 256; ++i) sent += std::string(32 * 1024, static_cast<char>('a' + i % 26));
  std::string received;
  std::thread read_all([&] { received = reader.read(sent.size(), 60s); });
  for (std::size_t at = 0; at < sent.size(); at += 64 * 1024) {
    f.relay.send_data("//a/s/1", std::string_view(sent).substr(at, 64 * 1024));
    if (at % (1 << 20) == 0) f.relay.segment_complete("//a/s/1");
  }
  read_all.join();
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size();

  // The stuck one was dropped without closing: once its connection is
  // gone, what it finds is a prefix, then end of stream.
  EXPECT_TRUE(stuck.wait_hangup());
  auto stuck_got = stuck.read_to_eof();
  EXPECT_TRUE(stuck_got.eof);
  EXPECT_LT(stuck_got.bytes.size(), sent.size());
  EXPECT_EQ(stuck_got.bytes, sent.substr(0, stuck_got.bytes.size()));

  f.sync();
  EXPECT_EQ(f.relay.pending_bytes(), 0u);
}

TEST(StreamRelay, ASubscriberPastItsQueueBoundIsDroppedWhileAnotherGetsEveryByte) {
  // Time never cuts a write short here: only the bound drops anyone.
  RelayFixture f(StreamRelayOptions{.write_timeout = 600s, .queue_limit = 256 * 1024});
  f.relay.register_stream("//a/s/1");
  Peer stuck = f.subscribe("//a/s/1");
  Peer reader = f.subscribe("//a/s/1");
  f.sync();
  std::string received;
  const std::string piece(16 * 1024, 'p');
  for (int i = 0; i < 128; ++i) {  // 2 MiB: far past the stuck one's socket and bound
    f.relay.send_data("//a/s/1", piece);
    received += reader.read(piece.size(), 10s);
  }
  EXPECT_EQ(received.size(), 128 * piece.size());
  EXPECT_TRUE(stuck.wait_hangup());
  auto stuck_got = stuck.read_to_eof();
  EXPECT_TRUE(stuck_got.eof);
  EXPECT_LT(stuck_got.bytes.size(), received.size());
  f.relay.stream_end("//a/s/1");
  EXPECT_TRUE(reader.read_to_eof().eof);
}

TEST(StreamRelay, AJoinersCatchUpDoesNotCountAgainstItsBound) {
  RelayFixture f(StreamRelayOptions{.queue_limit = 64 * 1024});
  f.relay.register_stream("//a/s/1");
  const std::string half(1 << 20, 'h');  // a segment in progress far above the bound
  f.relay.send_data("//a/s/1", half);
  Peer joiner = f.subscribe("//a/s/1");
  f.sync();
  f.relay.send_data("//a/s/1", "rest");
  f.relay.stream_end("//a/s/1");
  auto got = joiner.read_to_eof();
  EXPECT_TRUE(got.eof);
  EXPECT_TRUE(got.bytes == half + "rest") << got.bytes.size();
}

TEST(StreamRelay, ABacklogBeyondTheLimitHoldsPublishersBackUntilHandled) {
  RelayFixture f;
  f.relay.register_stream("//a/s/1");
  Peer reader = f.subscribe("//a/s/1");
  f.sync();
  // The relay's thread is held up, so what is posted waits unhandled.
  std::promise<void> release;
  std::promise<void> holding;
  asio::post(f.io.executor(), [&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  const std::string piece(1 << 20, 'x');
  for (int i = 0; i < 72; ++i) {
    f.relay.send_data("//a/s/1", piece);
    f.relay.segment_complete("//a/s/1");
  }
  EXPECT_TRUE(f.relay.backlog_full()) << f.relay.pending_bytes();
  auto room = asio::co_spawn(f.io.executor(), f.relay.wait_for_room(), asio::use_future);
  release.set_value();
  room.get();
  EXPECT_LE(f.relay.pending_bytes(), kRelayBacklogLimit);
}

}  // namespace
}  // namespace vusk::segment
