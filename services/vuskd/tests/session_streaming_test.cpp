// WATCH, AUDIT, STREAM_PUB and STREAM_SUB through real sessions on both
// backends: what the connection carries once a streaming command took it.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "session_backends.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/trailer_convert.hpp"

namespace vusk::vuskd::testing {
namespace {

using StreamingSessions = BackendSessions;
// Registers the parameterised StreamingSessions suite with the VUSK_ON_BOTH_BACKENDS macro.
VUSK_ON_BOTH_BACKENDS(StreamingSessions);

// Every trailer-form line begins with these bytes. A streaming reply's opening line is this mark
// followed by "B\n", which is kTrailerMark.size() + 2 bytes.
const std::string kTrailerMark = "\xE2\x8B\xAF" + kMark + ": ";

// A trailer-form Blob holding one line that needs no escaping.
std::string fatal_blob(std::string_view line) {
  // The Blob is an opening line "B", the text line and then a closing line that carries
  // compute_blob_hash of the text. Text that needs escaping would change both the body and the
  // hash, so it is not built here.
  return kTrailerMark + "B\n" + std::string(line) + "\n" + kTrailerMark +
         packet::compute_blob_hash(line) + "\n";
}

// Converts a packet into the trailer form a publisher sends raw on its connection.
std::string trailer_of(const std::string& packet) {
  std::string out;
  auto read = packet::read_packet_view(packet).value();
  // The converter hands its output in chunks to this callback; appending each chunk and reporting
  // success collects the whole trailer form in out.
  packet::packet_to_trailer(read, [&](std::string_view bytes) -> Result<void> {
    out += bytes;
    return {};
  }).value();
  return out;
}

TEST_P(StreamingSessions, RefusalsAreOneTrailerBlobThenTheEnd) {
  struct Case {
    const char* name;
    bool ring0;
    std::string app;
    std::string data;
    std::string want;  // every byte up to the end of the connection
  };
  // The first case spells out its bytes in full, so fatal_blob itself is checked against fixed
  // bytes; the other cases build theirs with it. The not-UTF-8 cases expect no bytes at all before
  // the connection ends.
  const Case cases[] = {
      {"watch without data", true, "WATCH", "",
       "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B\nFATAL INVALID prefix: WATCH requires coordinate "
       "argument\n\xE2\x8B\xAF\xF0\x9F\x96\xA7: B.oCx~uUfkND6L8mgiL7zjWXOJht_uFt2xFPeFk5WYxOp.H3\n"},
      {"watch /x", true, "WATCH", "/x",
       fatal_blob("FATAL INVALID prefix: WATCH requires coordinate argument")},
      {"watch x//", true, "WATCH", "x//",
       fatal_blob("FATAL INVALID prefix: WATCH requires coordinate argument")},
      {"watch not utf-8", true, "WATCH", "//\xff", ""},
      {"audit by anyone, bad argument", false, "AUDIT", "nonsense",
       fatal_blob("FATAL FORBIDDEN AUDIT requires ring0 identity")},
      {"audit all in lower case", true, "AUDIT", "all",
       fatal_blob("FATAL INVALID selector: unknown 'all'")},
      {"audit trailing comma", true, "AUDIT", " \xF0\x9F\x96\xA7GET ,",
       fatal_blob("FATAL INVALID selector: unknown ''")},
      {"audit list", true, "AUDIT", "\xF0\x9F\x96\xA7LIST",
       fatal_blob("FATAL INVALID selector: unknown '\xF0\x9F\x96\xA7LIST'")},
      {"audit not utf-8", true, "AUDIT", "\xff", ""},
      {"stream_sub without name", true, "STREAM_SUB", "/",
       fatal_blob("FATAL INVALID prefix: STREAM_SUB requires coordinate argument")},
      {"stream_pub without name", true, "STREAM_PUB", "",
       fatal_blob("FATAL INVALID prefix: STREAM_PUB requires coordinate argument")},
      {"stream_sub of a guarded coordinate", false, "STREAM_SUB", "//repo/admin/ring1/ring0/x",
       fatal_blob("FATAL FORBIDDEN no read permission for stream '//repo/admin/ring1/ring0/x'")},
      {"stream_pub of a guarded coordinate", false, "STREAM_PUB", "//repo/admin/identity/x",
       fatal_blob("FATAL FORBIDDEN no write permission for stream '//repo/admin/identity/x'")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a freshly greeted session because a refusal ends its connection.
    Greeted g = greeted();
    g.client.send(c.ring0 ? ring0_request(c.app, c.data, g.sid)
                          : anyone_request(c.app, c.data, g.sid));
    // Reading to the end checks both the exact refusal and that nothing follows it before the
    // close.
    EXPECT_EQ(g.client.read_to_eof(), c.want);
  }
}

TEST_P(StreamingSessions, WatchGetsTheBlobOpeningThenEachStore) {
  Greeted watcher = greeted();
  // The coordinate is followed by a CR LF and more text. The watch still opens, so that trailing
  // text does not cause a refusal here.
  watcher.client.send(ring0_request("WATCH", "//\r\nmore lines", watcher.sid));
  // Reading exactly the opening line leaves the per-store lines unread for the check below.
  ASSERT_EQ(watcher.client.read_exactly(kTrailerMark.size() + 2).value(), kTrailerMark + "B\n");

  const std::string tai = tai_at(0);
  const std::string plex = packet::create_plex("g", "a", "l", tai, {}, "watched").value();
  Greeted writer = greeted();
  EXPECT_EQ(reply_data(writer.client.roundtrip(ring0_request("STORE", plex, writer.sid)).value())
                .substr(0, 2),
            "P.");
  // Each store is announced as "+ ", the coordinate, "|/plex/", the TAI stamp, "/", the packet's
  // hash and a newline.
  const std::string line = "+ //g/a/l/|/plex/" + tai + "/" + hash_of(plex) + "\n";
  EXPECT_EQ(watcher.client.read_exactly(line.size()).value(), line);
}

TEST_P(StreamingSessions, AuditWithoutDataGetsEveryLine) {
  Greeted auditor = greeted();
  auditor.client.send(ring0_request("AUDIT", "", auditor.sid));
  ASSERT_EQ(auditor.client.read_exactly(kTrailerMark.size() + 2).value(), kTrailerMark + "B\n");
  const std::string plex = packet::create_plex("g", "a", "l", tai_at(0), {}, "audited").value();
  Greeted writer = greeted();
  ASSERT_EQ(reply_data(writer.client.roundtrip(ring0_request("STORE", plex, writer.sid)).value())
                .substr(0, 2),
            "P.");
  // Only the start of the audit line is fixed here; read_exactly takes just that many bytes and
  // leaves the rest unread.
  const std::string line = "|" + word("STORE") + "|@ring0|//g/a/l/|/plex/";
  EXPECT_EQ(auditor.client.read_exactly(line.size()).value(), line);
}

TEST_P(StreamingSessions, PublisherBytesReachEverySubscriberAndSegmentsAreStored) {
  const std::string name = "//g/a/live";
  std::vector<std::string> plexes;
  std::vector<std::string> segments;
  // The stamps tai_at(-10), tai_at(-9) and tai_at(-8) increase, so the three segments are distinct
  // plexes of one location.
  for (int i = 0; i < 3; ++i) {
    plexes.push_back(packet::create_plex("g", "a", "live", tai_at(-10 + i), {},
                                         "segment " + std::to_string(i))
                         .value());
    segments.push_back(trailer_of(plexes.back()));
  }
  const std::string& s1 = segments[0];
  const std::string& s2 = segments[1];
  const std::string& s3 = segments[2];

  Greeted pub = greeted();
  pub.client.send(ring0_request("STREAM_PUB", name, pub.sid));
  // The publisher gets one reply before its connection turns into a raw byte stream; the reply's
  // App, Location, Seal-By and data are checked below.
  const std::string ack = pub.client.read_reply().value();
  EXPECT_EQ(reply_header(ack, "App"), word("STREAM_PUB"));
  EXPECT_EQ(reply_header(ack, "Location"), "localhost/0");
  EXPECT_EQ(reply_header(ack, "Seal-By"), repo_key_.verification_key);
  EXPECT_EQ(reply_data(ack), "OK");

  // Two subscribers join while the first segment is under way, and get it
  // from its start.
  const std::size_t half = s1.size() / 2;
  // Half of the first segment is already out before anyone subscribes.
  pub.client.send(s1.substr(0, half));
  Greeted a = greeted();
  Greeted b = greeted();
  a.client.send(ring0_request("STREAM_SUB", name, a.sid));
  // A line after the coordinate does not change which stream b joins.
  b.client.send(ring0_request("STREAM_SUB", name + "\nignored", b.sid));
  // A subscriber joining mid-segment gets the segment from its first byte, so each receives
  // exactly the half already sent.
  EXPECT_EQ(a.client.read_exactly(half).value(), s1.substr(0, half));
  EXPECT_EQ(b.client.read_exactly(half).value(), s1.substr(0, half));

  // The rest of it and part of the second in one write; a third joins in
  // the middle of the second and gets it from its start.
  const std::size_t part = s2.size() / 3;
  // One write that crosses the boundary between the first and second segments.
  pub.client.send(s1.substr(half) + s2.substr(0, part));
  // Only a reads here; b falls behind on purpose, and its bytes are checked at the end.
  EXPECT_EQ(a.client.read_exactly(s1.size() - half + part).value(), s1.substr(half) + s2.substr(0, part));
  Greeted c = greeted();
  c.client.send(ring0_request("STREAM_SUB", name, c.sid));
  // c joined inside the second segment, so it gets that segment from its start and nothing of the
  // first.
  EXPECT_EQ(c.client.read_exactly(part).value(), s2.substr(0, part));

  pub.client.send(s2.substr(part) + s3);
  // Ending the publisher's write side ends the stream; the publisher's connection then closes with
  // no further bytes.
  pub.client.shutdown_write();
  EXPECT_TRUE(pub.client.at_eof());
  EXPECT_EQ(a.client.read_to_eof(), s2.substr(part) + s3);
  // b read only the first half, so everything after it arrives in one run: the second half of s1,
  // then all of s2 and s3.
  EXPECT_EQ(b.client.read_to_eof(), s1.substr(half) + s2 + s3);
  EXPECT_EQ(c.client.read_to_eof(), s2.substr(part) + s3);
  // Each completed segment is stored and can be fetched by its hash with an internal identity.
  for (const std::string& plex : plexes) {
    EXPECT_EQ(repo_->get(packet::URC::parse("////" + hash_of(plex)).value(),
                         acl::Identity(acl::Internal{}))
                  .value(),
              plex);
  }
}

TEST_P(StreamingSessions, SubscriberWithoutPublisherGetsTheTimeoutLine) {
  Greeted sub = greeted();
  // The clock starts before the request, so the measured span cannot be shorter than the server's
  // wait.
  const auto start = std::chrono::steady_clock::now();
  sub.client.send(ring0_request("STREAM_SUB", "//g/a/nobody", sub.sid));
  EXPECT_EQ(sub.client.read_to_eof(), "FATAL NOT_FOUND wait timeout\n");
  // The wait is two seconds; only its lower bound is certain.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_P(StreamingSessions, AnOversizedSegmentEndsTheStreamAndKeepsEarlierOnes) {
  const std::string name = "//g/a/big";
  const std::string first = packet::create_plex("g", "a", "big", tai_at(0), {}, "kept").value();
  const std::string s1 = trailer_of(first);
  Greeted pub = greeted();
  pub.client.send(ring0_request("STREAM_PUB", name, pub.sid));
  ASSERT_EQ(reply_data(pub.client.read_reply().value()), "OK");
  Greeted sub = greeted();
  pub.client.send(s1.substr(0, 1));
  sub.client.send(ring0_request("STREAM_SUB", name, sub.sid));
  ASSERT_EQ(sub.client.read_exactly(1).value(), s1.substr(0, 1));
  pub.client.send(s1.substr(1));
  ASSERT_EQ(sub.client.read_exactly(s1.size() - 1).value(), s1.substr(1));

  // 35,651,585 bytes of one segment that never ends.
  std::string endless = kTrailerMark + "B\n";
  // One byte more than 34 MiB (35,651,584 bytes), padded with 'x' so that no closing line ever
  // comes.
  endless.resize(35651585, 'x');
  pub.client.send(endless);
  // The publisher is cut off with no reply bytes.
  EXPECT_EQ(pub.client.read_to_eof(), "");
  const std::string relayed = sub.client.read_to_eof();
  // The subscriber may get part of the oversized segment, but never more than was sent.
  EXPECT_LE(relayed.size(), endless.size());
  // The complete segment sent before the oversized one is still stored.
  EXPECT_EQ(repo_->get(packet::URC::parse("////" + hash_of(first)).value(),
                       acl::Identity(acl::Internal{}))
                .value(),
            first);
}

TEST_P(StreamingSessions, TheSubscriberPastTheLimitGetsTheLimitLine) {
  const std::string name = "//g/a/crowd";
  Greeted pub = greeted();
  pub.client.send(ring0_request("STREAM_PUB", name, pub.sid));
  ASSERT_EQ(reply_data(pub.client.read_reply().value()), "OK");
  std::vector<Greeted> subs;
  // 256 subscribers join one stream before any byte is published.
  for (int i = 0; i < 256; ++i) {
    subs.push_back(greeted());
    subs.back().client.send(ring0_request("STREAM_SUB", name, subs.back().sid));
  }
  // Each gets the segment's first byte, joined before or after it: all
  // 256 are then held by the relay.
  const std::string first = kTrailerMark.substr(0, 1);
  pub.client.send(first);
  // Reading a byte at each subscriber proves all 256 are attached before the extra one asks.
  for (Greeted& s : subs) ASSERT_EQ(s.client.read_exactly(1).value(), first);

  Greeted extra = greeted();
  extra.client.send(ring0_request("STREAM_SUB", name, extra.sid));
  const std::string line = extra.client.read_to_eof();
  // The one past the limit gets this single line and then the close.
  EXPECT_EQ(line, "FATAL INTERNAL subscriber limit reached\n");
  // 40 bytes: the 39 characters of the message plus its newline.
  EXPECT_EQ(line.size(), 40u);

  // The others still receive.
  pub.client.send(kTrailerMark.substr(1));
  for (Greeted& s : subs) {
    EXPECT_EQ(s.client.read_exactly(kTrailerMark.size() - 1).value(), kTrailerMark.substr(1));
  }
}

TEST_P(StreamingSessions, TheStreamPastTheLimitIsLoggedAndRelaysNothing) {
  std::ostringstream log_text;
  // Only the stream_relay logger at warn level or above is written into log_text; all other
  // logging is off.
  vusk::log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text),
                     "off,vusk_segment::stream_relay=warn");
  std::vector<Greeted> pubs;
  std::vector<Greeted> subs;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "//g/a/s" + std::to_string(i);
    pubs.push_back(greeted());
    pubs.back().client.send(ring0_request("STREAM_PUB", name, pubs.back().sid));
    ASSERT_EQ(reply_data(pubs.back().client.read_reply().value()), "OK");
    subs.push_back(greeted());
    subs.back().client.send(ring0_request("STREAM_SUB", name, subs.back().sid));
    // A byte on each of the 64 streams makes each one active.
    pubs.back().client.send("x");
  }
  // Every subscriber reading its byte shows all 64 streams are active.
  for (Greeted& s : subs) ASSERT_EQ(s.client.read_exactly(1).value(), "x");

  Greeted over = greeted();
  over.client.send(ring0_request("STREAM_PUB", "//g/a/over", over.sid));
  ASSERT_EQ(reply_data(over.client.read_reply().value()), "OK");
  // This stream's byte is not relayed, so its subscriber only waits and then times out.
  over.client.send("y");
  Greeted listener = greeted();
  listener.client.send(ring0_request("STREAM_SUB", "//g/a/over", listener.sid));
  EXPECT_EQ(listener.client.read_to_eof(), "FATAL NOT_FOUND wait timeout\n");
  // Logging is reset before the checks so a failed expectation cannot leave log_text installed for
  // later tests.
  vusk::log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr), "off");
  // The expected message names the limit of 64 and the refused coordinate.
  EXPECT_NE(log_text.str().find("stream relay: at max streams (64), rejecting //g/a/over"),
            std::string::npos)
      << log_text.str();
}

TEST_P(StreamingSessions, ASubscriberThatNeverReadsIsDroppedAndOthersKeepReceiving) {
  const std::string name = "//g/a/stuck";
  Greeted pub = greeted();
  pub.client.send(ring0_request("STREAM_PUB", name, pub.sid));
  ASSERT_EQ(reply_data(pub.client.read_reply().value()), "OK");
  Greeted reader = greeted();
  Greeted stuck = greeted();
  // The mark goes out before either subscriber joins, so both start from the segment's first byte.
  pub.client.send(kTrailerMark);
  reader.client.send(ring0_request("STREAM_SUB", name, reader.sid));
  stuck.client.send(ring0_request("STREAM_SUB", name, stuck.sid));
  ASSERT_EQ(reader.client.read_exactly(kTrailerMark.size()).value(), kTrailerMark);

  // Far more than the socket buffers and the queue of a reader that never
  // reads can hold. The other keeps up, a piece at a time: one that fell a
  // whole queue behind would be dropped too.
  const std::string bulk(32u << 20, 'x');
  std::string bulk_got;
  for (std::size_t at = 0; at < bulk.size(); at += 1u << 20) {
    pub.client.send(std::string_view(bulk).substr(at, 1u << 20));
    // value_or("") lets a failed read show up as a short bulk_got instead of ending the loop.
    bulk_got += reader.client.read_exactly(1u << 20).value_or("");
  }
  // Comparing as a bool and printing only the size avoids dumping 32 MiB on failure.
  EXPECT_EQ(bulk_got == bulk, true) << bulk_got.size();
  pub.client.send("tail");
  EXPECT_EQ(reader.client.read_exactly(4).value(), "tail");
  pub.client.shutdown_write();
  // After the publisher's shutdown, reader gets the close and no further bytes.
  EXPECT_EQ(reader.client.read_to_eof(), "");

  // The stuck one was cut off part way through.
  const std::string got = stuck.client.read_to_eof();
  const std::string all = kTrailerMark + bulk + "tail";
  EXPECT_LT(got.size(), all.size());
  // What stuck received is a prefix of everything published, so it lost bytes only at the end.
  EXPECT_TRUE(all.compare(0, got.size(), got) == 0);
}

// Watchers of a repository whose subscribers may each have 16 KiB waiting.
class SmallQueueSessions : public BackendSessions {
 protected:
  // 16 * 1024 goes to the BackendSessions constructor, giving each subscriber 16 KiB of waiting
  // room in this suite.
  SmallQueueSessions() : BackendSessions(16 * 1024) {}
};
VUSK_ON_BOTH_BACKENDS(SmallQueueSessions);

TEST_P(SmallQueueSessions, AWatcherThatStopsReadingIsDroppedWhileAnotherSeesEveryLine) {
  Greeted fast = greeted();
  fast.client.send(ring0_request("WATCH", "//g/", fast.sid));
  ASSERT_EQ(fast.client.read_exactly(kTrailerMark.size() + 2).value(), kTrailerMark + "B\n");
  // Over a local socket, whose buffers hold about 200 KB: the stalled
  // watcher's lines soon wait in the daemon, and pass its bound.
  TestClient stalled = TestClient::unix_socket(server_->unix_path());
  // This client is greeted by hand: a plain HELLO round trip whose Session-ID the watch request
  // then uses.
  const std::string stalled_sid =
      reply_header(stalled.roundtrip(hello_request()).value(), "Session-ID");
  stalled.send(ring0_request("WATCH", "//g/", stalled_sid));
  ASSERT_EQ(stalled.read_exactly(kTrailerMark.size() + 2).value(), kTrailerMark + "B\n");

  // Lines of about 1.1 KB: the longest location there is.
  std::string location;
  // Seven runs of 128 letters, each followed by "/", give 903 characters.
  for (int i = 0; i < 7; ++i) location += std::string(128, static_cast<char>('a' + i)) + "/";
  std::size_t sent = 0;
  // 400 lines of about 1.1 KB come to roughly 440 KB, well past the socket buffers plus the 16 KiB
  // queue.
  for (int i = 0; i < 400; ++i) {
    const std::string tai = tai_at(-1000 + i);
    // {:0111} zero-pads i to 111 digits, so each location is 903 + 111 = 1014 characters and
    // distinct.
    const std::string where = location + fmt::format("{:0111}", i);
    const std::string plex = store_plex(where, "x", tai);
    const std::string line = "+ //g/a/" + where + "/|/plex/" + tai + "/" + hash_of(plex) + "\n";
    // The fast watcher reads each line before the next store, so its own queue never fills and it
    // is not dropped.
    ASSERT_EQ(fast.client.read_exactly(line.size()).value(), line) << i;
    sent += line.size();
  }
  // Dropped without closing bytes: what it finds ends well before every line.
  const std::string got = stalled.read_to_eof();
  // The stalled watcher was dropped, so it received fewer bytes than the total of all lines sent.
  EXPECT_LT(got.size(), sent);
}

}  // namespace
}  // namespace vusk::vuskd::testing
