/*
 * Tests the synchronous Client against a FakePeer that plays the server end of one connection.
 * Each peer first reads exactly the bytes of the HELLO request, then writes a scripted reply. The
 * test checks what hello() returns and whether client.greeting is set. Another test checks that
 * plain send() calls say HELLO once by themselves and then carry the greeting's session in each
 * request. A last table checks that connect refuses some targets with fixed error text.
 */
#include "vusk/client/client.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_peer.hpp"
#include "vusk/client/ws_frame.hpp"
#include "vusk/packet/build.hpp"

namespace vusk::client {
namespace {

using testing::FakePeer;

// The exact request a client sends first: a Null packet with a single App header and an empty
// body; peers compare byte for byte against it.
const std::string kHelloRequest =
    packet::create_null_with_headers({{"App", "\xF0\x9F\x96\xA7HELLO"}}, "").value();

// A successful greeting reply: a Null packet carrying Repo-Name, Seal-By and Session-ID, with the
// given session as Session-ID.
std::string greeting_packet(std::string_view session) {
  return packet::create_null_with_headers(
             {{"Repo-Name", "home"}, {"Seal-By", "0"}, {"Session-ID", session}}, "")
      .value();
}

// Failure is recorded with EXPECT rather than ASSERT, so a case keeps running and its own checks
// report what went wrong.
Client connect_to(const std::string& target, Signer signer = Signer::anyone()) {
  auto c = connect(parse_via(target).value(), std::move(signer));
  EXPECT_TRUE(c) << c.error().to_string();
  return std::move(*c);
}

struct HelloCase {
  const char* label;
  // Raw bytes the peer writes back, not required to be a packet.
  std::string reply;   // what the peer answers HELLO with
  std::string result;  // "" on success, else the display text
};

TEST(ClientHello, PeerReplies) {
  const std::string error_null =
      packet::create_null_with_headers({{"Status", "x"}}, "ERROR HELLO_REQUIRED say hello\n").value();
  const std::string greeting = greeting_packet("S1");
  const std::vector<HelloCase> cases = {
      {"greeting", greeting, ""},
      {"greeting and overread", greeting + "junk", ""},
      {"http", "HTTP/1.1 400 Bad Request\r\n\r\n",
       "packet error: expected packet mark, got: [48, 54, 54, 50]"},
      {"nothing", "", "connection error: connection closed"},
      {"cut short", greeting.substr(0, 20), "connection error: connection closed while reading packet"},
      {"error line", error_null, "HELLO_REQUIRED: say hello"},
      {"blob", packet::create_blob("x").value(),
       "packet error: invalid greeting: expected Null or Seal packet"},
  };
  for (const HelloCase& c : cases) {
    FakePeer peer([&](int fd) {
      EXPECT_EQ(FakePeer::read_n(fd, kHelloRequest.size()), kHelloRequest) << c.label;
      FakePeer::write_all(fd, c.reply);
    });
    Client client = connect_to(peer.target());
    auto g = client.hello();
    // Maps success to "" so a single result column can hold both outcomes; "greeting and overread"
    // shows that trailing bytes after a valid greeting are ignored.
    EXPECT_EQ(g ? "" : g.error().to_string(), c.result) << c.label;
    // Every success row replies with greeting_packet("S1"); on any failure, even a partial
    // greeting ("cut short"), no greeting is stored.
    if (g) {
      EXPECT_EQ(client.greeting->session_id, "S1");
    } else {
      EXPECT_FALSE(client.greeting) << c.label;
    }
  }
}

TEST(ClientHello, FirstRequestSaysHelloThenOnlyRequests) {
  std::string after_hello;
  std::optional<FakePeer> peer;
  // The peer is held in an optional so it can be destroyed explicitly after the client, once all
  // sent bytes have arrived.
  peer.emplace([&](int fd) {
    EXPECT_EQ(FakePeer::read_n(fd, kHelloRequest.size()), kHelloRequest);
    FakePeer::write_all(fd, greeting_packet("S9"));
    after_hello = FakePeer::read_n(fd, SIZE_MAX);
  });
  {
    Client client = connect_to(peer->target());
    // No hello() call here: the first send must trigger the HELLO exchange itself.
    ASSERT_TRUE(client.send("\xF0\x9F\x96\xA7LIST", "//"));
    ASSERT_TRUE(client.send("\xF0\x9F\x96\xA7LIST", "//"));
  }
  peer.reset();  // the peer has read everything once the client closed
  std::size_t lists = 0;
  // Each request is expected to name the greeting's repo, the anyone signer and session S9; two
  // sends must give exactly two matches.
  for (std::size_t at = 0; (at = after_hello.find("home/anyone/S9", at)) != std::string::npos; ++at) ++lists;
  EXPECT_EQ(lists, 2u);
  // HELLO must not appear after the greeting, so the second send did not greet again.
  EXPECT_EQ(after_hello.find("HELLO"), std::string::npos);
}

struct RefusalCase {
  const char* label;
  std::string target;
  std::string result;
};

// Each target is refused by connect itself: UDP as stateless, an unknown scheme by name, and quib
// when the host is a name rather than a socket address.
TEST(Connect, RefusedWithoutNetwork) {
  const std::vector<RefusalCase> cases = {
      {"udp", "udp+127.0.0.1:1", "connection error: UDP is stateless and does not support session commands"},
      {"other", "foo+bar", "connection error: unsupported transport scheme: foo"},
      {"quib name", "quib+localhost:4776",
       "connection error: invalid address localhost:4776: invalid socket address syntax"},
  };
  for (const RefusalCase& c : cases) {
    auto client = connect(parse_via(c.target).value(), Signer::anyone());
    ASSERT_FALSE(client) << c.label;
    EXPECT_EQ(client.error().to_string(), c.result) << c.label;
  }
}

}  // namespace
}  // namespace vusk::client
