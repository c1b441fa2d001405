/*
 * Tests the client's request calls against a FakePeer that plays the repository's side of a socket
 * conversation. Each test builds reply bytes with the packet builders and starts a peer that reads
 * the HELLO, answers with a greeting naming kRepo's key as Seal-By, reads one request and writes
 * the scripted bytes. It then connects a client and checks the returned data, the packets handed
 * out, or the error's kind or display text. Table-driven cases start a fresh peer and client per
 * row, so no connection state carries from one case to the next.
 */
#include "vusk/client/calls.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_peer.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::client {
namespace {

using testing::FakePeer;

// The greeting names kRepo's verifying key as Seal-By, so Seals made with kRepo count as the
// repository's own; kOther is an unrelated pair whose Seals are foreign to that repository.
const packet::KeyTexts kRepo = packet::generate_signing_verifying_pair();
const packet::KeyTexts kOther = packet::generate_signing_verifying_pair();

// A Null packet with no headers carrying `data`; value() assumes building cannot fail for these
// inputs.
std::string null_of(std::string_view data) {
  return packet::create_null_with_headers({}, data).value();
}
// Signs `data` with the given signing key; the group, app and location fields are fixed, and the
// time is the current TAI text.
std::string seal_by(const packet::KeyTexts& keys, std::string_view data) {
  return packet::create_seal(keys.signing_key, "repo", "reply", "x", packet::Tai::now().text(), {},
                             data)
      .value();
}
// The peer's answer to HELLO: a Null packet with empty data whose headers give the repository
// name, its sealing key and a session id.
std::string greeting() {
  return packet::create_null_with_headers(
             {{"Repo-Name", "home"}, {"Seal-By", kRepo.verification_key}, {"Session-ID", "S1"}}, "")
      .value();
}

// Reads one whole packet the client sent.
std::string read_request(int fd) {
  std::string in;
  char buf[4096];
  // The buffer is checked before each read, so a packet that already arrived whole returns without
  // another blocking read.
  for (;;) {
    if (packet::take_packet_from_stream(in)) return in;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // On end of stream or a read error, whatever bytes were gathered come back, possibly a partial
    // packet.
    if (n <= 0) return in;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// A peer that greets, reads one request and answers with `reply` (then,
// when `close_early`, nothing more).
FakePeer answering(std::string reply) {
  // The reply is captured by value, so the callback keeps its own copy after answering returns.
  return FakePeer([reply](int fd) {
    (void)read_request(fd);  // HELLO
    FakePeer::write_all(fd, greeting());
    (void)read_request(fd);
    FakePeer::write_all(fd, reply);
  });
}

Client connect_to(const FakePeer& peer) {
  // Every client here connects with Signer::anyone; a failed connect is reported with the error's
  // text.
  auto c = connect(parse_via(peer.target()).value(), Signer::anyone());
  EXPECT_TRUE(c) << c.error().to_string();
  return std::move(*c);
}

struct SendCase {
  const char* name;
  std::string reply;
  // Which of the two is compared is chosen by `ok`: the returned data on success, the error's
  // to_string otherwise.
  std::string result;  // the data, or the error's display text
  bool ok;
};

TEST(SendCommand, RepliesAndTheirSigner) {
  // surplus_dropped sends one whole Null then the first 7 bytes of another, and only the first
  // packet's data counts. ERROR and FATAL lines in Null or Seal data turn into errors shown as
  // "KIND: text", a Blob reply is refused, and an empty reply means the peer closed.
  const SendCase cases[] = {
      {"null_data", null_of("a\nb\n"), "a\nb\n", true},
      {"repo_seal", seal_by(kRepo, "sealed"), "sealed", true},
      {"surplus_dropped", null_of("x") + null_of("y").substr(0, 7), "x", true},
      {"not_found", null_of("ERROR NOT_FOUND gone\n"), "NOT_FOUND: gone", false},
      {"fatal_seal", seal_by(kRepo, "FATAL INVALID bad"), "FATAL INVALID: bad", false},
      {"blob_reply", packet::create_blob("b").value(),
       "packet error: expected Seal or Null response, got Blob", false},
      {"closed", "", "connection error: connection closed", false},
  };
  for (const auto& c : cases) {
    FakePeer peer = answering(c.reply);
    Client client = connect_to(peer);
    // Every row sends the same list command and path; only the reply differs.
    auto got = send_command(client, kListWord, "//g/a");
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, c.result) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(), c.result) << c.name;
    }
  }
}

TEST(SendCommand, ReplySealedByAForeignKeyIsRefused) {
  // Signed by kOther although the greeting named kRepo, so the reply must be refused as a packet
  // error.
  FakePeer peer = answering(seal_by(kOther, "forged"));
  Client client = connect_to(peer);
  auto got = send_command(client, kListWord, "//g/a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), VuskError::Kind::Packet);
}

// The reply is verified once, as it is read: a Seal by the repository's
// own key whose bytes were altered on the way is refused all the same.
TEST(SendCommand, AlteredRepoSealIsRefused) {
  std::string altered = seal_by(kRepo, "sealed");
  // Changes the last byte of an otherwise valid Seal by the repository's key.
  altered.back() = 'X';
  FakePeer peer = answering(altered);
  Client client = connect_to(peer);
  auto got = send_command(client, kListWord, "//g/a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), VuskError::Kind::Packet);
}

// Unlike send_command, get accepts a Seal by a key other than the repository's and returns the
// bytes exactly as stored.
TEST(Get, ReturnsAStoredSealOfAnyAuthorAsStored) {
  const std::string stored = seal_by(kOther, "content");
  FakePeer peer = answering(stored);
  Client client = connect_to(peer);
  auto got = get(client, "//g/a/x");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->bytes(), stored);
}

// A GET reply is checked once, as it is read, into a fresh buffer or one
// kept from an earlier reply: what fails to validate never comes back.
TEST(Get, ChecksThePacketInAnyBuffer) {
  const std::string stored = seal_by(kOther, "content");
  // A Blob whose last byte was changed after building, so it no longer validates.
  std::string tampered = packet::create_blob("content").value();
  tampered.back() = 'X';
  struct GetCase {
    const char* name;
    std::string reply;
    // When set, passed to get as the buffer to read into; 1 << 16 = 65536 bytes of 'z' are stale
    // content longer than the reply, which must not leak into the result.
    std::optional<std::string> room;
    bool ok;
  };
  const GetCase cases[] = {
      {"fresh_buffer", stored, std::nullopt, true},
      {"kept_buffer_with_stale_bytes", stored, std::string(1 << 16, 'z'), true},
      {"tampered_fresh_buffer", tampered, std::nullopt, false},
      {"tampered_kept_buffer", tampered, std::string(1 << 16, 'z'), false},
  };
  for (const auto& c : cases) {
    FakePeer peer = answering(c.reply);
    Client client = connect_to(peer);
    // Chooses between the overload with a caller-supplied buffer and the one without.
    auto got = c.room ? get(client, "//g/a/x", *c.room) : get(client, "//g/a/x");
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(got->bytes(), c.reply) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), VuskError::Kind::Packet) << c.name;
    }
  }
}

TEST(Store, NonUtf8ReplyIsAPacketError) {
  // The data bytes 0xFF 0xFE cannot appear in UTF-8, so decoding the reply text fails.
  FakePeer peer = answering(null_of("\xff\xfe"));
  Client client = connect_to(peer);
  auto got = store(client, packet::create_blob("x").value());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().to_string().starts_with("packet error: invalid UTF-8 in response: "))
      << got.error().to_string();
}

struct ExchangeCase {
  const char* name;
  // Starts with the status packet the peer sends after the request, followed by any packets it
  // announced.
  std::string wire;  // everything the peer sends after the request
  bool with_packet = false;
  // How many packets must be received when `error` is empty; a non-empty `error` is the expected
  // display text instead.
  std::size_t received = 0;
  std::string error = "";
};

TEST(Exchange, PhasesOnOneConnection) {
  const std::string chunk = packet::create_blob("chunk").value();
  // The chunk's own hash, taken from a parsed view, builds the "////" item references that the
  // statuses announce.
  const std::string hash(packet::read_packet_view(chunk).value().pkt_hash());
  const std::string pending = null_of("PENDING\nSEND ////" + hash);
  // fin announces nothing to transfer, and no_second_status shows that closing after the last
  // announced packet still succeeds. A chunk cut at 30 bytes fails, an ERROR second status fails,
  // and RECV fails because no packets to send were given.
  const ExchangeCase cases[] = {
      {"fin", null_of("FIN\nHAVE ////" + hash), false, 0},
      {"all_in_one_read", pending + chunk + null_of("FIN"), false, 1},
      {"no_second_status", pending + chunk, false, 1},
      {"cut_in_phase_two", pending + chunk.substr(0, 30), false, 0,
       "connection error: connection closed while reading packet"},
      {"error_second_status", pending + chunk + null_of("ERROR INTERNAL broke"), false, 0,
       "INTERNAL: broke"},
      {"recv_refused", null_of("PENDING\nRECV ////" + hash), false, 0,
       "packet error: EXCHANGE with RECV requires exchange_with_packets"},
  };
  for (const auto& c : cases) {
    FakePeer peer = answering(c.wire);
    Client client = connect_to(peer);
    // nullptr means there is nothing to send, so sent_count must stay 0 in every success.
    auto got = exchange(client, "NEED ////" + hash, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      ASSERT_EQ(got->received.size(), c.received) << c.name;
      if (c.received == 1) {
        EXPECT_EQ(got->received[0], chunk) << c.name;
      }
      EXPECT_EQ(got->sent_count, 0u);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(), c.error) << c.name;
    }
  }
}

// exchange_each hands every announced packet as it is framed, one buffer
// for all (or, owned, each in its own); the exchange still fails as a whole
// when a later one breaks.
TEST(Exchange, EachPacketHandedInArrivalOrder) {
  // The middle blob holds 3 << 19 = 1,572,864 bytes, so it arrives across many reads between two
  // small ones.
  const std::vector<std::string> chunks = {packet::create_blob("a").value(),
                                           packet::create_blob(std::string(3 << 19, 'b')).value(),
                                           packet::create_blob("c").value()};
  std::string pending = "PENDING", items, all;
  // One pass builds the PENDING status with a SEND line per chunk, the NEED request items, and all
  // chunks concatenated in the same order.
  for (const auto& chunk : chunks) {
    const std::string hash(packet::read_packet_view(chunk).value().pkt_hash());
    pending += "\nSEND ////" + hash;
    items += "NEED ////" + hash + "\n";
    all += chunk;
  }
  struct Case {
    const char* name;
    std::string wire;
    std::size_t handed;
    std::string error;
  };
  // The large one with a byte of its data changed: its hash fails.
  std::string damaged = chunks[1];
  // Flips the low bit of a byte in the middle of the large chunk's data.
  damaged[damaged.size() / 2] ^= 1;
  // The expected text comes from parsing the damaged bytes, so the test depends on no particular
  // wording of the hash error.
  const std::string bad_hash =
      "packet error: " + packet::read_packet_view(damaged).error().message();
  // The two damaged rows show that the hash failure is reported even though the stream is later
  // cut, and that packets after the damaged one are not handed out.
  const Case cases[] = {
      {"whole", null_of(pending) + all + null_of("FIN"), 3, ""},
      {"third_cut", null_of(pending) + chunks[0] + chunks[1] + chunks[2].substr(0, 20), 2,
       "connection error: connection closed while reading packet"},
      // The failed check comes first, though the stream breaks after it.
      {"second_damaged_third_cut",
       null_of(pending) + chunks[0] + damaged + chunks[2].substr(0, 20), 1, bad_hash},
      {"second_damaged", null_of(pending) + chunks[0] + damaged + chunks[2] + null_of("FIN"), 1,
       bad_hash},
  };
  // Both forms: views into one buffer, or each packet's own buffer.
  for (const bool owned : {false, true})
  for (const auto& c : cases) {
    FakePeer peer = answering(c.wire);
    Client client = connect_to(peer);
    std::vector<std::string> handed;
    // The owned form gets each packet in a HeldBytes whose owner must be set; the view form copies
    // each view into `handed` at once.
    auto sent = owned ? exchange_each_owned(client, items, nullptr,
                                            [&handed](HeldBytes packet) {
                                              EXPECT_NE(packet.owner, nullptr);
                                              handed.emplace_back(packet.bytes);
                                            })
                      : exchange_each(client, items, nullptr, [&handed](std::string_view packet) {
                          handed.emplace_back(packet);
                        });
    // Checked before the result, so packets handed out before a failure are counted even when the
    // exchange fails.
    EXPECT_EQ(handed, std::vector<std::string>(chunks.begin(), chunks.begin() + c.handed)) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << c.name << ": " << sent.error().to_string();
      EXPECT_EQ(*sent, 0u);
    } else {
      ASSERT_FALSE(sent) << c.name;
      EXPECT_EQ(sent.error().to_string(), c.error) << c.name;
    }
  }
}

// A damaged packet ends the reading at once, as when each was checked on
// arrival: a peer that goes on sending gets the connection closed after a
// few more packets, not after all it announced.
TEST(Exchange, DamagedPacketStopsTheReading) {
  // A 1 << 20 = 1,048,576-byte blob; the 1000 announcements add up to roughly a gigabyte if the
  // peer were read to the end.
  const std::string chunk = packet::create_blob(std::string(1 << 20, 'c')).value();
  const std::string hash(packet::read_packet_view(chunk).value().pkt_hash());
  std::string damaged = chunk;
  damaged[damaged.size() / 2] ^= 1;
  constexpr int kAnnounced = 1000;
  std::string pending = "PENDING", items;
  for (int i = 0; i < kAnnounced; ++i) {
    pending += "\nSEND ////" + hash;
    items += "NEED ////" + hash + "\n";
  }
  // Counts whole copies the peer sent after the damaged packet; it is atomic because the peer's
  // callback updates it.
  std::atomic<int> sent_after{0};
  {
    FakePeer peer([&](int fd) {
      (void)read_request(fd);  // HELLO
      FakePeer::write_all(fd, greeting());
      (void)read_request(fd);
      FakePeer::write_all(fd, null_of(pending) + chunk + damaged);
      for (int i = 2; i < kAnnounced; ++i) {
        // MSG_NOSIGNAL turns a write to a closed socket into an error return instead of a signal;
        // the loop stops at the first short or failed send.
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(chunk.size())) return;
        ++sent_after;
      }
    });
    Client client = connect_to(peer);
    std::size_t handed = 0;
    auto got = exchange_each_owned(client, items, nullptr, [&](HeldBytes) { ++handed; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "packet error: " + packet::read_packet_view(damaged).error().message());
    // Only the first good chunk reaches the callback; the damaged one ends the reading.
    EXPECT_EQ(handed, 1u);
  }  // the client closes its connection, then the peer is joined
  // Past what the socket buffers hold, nothing more was taken.
  EXPECT_LT(sent_after.load(), 200);
}

TEST(Exchange, PacketsToSendMustMatchTheRecvItems) {
  // Two RECV items mean the peer expects two packets from the client.
  FakePeer peer = answering(null_of("PENDING\nRECV ////a\nRECV ////b"));
  Client client = connect_to(peer);
  const std::vector<std::string> one = {packet::create_blob("x").value()};
  auto got = exchange(client, "HAVE ////a\nHAVE ////b", &one);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "packet error: expected 2 packets to send, got 1");
}

TEST(Readers, NoReplyWhenTheStreamEndsEarly) {
  // The input is empty or a multi-byte UTF-8 sequence cut short, so the stream ends before any
  // packet completes.
  for (std::string bytes : {std::string(), std::string("\xF0\x9F"), std::string("\xF0\x9F\x96")}) {
    std::size_t at = 0;
    // Serves the remaining bytes into `out` and returns 0 once the string is used up, which
    // signals end of stream.
    const ReadFn read = [&](std::span<std::uint8_t> out) -> IoResult<std::size_t> {
      const std::size_t n = std::min(out.size(), bytes.size() - at);
      std::copy_n(bytes.data() + at, n, out.data());
      at += n;
      return n;
    };
    auto got = read_packet_response(read);
    // An early end is a success that holds no reply, not an error.
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << bytes.size();
  }
}

}  // namespace
}  // namespace vusk::client
