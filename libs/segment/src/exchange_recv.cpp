#include "vusk/segment/exchange_recv.hpp"

#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::segment {
namespace {

using packet::kLengthPrefix;

constexpr std::string_view kPair = "\n\n";

Error too_large_header() {
  return fail(ErrorCode::TooLarge, "TOO_LARGE packet header part exceeds {} bytes", kMaxHeaderPart)
      .error();
}

// The value text of the line that ends at the LF pair at `pair`.
std::string_view last_line(std::string_view bytes, std::size_t pair) {
  const std::string_view before = bytes.substr(0, pair);
  const std::size_t line_start = before.rfind('\n');
  return line_start == std::string_view::npos ? before : before.substr(line_start + 1);
}

}  // namespace

Result<void> ExchangeRecv::handle_input(std::string_view bytes) {
  if (bytes.size() > kMaxExchangeBuffer - buffered()) {
    return fail(ErrorCode::TooLarge, "TOO_LARGE exchange buffer would exceed {} bytes",
                kMaxExchangeBuffer);
  }
  // Handed-out bytes go when they outweigh the rest (so each byte moves at
  // most once on average) or when keeping them would pass the limit.
  if (start_ > 0 && (start_ >= buffered() || buffer_.size() + bytes.size() > kMaxExchangeBuffer)) {
    bytes_moved_ += buffered();
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_ += bytes;
  return {};
}

std::optional<ExchangeRecv::Front> ExchangeRecv::find_front() {
  if (front_) return front_;
  const std::string_view bytes = live();
  // A pair may straddle what was searched before and what came since.
  const std::size_t from = scanned_ > 0 ? scanned_ - 1 : 0;
  const std::size_t pair = bytes.find(kPair, from);
  bytes_scanned_ += (pair == std::string_view::npos ? bytes.size() : pair + kPair.size()) - from;
  if (pair == std::string_view::npos) {
    scanned_ = bytes.size();
    return std::nullopt;
  }
  Front front;
  front.data_start = pair + kPair.size();
  const std::string_view line = last_line(bytes, pair);
  if (line.starts_with(kLengthPrefix) && is_decimal_text(line.substr(kLengthPrefix.size()))) {
    front.length_line = true;
    if (auto length = parse_decimal<std::uint64_t>(line.substr(kLengthPrefix.size()))) {
      front.length = *length;
    }
  }
  front_ = front;
  return front_;
}

Result<std::optional<std::string>> ExchangeRecv::poll_received() {
  const std::string_view bytes = live();
  if (bytes.empty()) return std::optional<std::string>();
  const std::string_view mark = packet::kMark;
  std::optional<Front> front;
  // The header part is searched for only behind a mark: the reader refuses
  // anything else at once.
  if (bytes.starts_with(mark)) front = find_front();
  const bool whole = front && front->length && bytes.size() - front->data_start >= *front->length;
  if (whole) {
    auto taken = packet::take_packet_from_stream(bytes);
    if (!taken) return Unexpected(std::move(taken).error());
    std::string out(taken->packet.bytes());
    drop_front(out.size());
    ++received_;
    return std::optional<std::string>(std::move(out));
  }
  if (auto fault = front_fault(front)) return Unexpected(std::move(*fault));
  return std::optional<std::string>();
}

// Only called while the front packet is not whole.
std::optional<Error> ExchangeRecv::front_fault(const std::optional<Front>& front) const {
  const std::string_view buffer = live();
  const std::string_view mark = packet::kMark;
  auto reader_error = [&]() { return packet::take_packet_from_stream(buffer).error(); };

  if (buffer.size() < mark.size()) {
    if (mark.starts_with(buffer)) return std::nullopt;
    return reader_error();
  }
  if (!buffer.starts_with(mark)) return reader_error();
  if (!front) {
    if (buffer.size() <= kMaxHeaderPart) return std::nullopt;
    return too_large_header();
  }
  // The header part is complete: only a readable length line may still
  // be waiting for its data.
  if (!front->length_line) return reader_error();
  if (!front->length || *front->length > packet::kMaxNullData) {
    const std::string_view line = last_line(buffer, front->data_start - kPair.size());
    return fail(ErrorCode::TooLarge, "TOO_LARGE packet Data-Length {} exceeds {} bytes",
                line.substr(kLengthPrefix.size()), packet::kMaxNullData)
        .error();
  }
  if (front->data_start > kMaxHeaderPart) return too_large_header();
  return std::nullopt;
}

void ExchangeRecv::drop_front(std::size_t size) {
  start_ += size;
  scanned_ = 0;
  front_.reset();
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

}  // namespace vusk::segment
