// The head of a stored packet without its data.

#include <algorithm>

#include "vusk/packet/headers.hpp"
#include "vusk/vuskd/repository/packet_body.hpp"

namespace vusk::vuskd::repository {
namespace {

// A Blob's own lines, its mark and Data-Length, fit in this many bytes;
// the blank line of a held Blob is looked for no further.
constexpr std::size_t kBlobLinesMost = 256;

}  // namespace

Result<std::string> packet_body_head(PacketBody body) {
  if (const auto split = packet::try_headers_data(body.head)) return std::string(split->headers);
  if (body.held && !body.file) {
    std::string start = body.head;
    start.append(body.held_bytes().substr(0, std::min(body.held_size, kBlobLinesMost)));
    if (const auto split = packet::try_headers_data(start)) return std::string(split->headers);
  }
  // No blank line where a stored packet keeps it: cut the whole packet as
  // a reader of it would.
  VUSK_ASSIGN_OR_RETURN(std::string whole, packet_body_bytes(std::move(body)));
  if (const auto split = packet::try_headers_data(whole)) return std::string(split->headers);
  return whole;
}

}  // namespace vusk::vuskd::repository
