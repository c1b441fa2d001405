/*
 * Copies each header field's name and value into a packet header pair, keeping their order.
 */
#include "vusk/segment/header_field.hpp"

namespace vusk::segment {

std::vector<packet::HeaderPair> header_pairs(std::span<const HeaderField> fields) {
  std::vector<packet::HeaderPair> pairs;
  pairs.reserve(fields.size());
  for (const HeaderField& field : fields) pairs.push_back({field.name, field.value});
  return pairs;
}

}  // namespace vusk::segment
