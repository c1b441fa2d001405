#pragma once
// NullWriter: frames one whole reply as a Null packet in normal form.
//
//   🖧: 0.H3
//   <extra headers, one line each, in the order given>
//   Data-Length: <n>
//   <blank line>
//   <data>
//
// Data is buffered until finish, which returns the whole packet and empties
// the writer so that it can frame another one. At most 34 MiB of data
// (kMaxNullData) is taken; a piece that would pass it is refused and the
// buffer stays as it was.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/packet_framer.hpp"

namespace vusk::packet {

class NullWriter final : public PacketFramer {
 public:
  NullWriter() = default;
  explicit NullWriter(std::vector<std::pair<std::string, std::string>> headers)
      : headers_(std::move(headers)) {}

  // No bytes; fails with "Data size exceeds 34 MiB limit".
  Result<std::string> write_data(std::string_view data) override;
  // The data buffered since creation or the last finish.
  std::uint64_t data_len() const override { return data_.size(); }
  // The whole packet and "0.H3"; never fails.
  Result<FrameEnd> finish() override;

  // One complete Null packet without extra headers carrying `data`.
  static Result<std::string> new_frame(std::string_view data);

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string data_;
};

}  // namespace vusk::packet
