#include "vusk/client/reply.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::client {
namespace {

// Unicode white space at the end of a text (ASCII and the other code points
// the shared trimming knows).
std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  // trim_white_space trims both ends; keep the start as it was.
  const std::size_t end = static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size();
  return text.substr(0, end);
}

}  // namespace

std::optional<ErrorReply> classify_reply_data(std::string_view data) {
  if (data.size() < 6) return std::nullopt;
  const std::string_view word = data.substr(0, 6);
  if (word != wire::reply::kErrorPrefix && word != wire::reply::kFatalPrefix) return std::nullopt;
  if (!is_valid_utf8(data)) return std::nullopt;
  const std::string_view rest = trim_end(data.substr(6));
  ErrorReply reply;
  reply.fatal = word == wire::reply::kFatalPrefix;
  const auto blank = rest.find(' ');
  if (blank == std::string_view::npos) {
    reply.code = std::string(rest);
  } else {
    reply.code = std::string(rest.substr(0, blank));
    reply.message = std::string(rest.substr(blank + 1));
  }
  return reply;
}

std::string bad_mark_message(std::string_view first4) {
  std::string out = "expected packet mark, got: [";
  for (std::size_t i = 0; i < first4.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(first4[i])));
  }
  out += "]";
  return out;
}

// Growing within the capacity neither moves nor maps anything; it zeroes
// only what a reply larger than the last one needs.
ReplyFramer::ReplyFramer(std::string room) : buffer_(std::move(room)) {}

ReplyFramer ReplyFramer::unchecked(std::string room) {
  ReplyFramer framer(std::move(room));
  framer.validate_ = false;
  return framer;
}

Result<void> ReplyFramer::feed(std::string_view bytes) {
  if (!complete() && bytes.size() > kMaxReplyBytes - size_) {
    return fail(ErrorCode::TooLarge, "reply exceeds {} bytes", kMaxReplyBytes);
  }
  if (!bytes.empty()) std::memcpy(grow(bytes.size()).data(), bytes.data(), bytes.size());
  return commit(bytes.size());
}

std::span<std::uint8_t> ReplyFramer::room(std::size_t most) {
  // Small replies stay in small blocks; a large one doubles its reads. A
  // packet whose declared rest fits in room already there (a kept buffer)
  // is read into it in as few reads as the peer allows: that allocates
  // nothing.
  const bool fits = wanted_ > size_ && buffer_.size() - size_ >= wanted_ - size_;
  if (!fits) most = std::min(most, std::max(kReplyReadBlock, size_));
  if (!complete()) {
    // One byte past the bound is enough to tell a reply that is too large.
    most = std::min(most, kMaxReplyBytes + 1 - std::min(size_, kMaxReplyBytes));
    if (wanted_ > size_) most = std::min(most, std::max(wanted_ - size_, kReplyReadBlock));
  }
  return grow(most);
}

std::span<std::uint8_t> ReplyFramer::grow(std::size_t most) {
  if (buffer_.size() - size_ < most) {
    buffer_.resize(std::max(size_ + most, std::min(buffer_.size() * 2, kMaxReplyBytes + 1)));
  }
  return std::span(reinterpret_cast<std::uint8_t*>(buffer_.data()) + size_, most);
}

Result<void> ReplyFramer::commit(std::size_t n) {
  const bool had_mark = !before_mark();
  size_ += n;
  if (complete()) return {};
  if (size_ > kMaxReplyBytes) {
    return fail(ErrorCode::TooLarge, "reply exceeds {} bytes", kMaxReplyBytes);
  }
  if (before_mark()) return {};
  if (!had_mark && view().substr(0, 4) != kPacketMark) {
    return fail(ErrorCode::Invalid, bad_mark_message(view().substr(0, 4)));
  }
  if (wanted_ > size_) return {};
  return look();
}

Result<void> ReplyFramer::next() {
  const std::size_t surplus = size_ - packet_size_;
  if (surplus != 0) std::memmove(buffer_.data(), buffer_.data() + packet_size_, surplus);
  size_ = 0;
  packet_size_ = 0;
  wanted_ = 0;
  type_ = packet::PacketType::Null;
  return commit(surplus);
}

Result<void> ReplyFramer::look() {
  const std::string_view view = this->view();
  const auto head = packet::try_headers_data(view);
  if (!head) {
    if (size_ > kMaxReplyHead) {
      return fail(ErrorCode::TooLarge, "reply exceeds {} bytes", kMaxReplyHead);
    }
    return {};
  }
  // Where the packet ends, validated unless the caller validates it.
  Result<std::size_t> cut = [&]() -> Result<std::size_t> {
    if (!validate_) return packet::frame_packet_from_stream(view);
    VUSK_ASSIGN_OR_RETURN(const packet::StreamPacket taken, packet::take_packet_from_stream(view));
    return taken.packet.size();
  }();
  if (cut) {
    packet_size_ = *cut;
    type_ = packet::Packet::from_trusted_view(view.substr(0, *cut)).packet_type();
    return {};
  }
  // Whole head, short data: wait until the declared size has arrived
  // before looking again. Any other fault is final.
  const std::size_t head_size = head->headers.size() + 1;
  const auto last_line_start = head->headers.substr(0, head->headers.size() - 1).rfind('\n');
  const std::string_view last_line =
      head->headers.substr(last_line_start == std::string_view::npos ? 0 : last_line_start + 1);
  constexpr std::string_view kLength = "Data-Length: ";
  if (last_line.starts_with(kLength)) {
    std::uint64_t length = 0;
    bool digits = last_line.size() > kLength.size() + 1;
    for (char c : last_line.substr(kLength.size(), last_line.size() - kLength.size() - 1)) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      if (length > kMaxReplyBytes) {
        return fail(ErrorCode::TooLarge, "reply exceeds {} bytes", kMaxReplyBytes);
      }
      length = length * 10 + static_cast<unsigned>(c - '0');
    }
    if (digits && head_size + length > size_) {
      if (head_size + length > kMaxReplyBytes) {
        return fail(ErrorCode::TooLarge, "reply exceeds {} bytes", kMaxReplyBytes);
      }
      wanted_ = head_size + length;
      return {};
    }
  }
  return Unexpected(std::move(cut).error());
}

Result<ReplyData> reply_data(std::string_view packet_bytes) {
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet, packet::read_packet_view(packet_bytes));
  return checked_reply_data(packet);
}

Result<ReplyData> checked_reply_data(const packet::Packet& packet) {
  switch (packet.packet_type()) {
    case packet::PacketType::Null:
    case packet::PacketType::Seal: {
      ReplyData out;
      out.data = std::string(packet.data());
      out.error = classify_reply_data(out.data);
      return out;
    }
    default:
      return fail(ErrorCode::Invalid, "expected Seal or Null response, got {}",
                  packet::packet_type_name(packet.packet_type()));
  }
}

}  // namespace vusk::client
