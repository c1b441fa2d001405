/*
 * Opens a client connection over a Unix socket or a network transport, wraps it in a Client, and
 * sends signed requests over it. The HELLO exchange sends a Null packet, reads one framed reply,
 * lets a text Null reply turn into an error, and parses the rest as the Greeting. That greeting
 * and the resolved signer are stored together, and build_request_bytes runs hello on first use, so
 * no request is signed without them. Reading a reply takes exactly the leading mark first, then
 * appends chunks until packet_end reports where the packet stops.
 */
#include "vusk/client/client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vusk/client/quib_stream.hpp"
#include "vusk/client/reply_reader.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::client {
namespace {

// The logger is looked up once, on the first call, and kept in a function-local static.
spdlog::logger& client_log() {
  static const auto log = vusk::log::get("vusk_client::client");
  return *log;
}

constexpr std::string_view kHello = wire::command::kHello;

// Copies the IoError and prefixes only its text, so the kind and the saved errno value survive.
// For example, prefix "TCP connect to h:1: " and text "T" give "TCP connect to h:1: T".
VuskError io_with(std::string prefix, const IoError& io) {
  IoError wrapped = io;
  wrapped.text = prefix + io.text;
  return VuskError::connection(std::move(wrapped));
}

// The path is copied into a zero-initialised sockaddr_un without its own terminator. A path of
// length equal to sizeof sun_path is rejected so that the last byte stays zero and ends the
// string.
ClientResult<UniqueFd> unix_connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return client_fail(VuskError::connection(
        IoKind::InvalidInput, fmt::format("Unix connect to {}: path too long", path)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // SOCK_CLOEXEC keeps the descriptor from passing to programs started by exec.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return client_fail(io_with("Unix connect to " + path + ": ", IoError::from_errno(errno)));
  int rc;
  // connect is retried whenever a signal interrupts it with EINTR; any other failure is reported
  // with its errno.
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return client_fail(io_with("Unix connect to " + path + ": ", IoError::from_errno(errno)));
  return fd;
}

// True only for literal IPv4 or IPv6 text as inet_pton reads it; a host name such as "localhost"
// gives false.
bool is_numeric_address(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

// Reads exactly one packet and returns its bytes. The mark is read first with reads capped at the
// bytes still missing, so nothing past it is consumed before it is compared. After that,
// packet_end is asked before each read whether the buffer holds a whole packet. EOF before the
// mark is complete gives the generic closed-connection error. EOF inside a packet gives
// UnexpectedEof.
ClientResult<std::string> Client::read_packet_bytes(std::size_t* overread) {
  std::string buffer;
  std::uint8_t chunk[internal::kReadStep];
  while (buffer.size() < packet::kMark.size()) {
    auto n = stream.read(std::span(chunk, packet::kMark.size() - buffer.size()));
    if (!n) return client_fail(VuskError::connection(n.error()));
    if (*n == 0) return client_fail(internal::connection_closed_error());
    buffer.append(reinterpret_cast<const char*>(chunk), *n);
  }
  if (buffer != packet::kMark) return packet_fail(internal::mark_error_text(buffer));
  for (;;) {
    VUSK_ASSIGN_OR_RETURN(const auto end, internal::packet_end(buffer));
    if (end) {
      // Bytes read past the packet end are counted and then cut off. For example, a 120-byte
      // buffer whose packet ends at 100 reports 20 and returns 100 bytes; the other 20 are
      // dropped.
      if (overread != nullptr) *overread = buffer.size() - *end;
      buffer.resize(*end);
      return buffer;
    }
    auto n = stream.read(chunk);
    if (!n) return client_fail(VuskError::connection(n.error()));
    if (*n == 0) {
      return client_fail(VuskError::connection(IoKind::UnexpectedEof,
                                               "connection closed while reading packet"));
    }
    buffer.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

// Performs the HELLO handshake. It writes and flushes a Null packet whose App header is the hello
// command and whose data is empty, then reads and decodes one reply. The signer is resolved
// against the parsed greeting on a copy, and the signer and greeting are stored only after every
// step has succeeded, so a failed hello leaves the Client as it was.
ClientResult<Greeting> Client::hello() {
  auto request = packet::create_null_with_headers({{"App", kHello}}, "");
  if (!request) return packet_fail(request.error().message());
  if (auto w = stream.write_all(*request); !w) return client_fail(VuskError::connection(w.error()));
  if (auto f = stream.flush(); !f) return client_fail(VuskError::connection(f.error()));
  std::size_t overread = 0;
  VUSK_ASSIGN_OR_RETURN(std::string bytes, read_packet_bytes(&overread));
  auto read = packet::read_packet(std::move(bytes));
  if (!read) return packet_fail(read.error().message());
  const packet::Packet& reply = *read;
  // Only a Null whose data is text can carry an error line; any other
  // reply goes on to the greeting parser.
  if (reply.packet_type() == packet::PacketType::Null && is_valid_utf8(reply.data())) {
    VUSK_TRY(internal::check_null_error(reply.data()));
  }
  // Overread bytes were already removed by read_packet_bytes; here they are only logged.
  if (overread > 0) {
    vusk::log::error(client_log(), "HELLO response: discarding {} overread bytes", overread);
  }
  VUSK_ASSIGN_OR_RETURN(Greeting parsed, Greeting::from_packet(reply.bytes()));
  Signer resolved = signer;
  VUSK_TRY(resolved.resolve(parsed));
  signer = std::move(resolved);
  greeting = parsed;
  return parsed;
}

// The first request triggers hello when no greeting is held yet. A Client can also hold a greeting
// while its signer is still unresolved, so the signer is resolved against the stored greeting
// before signing.
ClientResult<std::string> Client::build_request_bytes(std::string_view command,
                                                      std::string_view data,
                                                      std::span<const packet::HeaderPair> extra) {
  if (!greeting) VUSK_TRY(hello());
  if (!signer.is_resolved()) VUSK_TRY(signer.resolve(*greeting));
  return signer.build_request(command, data, *greeting, extra);
}

// Writes and flushes one signed request without reading any reply; reading the answer is left to
// the caller.
ClientResult<void> Client::send(std::string_view command, std::string_view data,
                                std::span<const packet::HeaderPair> extra) {
  VUSK_ASSIGN_OR_RETURN(const std::string request, build_request_bytes(command, data, extra));
  if (auto w = stream.write_all(request); !w) return client_fail(VuskError::connection(w.error()));
  if (auto f = stream.flush(); !f) return client_fail(VuskError::connection(f.error()));
  return {};
}

// Chooses a transport from the ViaSpec variant. Unix paths connect directly, and an Other scheme
// is refused. Network targets dispatch on the scheme, with Auto handled the same as Tcp. The Quib
// transport accepts only a numeric host.
ClientResult<Client> connect(const ViaSpec& target, Signer signer) {
  if (const auto* unix_target = std::get_if<ViaSpec::Unix>(&target.value)) {
    VUSK_ASSIGN_OR_RETURN(UniqueFd fd, unix_connect(unix_target->path));
    return Client(std::move(signer), std::nullopt, SyncStream::unix_socket(std::move(fd)));
  }
  if (const auto* other = std::get_if<ViaSpec::Other>(&target.value)) {
    return client_fail(VuskError::connection(
        IoKind::Unsupported, fmt::format("unsupported transport scheme: {}", other->scheme)));
  }
  // Network is taken as the alternative left after Unix and Other; std::get throws
  // bad_variant_access if it is not.
  const auto& net = std::get<ViaSpec::Network>(target.value);
  switch (net.scheme) {
    case ViaScheme::Tcp:
    case ViaScheme::Auto: {
      auto fd = tcp_connect(net.host, net.port);
      if (!fd) {
        return client_fail(
            io_with(fmt::format("TCP connect to {}:{}: ", net.host, net.port), fd.error()));
      }
      return Client(std::move(signer), std::nullopt, SyncStream::tcp(std::move(*fd)));
    }
    case ViaScheme::Ws: {
      auto ws = WsSyncStream::connect(net.host, net.port);
      if (!ws) {
        return client_fail(
            io_with(fmt::format("WebSocket connect to {}:{}: ", net.host, net.port), ws.error()));
      }
      return Client(std::move(signer), std::nullopt, SyncStream::ws(std::move(*ws)));
    }
    case ViaScheme::Quib: {
      if (!is_numeric_address(net.host)) {
        return client_fail(VuskError::connection(
            IoKind::InvalidInput, fmt::format("invalid address {}:{}: invalid socket address syntax",
                                              net.host, net.port)));
      }
      // connect_quib receives the signer before it is moved into the Client. Its pair supplies the
      // stream as first and the Client's second constructor argument as second.
      VUSK_ASSIGN_OR_RETURN(auto opened, connect_quib(net.host, net.port, signer));
      return Client(std::move(signer), std::move(opened.second),
                    SyncStream::quib(std::move(opened.first)));
    }
    case ViaScheme::Udp:
      return client_fail(VuskError::connection(
          IoKind::Unsupported, "UDP is stateless and does not support session commands"));
  }
  // Reached only for a scheme value outside the cases listed in the switch.
  return client_fail(VuskError::connection(IoKind::Unsupported, "unsupported transport scheme"));
}

}  // namespace vusk::client
