/*
 * Frames and checks reply packets read from a stream. packet_end decides from a growing buffer
 * whether a whole packet has arrived. It uses a last Data-Length header to wait for data before it
 * asks the packet reader. accept_packet reads a packet and applies check_packet_error, then
 * check_reply_seal when a repository key is given. check_null_error turns data that begins with
 * the error or fatal prefix into a response or fatal error; reply_data returns data only once that
 * check passes.
 */
#include "vusk/client/reply_reader.hpp"

#include <fmt/format.h>

#include "vusk/common/decimal.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/segment/exchange_recv.hpp"

namespace vusk::client::internal {
namespace {

constexpr std::string_view kLengthPrefix = "Data-Length: ";

// Trims ASCII white space from the end only.
std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    const char c = text.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') break;
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// Shows each byte as two hex digits: bytes 0x0a and 0xff give "[0a, ff]".
std::string mark_error_text(std::string_view first_four) {
  std::string shown = "[";
  for (std::size_t i = 0; i < first_four.size(); ++i) {
    if (i > 0) shown += ", ";
    shown += fmt::format("{:02x}", static_cast<unsigned char>(first_four[i]));
  }
  shown += "]";
  return "expected packet mark, got: " + shown;
}

// Returns an empty optional while more bytes are needed, the packet's end offset once it is
// complete, and a failure when it is malformed or its head is too large.
ClientResult<std::optional<std::size_t>> packet_end(std::string_view buffer) {
  const auto pair = buffer.find("\n\n");
  if (pair == std::string_view::npos) {
    if (buffer.size() > segment::kMaxHeaderPart) {
      return packet_fail(fmt::format("reply head exceeds {} bytes", segment::kMaxHeaderPart));
    }
    return std::optional<std::size_t>();
  }
  const std::string_view before = buffer.substr(0, pair);
  const std::size_t line_start = before.rfind('\n');
  const std::string_view line =
      line_start == std::string_view::npos ? before : before.substr(line_start + 1);
  // Only the header line just before the blank line counts as a length. A head ending
  // "Data-Length: 10" with 4 data bytes so far waits, because 10 > 4.
  if (line.starts_with(kLengthPrefix) && is_decimal_text(line.substr(kLengthPrefix.size()))) {
    auto length = parse_decimal<std::uint64_t>(line.substr(kLengthPrefix.size()));
    if (!length || *length > packet::kMaxNullData) {
      return packet_fail(fmt::format("reply Data-Length {} exceeds {} bytes",
                                     line.substr(kLengthPrefix.size()), packet::kMaxNullData));
    }
    // pair + 2 is where the data begins, past the blank line.
    if (*length > buffer.size() - (pair + 2)) return std::optional<std::size_t>();
  }
  // Complete, or malformed: the reader says which, and why.
  auto taken = packet::take_packet_from_stream(buffer);
  if (!taken) return packet_fail(taken.error().message());
  // The end offset is the count of bytes consumed: the buffer size minus what the reader left
  // over.
  return std::optional<std::size_t>(buffer.size() - taken->rest.size());
}

ClientResult<void> check_null_error(std::string_view data) {
  // Data that is not valid UTF-8 fails even when it has no error prefix.
  if (!is_valid_utf8(data)) {
    return packet_fail(fmt::format("invalid UTF-8 in error response: {}", utf8_error(data)));
  }
  const bool is_error = data.starts_with(wire::reply::kErrorPrefix);
  // Data under 6 bytes or without either prefix is an ordinary reply; otherwise its trimmed
  // remainder is split into code and message.
  if (data.size() < 6 || (!is_error && !data.starts_with(wire::reply::kFatalPrefix))) return {};
  ErrorParts parts = split_error_parts(trim_end(data.substr(6)));
  if (is_error) return client_fail(VuskError::response(std::move(parts.code), std::move(parts.message)));
  return client_fail(VuskError::fatal(std::move(parts.code), std::move(parts.message)));
}

ClientResult<void> check_reply_seal(const packet::Packet& reply, std::string_view repo_key) {
  // The seal is checked only for Seal replies, and a key that is empty or "0" turns the check off.
  if (reply.packet_type() != packet::PacketType::Seal || repo_key.empty() || repo_key == "0") {
    return {};
  }
  const auto seal_by = reply.header("Seal-By");
  if (seal_by && *seal_by == repo_key) return {};
  return packet_fail(fmt::format("reply sealed by {} instead of the repository key {}",
                                 seal_by.value_or(""), repo_key));
}

ClientResult<void> check_packet_error(const packet::Packet& reply) {
  if (reply.packet_type() != packet::PacketType::Null) return {};
  const auto split = packet::try_headers_data(reply.bytes());
  return check_null_error(split ? split->data : std::string_view());
}

ClientResult<std::string_view> reply_data(const packet::Packet& reply) {
  switch (reply.packet_type()) {
    case packet::PacketType::Null: {
      const auto split = packet::try_headers_data(reply.bytes());
      const std::string_view data = split ? split->data : std::string_view();
      VUSK_TRY(check_null_error(data));
      return data;
    }
    case packet::PacketType::Seal: {
      const auto split = packet::try_headers_data(reply.bytes());
      VUSK_TRY(check_null_error(split ? split->data : std::string_view()));
      // The error check reads the data split from the raw bytes, while the value returned is
      // reply.data().
      return reply.data();
    }
    default:
      return packet_fail(fmt::format("expected Seal or Null response, got {}",
                                     packet::packet_type_name(reply.packet_type())));
  }
}

ClientResult<packet::Packet> accept_packet(std::string bytes,
                                           std::optional<std::string_view> repo_key) {
  // A read failure passes on the reader's message; an error reply fails before the seal is
  // checked.
  auto read = packet::read_packet(std::move(bytes));
  if (!read) return packet_fail(read.error().message());
  VUSK_TRY(check_packet_error(*read));
  if (repo_key) VUSK_TRY(check_reply_seal(*read, *repo_key));
  return std::move(*read);
}

}  // namespace vusk::client::internal
