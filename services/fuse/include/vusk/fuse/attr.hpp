#pragma once
// The kernel attribute record (fuse_attr) of the files and directories this
// client shows. Pure: the caller passes the time.

#include <cstdint>
#include <optional>

#include "vusk/fuse/kernel_abi.hpp"

namespace vusk::fuse {

// A moment as seconds and nanoseconds since the Unix epoch; negative
// seconds are before it.
struct UnixTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
};

// The current time from the system clock.
UnixTime unix_now();

// A file's stored metadata: the values of its Stat-* headers, each optional.
struct FileMeta {
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
};

// A regular file: blocks of 512 bytes rounded up; a stored mode's low 12
// bits, else 0444 (0644 on a read-write mount), with the regular-file bit.
// A time before the epoch shows as 0.
abi::Attr file_attr(std::uint64_t ino, std::uint64_t size, UnixTime mtime, bool rw,
                    const FileMeta& meta);

// A directory: 4096 bytes, one block, mode 040555 (040755 read-write),
// two links, the times `now`.
abi::Attr dir_attr(std::uint64_t ino, UnixTime now, bool rw);

// The directory a MKDIR reply shows: as dir_attr, but always 040755.
abi::Attr mkdir_attr(std::uint64_t ino, UnixTime now);

}  // namespace vusk::fuse
