/*
 * Builds the kernel attribute records for files and directories and reads the wall clock as a
 * UnixTime, clamping times before the epoch to zero both when reading the clock and when stamping
 * a record.
 */
#include "vusk/fuse/attr.hpp"

#include <chrono>

namespace vusk::fuse {
namespace {

constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kDirectory = 040000;

void set_times(abi::Attr& a, UnixTime t) {
  // All three timestamps get the same value, and a negative time becomes the epoch because the
  // fields are unsigned.
  if (t.sec < 0) t = UnixTime{};
  a.atime = a.mtime = a.ctime = static_cast<std::uint64_t>(t.sec);
  a.atimensec = a.mtimensec = a.ctimensec = t.nsec;
}

}  // namespace

UnixTime unix_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  if (ns < 0) return UnixTime{};
  // Splits the nanosecond count: 1'500'000'000 ns gives 1 s and 500'000'000 ns.
  return UnixTime{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

abi::Attr file_attr(std::uint64_t ino, std::uint64_t size, UnixTime mtime, bool rw,
                    const FileMeta& meta) {
  abi::Attr a{};
  a.ino = ino;
  a.size = size;
  // Counts 512-byte blocks, rounded up: a size of 1000 gives 1 + 1 = 2.
  a.blocks = size / 512 + (size % 512 != 0 ? 1 : 0);
  set_times(a, mtime);
  // Only the permission bits of a stored mode count: type bits written by
  // another writer must not turn the file into something else.
  a.mode = (meta.mode ? *meta.mode & 07777u : (rw ? 0644u : 0444u)) | kRegular;
  a.nlink = 1;
  a.uid = meta.uid.value_or(0);
  a.gid = meta.gid.value_or(0);
  a.blksize = 4096;
  return a;
}

abi::Attr dir_attr(std::uint64_t ino, UnixTime now, bool rw) {
  abi::Attr a{};
  a.ino = ino;
  a.size = 4096;
  a.blocks = 1;
  set_times(a, now);
  a.mode = kDirectory | (rw ? 0755u : 0555u);
  a.nlink = 2;
  a.blksize = 4096;
  return a;
}

abi::Attr mkdir_attr(std::uint64_t ino, UnixTime now) { return dir_attr(ino, now, true); }

}  // namespace vusk::fuse
