#pragma once
// fattr3 and the attribute wrappers every procedure sends. fattr3 is 84
// bytes on the wire; rdev is zero and fsid is the same constant for every
// object (four zero bytes, then "vusk").

#include <cstdint>

#include "vusk/nfs/xdr.hpp"

namespace vusk::nfs {

inline constexpr std::uint32_t kTypeReg = 1;
inline constexpr std::uint32_t kTypeDir = 2;
inline constexpr std::size_t kFattr3Size = 84;

struct NfsTime {
  std::uint32_t seconds = 0;
  std::uint32_t nseconds = 0;
  friend bool operator==(const NfsTime&, const NfsTime&) = default;
};

struct Fattr3 {
  std::uint32_t type = kTypeReg;
  std::uint32_t mode = 0;
  std::uint32_t nlink = 1;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  std::uint64_t used = 0;
  std::uint64_t fileid = 0;
  NfsTime atime, mtime, ctime;

  void encode(XdrWriter& w) const;
};

// The attributes of every directory: 0555 (0755 when writable), nlink 2,
// owner 0:0, size 4096, all three times `now`.
Fattr3 directory_attrs(bool writable, std::uint64_t fileid, NfsTime now);
// The system clock as NFS time (0, 0 before the epoch).
NfsTime nfs_now();

void encode_post_op_attr(XdrWriter& w, const Fattr3& attrs);
void encode_post_op_attr_none(XdrWriter& w);
void encode_wcc_data_empty(XdrWriter& w);

}  // namespace vusk::nfs
