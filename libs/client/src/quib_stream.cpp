/*
 * Adapts one bidirectional stream of a blocking QUIB client to a read, write and flush stream,
 * mapping transport failures to IoError kinds. connect_quib accepts only IPv4 literals. It then
 * connects, reads the greeting packet with the session id, and lets the signer resolve against it.
 * Last it opens the stream that the QuibStream owns together with its client.
 */
#include "vusk/client/quib_stream.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "vusk/packet/read.hpp"
#include "vusk/quib/blocking_client.hpp"

namespace vusk::client {
namespace {

// The transport's failures while a call waits: a lost connection.
IoError lost(const vusk::Error& error) {
  return IoError::make(IoKind::ConnectionReset, error.message());
}

}  // namespace

QuibStream::QuibStream(std::unique_ptr<quib::BlockingClient> client, std::int64_t stream)
    : client_(std::move(client)), stream_(stream) {}

QuibStream::~QuibStream() = default;

const std::string& QuibStream::session_id() const { return client_->session_id(); }

// A failure on a closed connection is ConnectionReset; a failure while the connection is still
// open is BrokenPipe. write maps its failures the same way.
IoResult<std::size_t> QuibStream::read(std::span<std::uint8_t> out) {
  auto n = client_->read(stream_, out);
  if (!n) {
    if (client_->connection().closed()) return Unexpected(lost(n.error()));
    return Unexpected(IoError::make(IoKind::BrokenPipe, n.error().message()));
  }
  return *n;
}

IoResult<std::size_t> QuibStream::write(std::string_view bytes) {
  auto done = client_->write(stream_, as_bytes(bytes));
  if (!done) {
    if (client_->connection().closed()) return Unexpected(lost(done.error()));
    return Unexpected(IoError::make(IoKind::BrokenPipe, done.error().message()));
  }
  // On success the whole input counts as written.
  return bytes.size();
}

IoResult<void> QuibStream::flush() {
  // The predicate is true at once, and any failure here counts as a lost connection whether or not
  // closed() reports it.
  auto done = client_->drive([] { return true; });
  if (!done) return Unexpected(lost(done.error()));
  return {};
}

ClientResult<std::pair<std::unique_ptr<QuibStream>, Greeting>> connect_quib(const std::string& host,
                                                                           std::uint16_t port,
                                                                           Signer signer) {
  in_addr v4{};
  // inet_pton returns 1 only for a valid IPv4 literal, so host names and IPv6 are refused before
  // any connect.
  if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) {
    // The socket is IPv4: anything else cannot be reached.
    return client_fail(VuskError::connection(
        IoKind::InvalidInput, fmt::format("QUIB reaches IPv4 addresses only: {}", host)));
  }
  auto client = quib::BlockingClient::connect(host, port);
  if (!client) {
    // This one transport message becomes a packet failure instead of a connection error.
    if (client.error().message() == "no handshake data") {
      return packet_fail("QUIB handshake data not available");
    }
    return client_fail(VuskError::connection(IoKind::ConnectionReset, client.error().message()));
  }
  // The greeting is read as a packet first, so malformed bytes fail with the packet reader's own
  // message.
  auto packet = packet::read_packet_view((*client)->greeting());
  if (!packet) return packet_fail(packet.error().message());
  VUSK_ASSIGN_OR_RETURN(Greeting greeting, Greeting::from_packet_with_session_id(
                                               (*client)->greeting(), (*client)->session_id()));
  VUSK_TRY(signer.resolve(greeting));
  auto stream = (*client)->open_stream();
  if (!stream) return client_fail(VuskError::connection(IoKind::Other, "failed to open bi-stream"));
  std::unique_ptr<QuibStream> quib(new QuibStream(std::move(*client), *stream));
  return std::make_pair(std::move(quib), std::move(greeting));
}

}  // namespace vusk::client
