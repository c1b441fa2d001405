#include "vusk/packet/trailer_reader.hpp"

#include <algorithm>
#include <utility>

#include "vusk/common/fail.hpp"
#include "vusk/common/huge_pages.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/trailer_convert.hpp"
#include "vusk/packet/validate.hpp"

namespace vusk::packet {
namespace {
// Up to this, the buffer grows by doubling: most packets are small. From
// this size on, a Seal becomes its packet in the buffer itself.
constexpr std::size_t kSmall = std::size_t{1} << 20;
}  // namespace

void TrailerReader::make_room(std::size_t wanted) {
  const std::size_t total = kRoom + wanted;
  if (total > buffer_.capacity()) {
    if (spare_.capacity() >= total) {
      // A packet's storage handed back holds the next segment: the same
      // memory from segment to segment, not a second large buffer.
      spare_.assign(buffer_);
      std::swap(buffer_, spare_);
    } else {
      // A segment of tens of MiB is held here whole. Once more than a
      // small packet is buffered, the whole limit is reserved at once
      // (advised for huge pages): only the pages written become resident,
      // and the segment is not copied again and again as a doubling buffer
      // would.
      const std::size_t most = kRoom + limit_;
      const std::size_t doubled = std::min(std::max(total, 2 * buffer_.capacity()), most);
      reserve_with_huge_pages(buffer_, wanted <= kSmall ? doubled : most);
    }
  }
  if (buffer_.empty()) buffer_.assign(kRoom, '\0');
}

std::optional<Packet> TrailerReader::convert_in_place(std::size_t at, std::size_t size) {
  // What follows the segment goes to the buffer that takes over.
  std::string next = std::move(spare_);
  next.assign(kRoom, '\0');
  next.append(std::string_view(buffer_).substr(at + size));
  std::optional<Packet> packet = seal_trailer_in_place(buffer_, at, size);
  if (packet) {
    buffer_ = std::move(next);
  } else {
    spare_ = std::move(next);
  }
  return packet;
}

Result<Packet> TrailerReader::convert_next(std::size_t& taken, std::size_t size) {
  const std::size_t at = kRoom + taken;
  std::optional<Packet> packet;
  if (size >= kSmall) packet = convert_in_place(at, size);
  const bool in_place = packet.has_value();
  if (in_place) {
    taken = 0;  // the buffer now starts with what followed the segment
  } else {
    VUSK_ASSIGN_OR_RETURN(packet, trailer_to_packet(std::string_view(buffer_).substr(at, size),
                                                    std::exchange(spare_, std::string())));
  }
  // The conversion checked every hash (and a Plex whole); a Seal's
  // signature and header rules are checked here, as for any packet read
  // from outside, without hashing its data again.
  if (packet->packet_type() == PacketType::Seal) {
    VUSK_TRY(validate_built_seal(packet->bytes()).with_code(ErrorCode::Invalid));
  }
  if (!in_place) taken += size;
  return std::move(*packet);
}

Result<std::vector<Packet>> TrailerReader::push(std::string_view bytes) {
  if (bytes.size() > limit_ - buffered()) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    finder_.reset();
    return fail("Segment exceeds {} byte size limit", limit_);
  }
  make_room(buffered() + bytes.size());
  buffer_.append(bytes);

  std::vector<Packet> packets;
  std::size_t taken = 0;  // bytes at the front already converted
  Result<void> outcome;
  for (;;) {
    const std::optional<std::size_t> end =
        finder_.find(std::string_view(buffer_).substr(kRoom + taken));
    if (!end) break;
    finder_.reset();
    Result<Packet> converted = convert_next(taken, *end);
    if (!converted) {
      outcome = Unexpected(std::move(converted).error());
      break;
    }
    packets.push_back(std::move(*converted));
  }
  buffer_.erase(kRoom, taken);
  if (!outcome) return Unexpected(std::move(outcome).error());
  return packets;
}

}  // namespace vusk::packet
