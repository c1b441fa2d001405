#pragma once
// The command calls of a blocking Client: each writes one request sealed
// by the client's signer (saying HELLO first when no greeting is cached)
// and reads exactly one reply packet; bytes read past it are logged and
// dropped. A reply Seal to anything but GET must be sealed by the key the
// repository greeted with.
//
// Failures, by kind: Connection (write, flush, read; "connection closed"
// when the stream ends before a reply begins; "connection closed while
// reading packet" inside one), Packet ("expected packet mark, got: [..]",
// the packet reader's text, "reply exceeds {} bytes", "expected Seal or
// Null response, got {}", "reply sealed by {}, not by the repository key
// {}"), Response and Fatal (ERROR and FATAL replies).

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/client/client.hpp"
#include "vusk/client/error.hpp"
#include "vusk/client/lines.hpp"
#include "vusk/client/packet_store.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/packet.hpp"

namespace vusk::client {

inline constexpr std::string_view kGetWord = wire::command::kGet;
inline constexpr std::string_view kStoreWord = wire::command::kStore;
inline constexpr std::string_view kListWord = wire::command::kList;
inline constexpr std::string_view kHeadersWord = wire::command::kHeaders;
inline constexpr std::string_view kExchangeWord = wire::command::kExchange;
inline constexpr std::string_view kAddWord = wire::command::kAdd;

// One reply packet read from a byte source: the packet and the bytes read
// past it. Nothing when the source ended before the first 4 bytes.
struct PacketReply {
  std::string packet;
  std::string surplus;
};

// A blocking byte source: reads into the span, 0 at the end.
using ReadFn = std::function<IoResult<std::size_t>(std::span<std::uint8_t>)>;

// The reply readers over any source, `buffered` bytes first.
ClientResult<std::optional<PacketReply>> read_packet_response(const ReadFn& read,
                                                              std::string buffered = {});
// Data of a Null or Seal reply (ERROR/FATAL become their errors), with the
// remainder; nothing when there was no reply.
struct DataReply {
  std::optional<std::string> data;
  std::string remainder;
};
ClientResult<DataReply> read_response_with_remainder(const ReadFn& read, std::string buffered = {},
                                                     std::string_view repo_key = {});

ReadFn stream_reader(SyncStream& stream);

// "invalid UTF-8 in response: {}".
ClientResult<std::string> response_as_string(std::string data);
ClientResult<Lines> response_as_lines(std::string data);

// The reply data of a command.
ClientResult<std::string> send_command(Client& client, std::string_view word,
                                       std::string_view args);
// The whole reply packet of a command (for GET: the stored packet).
ClientResult<std::string> send_for_packet(Client& client, std::string_view word,
                                          std::string_view args,
                                          std::span<const packet::HeaderPair> extra = {});
// The stored packet at `urc`, exactly as stored.
ClientResult<packet::Packet> get(Client& client, std::string_view urc);
// The same, read into `room` (see ReplyFramer): a caller that gets many
// large packets gives each packet's bytes back (Packet::into_bytes) as the
// room of the next get.
ClientResult<packet::Packet> get(Client& client, std::string_view urc, std::string room);
// The lines of the daemon's STORE reply.
ClientResult<Lines> store(Client& client, std::string_view packet_bytes);

struct ExchangeResult {
  std::vector<std::string> received;
  std::size_t sent_count = 0;
};
// One EXCHANGE: `items` is the request text (NEED/HAVE lines). Without
// packets it refuses RECV items ("EXCHANGE with RECV requires
// exchange_with_packets"); with them, their count must match.
ClientResult<ExchangeResult> exchange(Client& client, std::string_view items,
                                      const std::vector<std::string>* packets);
// The same, handing each received packet (validated, in arrival order) to
// `take` as soon as it is whole instead of keeping it: the view lasts for
// the call only, and one buffer serves every packet. The count of packets
// sent. Fails as exchange does, whatever `take` has been handed.
using ReceivedPacketFn = std::function<void(std::string_view packet)>;
ClientResult<std::size_t> exchange_each(Client& client, std::string_view items,
                                        const std::vector<std::string>* packets,
                                        const ReceivedPacketFn& take);
// The same for a caller that keeps what it receives: each packet is
// copied once into large blocks (PacketStore) and handed over with what
// keeps its bytes, so a packet costs its size and no buffer of its own.
using OwnedPacketFn = std::function<void(HeldBytes packet)>;
ClientResult<std::size_t> exchange_each_owned(Client& client, std::string_view items,
                                              const std::vector<std::string>* packets,
                                              const OwnedPacketFn& take);

// A client without a session: each request a stateless Seal signed with a
// fresh key, Location "tcp+<address>/anyone/stateless".
class StatelessClient {
 public:
  static ClientResult<StatelessClient> connect_tcp(const std::string& host, std::uint16_t port);
  ClientResult<packet::Packet> get(std::string_view urc);
  ClientResult<Lines> list(std::string_view urc);
  ClientResult<std::string> headers(std::string_view urc);
  ClientResult<std::string> send_and_read(std::string_view request);
  const std::string& label() const { return label_; }

 private:
  StatelessClient(std::string label, SyncStream stream)
      : label_(std::move(label)), stream_(std::move(stream)) {}
  std::string label_;
  SyncStream stream_;
};

// The current version of one stored packet at a target, asked as anyone:
// over UDP one stateless datagram (a Null error reply comes back as a
// packet), otherwise a session GET. "unsupported via for route fetch: {}"
// for an unknown scheme.
ClientResult<packet::Packet> fetch_packet_via(const ViaSpec& target, std::string_view coordinate);

// fetch_packet_via for route lookups: a failure becomes a general error with
// the display text as its one message and the daemon's code kept.
Result<packet::Packet> fetch_route_record_via(const ViaSpec& target, std::string_view coordinate);

}  // namespace vusk::client
