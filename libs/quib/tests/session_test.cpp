/*
 * Tests VuskSession end to end without a network. start_pair writes a client hello, feeds it to a
 * new server session and captures the server's reply. Each test then feeds that reply, or an
 * altered copy, back to one side. The tests cover agreement on keys, transport parameters, peer
 * identity and session id; a table of malformed hellos with their expected error code and reason;
 * where server hello framing reports a hello as ready; the keying-material exporter; and key
 * update generations kept in step on both ends.
 */
#include "vusk/quib/session.hpp"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <functional>

#include "hex.hpp"
#include "vusk/quib/hello_framing.hpp"

namespace vusk::quib {
namespace {

using test::hex;

// ngtcp2 encodes the default parameters, with 100 bidirectional streams and 16 MiB of connection
// data, into a 256-byte buffer that is then cut to the encoded length. The server copy also gets
// the hello end marker appended, so comparisons against the server's parameters include that
// marker.
std::string encoded_params(bool server) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 100;
  params.initial_max_data = 1 << 24;
  std::string out(256, '\0');
  const auto n = ngtcp2_transport_params_encode(reinterpret_cast<std::uint8_t*>(out.data()),
                                                out.size(), &params);
  out.resize(static_cast<std::size_t>(n));
  if (server) append_hello_end(out);
  return out;
}

std::string greeting_of(std::size_t transports) {
  std::string g = "Repo-Name: test\n";
  for (std::size_t i = 0; i < transports; ++i) g += "Transport: quib://192.0.2.1:" + std::to_string(4000 + i) + "\n";
  return g;
}

// Holds both sessions and the hello bytes each side wrote, so tests can replay them or alter them.
struct Pair {
  std::unique_ptr<VuskSession> client;
  std::unique_ptr<VuskSession> server;
  std::string client_hello;
  std::string server_hello;
};

// A client that has sent its hello and a server that has answered it.
Pair start_pair(const std::string& greeting) {
  Pair p;
  p.client = VuskClientConfig::start_session(std::make_shared<VuskClientConfig>(), 1, "vusk",
                                             as_bytes(encoded_params(false)));
  auto config = VuskServerConfig::create(greeting);
  p.server = VuskServerConfig::start_session(*config, 1, as_bytes(encoded_params(true)));
  // The client's first write_handshake yields no keys, so EXPECT_FALSE holds, but it still fills
  // client_hello. The server must read that hello successfully, reporting true, before its own
  // write yields keys and server_hello.
  EXPECT_FALSE(p.client->write_handshake(p.client_hello));
  auto read = p.server->read_handshake(as_bytes(p.client_hello));
  EXPECT_TRUE(read && *read);
  EXPECT_TRUE(p.server->write_handshake(p.server_hello));
  return p;
}

TEST(Handshake, BothEndsAgree) {
  Pair p = start_pair(greeting_of(3));
  // A client hello is a 33-byte prefix followed by the encoded parameters. The server exposes
  // exactly that prefix as its handshake_data.
  EXPECT_EQ(p.client_hello.size(), 33 + encoded_params(false).size());
  ASSERT_TRUE(p.server->handshake_data());
  EXPECT_EQ(p.server->handshake_data()->size(), 33u);
  EXPECT_EQ(*p.server->handshake_data(), p.client_hello.substr(0, 33));

  auto read = p.client->read_handshake(as_bytes(p.server_hello));
  ASSERT_TRUE(read) << read.error().reason;
  EXPECT_TRUE(*read);
  EXPECT_EQ(p.client->handshake_data(), greeting_of(3));
  EXPECT_EQ(*p.client->transport_parameters(), encoded_params(true));
  EXPECT_EQ(*p.server->transport_parameters(), encoded_params(false));

  // After the server hello is read, the client's next write yields handshake keys and no bytes.
  // The write after that yields 1-RTT keys and a single 0x00 byte and ends handshaking, so a third
  // write fails.
  std::string out;
  auto client_hs = p.client->write_handshake(out);
  ASSERT_TRUE(client_hs);
  EXPECT_TRUE(out.empty());
  auto client_1rtt = p.client->write_handshake(out);
  ASSERT_TRUE(client_1rtt);
  EXPECT_EQ(out, std::string(1, '\0'));
  EXPECT_FALSE(p.client->is_handshaking());
  EXPECT_FALSE(p.client->write_handshake(out));

  std::string server_out;
  EXPECT_TRUE(p.server->is_handshaking());
  auto server_1rtt = p.server->write_handshake(server_out);
  ASSERT_TRUE(server_1rtt);
  EXPECT_EQ(server_out, std::string(1, '\0'));
  EXPECT_FALSE(p.server->is_handshaking());

  // The closing 0x00 bytes are read in Established and ignored.
  auto ignored = p.client->read_handshake(as_bytes(server_out));
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(*ignored);
  ignored = p.server->read_handshake(as_bytes(out));
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(*ignored);

  // The keys cross over: client local equals server remote for both packet and header protection.
  // The client's handshake keys differ from its 1-RTT keys.
  EXPECT_EQ(client_1rtt->packet.local.key(), server_1rtt->packet.remote.key());
  EXPECT_EQ(client_1rtt->packet.remote.iv(), server_1rtt->packet.local.iv());
  EXPECT_EQ(client_1rtt->header.local.key(), server_1rtt->header.remote.key());
  EXPECT_NE(client_hs->packet.local.key(), client_1rtt->packet.local.key());
  // The client takes the first 33 bytes of the server hello as the peer identity.
  EXPECT_EQ(p.client->peer_identity(), std::optional<PublicKey>(
      [&] { PublicKey k; std::copy_n(p.server_hello.begin(), 33, k.begin()); return k; }()));

  auto client_id = session_id(*p.client);
  auto server_id = session_id(*p.server);
  ASSERT_TRUE(client_id && server_id);
  EXPECT_EQ(*client_id, *server_id);
  EXPECT_EQ(client_id->size(), 45u);
  EXPECT_EQ(client_id->substr(0, 2), "Q#");
}

// One malformed-hello case: the bytes to feed, which side reads them, and the expected error code
// and reason.
struct HelloCase {
  const char* name;
  bool client_reads;  // else the server reads a client hello
  std::function<std::string(const Pair&)> bytes;
  std::uint64_t code;
  std::string reason;  // empty: success
};

// Overwrites bytes 33 and 34 with a big-endian sealed length. For example, 16 writes 0x00 then
// 0x10.
std::string with_length(std::string hello, std::size_t sealed_len) {
  hello[33] = static_cast<char>(sealed_len >> 8);
  hello[34] = static_cast<char>(sealed_len & 0xff);
  return hello;
}

// Every case starts from a fresh pair. Client-hello cases go to a new server session, server-hello
// cases to the pair's client. A case with an empty reason only has to get past the length check,
// because a bare 33-byte client hello may still fail parameter decoding.
TEST(Handshake, HelloTable) {
  const std::string bad_point(33, '\x05');
  const HelloCase cases[] = {
      {"client_hello_32_bytes", false, [](const Pair& p) { return p.client_hello.substr(0, 32); },
       kProtocolViolation, "handshake message too short"},
      {"client_hello_33_bytes_reaches_decoder", false,
       [](const Pair& p) { return p.client_hello.substr(0, 33); }, 0, ""},
      {"client_hello_bad_point", false,
       [&](const Pair& p) { return bad_point + p.client_hello.substr(33); }, kProtocolViolation,
       "invalid peer pubkey"},
      {"client_hello_bad_params", false,
       [](const Pair& p) { return p.client_hello.substr(0, 33) + "\x01\x08\x01"; },
       kTransportParameterError, "ERR_MALFORMED_TRANSPORT_PARAM"},
      {"server_hello_34_bytes", true, [](const Pair& p) { return p.server_hello.substr(0, 34); },
       kProtocolViolation, "server message too short"},
      {"server_hello_bad_point", true,
       [&](const Pair& p) { return bad_point + p.server_hello.substr(33); }, kProtocolViolation,
       "invalid server ephemeral pubkey"},
      {"server_hello_truncated", true,
       [](const Pair& p) { return p.server_hello.substr(0, 35 + 16 + 20 - 1); },
       kProtocolViolation, "server message truncated at hello"},
      {"server_hello_l15_with_bytes_following", true,
       [](const Pair& p) { return with_length(p.server_hello, 15); }, kProtocolViolation,
       "hello ciphertext too short"},
      {"server_hello_l16_bad_tag", true,
       [](const Pair& p) {
         // Keeps 35 header bytes plus 16 more and declares a length of 16, then appends 16 filler
         // bytes. The sealed part is then the bare 16-byte minimum and fails its check.
         std::string h = with_length(p.server_hello.substr(0, 35 + 16), 16);
         return h + std::string(16, '\x11');
       },
       kProtocolViolation, "hello decryption failed"},
      {"server_hello_bad_params", true,
       [](const Pair& p) { return p.server_hello.substr(0, 35 + 36) + "\x01\x08\x01"; },
       kTransportParameterError, "ERR_MALFORMED_TRANSPORT_PARAM"},
  };
  for (const HelloCase& c : cases) {
    // A 20-byte greeting, so L = 36 in the unmodified hello.
    Pair p = start_pair(std::string(20, 'g'));
    const std::string bytes = c.bytes(p);
    // A new server session is used so that a client-hello case is not read by the server that
    // already consumed the genuine hello.
    auto fresh = VuskServerConfig::start_session(*VuskServerConfig::create("g"), 1,
                                                 as_bytes(encoded_params(true)));
    auto result = c.client_reads ? p.client->read_handshake(as_bytes(bytes))
                                 : fresh->read_handshake(as_bytes(bytes));
    if (c.reason.empty()) {
      EXPECT_TRUE(result || result.error().code == kTransportParameterError) << c.name;
      if (!result) {
        EXPECT_NE(result.error().reason, "handshake message too short") << c.name;
      }
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().reason, c.reason) << c.name;
  }
}

TEST(Handshake, EmptyGreetingGivesEmptyHandshakeData) {
  Pair p = start_pair("");
  // With no greeting the length bytes read 0 and 16: only the 16-byte overhead is sealed. With the
  // 20-byte greeting above the same length is 36.
  EXPECT_EQ(p.server_hello[33], 0);
  EXPECT_EQ(p.server_hello[34], 16);
  ASSERT_TRUE(p.client->read_handshake(as_bytes(p.server_hello)));
  EXPECT_EQ(p.client->handshake_data(), std::string());
}

TEST(Handshake, OverlongGreetingRefused) {
  // kMaxGreetingLen is an inclusive limit: one more byte makes create fail.
  EXPECT_TRUE(VuskServerConfig::create(std::string(kMaxGreetingLen, 'g')));
  EXPECT_FALSE(VuskServerConfig::create(std::string(kMaxGreetingLen + 1, 'g')));
}

// Every proper prefix of the split server hello is reported as not ready, so the client keeps
// waiting for the rest. Only the complete bytes, ending in the marker, count as ready.
TEST(HelloFraming, SplitServerHelloIsWholeOnlyAtTheEnd) {
  // 40 Transport headers: the hello is longer than one Initial packet.
  Pair p = start_pair(greeting_of(40));
  ASSERT_GT(p.server_hello.size(), 1200u);
  const ByteSpan all = as_bytes(p.server_hello);
  for (std::size_t cut = 0; cut < all.size(); ++cut)
    ASSERT_FALSE(server_hello_ready(all.first(cut))) << "cut at " << cut;
  EXPECT_TRUE(server_hello_ready(all));
  auto read = p.client->read_handshake(all);
  ASSERT_TRUE(read);
  EXPECT_EQ(p.client->handshake_data(), greeting_of(40));
}

// Hellos that are certain to fail count as ready at once, so the session reports the error instead
// of waiting for more data.
TEST(HelloFraming, HopelessHellosGoToTheSessionAtOnce) {
  Pair p = start_pair("g");
  EXPECT_TRUE(server_hello_ready(as_bytes(std::string(33, '\x05') + p.server_hello.substr(33))));
  EXPECT_TRUE(server_hello_ready(as_bytes(with_length(p.server_hello, 15))));
  // The marker alone, without the block before it, still ends the hello.
  std::string bare = p.server_hello.substr(0, 35 + 17);
  append_hello_end(bare);
  EXPECT_TRUE(server_hello_ready(as_bytes(bare)));
}

// Before the client reads the server hello it cannot export. After that, both ends give equal
// material for the same label and context, and different material for another label. The two byte
// labels named bad yield the same material as each other and as "VUSK export", all with an empty
// context.
TEST(Exporter, LabelsAndStates) {
  Pair p = start_pair("g");
  std::array<std::uint8_t, 40> a{}, b{};
  const ByteSpan label = as_bytes("some label");
  EXPECT_FALSE(p.client->export_keying_material(a, label, {}));
  ASSERT_TRUE(p.server->export_keying_material(b, label, as_bytes("ctx")));
  ASSERT_TRUE(p.client->read_handshake(as_bytes(p.server_hello)));
  ASSERT_TRUE(p.client->export_keying_material(a, label, as_bytes("ctx")));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(p.client->export_keying_material(b, as_bytes("other label"), as_bytes("ctx")));
  EXPECT_NE(a, b);

  const std::uint8_t bad1[] = {0xff, 0x01};
  const std::uint8_t bad2[] = {0xc3, 0x28};
  ASSERT_TRUE(p.client->export_keying_material(a, bad1, {}));
  ASSERT_TRUE(p.server->export_keying_material(b, bad2, {}));
  EXPECT_EQ(a, b);
  std::array<std::uint8_t, 40> named{};
  ASSERT_TRUE(p.client->export_keying_material(named, as_bytes("VUSK export"), {}));
  EXPECT_EQ(a, named);
}

// next_1rtt_keys fails on a session that has not finished its handshake. After the handshake, each
// call on each side advances one generation in step. The client's local key and iv equal
// next_generation applied to the previous key, starting from the first 1-RTT key.
TEST(KeyUpdate, GenerationsStayInStep) {
  Pair p = start_pair("g");
  std::string sink;
  EXPECT_FALSE(VuskClientConfig::start_session(nullptr, 1, "", {})->next_1rtt_keys());
  ASSERT_TRUE(p.client->read_handshake(as_bytes(p.server_hello)));
  // This first write returns the handshake keys, which are discarded. The second write returns the
  // 1-RTT keys that the loop starts from.
  p.client->write_handshake(sink);
  auto client_keys = p.client->write_handshake(sink);
  auto server_keys = p.server->write_handshake(sink);
  Bytes32 key = client_keys->packet.local.key();
  for (int n = 1; n <= 5; ++n) {
    auto c = p.client->next_1rtt_keys();
    auto s = p.server->next_1rtt_keys();
    ASSERT_TRUE(c && s);
    EXPECT_EQ(c->local.key(), s->remote.key()) << n;
    EXPECT_EQ(c->local.iv(), s->remote.iv()) << n;
    EXPECT_EQ(c->remote.key(), s->local.key()) << n;
    Bytes32 next_key;
    Iv next_iv;
    next_generation(key, next_key, next_iv);
    EXPECT_EQ(c->local.key(), next_key) << n;
    EXPECT_EQ(c->local.iv(), next_iv) << n;
    key = next_key;
  }
}

}  // namespace
}  // namespace vusk::quib
