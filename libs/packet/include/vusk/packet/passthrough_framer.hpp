#pragma once
// PassthroughFramer: the framer of a relayed live stream. It leaves every
// piece exactly as it is, frames no packet, and has nothing to close with.
//
//   write_data  a copy of the piece; never fails
//   data_len    always 0
//   finish      no bytes and an empty hash text; never fails

#include "vusk/packet/packet_framer.hpp"

namespace vusk::packet {

class PassthroughFramer final : public PacketFramer {
 public:
  Result<std::string> write_data(std::string_view data) override { return std::string(data); }
  std::uint64_t data_len() const override { return 0; }
  Result<FrameEnd> finish() override { return FrameEnd{}; }
};

}  // namespace vusk::packet
