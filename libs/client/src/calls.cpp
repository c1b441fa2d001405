/*
 * Sends requests on a Client's stream and reads replies through ReplyFramer. read_reply feeds any
 * bytes already read, reads up to the packet mark, where an end means no reply, then reads until
 * the packet is complete, turning error data in a null packet into a failure.
 * read_response_with_remainder adds the signer check and the data extraction, and returns the
 * bytes read past the packet so the next read can start from them. An exchange runs a first status
 * reply, sends the caller's packets, frames the announced packets back to back, then reads a
 * second status reply. StatelessClient and fetch_packet_via send requests sealed with throwaway
 * keys, over TCP or a single UDP round trip.
 */
#include "vusk/client/calls.hpp"

#include <fmt/format.h>

#include "vusk/client/auth.hpp"
#include "vusk/client/exchange_plan.hpp"
#include "vusk/client/packet_checks.hpp"
#include "vusk/client/reply.hpp"
#include "vusk/client/udp_round_trip.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::client {
namespace {

// The three loggers are function-local statics, created once on first call; any name other than
// "response" or "stateless" gets the client logger.
spdlog::logger& logger(const char* name) {
  // One logger per target named in the log lines.
  static const auto client_log = vusk::log::get("vusk_client::client");
  static const auto response_log = vusk::log::get("vusk_client::response");
  static const auto stateless_log = vusk::log::get("vusk_client::stateless");
  const std::string_view n = name;
  if (n == "response") return *response_log;
  if (n == "stateless") return *stateless_log;
  return *client_log;
}

VuskError from_framer(const Error& error) { return VuskError::packet(error.message()); }

VuskError from_reply(const ErrorReply& reply) {
  return reply.fatal ? VuskError::fatal(reply.code, reply.message)
                     : VuskError::response(reply.code, reply.message);
}

VuskError closed_in_packet() {
  return VuskError::connection(IoKind::UnexpectedEof, "connection closed while reading packet");
}

// A Seal reply must come from the repository that greeted the client.
// `reply` is a complete framer's packet: read and checked already.
ClientResult<void> check_signer(const packet::Packet& reply, std::string_view repo_key) {
  // With no greeting, repo_key_of gives an empty key, and then any signer is accepted; so it is
  // with the key "0".
  if (repo_key.empty() || repo_key == "0") return {};
  // Only Seal packets are checked here; a reply of any other type passes.
  if (reply.packet_type() != packet::PacketType::Seal) return {};
  const auto by = reply.header("Seal-By");
  if (by && *by == repo_key) return {};
  return packet_fail(fmt::format("reply sealed by {}, not by the repository key {}",
                                 by.value_or(""), repo_key));
}

ClientResult<void> write_request(Client& client, std::string_view request) {
  auto written = client.stream.write_all(request);
  // The flush runs only after a successful write, and a failure of either one becomes a connection
  // error.
  if (written) written = client.stream.flush();
  if (!written) return client_fail(VuskError::connection(written.error()));
  return {};
}

std::string repo_key_of(const Client& client) {
  return client.greeting ? client.greeting->repo_verifying_key : std::string();
}

void drop_surplus(const std::string& surplus, const char* target, std::string_view what) {
  // Bytes read past a reply are logged and dropped, so they never reach the next request's read.
  if (surplus.empty()) return;
  vusk::log::write(logger(target), vusk::log::Level::Error, "{}: discarding {} overread bytes",
                   what, surplus.size());
}

// Reads straight into the framer until its packet is whole.
ClientResult<void> read_rest(ReplyFramer& framer, const ReadFn& read) {
  while (!framer.complete()) {
    // The read goes into space the framer lends; commit then records how many bytes arrived,
    // without a separate copy.
    auto n = read(framer.room(kReplyReadMost));
    if (!n) return client_fail(VuskError::connection(n.error()));
    // An end of stream once the mark has arrived is an error, not an empty reply.
    if (*n == 0) return client_fail(closed_in_packet());
    if (auto fed = framer.commit(*n); !fed) return client_fail(from_framer(fed.error()));
  }
  return {};
}

// One reply packet read through `framer`, `buffered` bytes first.
ClientResult<std::optional<PacketReply>> read_reply(ReplyFramer framer, const ReadFn& read,
                                                    std::string_view buffered) {
  // The buffered bytes may already hold the mark or even the whole packet, and then no read
  // follows.
  if (auto fed = framer.feed(buffered); !fed) return client_fail(from_framer(fed.error()));
  // The first 4 bytes: an end before them is no reply at all.
  while (framer.before_mark()) {
    // Only the bytes still missing from the mark are asked for; with a 4-byte mark and 1 byte
    // buffered, room(3).
    auto n = read(framer.room(kPacketMark.size() - framer.buffered()));
    if (!n) {
      // A closed stream before the mark is reported as no reply, so the caller chooses the error.
      if (n.error().kind == IoKind::UnexpectedEof) return std::optional<PacketReply>();
      return client_fail(VuskError::connection(n.error()));
    }
    if (*n == 0) return std::optional<PacketReply>();
    if (auto fed = framer.commit(*n); !fed) return client_fail(from_framer(fed.error()));
  }
  VUSK_TRY(read_rest(framer, read));
  std::string surplus(framer.surplus());
  PacketReply reply{framer.take_packet(), std::move(surplus)};
  if (framer.packet_type() == packet::PacketType::Null) {
    // If the null packet's data cannot be checked here, the reply is still returned, and
    // read_response_with_remainder fails on that data later.
    auto data = checked_reply_data(packet::Packet::from_trusted_view(reply.packet));
    if (data && data->error) return client_fail(from_reply(*data->error));
  }
  return std::optional<PacketReply>(std::move(reply));
}

}  // namespace

ReadFn stream_reader(SyncStream& stream) {
  // The lambda holds a reference to `stream`, which must outlive the returned ReadFn.
  return [&stream](std::span<std::uint8_t> out) { return stream.read(out); };
}

ClientResult<std::optional<PacketReply>> read_packet_response(const ReadFn& read,
                                                              std::string buffered) {
  return read_reply(ReplyFramer(), read, buffered);
}

ClientResult<DataReply> read_response_with_remainder(const ReadFn& read, std::string buffered,
                                                     std::string_view repo_key) {
  VUSK_ASSIGN_OR_RETURN(auto reply, read_packet_response(read, std::move(buffered)));
  // No reply gives a DataReply with no data; callers turn that into connection_closed_error.
  if (!reply) return DataReply{};
  // The framer completed only a packet that validates, signature and all.
  const packet::Packet checked = packet::Packet::from_trusted_view(reply->packet);
  VUSK_TRY(check_signer(checked, repo_key));
  auto data = checked_reply_data(checked);
  if (!data) return packet_fail(data.error().message());
  if (data->error) return client_fail(from_reply(*data->error));
  // The remainder is the framer's surplus, bytes already read that belong to whatever follows.
  return DataReply{std::move(data->data), std::move(reply->surplus)};
}

ClientResult<std::string> response_as_string(std::string data) {
  // Reply bytes are kept as is when they are valid UTF-8; otherwise the error names where decoding
  // failed.
  if (!is_valid_utf8(data)) {
    return packet_fail(fmt::format("invalid UTF-8 in response: {}", utf8_error(data)));
  }
  return data;
}

ClientResult<Lines> response_as_lines(std::string data) {
  VUSK_ASSIGN_OR_RETURN(std::string text, response_as_string(std::move(data)));
  return Lines(std::move(text));
}

ClientResult<std::string> send_command(Client& client, std::string_view word,
                                       std::string_view args) {
  // Builds, writes and reads one reply, checking it against the greeting's repository key; the
  // surplus is discarded.
  VUSK_ASSIGN_OR_RETURN(const std::string request, client.build_request_bytes(word, args));
  VUSK_TRY(write_request(client, request));
  VUSK_ASSIGN_OR_RETURN(DataReply reply, read_response_with_remainder(stream_reader(client.stream),
                                                                      {}, repo_key_of(client)));
  drop_surplus(reply.remainder, "response", "read_response");
  if (!reply.data) return client_fail(internal::connection_closed_error());
  return std::move(*reply.data);
}

namespace {

ClientResult<std::string> request_packet(Client& client, std::string_view word,
                                         std::string_view args,
                                         std::span<const packet::HeaderPair> extra,
                                         ReplyFramer framer) {
  VUSK_ASSIGN_OR_RETURN(const std::string request, client.build_request_bytes(word, args, extra));
  VUSK_TRY(write_request(client, request));
  VUSK_ASSIGN_OR_RETURN(auto reply, read_reply(std::move(framer), stream_reader(client.stream), {}));
  // An end before the mark, which read_reply reports as no reply, becomes a connection-closed
  // error here.
  if (!reply) return client_fail(internal::connection_closed_error());
  drop_surplus(reply->surplus, "client", "send_for_packet");
  // GET answers with the stored packet, sealed by whoever sealed it.
  if (word != kGetWord) {
    VUSK_TRY(check_signer(packet::Packet::from_trusted_view(reply->packet), repo_key_of(client)));
  }
  return std::move(reply->packet);
}

// Sends a GET and wraps the reply bytes as a packet; the framer is passed in so a caller can
// choose how it is built.
ClientResult<packet::Packet> get_through(Client& client, std::string_view urc, ReplyFramer framer) {
  VUSK_ASSIGN_OR_RETURN(std::string bytes, request_packet(client, kGetWord, urc, {}, std::move(framer)));
  // The framer let only a packet that validates be complete: hashing a
  // large one again would double the work.
  return packet::Packet::from_trusted(std::move(bytes));
}

}  // namespace

ClientResult<std::string> send_for_packet(Client& client, std::string_view word,
                                          std::string_view args,
                                          std::span<const packet::HeaderPair> extra) {
  return request_packet(client, word, args, extra, ReplyFramer());
}

ClientResult<packet::Packet> get(Client& client, std::string_view urc) {
  // The first overload builds a default framer; the second builds it from the caller's `room`
  // string.
  return get_through(client, urc, ReplyFramer());
}

ClientResult<packet::Packet> get(Client& client, std::string_view urc, std::string room) {
  return get_through(client, urc, ReplyFramer(std::move(room)));
}

ClientResult<Lines> store(Client& client, std::string_view packet_bytes) {
  // The store reply must be valid UTF-8 and is split into Lines.
  VUSK_ASSIGN_OR_RETURN(std::string data, send_command(client, kStoreWord, packet_bytes));
  return response_as_lines(std::move(data));
}

namespace {

// The owned form's phase 2: `count` packets, each copied once whole from
// the one buffer they are all read into (its pages stay mapped and warm)
// into the store's blocks and handed over once validated, the validation
// on worker threads while the next packet is read. The outcome is that of
// validating each one as it is framed: a failed packet stops the
// hand-over and its error comes before any failure of the reads after it.
// Returns the bytes read past the last packet.
ClientResult<std::string> receive_owned(const ReadFn& read, std::string rest, std::size_t count,
                                        const OwnedPacketFn& own) {
  // The reads stay on this thread, while PacketChecks validates on its workers and `take` hands
  // each passed packet to `own`.
  PacketChecks checks(PacketChecks::default_workers());
  const PacketChecks::Take take = [&own](HeldBytes packet) { own(std::move(packet)); };
  auto after_checks = [&](VuskError error) -> ClientResult<std::string> {
    // On a read or framing error the pending checks are finished first, so a failure in an earlier
    // packet is reported before the read error.
    if (auto checked = checks.finish(take); !checked) return client_fail(from_framer(checked.error()));
    return client_fail(std::move(error));
  };
  PacketStore store;
  // An unchecked framer leaves validation to PacketChecks and does not validate on completion.
  ReplyFramer framer = ReplyFramer::unchecked({});
  if (auto fed = framer.feed(rest); !fed) return after_checks(from_framer(fed.error()));
  for (std::size_t got = 0; got < count; ++got) {
    // The surplus (at most a read's worth) starts the next packet.
    if (got != 0) {
      // next() moves the surplus left by the previous packet into the start of this one.
      if (auto fed = framer.next(); !fed) return after_checks(from_framer(fed.error()));
    }
    if (auto whole = read_rest(framer, read); !whole) return after_checks(std::move(whole).error());
    // keep is told how many packets remain after this one: with count 3 it gets 2, then 1, then 0.
    checks.add(store.keep(framer.packet(), count - got - 1));
    checks.hand_over_ready(take);
    // A packet that failed ends the exchange now, as on arrival.
    if (checks.failed()) return client_fail(from_framer(checks.finish(take).error()));
  }
  // Every check still pending must pass before the surplus is returned as the start of the status
  // reply.
  if (auto checked = checks.finish(take); !checked) return client_fail(from_framer(checked.error()));
  // After the last packet the surplus starts the status reply.
  return std::string(framer.surplus());
}

// Both forms of exchange_each: `view` sees each packet in the one framer
// buffer, or else `own` is handed each packet's buffer.
ClientResult<std::size_t> exchange_through(Client& client, std::string_view items,
                                           const std::vector<std::string>* packets,
                                           const ReceivedPacketFn* view, const OwnedPacketFn* own) {
  VUSK_ASSIGN_OR_RETURN(const std::string request, client.build_request_bytes(kExchangeWord, items));
  VUSK_TRY(write_request(client, request));
  VUSK_ASSIGN_OR_RETURN(DataReply first, read_response_with_remainder(stream_reader(client.stream),
                                                                      {}, repo_key_of(client)));
  if (!first.data) return client_fail(internal::connection_closed_error());
  // The plan is derived from the first reply data, whether the caller passed a packet list, and
  // that list's size.
  auto plan = plan_exchange(*first.data, packets == nullptr, packets ? packets->size() : 0);
  if (!plan) return packet_fail(plan.error().message());
  std::size_t sent = 0;
  // A finished plan returns 0 sent, with no packets written and no second status reply read.
  if (plan->finished) return sent;
  if (packets != nullptr && !packets->empty()) {
    for (const auto& p : *packets) {
      // All packets are written before a single flush; a failed write stops the rest and nothing
      // more is read.
      if (auto w = client.stream.write_all(p); !w) return client_fail(VuskError::connection(w.error()));
    }
    if (auto f = client.stream.flush(); !f) return client_fail(VuskError::connection(f.error()));
    sent = packets->size();
  }
  // Phase 2: the announced packets through one framer, each one's surplus
  // the start of the next; whatever follows the last one begins the
  // second status reply.
  std::string rest = std::move(first.remainder);
  if (plan->to_receive != 0) {
    const ReadFn read = stream_reader(client.stream);
    if (own != nullptr) {
      VUSK_ASSIGN_OR_RETURN(rest, receive_owned(read, std::move(rest), plan->to_receive, *own));
    } else {
      // Here the framer is checked, so each packet is validated as it completes and before `view`
      // sees it.
      ReplyFramer framer;
      if (auto fed = framer.feed(rest); !fed) return client_fail(from_framer(fed.error()));
      for (std::size_t got = 0; got < plan->to_receive; ++got) {
        if (got != 0) {
          if (auto fed = framer.next(); !fed) return client_fail(from_framer(fed.error()));
        }
        VUSK_TRY(read_rest(framer, read));
        (*view)(framer.packet());
      }
      rest = std::string(framer.surplus());
    }
  }
  // Only errors from the second status reply affect the result; its data is dropped and the count
  // sent is returned.
  VUSK_ASSIGN_OR_RETURN(DataReply second, read_response_with_remainder(
                                              stream_reader(client.stream), std::move(rest),
                                              repo_key_of(client)));
  drop_surplus(second.remainder, "response", "read_response");
  return sent;
}

}  // namespace

ClientResult<std::size_t> exchange_each(Client& client, std::string_view items,
                                        const std::vector<std::string>* packets,
                                        const ReceivedPacketFn& take) {
  return exchange_through(client, items, packets, &take, nullptr);
}

ClientResult<std::size_t> exchange_each_owned(Client& client, std::string_view items,
                                              const std::vector<std::string>* packets,
                                              const OwnedPacketFn& take) {
  return exchange_through(client, items, packets, nullptr, &take);
}

ClientResult<ExchangeResult> exchange(Client& client, std::string_view items,
                                      const std::vector<std::string>* packets) {
  ExchangeResult result;
  VUSK_ASSIGN_OR_RETURN(result.sent_count,
                        exchange_each(client, items, packets, [&](std::string_view packet) {
                          // Each received packet is copied into the result in the order it
                          // arrived.
                          result.received.emplace_back(packet);
                        }));
  return result;
}

ClientResult<StatelessClient> StatelessClient::connect_tcp(const std::string& host,
                                                           std::uint16_t port) {
  auto fd = tcp_connect(host, port);
  if (!fd) return client_fail(VuskError::connection(fd.error()));
  // The "tcp+host:port" label is later used as the repository name in the stateless request's
  // location.
  return StatelessClient(fmt::format("tcp+{}:{}", host, port), SyncStream::tcp(std::move(*fd)));
}

ClientResult<packet::Packet> StatelessClient::get(std::string_view urc) {
  VUSK_ASSIGN_OR_RETURN(const std::string request,
                        auth::build_stateless_request(kGetWord, urc, label_));
  if (auto w = stream_.write_all(request); !w) return client_fail(VuskError::connection(w.error()));
  // The reply is not checked against any repository key, and read_packet parses it in full instead
  // of taking it as trusted.
  VUSK_ASSIGN_OR_RETURN(auto reply, read_packet_response(stream_reader(stream_)));
  if (!reply) return client_fail(internal::connection_closed_error());
  drop_surplus(reply->surplus, "stateless", "stateless get");
  auto packet = packet::read_packet(std::move(reply->packet));
  if (!packet) return packet_fail(packet.error().message());
  return std::move(packet).value();
}

ClientResult<std::string> StatelessClient::send_and_read(std::string_view request) {
  if (auto w = stream_.write_all(request); !w) return client_fail(VuskError::connection(w.error()));
  // Unlike send_command, no repository key is given, so the repository's seal is not checked here.
  VUSK_ASSIGN_OR_RETURN(DataReply reply, read_response_with_remainder(stream_reader(stream_)));
  drop_surplus(reply.remainder, "response", "read_response");
  if (!reply.data) return client_fail(internal::connection_closed_error());
  return std::move(*reply.data);
}

ClientResult<Lines> StatelessClient::list(std::string_view urc) {
  VUSK_ASSIGN_OR_RETURN(const std::string request,
                        auth::build_stateless_request(kListWord, urc, label_));
  VUSK_ASSIGN_OR_RETURN(std::string data, send_and_read(request));
  return response_as_lines(std::move(data));
}

ClientResult<std::string> StatelessClient::headers(std::string_view urc) {
  VUSK_ASSIGN_OR_RETURN(const std::string request,
                        auth::build_stateless_request(kHeadersWord, urc, label_));
  VUSK_ASSIGN_OR_RETURN(std::string data, send_and_read(request));
  return response_as_string(std::move(data));
}

ClientResult<packet::Packet> fetch_packet_via(const ViaSpec& target, std::string_view coordinate) {
  // Via forms of the Other kind cannot carry a route fetch and are rejected before any connection
  // is made.
  if (std::holds_alternative<ViaSpec::Other>(target.value)) {
    return packet_fail(fmt::format("unsupported via for route fetch: {}", to_string(target)));
  }
  if (const auto* net = std::get_if<ViaSpec::Network>(&target.value);
      net && net->scheme == ViaScheme::Udp) {
    VUSK_ASSIGN_OR_RETURN(const std::string request,
                          auth::build_stateless_request(kGetWord, coordinate, to_string(target)));
    // UDP uses a single request and reply exchange; a timeout maps to IoKind::TimedOut and any
    // other failure to IoKind::Other.
    auto reply = udp_round_trip(net->host, net->port, request);
    if (!reply) {
      return client_fail(VuskError::connection(
          reply.error().timed_out ? IoKind::TimedOut : IoKind::Other, reply.error().text));
    }
    auto packet = packet::read_packet(std::move(reply).value());
    if (!packet) return packet_fail(packet.error().message());
    return std::move(packet).value();
  }
  // Any other network scheme connects as anyone and sends an ordinary GET.
  VUSK_ASSIGN_OR_RETURN(Client client, connect(target, Signer::anyone()));
  return get(client, coordinate);
}

Result<packet::Packet> fetch_route_record_via(const ViaSpec& target, std::string_view coordinate) {
  auto fetched = fetch_packet_via(target, coordinate);
  // A client error is converted to a plain Error that keeps its code and its full text.
  if (!fetched) return Unexpected(Error(fetched.error().error_code(), fetched.error().to_string()));
  return std::move(fetched).value();
}

}  // namespace vusk::client
