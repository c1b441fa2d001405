/*
 * Collects the bytes of an exchange stream and hands out whole packets from its front.
 * handle_input only appends, bounded by kMaxExchangeBuffer. poll_received takes one packet when
 * the reader accepts the front; otherwise it asks front_fault whether the front can still become a
 * packet or must be reported.
 */
#include "vusk/segment/exchange_recv.hpp"

#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::segment {
namespace {

constexpr std::string_view kLengthPrefix = "Data-Length: ";

}  // namespace

Result<void> ExchangeRecv::handle_input(std::string_view bytes) {
  // Written as a subtraction so the sum cannot overflow; on failure nothing is appended.
  if (bytes.size() > kMaxExchangeBuffer - buffer_.size()) {
    return fail("TOO_LARGE exchange buffer would exceed {} bytes", kMaxExchangeBuffer);
  }
  buffer_ += bytes;
  return {};
}

Result<std::optional<std::string>> ExchangeRecv::poll_received() {
  if (buffer_.empty()) return std::optional<std::string>();
  auto taken = packet::take_packet_from_stream(buffer_);
  if (!taken) {
    // The reader does not tell a packet still arriving from one that never
    // will; the buffer does.
    if (auto fault = front_fault()) return Unexpected(std::move(*fault));
    return std::optional<std::string>();
  }
  std::string packet(taken->packet.bytes());
  // The packet is copied out before its bytes are erased from the front of the buffer.
  buffer_.erase(0, packet.size());
  ++received_;
  return std::optional<std::string>(std::move(packet));
}

// Returns nothing while the front could still grow into a packet, and otherwise the error to
// report.
std::optional<Error> ExchangeRecv::front_fault() const {
  const std::string_view buffer = buffer_;
  const std::string_view mark = packet::kMark;
  auto reader_error = [&]() { return packet::take_packet_from_stream(buffer).error(); };

  if (buffer.size() < mark.size()) {
    // A buffer that matches the start of the mark may still become a packet.
    if (mark.starts_with(buffer)) return std::nullopt;
    return reader_error();
  }
  if (!buffer.starts_with(mark)) return reader_error();
  const std::size_t pair = buffer.find("\n\n");
  if (pair == std::string_view::npos) {
    if (buffer.size() <= kMaxHeaderPart) return std::nullopt;
    return Error(fmt::format("TOO_LARGE packet header part exceeds {} bytes", kMaxHeaderPart));
  }
  // The header part is complete: only a readable length line may still
  // be waiting for its data.
  const std::string_view before = buffer.substr(0, pair);
  const std::size_t line_start = before.rfind('\n');
  const std::string_view line =
      line_start == std::string_view::npos ? before : before.substr(line_start + 1);
  if (!line.starts_with(kLengthPrefix)) return reader_error();
  const std::string_view value = line.substr(kLengthPrefix.size());
  if (!is_decimal_text(value)) return reader_error();
  const auto length = parse_decimal<std::uint64_t>(value);
  const std::size_t header_part = pair + 2;
  const std::size_t arrived = buffer.size() - header_part;
  // Whole: the reader refused it for what it is.
  if (length && arrived >= *length) return reader_error();
  // The text is decimal, so a failed parse means a value too large for 64 bits.
  if (!length || *length > packet::kMaxNullData) {
    return Error(fmt::format("TOO_LARGE packet Data-Length {} exceeds {} bytes", value,
                             packet::kMaxNullData));
  }
  if (header_part > kMaxHeaderPart) {
    return Error(fmt::format("TOO_LARGE packet header part exceeds {} bytes", kMaxHeaderPart));
  }
  return std::nullopt;
}

}  // namespace vusk::segment
