#include "vusk/packet/trailer_reader.hpp"

#include <algorithm>

#include "vusk/common/fail.hpp"
#include "vusk/common/huge_pages.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/trailer_convert.hpp"
#include "vusk/packet/validate.hpp"

namespace vusk::packet {
namespace {
// Up to this, the buffer grows by doubling: most packets are small.
constexpr std::size_t kSmall = std::size_t{1} << 20;
}  // namespace

Result<std::vector<Packet>> TrailerReader::push(std::string_view bytes) {
  if (bytes.size() > limit_ - buffer_.size()) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    finder_.reset();
    return fail("Segment exceeds {} byte size limit", limit_);
  }
  // A segment of tens of MiB is held here whole. Once more than a small
  // packet is buffered, the whole limit is reserved at once (advised for
  // huge pages): only the pages written become resident, and the segment
  // is not copied again and again as a doubling buffer would.
  if (bytes.size() > buffer_.capacity() - buffer_.size()) {
    const std::size_t wanted = buffer_.size() + bytes.size();
    const std::size_t doubled = std::min(std::max(wanted, 2 * buffer_.capacity()), limit_);
    reserve_with_huge_pages(buffer_, wanted <= kSmall ? doubled : limit_);
  }
  buffer_.append(bytes);

  std::vector<Packet> packets;
  std::size_t taken = 0;  // bytes at the front already converted
  Result<void> outcome;
  for (;;) {
    const std::string_view rest = std::string_view(buffer_).substr(taken);
    const std::optional<std::size_t> end = finder_.find(rest);
    if (!end) break;
    auto converted = trailer_to_packet(rest.substr(0, *end), std::move(spare_));
    spare_ = std::string();
    if (!converted) {
      outcome = Unexpected(std::move(converted).error());
      break;
    }
    // The conversion checked every hash (and a Plex whole); a Seal's
    // signature and header rules are checked here, as for any packet read
    // from outside, without hashing its data again.
    if (converted->packet_type() == PacketType::Seal) {
      outcome = validate_built_seal(converted->bytes()).with_code(ErrorCode::Invalid);
      if (!outcome) break;
    }
    packets.push_back(std::move(*converted));
    taken += *end;
    finder_.reset();
  }
  buffer_.erase(0, taken);
  if (!outcome) return Unexpected(std::move(outcome).error());
  return packets;
}

}  // namespace vusk::packet
