#pragma once
// Client: the blocking client over one stream. It holds the signer, the
// cached greeting (set by HELLO, or by the QUIB handshake) and the stream.
// Requests are built with the cached greeting; HELLO is said first when
// there is none.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vusk/client/error.hpp"
#include "vusk/client/greeting.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/client/sync_stream.hpp"
#include "vusk/client/target_spec.hpp"

namespace vusk::client {

class Client {
 public:
  Client(Signer signer, std::optional<Greeting> greeting, SyncStream stream)
      : signer(std::move(signer)), greeting(std::move(greeting)), stream(std::move(stream)) {}

  // Writes HELLO (always), reads one reply packet, parses the greeting,
  // resolves the signer and caches the greeting. Failures, in order:
  // Connection (write, flush, read), "connection closed" before four bytes,
  // Packet "expected packet mark, got: [..]", "connection closed while
  // reading packet", the packet reader's message, the Response or Fatal
  // error an ERROR or FATAL reply carries, the greeting parser's error, the
  // resolve error. On failure the signer and the cached greeting stay.
  ClientResult<Greeting> hello();

  // The bytes of one request sealed by the signer with the cached greeting,
  // saying HELLO first when none is cached. An adhoc signer that is still
  // unresolved (after a QUIB connect) is resolved against the cached
  // greeting first.
  ClientResult<std::string> build_request_bytes(std::string_view command, std::string_view data,
                                                std::span<const packet::HeaderPair> extra_headers = {});

  // Builds the request and writes and flushes it.
  ClientResult<void> send(std::string_view command, std::string_view data,
                          std::span<const packet::HeaderPair> extra_headers = {});

  // Reads one whole packet from the stream: the steps of hello's reading,
  // within one largest packet. Bytes after it are dropped; `overread`, when
  // given, receives their count.
  ClientResult<std::string> read_packet_bytes(std::size_t* overread = nullptr);

  Signer signer;
  std::optional<Greeting> greeting;
  SyncStream stream;
};

// Opens a blocking connection. By target: tcp and auto connect by TCP
// ("TCP connect to {}: {}"); unix+ a Unix socket ("Unix connect to {}: {}");
// ws the WebSocket upgrade ("WebSocket connect to {}:{}: {}"); quib needs a
// numeric address ("invalid address {}:{}: {}") and caches the handshake's
// greeting; udp fails with "UDP is stateless and does not support session
// commands" and another scheme with "unsupported transport scheme: {}",
// both without touching the network. All failures are Connection errors
// except what the QUIB connect returns.
ClientResult<Client> connect(const ViaSpec& target, Signer signer);

}  // namespace vusk::client
