// EXCHANGE through real sessions on both backends, as a client meets it:
// the sealed first status, the packets of phase 2 both ways, the closing
// status, and the FATAL reply that ends a failed exchange.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session_backends.hpp"
#include "vusk/packet/build.hpp"

namespace vusk::vuskd::testing {
namespace {

using ExchangeSessions = BackendSessions;
// Runs every TEST_P below once on the Filesystem backend and once on the Sqlite backend.
VUSK_ON_BOTH_BACKENDS(ExchangeSessions);

// Every line ends in LF, for example ("x", 2) gives "x\nx\n".
std::string repeat_lines(std::string_view line, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(line) + "\n";
  return out;
}

// What one reply must be: its data, or (whole) the reply bytes themselves.
struct Reply {
  std::string want;
  // When set, the entire reply is compared byte for byte. The rows use this for packets sent
  // during phase 2.
  bool whole = false;
};

TEST_P(ExchangeSessions, RepliesInOrder) {
  const std::string tai = tai_at(0);
  const std::string stored = store_plex("l", "stored", tai);
  // A version URC is made of the location, the "|/plex/" kind, the TAI and the packet's hash.
  const std::string version = "//g/a/l/|/plex/" + tai + "/" + hash_of(stored);
  const std::string offered = packet::create_plex("g", "a", "m", tai, {}, "offered").value();
  const std::string offered_at = "//g/a/m/|/plex/" + tai + "/" + hash_of(offered);
  const std::string wanted = packet::create_plex("g", "a", "w", tai, {}, "wanted").value();
  const std::string wanted_at = "//g/a/w/|/plex/" + tai + "/" + hash_of(wanted);
  // The hash of a Blob that is never stored, so HAVE on it is denied.
  const std::string unstored_blob = hash_of(packet::create_blob("nowhere").value());
  // Rows that begin with this prefix are compared only up to their own length, so any detail after
  // it may vary.
  const std::string fatal = "FATAL INTERNAL exchange ";
  // Large enough that the sending half needs more than one batch.
  std::vector<std::string> big;
  // Three Plexes of 600 KiB each, filled with the characters '0', '1' and '2'.
  for (const char* at : {"b0", "b1", "b2"}) big.push_back(store_plex(at, std::string(600 * 1024, at[1]), tai));
  // Small ones, more than the sending half fetches in one batch.
  std::string many_needs, many_sends;
  // The first slot stays empty until all 150 SEND lines are known. It is filled below with the
  // PENDING status, followed by 150 whole-packet replies and then FIN.
  std::vector<Reply> many{{}};
  for (int i = 0; i < 150; ++i) {
    const std::string at = "n" + std::to_string(i);
    many.push_back({store_plex(at, "small " + at, tai), true});
    many_needs += "NEED //g/a/" + at + "\n";
    many_sends += "\nSEND //g/a/" + at;
  }
  many.front() = {"PENDING" + many_sends};
  many.push_back({"FIN" + many_sends});

  struct Case {
    const char* name;
    std::string data;
    std::string then_send;  // bytes the client sends after its request
    std::vector<Reply> replies;
    bool session_ends = false;
  };
  // In the 1024-line row each "DENY //g/a/none\n" is 16 bytes long, so substr(0, 1024 * 16 - 1)
  // keeps all 1024 lines minus the final LF. One more line (1025) is refused as TOO_LARGE.
  const Case cases[] = {
      {"empty", "", "", {{"FIN"}}},
      {"need a stored coordinate", "NEED //g/a/l", "",
       {{"PENDING\nSEND //g/a/l"}, {stored, true}, {"FIN\nSEND //g/a/l"}}},
      {"need nothing stored", "NEED //g/a/none", "", {{"FIN\nDENY //g/a/none"}}},
      {"needs across send batches, in request order", "NEED //g/a/b2\nNEED //g/a/b0\nNEED //g/a/b1", "",
       {{"PENDING\nSEND //g/a/b2\nSEND //g/a/b0\nSEND //g/a/b1"}, {big[2], true}, {big[0], true},
        {big[1], true}, {"FIN\nSEND //g/a/b2\nSEND //g/a/b0\nSEND //g/a/b1"}}},
      {"many small needs, in request order", many_needs, "", many},
      {"have a stored version", "HAVE " + version, "", {{"FIN\nHAVE " + version}}},
      {"have an unstored blob hash", "HAVE ////" + unstored_blob, "",
       {{"FIN\nDENY ////" + unstored_blob}}},
      {"cr lf lines", "NEED //g/a/none\r\n\r\nHAVE " + version + "\r\n", "",
       {{"FIN\nDENY //g/a/none\nHAVE " + version}}},
      {"have a missing version, sent back", "HAVE " + offered_at, offered,
       {{"PENDING\nRECV " + offered_at}, {"FIN\nRECV " + offered_at}}},
      {"1024 lines and empty ones", repeat_lines("NEED //g/a/none", 1024) + "\n\n", "",
       {{"FIN\n" + repeat_lines("DENY //g/a/none", 1024).substr(0, 1024 * 16 - 1)}}},
      {"1025 lines", repeat_lines("NEED //g/a/none", 1025), "",
       {{fatal + "TOO_LARGE too many packets: max 1024"}}},
      {"bad prefix", "FOO x", "",
       {{fatal + "INVALID prefix: line must start with NEED or HAVE"}}},
      {"need by plex hash", "NEED ////" + hash_of(stored), "",
       {{fatal + "INVALID blob hash: "}}},
      {"wrong version sent back", "HAVE " + wanted_at,
       packet::create_plex("g", "a", "w", tai_at(-5), {}, "wanted").value(),
       {{"PENDING\nRECV " + wanted_at},
        {fatal + "COORDINATE_MISMATCH: expected " + wanted_at + ", got //g/a/w/|/plex/"}},
       true},
  };
  // Every row gets its own connection and session, so a session that a FATAL ends does not affect
  // later rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Greeted g = greeted();
    g.client.send(ring0_request("EXCHANGE", c.data, g.sid));
    // Most rows send nothing here. The phase-2 rows send the packet that the PENDING RECV status
    // asks for.
    g.client.send(c.then_send);
    for (const Reply& want : c.replies) {
      auto reply = g.client.read_reply();
      ASSERT_TRUE(reply) << reply.error().message();
      if (want.whole) {
        EXPECT_EQ(*reply, want.want);
      } else if (want.want.starts_with(fatal)) {
        EXPECT_EQ(reply_data(*reply).substr(0, want.want.size()), want.want);
      } else {
        // Status replies must carry the EXCHANGE App word as well as the expected data.
        EXPECT_EQ(reply_data(*reply), want.want);
        EXPECT_EQ(reply_header(*reply, "App"), word("EXCHANGE"));
      }
    }
    // Only the wrong-version row closes the connection. Every other row must still answer HELLO
    // with the same session id.
    if (c.session_ends) {
      EXPECT_TRUE(g.client.at_eof());
    } else {
      // The session goes on, under the same greeting.
      EXPECT_EQ(reply_header(g.client.roundtrip(hello_request()).value(), "Session-ID"), g.sid);
    }
  }
  // The packet sent back in phase 2 was stored.
  EXPECT_EQ(repo_->get(packet::URC::parse(offered_at).value(), acl::Identity(acl::Internal{}))
                .value(),
            offered);
}

// The client sends half of the requested packet and then shuts down its write side. The server
// reports an unexpected end of stream and closes the connection.
TEST_P(ExchangeSessions, ClientThatStopsSendingEndsTheExchange) {
  const std::string tai = tai_at(0);
  const std::string offered = packet::create_plex("g", "a", "m", tai, {}, "x").value();
  const std::string at = "//g/a/m/|/plex/" + tai + "/" + hash_of(offered);
  Greeted g = greeted();
  g.client.send(ring0_request("EXCHANGE", "HAVE " + at, g.sid));
  EXPECT_EQ(reply_data(g.client.read_reply().value()), "PENDING\nRECV " + at);
  g.client.send(offered.substr(0, offered.size() / 2));
  g.client.shutdown_write();
  EXPECT_EQ(reply_data(g.client.read_reply().value()),
            "FATAL INTERNAL exchange unexpected end of stream");
  EXPECT_TRUE(g.client.at_eof());
}

}  // namespace
}  // namespace vusk::vuskd::testing
