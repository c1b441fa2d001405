#pragma once
// QuibStream: the blocking client's byte stream over QUIB: one QUIC
// connection secured by QUIB, driven on the caller's thread (poll, timers,
// at most 30 s per wait), and one bidirectional stream on it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "vusk/client/error.hpp"
#include "vusk/client/greeting.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/client/sync_stream.hpp"

namespace vusk::quib {
class BlockingClient;
}

namespace vusk::client {

class QuibStream {
 public:
  ~QuibStream();
  IoResult<std::size_t> read(std::span<std::uint8_t> out);
  IoResult<std::size_t> write(std::string_view bytes);
  IoResult<void> flush();

  const std::string& session_id() const;

 private:
  friend ClientResult<std::pair<std::unique_ptr<QuibStream>, Greeting>> connect_quib(
      const std::string&, std::uint16_t, Signer);
  QuibStream(std::unique_ptr<quib::BlockingClient> client, std::int64_t stream);
  std::unique_ptr<quib::BlockingClient> client_;
  std::int64_t stream_;
};

// Connects to the numeric IPv4 address `host`:`port`, takes the greeting
// from the handshake with the "Q#" session id, checks that `signer`
// resolves against it (a copy; the caller keeps the unresolved one) and
// opens one stream. Failures: Connection (socket errors; the transport's
// reason as connection reset), Packet "QUIB handshake data not available",
// the greeting reader's and parser's errors, the resolve error, Connection
// "failed to open bi-stream".
ClientResult<std::pair<std::unique_ptr<QuibStream>, Greeting>> connect_quib(const std::string& host,
                                                                           std::uint16_t port,
                                                                           Signer signer);

}  // namespace vusk::client
