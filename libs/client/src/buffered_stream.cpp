/*
 * Wraps a SyncStream with a read-ahead buffer: buffer_ holds the bytes fetched and pos_ marks how
 * many of them have been handed out, so buffered() is the unread tail. fill() appends one read's
 * worth, and consume() advances pos_ and compacts. read_line and read serve callers from that tail
 * before touching the stream. check_stream_for_error peeks at the first bytes to tell a plain
 * stream from a packet that carries an error reply.
 */
#include "vusk/client/buffered_stream.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vusk/packet/packet_type.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::client {

IoResult<std::size_t> BufferedStream::fill() {
  // The buffer is reset only when it is fully consumed, so unread bytes are never lost by a fill.
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  std::uint8_t block[kStreamReadBuffer];
  // A return of 0 means end of stream and is passed on to the caller unchanged, with nothing
  // appended.
  auto n = stream_.read(block);
  if (!n) return n;
  buffer_.append(reinterpret_cast<const char*>(block), *n);
  return n;
}

void BufferedStream::consume(std::size_t n) {
  pos_ += n;
  // Drop consumed bytes once they outweigh the rest, so the work stays
  // linear in the bytes read.
  if (pos_ == buffer_.size() || pos_ > buffer_.size() - pos_) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
}

ClientResult<std::string> BufferedStream::read_line() {
  std::size_t searched = 0;
  for (;;) {
    const std::string_view have = buffered();
    // Scanning resumes where the previous pass stopped, so each byte is searched for '\n' only
    // once.
    const auto lf = have.find('\n', searched);
    if (lf != std::string_view::npos) {
      // The limit counts the newline, so a line of exactly line_limit_ bytes including '\n' is
      // accepted.
      if (lf + 1 > line_limit_) break;
      std::string line(have.substr(0, lf + 1));
      consume(lf + 1);
      return line;
    }
    if (have.size() > line_limit_) break;
    searched = have.size();
    auto n = fill();
    if (!n) return client_fail(VuskError::connection(n.error()));
    if (*n == 0) {
      // At end of stream the unterminated tail, possibly empty, is returned as the last line with
      // no newline.
      std::string rest(buffered());
      consume(rest.size());
      return rest;
    }
  }
  return packet_fail(fmt::format("line exceeds {} bytes", line_limit_));
}

IoResult<std::size_t> BufferedStream::read(std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  if (buffered().empty()) {
    // A large read into an empty buffer goes straight to the stream, skipping the copy through
    // buffer_.
    if (out.size() >= kStreamReadBuffer) return stream_.read(out);
    auto n = fill();
    if (!n || *n == 0) return n;
  }
  const std::string_view have = buffered();
  const std::size_t n = std::min(have.size(), out.size());
  std::memcpy(out.data(), have.data(), n);
  consume(n);
  return n;
}

ClientResult<void> BufferedStream::check_stream_for_error() {
  if (buffered().empty()) {
    auto n = fill();
    if (!n) return client_fail(VuskError::connection(n.error()));
    if (*n == 0) return client_fail(VuskError::connection(IoKind::UnexpectedEof, "connection closed"));
  }
  // Bytes that do not begin with the packet mark are left buffered for the caller to read as
  // stream data.
  if (buffered().size() < kPacketMark.size() || !buffered().starts_with(kPacketMark)) return {};
  ReplyFramer framer;
  std::string first(buffered());
  // Everything buffered is moved into the framer, including any bytes past the error packet.
  consume(first.size());
  if (auto fed = framer.feed(first); !fed) return packet_fail(fed.error().message());
  while (!framer.complete()) {
    auto n = fill();
    if (!n) return client_fail(VuskError::connection(n.error()));
    if (*n == 0) {
      return client_fail(VuskError::connection(IoKind::UnexpectedEof,
                                               "connection closed while reading error response"));
    }
    std::string more(buffered());
    consume(more.size());
    if (auto fed = framer.feed(more); !fed) return packet_fail(fed.error().message());
  }
  auto packet = packet::read_packet_view(framer.packet());
  if (!packet) return packet_fail(packet.error().message());
  if (packet->packet_type() != packet::PacketType::Null) {
    return packet_fail(fmt::format("expected stream, got {} packet",
                                   packet::packet_type_name(packet->packet_type())));
  }
  if (auto error = classify_reply_data(packet->data())) {
    return error->fatal ? client_fail(VuskError::fatal(error->code, error->message))
                        : client_fail(VuskError::response(error->code, error->message));
  }
  // A null packet whose data classifies as no error still ends the stream read as a failure.
  return packet_fail("unexpected null packet in stream response");
}

}  // namespace vusk::client
