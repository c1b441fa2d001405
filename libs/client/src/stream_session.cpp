/*
 * Runs the two long-lived stream commands over a client connection. stream_pub builds a segment
 * publisher, sends the publish request and waits for one acknowledgement. It then hands the
 * connection to a StreamPubSession, whose write and close push publisher output to the socket.
 * stream_sub sends the subscribe request and hands the connection to a StreamSubReader, which
 * parses incoming bytes into packets and serves their data through read. Both consume the Client;
 * non-QUIB streams use a pump created on first use.
 */
#include "vusk/client/stream_session.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vusk/client/calls.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/urc.hpp"

namespace vusk::client {
namespace {

// The opening line of a trailer-form Blob.
constexpr std::string_view kBlobOpenLine = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B\n";
constexpr std::string_view kFatalPrefix = wire::reply::kFatalPrefix;

// The flush runs only if the write succeeded; either failure becomes a connection error.
ClientResult<void> write_flushed(SyncStream& stream, std::string_view bytes) {
  auto written = stream.write_all(bytes);
  if (written) written = stream.flush();
  if (!written) return client_fail(VuskError::connection(written.error()));
  return {};
}

// Says HELLO when no greeting is cached, then sends the request.
ClientResult<void> send_request(Client& client, std::string_view word, std::string_view data) {
  if (!client.greeting) VUSK_TRY(client.hello());
  VUSK_ASSIGN_OR_RETURN(const std::string request, client.build_request_bytes(word, data));
  return write_flushed(client.stream, request);
}

}  // namespace

// Strips the fatal prefix, clamped so a line shorter than the prefix becomes empty, and any
// trailing newlines, then splits the rest into code and message.
VuskError fatal_line_error(std::string_view line) {
  line.remove_prefix(std::min(line.size(), kFatalPrefix.size()));
  while (line.ends_with('\n')) line.remove_suffix(1);
  internal::ErrorParts parts = internal::split_error_parts(line);
  return VuskError::fatal(std::move(parts.code), std::move(parts.message));
}

// Rejects hash URCs and coordinates without a location before creating the publisher. Because
// stream_pub calls this first, these mistakes fail without any network traffic.
ClientResult<segment::StreamPublisher> stream_publisher_for(std::string_view coordinate,
                                                            const StreamPubOptions& options,
                                                            packet::Clock& clock) {
  auto urc = packet::URC::parse(std::string(coordinate));
  if (!urc) return packet_fail(fmt::format("invalid URC: {}", urc.error().message()));
  if (urc->method() == packet::UrcMethod::Hash) {
    return packet_fail("target-prefix must be a coordinate (not hash)");
  }
  packet::UrcParts parts = urc->parts();
  if (parts.location.empty()) {
    return packet_fail("coordinate must include a location segment (e.g. //group/app/location)");
  }
  std::vector<segment::HeaderField> headers;
  for (const auto& [name, value] : options.headers) headers.push_back({name, value});
  auto publisher = segment::StreamPublisher::create(
      options.signing_key, std::move(parts.group), std::move(parts.app), std::move(parts.location),
      std::move(headers), options.max_segment_size, options.flush_sequence, clock);
  if (!publisher) return packet_fail(publisher.error().message());
  return std::move(publisher).value();
}

// The publisher is built before the request goes out. send_request guarantees a greeting, so
// dereferencing it is valid, and its repo key checks the acknowledgement. A reply without data
// means the server closed the connection.
ClientResult<StreamPubSession> stream_pub(Client&& client_in, std::string_view coordinate,
                                          const StreamPubOptions& options,
                                          std::unique_ptr<packet::Clock> clock) {
  Client client = std::move(client_in);
  if (!clock) clock = std::make_unique<packet::SystemClock>();
  VUSK_ASSIGN_OR_RETURN(segment::StreamPublisher publisher,
                        stream_publisher_for(coordinate, options, *clock));
  VUSK_TRY(send_request(client, kStreamPubWord, coordinate));
  const std::string repo_key = client.greeting->repo_verifying_key;
  VUSK_ASSIGN_OR_RETURN(DataReply ack,
                        read_response_with_remainder(stream_reader(client.stream), {}, repo_key));
  if (!ack.data) return client_fail(internal::connection_closed_error());
  return StreamPubSession(std::move(clock), std::move(publisher), std::move(client.stream));
}

// Bytes are written before any callback runs, so on_segment only sees segments already handed to
// the connection. Finished segments are parsed back into packets only when a callback is given.
ClientResult<void> StreamPubSession::send(segment::PublisherOutput output,
                                          const OnSegment& on_segment) {
  Output& o = *output_;
  // QUIB sends from the caller's thread only (its flush drives the datagrams).
  IoResult<void> written;
  if (o.stream.is_quib()) {
    written = o.stream.write_all(output.bytes);
  } else {
    if (!o.pump) o.pump.emplace(o.stream, kPublisherQueueLimit);
    // A finished segment is what subscribers wait for: it goes out at once.
    written = o.pump->push(std::move(output.bytes), !output.segments.empty());
  }
  if (!written) return client_fail(VuskError::connection(written.error()));
  if (!on_segment) return {};
  for (auto& segment : output.segments) {
    auto packet = packet::read_packet(std::move(segment.packet));
    if (!packet) return packet_fail(packet.error().message());
    on_segment(*packet);
  }
  return {};
}

ClientResult<void> StreamPubSession::write(std::string_view data, const OnSegment& on_segment) {
  // The publisher's output form follows whether the caller asked for segment callbacks.
  publisher_.set_normal_form(static_cast<bool>(on_segment));
  auto output = publisher_.write(data);
  if (!output) return packet_fail(output.error().message());
  return send(std::move(output).value(), on_segment);
}

// Consumes the session: the final output is sent, then the pump is finished and the stream
// flushed. Moving output_ into a local makes the connection close when this call returns, on error
// paths too.
ClientResult<void> StreamPubSession::close(const OnSegment& on_segment) && {
  publisher_.set_normal_form(static_cast<bool>(on_segment));
  auto output = publisher_.close();
  if (!output) return packet_fail(output.error().message());
  VUSK_TRY(send(std::move(output).value(), on_segment));
  std::unique_ptr<Output> closing = std::move(output_);  // dropped here: the connection ends
  if (closing->pump) {
    if (auto w = closing->pump->finish(); !w) return client_fail(VuskError::connection(w.error()));
  }
  if (auto f = closing->stream.flush(); !f) return client_fail(VuskError::connection(f.error()));
  return {};
}

// No reply is read here; StreamSubReader::start checks the first line lazily on the first read.
ClientResult<StreamSubReader> stream_sub(Client&& client_in, std::string_view coordinate) {
  Client client = std::move(client_in);
  VUSK_TRY(send_request(client, kStreamSubWord, coordinate));
  return StreamSubReader(std::move(client.stream));
}

// Reads the first line to catch a fatal reply before segment parsing begins, and an empty line
// means EOF. After the blob opening line the next line is read and checked too, since a fatal line
// may follow it. Consumed lines stay in pending_ so the segment parser still sees them.
ClientResult<void> StreamSubReader::start() {
  started_ = true;
  VUSK_TRY(connection_->input.check_stream_for_error());
  VUSK_ASSIGN_OR_RETURN(std::string first, connection_->input.read_line());
  if (first.empty()) {
    return client_fail(VuskError::connection(IoKind::UnexpectedEof, "connection closed"));
  }
  if (first.starts_with(kFatalPrefix)) return client_fail(fatal_line_error(first));
  if (first == kBlobOpenLine) {
    VUSK_ASSIGN_OR_RETURN(std::string second, connection_->input.read_line());
    if (second.starts_with(kFatalPrefix)) return client_fail(fatal_line_error(second));
    pending_ = std::move(first);
    pending_ += second;
    return {};
  }
  pending_ = std::move(first);
  return {};
}

// Returns 0 only at end of stream or for an empty buffer. Queued packet data is copied out first,
// possibly across calls: with a 4-byte buffer and 10 data bytes, calls return 4, 4, then 2, and
// the packet is recycled. Next comes pending_, then newly received input.
ClientResult<std::size_t> StreamSubReader::read(std::span<std::uint8_t> out,
                                                const OnPacket& on_packet) {
  if (!started_) VUSK_TRY(start());
  if (out.empty()) return std::size_t{0};
  for (;;) {
    if (!output_.empty()) {
      const std::string_view data = output_.front().data();
      const std::size_t n = std::min(out.size(), data.size() - output_pos_);
      std::memcpy(out.data(), data.data() + output_pos_, n);
      output_pos_ += n;
      if (output_pos_ == data.size()) {
        segments_.recycle(std::move(output_.front()).into_bytes());
        output_.pop_front();
        output_pos_ = 0;
      }
      if (n > 0) return n;
      continue;  // a segment without data
    }
    if (!pending_.empty()) {
      std::string taken = std::move(pending_);
      // A moved-from string has an unspecified state, so clearing it keeps the emptiness test
      // reliable.
      pending_.clear();
      VUSK_TRY(push_raw(taken, on_packet));
      continue;
    }
    if (ended_) return std::size_t{0};
    VUSK_ASSIGN_OR_RETURN(const bool more, receive(on_packet));
    if (!more) {
      ended_ = true;
      return std::size_t{0};
    }
  }
}

// Returns false at end of input. QUIB reads into one reused buffer of kSubscriberReadSize. Other
// streams take blocks from a pump, and each block goes back to the pump even when parsing it
// failed.
ClientResult<bool> StreamSubReader::receive(const OnPacket& on_packet) {
  Connection& c = *connection_;
  if (c.input.stream().is_quib()) {
    // Large reads: a segment of tens of MiB arrives in few calls.
    if (block_.empty()) block_.resize(kSubscriberReadSize);
    auto n = c.input.read(block_);
    if (!n) return client_fail(VuskError::connection(n.error()));
    if (*n == 0) return false;
    VUSK_TRY(push_raw(std::string_view(reinterpret_cast<const char*>(block_.data()), *n), on_packet));
    return true;
  }
  if (!c.pump) c.pump.emplace(c.input, kSubscriberReadSize, kSubscriberQueueLimit);
  ReadPump::Item item = c.pump->next();
  if (std::holds_alternative<ReadPump::End>(item)) return false;
  if (auto* error = std::get_if<IoError>(&item)) return client_fail(VuskError::connection(*error));
  auto& block = std::get<std::vector<std::uint8_t>>(item);
  auto pushed = push_raw(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()),
                         on_packet);
  c.pump->recycle(std::move(block));
  if (!pushed) return Unexpected(std::move(pushed).error());
  return true;
}

// Each parsed packet goes to on_packet before it is queued. A callback error stops at that packet,
// leaving the rest of the batch unqueued.
ClientResult<void> StreamSubReader::push_raw(std::string_view bytes, const OnPacket& on_packet) {
  auto packets = segments_.push(bytes);
  if (!packets) return packet_fail(packets.error().message());
  for (auto& packet : *packets) {
    if (on_packet) VUSK_TRY(on_packet(packet));
    output_.push_back(std::move(packet));
  }
  return {};
}

}  // namespace vusk::client
