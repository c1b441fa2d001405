// Reading the streamed replies of STREAM_SUB and WATCH from scripted bytes
// on one end of a socket pair.

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/client/stream_session.hpp"
#include "vusk/client/watch_stream.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"

namespace vusk::client {
namespace {

// kOpen is the full opening trailer line; kMarkColon is its marker with the colon, used to build
// closing lines and escaped data.
const std::string kOpen = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B\n";
const std::string kMarkColon = "\xE2\x8B\xAF\xF0\x9F\x96\xA7:";

// A stream whose peer writes `bytes` and closes.
struct Scripted {
  // The writer thread sends with MSG_NOSIGNAL so a peer that stops reading does not raise SIGPIPE.
  // It stops at the first failed send and closes its end, which the reader sees as end of stream.
  explicit Scripted(std::string bytes) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    local = fds[0];
    writer = std::thread([fd = fds[1], bytes = std::move(bytes)] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  // Waits until the writer has sent everything or a send has failed.
  ~Scripted() { writer.join(); }
  // Call it once per Scripted: each call wraps the same descriptor again.
  SyncStream stream() { return SyncStream::unix_socket(UniqueFd(local)); }
  int local = -1;
  std::thread writer;
};

std::string null_reply(std::string_view data) {
  return packet::create_null_with_headers({}, data).value();
}

// The trailer-form bytes of a stream published in one piece.
std::string published(const std::string& data, std::optional<std::uint64_t> max = std::nullopt) {
  static packet::SystemClock clock;
  StreamPubOptions options(packet::generate_signing_verifying_pair().signing_key);
  options.max_segment_size = max;
  auto publisher = stream_publisher_for("//g/a/l", options, clock);
  EXPECT_TRUE(publisher);
  std::string bytes = publisher->write(data).value().bytes;
  return bytes + publisher->close().value().bytes;
}

// Everything a subscription yields, or its error's debug text.
std::string drain(StreamSubReader& reader, std::size_t chunk, int* packets = nullptr) {
  std::string out;
  std::vector<std::uint8_t> buf(chunk);
  const OnPacket count = [packets](const packet::Packet&) -> ClientResult<void> {
    if (packets) ++*packets;
    return {};
  };
  for (;;) {
    auto n = reader.read(buf, count);
    if (!n) return "error " + n.error().debug();
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The first reply decides the outcome. Segments yield data. FATAL lines, even behind the opening
// marker, and ERROR or FATAL Null packets each map to their error kind. Any other Null, a Blob or
// an empty connection is an error too. The opening marker alone is an empty stream. In the "nested
// prefix" case, "X: " is dropped from the detail.
TEST(StreamSubReader, FirstReplyTable) {
  struct Case {
    const char* label;
    std::string reply;
    std::string expect;  // data, or "error " and the debug text
  };
  const std::string body = published("hello stream\n");
  const std::vector<Case> cases = {
      {"segments", body, "hello stream\n"},
      {"fatal line", "FATAL NOT_FOUND wait timeout\n",
       "error " + VuskError::fatal("NOT_FOUND", "wait timeout").debug()},
      {"fatal without detail", "FATAL INTERNAL\n", "error " + VuskError::fatal("INTERNAL", "").debug()},
      {"fatal nested prefix", "FATAL INTERNAL X: y\n",
       "error " + VuskError::fatal("INTERNAL", "y").debug()},
      {"fatal behind opening marker", kOpen + "FATAL FORBIDDEN no read permission\n",
       "error " + VuskError::fatal("FORBIDDEN", "no read permission").debug()},
      {"error packet", null_reply("ERROR UNAUTHORIZED who are you"),
       "error " + VuskError::response("UNAUTHORIZED", "who are you").debug()},
      {"fatal packet", null_reply("FATAL INVALID prefix"),
       "error " + VuskError::fatal("INVALID", "prefix").debug()},
      {"other null", null_reply("OK"),
       "error " + VuskError::packet("unexpected null packet in stream response").debug()},
      {"blob packet", packet::create_blob("x").value(),
       "error " + VuskError::packet("expected stream, got Blob packet").debug()},
      {"nothing", "",
       "error " + VuskError::connection(IoKind::UnexpectedEof, "connection closed").debug()},
      {"opening line, then the end", kOpen, ""},
  };
  for (const Case& c : cases) {
    Scripted peer(c.reply);
    StreamSubReader reader(peer.stream());
    EXPECT_EQ(drain(reader, 7), c.expect) << c.label;
  }
}

TEST(StreamSubReader, MarkerFollowedByDataLineStaysInTheStream) {
  // The opening marker read ahead with its next line, both go to the
  // segment reader: here they make no segment, so the stream is empty.
  Scripted peer(kOpen + "plain data\n");
  StreamSubReader reader(peer.stream());
  EXPECT_EQ(drain(reader, 64), "");
}

// The data is 100000 bytes with a newline every 97 bytes, plus marker text that must arrive
// unchanged. Split at 30000 bytes, it makes the callback run four times.
TEST(StreamSubReader, SegmentsAndCallbacks) {
  std::string data(100000, 'x');
  for (std::size_t i = 0; i < data.size(); i += 97) data[i] = '\n';
  data += kMarkColon + " escaped in data";
  {
    Scripted peer(published(data, 30000));
    StreamSubReader reader(peer.stream());
    int packets = 0;
    EXPECT_EQ(drain(reader, 8192, &packets), data);
    EXPECT_EQ(packets, 4);
  }
  {
    Scripted peer(published(data));
    StreamSubReader reader(peer.stream());
    // An error from the callback ends the read and comes back unchanged.
    const OnPacket refuse = [](const packet::Packet&) -> ClientResult<void> {
      return packet_fail("not this one");
    };
    std::uint8_t buf[16];
    auto n = reader.read(buf, refuse);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string(), "packet error: not this one");
  }
  {
    // An empty buffer returns 0 without reading; the data is still there.
    Scripted peer(published("abc"));
    StreamSubReader reader(peer.stream());
    EXPECT_EQ(reader.read(std::span<std::uint8_t>()).value(), 0u);
    EXPECT_EQ(drain(reader, 1), "abc");
  }
}

TEST(StreamSubReader, BrokenSegmentIsAPacketError) {
  std::string body = published("payload");
  // Changing one payload byte breaks the segment check, so drain reports a Packet error.
  body[body.find("payload")] = 'P';
  Scripted peer(body);
  StreamSubReader reader(peer.stream());
  EXPECT_EQ(drain(reader, 64).rfind("error Packet", 0), 0u);
}

// A coordinate needs group, app and location segments, and a plex suffix is allowed. Malformed
// URCs are matched only by the "invalid URC: " prefix.
TEST(StreamPublisherFor, RefusedCoordinates) {
  packet::SystemClock clock;
  const StreamPubOptions options(packet::generate_signing_verifying_pair().signing_key);
  struct Case {
    const char* target;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"//g/a/l", ""},
      {"//g/a/l/|/plex", ""},
      {"//g/a", "coordinate must include a location segment (e.g. //group/app/location)"},
      {"////B.AAAA", "invalid URC: "},
      {"g/a/l", "invalid URC: "},
  };
  for (const Case& c : cases) {
    auto publisher = stream_publisher_for(c.target, options, clock);
    if (c.error.empty()) {
      EXPECT_TRUE(publisher) << c.target << ": " << publisher.error().to_string();
    } else {
      ASSERT_FALSE(publisher) << c.target;
      EXPECT_EQ(publisher.error().message().rfind(c.error, 0), 0u)
          << c.target << ": " << publisher.error().message();
    }
  }
  // A key that does not parse is refused when the publisher is created.
  auto bad_key = stream_publisher_for("//g/a/l", StreamPubOptions("&.nope.H3"), clock);
  EXPECT_FALSE(bad_key);
}

// The B opening needs its LF and nothing after "B", while S opens with or without LF or extra
// text. Closing lines are recognised from the "B." or "S.S" form, even without LF. A P line or an
// ordinary data line is neither.
TEST(TrailerMarkers, Table) {
  struct Case {
    std::string line;
    bool open;
    bool close;
  };
  const std::string mark = "\xE2\x8B\xAF\xF0\x9F\x96\xA7";
  const std::vector<Case> cases = {
      {mark + ": B\n", true, false},
      {mark + ": B", false, false},  // no LF: the connection ended there
      {mark + ": B \n", false, false},
      {mark + ": S", true, false},
      {mark + ": S extra\n", true, false},
      {mark + ": B.B.hash\n", false, true},
      {mark + ": B.", false, true},
      {mark + ": S.S.hash\n", true, true},  // a Seal's closing line also opens
      {mark + ": P\n", false, false},
      {"+ //g/a/l\n", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_trailer_open(c.line), c.open) << c.line;
    EXPECT_EQ(is_trailer_close(c.line), c.close) << c.line;
  }
}

// open_watch_reply first needs an opening line; after it, next yields each line without its LF
// until the closing line, and nothing after that is read. The escape before a marker in data is
// removed. FATAL with a code ends the stream as an error, but a bare FATAL is text. Invalid UTF-8
// becomes U+FFFD.
TEST(WatchStream, StartAndLinesTable) {
  struct Case {
    const char* label;
    std::string reply;
    std::vector<std::string> items;  // texts, or "error " and the display text
  };
  const std::vector<Case> cases = {
      {"lines then close", kOpen + "+ //g/a/x/|/plex/T/H\n- //g/a/y\n" + kMarkColon + " B.B.h\nnot read\n",
       {"+ //g/a/x/|/plex/T/H", "- //g/a/y"}},
      {"seal opening", kMarkColon + " S\n+ a\n", {"+ a"}},
      {"escaped mark", kOpen + "+ \xE2\x8B\xAF" + kMarkColon + " x\n", {"+ " + kMarkColon + " x"}},
      {"fatal line", kOpen + "+ a\nFATAL NOT_FOUND gone away\n+ b\n",
       {"+ a", "error FATAL NOT_FOUND: gone away"}},
      {"fatal alone is text", kOpen + "FATAL\nFATAL", {"FATAL", "FATAL"}},
      {"invalid utf-8", kOpen + "+ \xFF\n", {"+ \xEF\xBF\xBD"}},
      {"last line without LF", kOpen + "+ tail", {"+ tail"}},
      {"no opening", "hello\n", {"error packet error: expected trailer opening marker, got: \"hello\""}},
      {"cut opening", kMarkColon + " B",
       {"error packet error: expected trailer opening marker, got: \"" + kMarkColon + " B\""}},
      {"error packet", null_reply("ERROR UNAUTHORIZED not a member"),
       {"error UNAUTHORIZED: not a member"}},
      {"nothing", "", {"error connection error: connection closed"}},
  };
  for (const Case& c : cases) {
    Scripted peer(c.reply);
    std::vector<std::string> items;
    auto opened = open_watch_reply(BufferedStream(peer.stream()));
    if (!opened) {
      items.push_back("error " + opened.error().to_string());
    } else {
      while (auto item = opened->next()) {
        items.push_back(*item ? **item : "error " + item->error().to_string());
      }
      // Once exhausted, next keeps returning nothing.
      EXPECT_FALSE(opened->next().has_value()) << c.label;
    }
    EXPECT_EQ(items, c.items) << c.label;
  }
}

TEST(BufferedStream, LineLimit) {
  Scripted peer(std::string(100, 'a') + "\nshort\n");
  // With a 50-byte limit, the 100-byte first line is an error rather than being cut short.
  BufferedStream input(peer.stream(), 50);
  auto line = input.read_line();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().to_string(), "packet error: line exceeds 50 bytes");
}

}  // namespace
}  // namespace vusk::client
