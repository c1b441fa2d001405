#pragma once
// PacketFramer: frames data that arrives piece by piece into the bytes of
// one packet on the wire. Each piece gives the bytes to send now; the end
// gives the closing bytes and the hash text of the framed packet.
//
// Implemented by TrailerWriter (trailer_writer.hpp) and by the repository's
// own framers. A framer has one owner at a time, holds no shared state and
// may move between threads; it is held as std::unique_ptr<PacketFramer>.

#include <cstdint>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::packet {

// What ending a framed packet gives.
struct FrameEnd {
  std::string bytes;  // still to send, after everything write_data returned
  std::string hash;   // the framed packet's hash text (may be empty for a pass-through)
};

class PacketFramer {
 public:
  virtual ~PacketFramer() = default;

  // Frames one piece of data; returns the bytes to send now (possibly none).
  virtual Result<std::string> write_data(std::string_view data) = 0;
  // The number of data bytes accepted so far.
  virtual std::uint64_t data_len() const = 0;
  // Ends the packet.
  virtual Result<FrameEnd> finish() = 0;
};

}  // namespace vusk::packet
