#pragma once
// PacketBody: one stored packet as a reply sends it. A short head (the
// outer layers' thin bytes and the Blob's first lines), then the Blob's
// bytes: held in memory, or left in their stored file so that a byte
// stream can send them from there without copying them through memory.
// At most one of `held` and `file` is set; the packet is their
// concatenation, head first.
//
// Held bytes are allocated without being zeroed first: a large read then
// touches its pages once, not twice.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/common/unique_fd.hpp"

namespace vusk::vuskd::repository {

struct PacketBody {
  std::string head;
  std::unique_ptr<char[]> held;
  std::size_t held_size = 0;
  // `file_size` bytes from the start of `file`, named `file_path` in errors.
  UniqueFd file;
  std::uint64_t file_size = 0;
  std::string file_path;

  // `size` bytes that are not value-initialised, for the caller to fill.
  static std::unique_ptr<char[]> uninitialised(std::size_t size) {
    return std::unique_ptr<char[]>(new char[size]);
  }

  std::uint64_t size() const { return head.size() + held_size + file_size; }
  std::string_view held_bytes() const { return {held.get(), held_size}; }
};

// The whole packet in one string: each part copied once, the file read in
// pieces. "read <path>: <reason>" or "read <path>: file shrank" when the
// file cannot give its bytes.
Result<std::string> packet_body_bytes(PacketBody body);

}  // namespace vusk::vuskd::repository
