#pragma once
// Reply writers: each writes exactly one reply to the device with one
// gather write of the header and the payload pieces, so the kernel gets it
// whole and the payload is never copied behind a header. The count of
// bytes written is not compared with the reply's length.

#include <cstdint>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::fuse {

// Header with `error` (0 or a negated errno) and up to two payload pieces.
Result<void> write_reply(int fd, std::uint64_t unique, std::int32_t error,
                         std::string_view first = {}, std::string_view second = {});

inline Result<void> reply_ok(int fd, std::uint64_t unique) { return write_reply(fd, unique, 0); }
// `err` is a positive errno.
inline Result<void> reply_error(int fd, std::uint64_t unique, int err) {
  return write_reply(fd, unique, -err);
}
Result<void> reply_enosys(int fd, std::uint64_t unique);
inline Result<void> reply_buf(int fd, std::uint64_t unique, std::string_view payload) {
  return write_reply(fd, unique, 0, payload);
}

}  // namespace vusk::fuse
