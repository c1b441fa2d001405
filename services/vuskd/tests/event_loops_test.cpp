/*
 * Exercises the watch and audit event loops end to end: each fixture makes a sender/receiver
 * queue, starts the loop on an IO thread's executor with the receiver, and subscribes by sending
 * one end of a socket pair while the test reads the other end as a Peer. Lines sent through the
 * sender reach each subscriber whose prefix or filter matches and, for watch, whose identity may
 * list the path under the current ACL manager. Replacing the sender ends the loop, so peers can
 * then read to EOF. Several tests check that a stuck subscriber is dropped by write timeout or
 * queue bound while another still gets every line, and that drops and revalidation are logged.
 */
#include "vusk/vuskd/repository/events/event_loops.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "socket_pair.hpp"
#include "test_keys.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/passthrough_framer.hpp"
#include "vusk/packet/trailer_writer.hpp"
#include "vusk/vuskd/repository/loop_executor_asio.hpp"

namespace vusk::vuskd::repository::events {
namespace {

using namespace std::chrono_literals;
using segment::testing::IoThread;
using segment::testing::Peer;
using vusk::vuskd::testing::vkey_text;

// kRepoKey is passed to every ring1 load, kKeyA is the only Member written into ring1 configs, and
// kKeyB and kKeyC appear only as ring2 identities.
const std::string kRepoKey = vkey_text(0x42);
const std::string kKeyA = vkey_text(0x01);
const std::string kKeyB = vkey_text(0x02);
const std::string kKeyC = vkey_text(0x03);

// The opening line of a trailer-form Blob, as a WATCH or AUDIT client reads it first.
const std::string kBlobOpening = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B\n";

// Builds an ACL manager where ring1 "bob" gets the caller's rules, ring1 "guest" may list only
// //g/, ring2 "g" may read, write and list //g/, and ring2 "h" has no rule at all, so identities
// in h can list nothing.
std::shared_ptr<const acl::AclManager> manager(const std::vector<std::string>& bob_rules) {
  auto m = std::make_shared<acl::AclManager>();
  // Headers go in this order: every ACL-Rule, then a Member line for kKeyA unless the ring is
  // "guest", then the ring name.
  auto ring1 = [](const std::string& name, const std::vector<std::string>& rules) {
    acl::HeaderPairs headers;
    for (const auto& rule : rules) headers.emplace_back("ACL-Rule", rule);
    if (name != "guest") headers.emplace_back("Member", kKeyA);
    headers.emplace_back("Ring1-Name", name);
    return headers;
  };
  EXPECT_TRUE(m->load_ring1_config_from_headers("bob", ring1("bob", bob_rules), kRepoKey));
  EXPECT_TRUE(m->load_ring1_config_from_headers("guest", ring1("guest", {"..l //g/"}), kRepoKey));
  EXPECT_TRUE(
      m->load_ring2_config_from_headers("g", {{"ACL-Rule", "rwl //g/"}, {"Ring2-Name", "g"}}));
  EXPECT_TRUE(m->load_ring2_config_from_headers("h", {{"Ring2-Name", "h"}}));
  return m;
}

// The default limit is 1 << 20 = 1048576 bytes, far above what any test sends;
// AFramerThatRefusesMoreDataEndsThatSubscription passes 30 to force a refusal.
std::unique_ptr<packet::PacketFramer> blob_framer(std::uint64_t max_size = 1 << 20) {
  return std::make_unique<packet::TrailerWriter>(
      packet::TrailerWriter::blob_with_max_size(max_size));
}

// Ends every entry with a line feed, e.g. {"a", "b"} gives "a\nb\n"; an empty list gives "".
std::string lines(const std::vector<std::string>& each) {
  std::string out;
  for (const auto& line : each) out += line + "\n";
  return out;
}

struct WatchFixture {
  explicit WatchFixture(
      std::chrono::milliseconds write_timeout = segment::kSubscriberWriteTimeout,
      std::size_t queue_limit = segment::kSubscriberQueueLimit) {
    // The fixture keeps only the sender; the receiver moves into the loop, which runs until the
    // sender is replaced.
    auto [tx, rx] = make_watch_queue();
    sender = std::move(tx);
    start_watch_loop(io.executor(), std::move(rx),
                     LoopOptions{.write_timeout = write_timeout, .queue_limit = queue_limit});
  }

  Peer subscribe(const std::string& prefix, acl::Identity identity,
                 std::unique_ptr<packet::PacketFramer> framer = nullptr,
                 std::shared_ptr<const acl::AclManager> acl = manager({}), bool patient = false) {
    // A patient reader's writes are never cut short by the write timeout.
    auto [output, peer] = patient ? segment::testing::connect_patient_pair(io.context())
                                  : segment::testing::connect_pair(io.context());
    // A passthrough framer adds no opening or closing bytes, so such a peer reads exactly the
    // event lines, each followed by a line feed.
    if (!framer) framer = std::make_unique<packet::PassthroughFramer>();
    EXPECT_TRUE(
        send_subscribe(sender, WatchSubscribe{prefix, std::move(identity), std::move(output),
                                              std::move(framer), std::move(acl)}));
    return std::move(peer);
  }
  void event(const std::string& line) { EXPECT_TRUE(sender.send(WatchEvent{line})); }
  // Ends the loop; its subscribers are dropped without closing bytes.
  void end() { sender = WatchSender(); }

  IoThread io;
  WatchSender sender;
};

// "//a/b" also matches "//a/bc/...", since the match is a plain byte prefix, while "//a/b/" needs
// the slash too.
TEST(WatchEventLoop, PrefixesMatchBytewise) {
  WatchFixture f;
  Peer slash = f.subscribe("//a/b/", acl::Identity());
  Peer bare = f.subscribe("//a/b", acl::Identity());
  f.event("+ //a/bc/l/|/plex/T/H1");
  f.event("+ //a/b/c/|/plex/T/H2");
  f.event("- //a/b/c/|/plex/T/H2");
  f.end();
  EXPECT_EQ(slash.read_to_eof().bytes, lines({"+ //a/b/c/|/plex/T/H2", "- //a/b/c/|/plex/T/H2"}));
  EXPECT_EQ(bare.read_to_eof().bytes,
            lines({"+ //a/bc/l/|/plex/T/H1", "+ //a/b/c/|/plex/T/H2", "- //a/b/c/|/plex/T/H2"}));
}

// Before the swap bob may list only //open/, so H1 is filtered; the new manager applies to the
// existing subscription, so H3 under //closed/ is delivered.
TEST(WatchEventLoop, ListPermissionDecidesUntilAnAccessSwapChangesIt) {
  WatchFixture f;
  Peer bob = f.subscribe("//", acl::Ring1{"bob", true}, nullptr, manager({"..l //open/"}));
  f.event("+ //closed/x/l/|/plex/T/H1");
  f.event("+ //open/x/l/|/plex/T/H2");
  EXPECT_TRUE(f.sender.send(HotSwapAcl{manager({"..l //"})}));
  f.event("+ //closed/x/l/|/plex/T/H3");
  f.end();
  EXPECT_EQ(bob.read_to_eof().bytes,
            lines({"+ //open/x/l/|/plex/T/H2", "+ //closed/x/l/|/plex/T/H3"}));
}

// H1 is sent before the subscription and never reaches it; the Blob framer's opening line comes
// before the first delivered event.
TEST(WatchEventLoop, NothingIsReplayedAndStreamsOpenWithTheFramersFirstBytes) {
  WatchFixture f;
  f.event("+ //a/b/c/|/plex/T/H1");
  Peer late = f.subscribe("//", acl::Identity(), blob_framer());
  f.event("+ //a/b/c/|/plex/T/H2");
  f.end();
  EXPECT_EQ(late.read_to_eof().bytes, kBlobOpening + lines({"+ //a/b/c/|/plex/T/H2"}));
}

TEST(WatchEventLoop, APermissionErrorDropsThatSubscriberOnly) {
  // A 16-entry ring buffer keeps the most recent log lines so the test can search them afterwards.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  vusk::log::install(sink);
  WatchFixture f;
  Peer guest = f.subscribe("//", acl::Ring2Guest{"h", kKeyC});  // nothing lets it list //h/
  Peer internal = f.subscribe("//", acl::Identity());
  f.event("+ //h/x/l/|/plex/T/H1");
  f.event("+ //h/x/l/|/plex/T/H2");
  // The first event under //h/ raises the ACL error, so the guest reaches EOF having read nothing
  // at all.
  auto dropped = guest.read_to_eof();
  EXPECT_TRUE(dropped.eof);
  EXPECT_EQ(dropped.bytes, "");
  f.end();
  EXPECT_EQ(internal.read_to_eof().bytes,
            lines({"+ //h/x/l/|/plex/T/H1", "+ //h/x/l/|/plex/T/H2"}));
  // The warning names the ACL error text that caused the drop.
  const auto logged = sink->last_formatted();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
    return l.find(
               "[vuskd::repository::events] [warning] watch broadcast ACL error: "
               "UNAUTHORIZED not a member") != std::string::npos;
  })) << ::testing::PrintToString(logged);
}

// With {kKeyB, kKeyC}, kKeyA is not listed and is dropped, kKeyB stays, and guest kKeyC is listed
// and becomes a member; the later {kKeyB} revalidation then drops kKeyC as a revoked member after
// it received only H1.
TEST(WatchEventLoop, RevalidationDropsRevokedMembersAndPromotesGuests) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  vusk::log::install(sink);
  WatchFixture f;
  Peer revoked = f.subscribe("//g/", acl::Ring2{"g", kKeyA}, blob_framer());
  Peer kept = f.subscribe("//g/", acl::Ring2{"g", kKeyB}, blob_framer());
  Peer promoted = f.subscribe("//g/", acl::Ring2Guest{"g", kKeyC}, blob_framer());
  // Sits in ring2 h, which has no rule, so it stays subscribed yet receives none of the //g/
  // events.
  Peer other_group = f.subscribe("//", acl::Ring2{"h", kKeyA}, blob_framer());
  EXPECT_TRUE(f.sender.send(RevalidateGroup{"g", {kKeyB, kKeyC}}));
  f.event("+ //g/x/l/|/plex/T/H1");
  // The promoted guest is a member now: the next revalidation judges it as one.
  EXPECT_TRUE(f.sender.send(RevalidateGroup{"g", {kKeyB}}));
  f.event("+ //g/x/l/|/plex/T/H2");
  f.end();
  // A revoked member is cut off with no closing bytes, unlike a client that hangs up itself.
  EXPECT_EQ(revoked.read_to_eof().bytes, kBlobOpening);  // no closing bytes
  EXPECT_EQ(kept.read_to_eof().bytes,
            kBlobOpening + lines({"+ //g/x/l/|/plex/T/H1", "+ //g/x/l/|/plex/T/H2"}));
  EXPECT_EQ(promoted.read_to_eof().bytes, kBlobOpening + lines({"+ //g/x/l/|/plex/T/H1"}));
  EXPECT_EQ(other_group.read_to_eof().bytes, kBlobOpening);  // may list nothing of //g/
  const auto logged = sink->last_formatted();
  for (const std::string& expected :
       {"[info] watch: disconnect revoked member " + kKeyA + " from group g",
        "[info] watch: upgrade " + kKeyC + " to member in group g",
        "[info] watch: disconnect revoked member " + kKeyC + " from group g"}) {
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& l) {
      return l.find(expected) != std::string::npos;
    })) << expected;
  }
}

// Reading the opening first confirms the leaving subscription is live before it shuts its write
// side; the loop notices the hang-up at a tick and closes the Blob properly, while chatty's single
// stray byte does not end its subscription.
TEST(WatchEventLoop, AClientThatHangsUpIsClosedAtATickAndAStrayByteKeepsOne) {
  WatchFixture f;
  Peer leaving = f.subscribe("//", acl::Identity(), blob_framer());
  Peer chatty = f.subscribe("//", acl::Identity());
  EXPECT_EQ(leaving.read(kBlobOpening.size()), kBlobOpening);
  leaving.shutdown_write();
  chatty.write("?");
  auto closed = leaving.read_to_eof();
  EXPECT_TRUE(closed.eof);
  // Closed properly: the Blob's closing lines (a line feed, then its hash line).
  EXPECT_TRUE(closed.bytes.starts_with("\n\xE2\x8B\xAF\xF0\x9F\x96\xA7: B.")) << closed.bytes;
  f.event("+ //a/b/c/|/plex/T/H1");
  // 22 bytes is one full event line including its line feed, so chatty is still subscribed after
  // writing.
  EXPECT_EQ(chatty.read(22), "+ //a/b/c/|/plex/T/H1\n");
}

TEST(WatchEventLoop, AFramerThatRefusesMoreDataEndsThatSubscription) {
  WatchFixture f;
  Peer limited = f.subscribe("//", acl::Identity(), blob_framer(30));
  Peer other = f.subscribe("//", acl::Identity());
  f.event("+ //a/b/c/|/plex/T/H1");  // 22 bytes: within the limit
  f.event("+ //a/b/c/|/plex/T/H2");  // 44 in all: refused
  f.event("+ //a/b/c/|/plex/T/H3");
  f.end();
  // After the refusal the limited peer gets no closing bytes and misses H2 and H3, while the other
  // peer sees all three.
  EXPECT_EQ(limited.read_to_eof().bytes, kBlobOpening + lines({"+ //a/b/c/|/plex/T/H1"}));
  EXPECT_EQ(other.read_to_eof().bytes,
            lines({"+ //a/b/c/|/plex/T/H1", "+ //a/b/c/|/plex/T/H2", "+ //a/b/c/|/plex/T/H3"}));
}

// The 1s write timeout applies to the stuck peer; the reader is patient, so only the stuck one can
// be dropped.
TEST(WatchEventLoop, AReaderThatNeverReadsHoldsNobodyUp) {
  // Only the stuck one can meet the timeout, so the other's lines do not
  // depend on how busy the machine is.
  WatchFixture f(1s);
  Peer stuck = f.subscribe("//", acl::Identity());
  Peer reader = f.subscribe("//", acl::Identity(), nullptr, manager({}), true);
  constexpr int kLines = 20000;
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += fmt::format("+ //a/b/c/|/plex/T/H{:05}\n", i);
  std::string received;
  // Reading on its own thread lets events be sent while the reader drains them, with up to 60s for
  // all 520000 bytes.
  std::thread read_all([&] { received = reader.read(expected.size(), 60s); });
  for (int i = 0; i < kLines; ++i) f.event(fmt::format("+ //a/b/c/|/plex/T/H{:05}", i));
  read_all.join();
  EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size();
  // Once the reader has every byte, nothing for it is left queued in the sender.
  EXPECT_EQ(f.sender.queued(), 0u);
  // The stuck reader was dropped: it finds a prefix of the lines, then the end.
  EXPECT_TRUE(stuck.wait_hangup());
  auto stuck_got = stuck.read_to_eof();
  EXPECT_TRUE(stuck_got.eof);
  EXPECT_LT(stuck_got.bytes.size(), expected.size());
  // Whatever the dropped peer received must be an exact prefix of the stream, with no gap or
  // reordering.
  EXPECT_EQ(stuck_got.bytes, expected.substr(0, stuck_got.bytes.size()));
}

TEST(WatchEventLoop, AWatcherPastItsQueueBoundIsDroppedWhileAnotherGetsEveryLine) {
  // Time never cuts a write short here: only the bound drops anyone.
  WatchFixture f(600s, 64 * 1024);
  Peer stuck = f.subscribe("//", acl::Identity());
  Peer reader = f.subscribe("//", acl::Identity());
  std::string expected;
  std::string received;
  for (int batch = 0; batch < 200; ++batch) {  // about 500 KB: far past the bound
    std::string sent;
    for (int i = 0; i < 100; ++i) {
      const std::string line = fmt::format("+ //a/b/c/|/plex/T/H{:05}", batch * 100 + i);
      f.event(line);
      sent += line + "\n";
    }
    received += reader.read(sent.size(), 10s);
    expected += sent;
  }
  EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size();
  EXPECT_TRUE(stuck.wait_hangup());
  auto stuck_got = stuck.read_to_eof();
  EXPECT_TRUE(stuck_got.eof);
  EXPECT_LT(stuck_got.bytes.size(), expected.size());
  EXPECT_EQ(stuck_got.bytes, expected.substr(0, stuck_got.bytes.size()));
}

// Dropping the receiver closes the channel before any loop starts, so send_subscribe fails with
// "channel closed" and the output is released, which the peer sees as EOF.
TEST(WatchEventLoop, SubscribingAfterTheLoopHasGoneFails) {
  auto [sender, receiver] = make_watch_queue();
  receiver = WatchReceiver();
  IoThread io;
  auto [output, peer] = segment::testing::connect_pair(io.context());
  auto sent = send_subscribe(
      sender, WatchSubscribe{"//", acl::Identity(), std::move(output),
                             std::make_unique<packet::PassthroughFramer>(), manager({})});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "channel closed");
  EXPECT_TRUE(peer.read_to_eof().eof);  // the output was released
}

struct AuditFixture {
  explicit AuditFixture(LoopOptions options = {}) {
    auto [tx, rx] = make_audit_queue();
    sender = std::move(tx);
    start_audit_loop(io.executor(), std::move(rx), options);
  }
  Peer subscribe(const std::string& filter) {
    auto [output, peer] = segment::testing::connect_pair(io.context());
    EXPECT_TRUE(send_subscribe(
        sender,
        AuditSubscribe{filter, std::move(output), std::make_unique<packet::PassthroughFramer>()}));
    return std::move(peer);
  }
  void line(const std::string& text) { EXPECT_TRUE(sender.send(AuditLine{text})); }

  IoThread io;
  AuditSender sender;
};

// "ALL" receives GET, STORE, DETACH, WATCH and the AUDIT line, but not LIST or TIPS; those need
// their marked names, as "🖧LIST, 🖧TIPS" shows, and the bare word "LIST" selects nothing.
TEST(AuditEventLoop, FiltersSelectAndNewSubscribersMissEarlierLines) {
  AuditFixture f;
  Peer all = f.subscribe("ALL");
  Peer list_tips = f.subscribe("🖧LIST, 🖧TIPS");
  Peer word = f.subscribe("LIST");
  f.line("|🖧AUDIT|@ring0|ALL");  // the second subscriber's own line, before it joins
  // Joins after the AUDIT line was sent, so its stream starts at sent[0].
  Peer second = f.subscribe("ALL");
  const std::vector<std::string> sent = {
      "|🖧GET|@a|//x/y/z",           "|🖧LIST|@a|//x/",
      "|🖧TIPS|@a|//x/y/",           "|🖧STORE|@a|//x/y/z/|/plex/T/H",
      "|🖧DETACH|<internal>|P.h.H3", "|🖧WATCH|@a|//x/"};
  for (const auto& l : sent) f.line(l);
  // Replacing the sender ends the audit loop, so every peer then reads to EOF.
  f.sender = AuditSender();
  EXPECT_EQ(all.read_to_eof().bytes,
            lines({"|🖧AUDIT|@ring0|ALL", sent[0], sent[3], sent[4], sent[5]}));
  EXPECT_EQ(second.read_to_eof().bytes, lines({sent[0], sent[3], sent[4], sent[5]}));
  EXPECT_EQ(list_tips.read_to_eof().bytes, lines({sent[1], sent[2]}));
  EXPECT_EQ(word.read_to_eof().bytes, "");
}

TEST(AuditEventLoop, ASubscriberPastItsQueueBoundIsDroppedWhileAnotherGetsEveryLine) {
  // The 600s timeout keeps time from dropping anyone, so only the 64 KiB queue bound can drop the
  // stuck peer.
  AuditFixture f(LoopOptions{.write_timeout = 600s, .queue_limit = 64 * 1024});
  // With the empty filter both peers receive the GET lines; the reader must get every one of them.
  Peer stuck = f.subscribe("");
  Peer reader = f.subscribe("");
  std::string expected;
  std::string received;
  for (int batch = 0; batch < 200; ++batch) {
    std::string sent;
    for (int i = 0; i < 100; ++i) {
      const std::string line = fmt::format("|🖧GET|@a|//x/y/{:05}", batch * 100 + i);
      f.line(line);
      sent += line + "\n";
    }
    received += reader.read(sent.size(), 10s);
    expected += sent;
  }
  EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size();
  EXPECT_TRUE(stuck.wait_hangup());
  EXPECT_LT(stuck.read_to_eof().bytes.size(), expected.size());
}

}  // namespace
}  // namespace vusk::vuskd::repository::events
