#pragma once
// SyncStream: the blocking byte stream of a client, over TCP, a Unix
// socket, WebSocket or QUIB. Everything runs on the caller's thread; no
// time-out is set on TCP, Unix or WebSocket streams.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vusk/client/error.hpp"
#include "vusk/common/unique_fd.hpp"
#include "vusk/ws/inbox.hpp"
#include "vusk/ws/outbox.hpp"

namespace vusk::client {

class QuibStream;

template <class T>
using IoResult = Result<T, IoError>;

// Connects a TCP stream to `host`:`port`, trying each address the system
// resolver gives until one connects; the last failure otherwise.
IoResult<UniqueFd> tcp_connect(const std::string& host, std::uint16_t port);

// The blocking WebSocket client: every write is one masked binary frame,
// reads deliver binary payloads, answer pings, skip other frames and fail
// with "WebSocket closed" on a close frame.
class WsSyncStream {
 public:
  // Connects by TCP and completes the upgrade. Handshake failures are
  // invalid-data errors: "failed to fill whole buffer" (the peer ended
  // early), "HTTP response too large", "non-UTF-8 response", "expected 101
  // Switching Protocols", "missing Sec-WebSocket-Accept", "invalid
  // Sec-WebSocket-Accept".
  static IoResult<WsSyncStream> connect(const std::string& host, std::uint16_t port);
  // A stream over an upgraded socket (for tests that play the server).
  explicit WsSyncStream(UniqueFd fd) : fd_(std::move(fd)) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> out);
  IoResult<std::size_t> write(std::string_view bytes);
  int fd() const { return fd_.get(); }

 private:
  // Queues `frame` and writes until nothing waits; a frame cut by an
  // earlier failed write is finished first.
  IoResult<void> send(std::string frame, bool control);

  UniqueFd fd_;
  vusk::ws::Inbox inbox_;
  vusk::ws::Outbox outbox_;
};

class SyncStream {
 public:
  static SyncStream tcp(UniqueFd fd);
  static SyncStream unix_socket(UniqueFd fd);
  static SyncStream ws(WsSyncStream stream);
  static SyncStream quib(std::unique_ptr<QuibStream> stream);

  SyncStream(SyncStream&&) noexcept;
  SyncStream& operator=(SyncStream&&) noexcept;
  ~SyncStream();

  // Bytes read, 0 at the end of the stream.
  IoResult<std::size_t> read(std::span<std::uint8_t> out);
  // Bytes accepted (WebSocket: all, as one frame).
  IoResult<std::size_t> write(std::string_view bytes);
  // Sends the QUIB stream's pending datagrams; nothing on the others.
  IoResult<void> flush();

  // Writes every byte, repeating interrupted writes; a write that takes
  // nothing is "failed to write whole buffer" (write zero).
  IoResult<void> write_all(std::string_view bytes);

  bool is_quib() const;
  // Ends reading on a socket stream, waking a read blocked on another
  // thread; nothing for QUIB, whose reads cannot be woken this way.
  void shutdown_read();

 private:
  struct Fd {
    UniqueFd fd;
  };
  struct Unix {
    UniqueFd fd;
  };
  using Variant = std::variant<Fd, std::unique_ptr<QuibStream>, WsSyncStream, Unix>;
  explicit SyncStream(Variant v);
  Variant v_;
};

}  // namespace vusk::client
